// The service stub driven by plain socket code that writes and reads the
// protocol's bytes itself, so the wire format is pinned independently of our
// own client proxy.
//
// Lengths are the raw 8 bytes of an unsigned 64-bit number in host order;
// the hosts of this system are little-endian, and the bytes here are spelt
// out that way.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "RawSocket.h"
#include "SvcStub.h"

using qdtest::RawConn;
using qdtest::le64;
using qdtest::waitUntil;

namespace {

const boost::filesystem::path& g_root = qdtest::useTempRoot();

std::string jsonHalf(const std::string& text) {
    return le64(text.size()) + text;
}

const std::string PING(1, '\x01');
const std::string TAG_BARE(1, '\x03');
const std::string TAG_ECHO(1, '\x05');

class IpcRawWire : public ::testing::Test {
protected:
    std::shared_ptr<qdtest::TestListener> listener = std::make_shared<qdtest::TestListener>();
    qdtest::TestFactory factory{listener};
    std::unique_ptr<Ipc::SvcStub> stub;

    void startStub(unsigned maxIdleSecs = 600) {
        stub.reset(new Ipc::SvcStub(0, true, factory.factory(), maxIdleSecs));
        listener->stub = stub.get();
    }

    void TearDown() override {
        listener->dropHeld();
        stub.reset();
        g_LogVerbose = false;
    }

    bool pingAnswered(RawConn& c) { return c.send(PING) && c.recv(1) == PING; }
};

} // namespace

TEST_F(IpcRawWire, EachKindOfExchangeByteByByte) {
    startStub();
    RawConn c(stub->port());

    ASSERT_TRUE(c.sendByteByByte(PING));
    EXPECT_EQ(PING, c.recv(1));

    ASSERT_TRUE(c.sendByteByByte(TAG_ECHO + jsonHalf("{\"id\":7}")));
    EXPECT_EQ(le64(8), c.recv(8));
    EXPECT_EQ("{\"id\":7}", c.recv(8));

    // Only the tag: the service answers without waiting for request bytes.
    ASSERT_TRUE(c.sendByteByByte(TAG_BARE));
    EXPECT_EQ(le64(13), c.recv(8));
    EXPECT_EQ("{\"bare\":true}", c.recv(13));

    EXPECT_FALSE(c.readableNow());  // nothing else was sent
}

TEST_F(IpcRawWire, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
    startStub();
    RawConn c(stub->port());
    ASSERT_TRUE(c.send(TAG_ECHO + jsonHalf("{\"id\":1,\"hold\":true}") + PING + TAG_BARE + TAG_ECHO +
                       jsonHalf("{\"id\":2}")));
    // Everything behind the held request is read and handled meanwhile.
    ASSERT_TRUE(waitUntil([&] { return listener->seenEchoIds().size() == 2; }));
    EXPECT_FALSE(c.readableNow());
    listener->release();

    EXPECT_EQ(jsonHalf("{\"id\":1}"), c.recv(16));
    EXPECT_EQ(PING, c.recv(1));
    EXPECT_EQ(jsonHalf("{\"bare\":true}"), c.recv(21));
    EXPECT_EQ(jsonHalf("{\"id\":2}"), c.recv(16));
}

TEST_F(IpcRawWire, AConnectionHoldsABoundedNumberOfCommands) {
    startStub();
    const size_t bound = Ipc::SvcStub::MAX_HELD_CMDS;
    const size_t sent = 3 * bound + 1;
    RawConn c(stub->port());
    std::string requests;
    for (size_t id = 1; id <= sent; ++id)
        requests += TAG_ECHO + jsonHalf("{\"id\":" + std::to_string(id) + ",\"hold\":true}");
    ASSERT_TRUE(c.send(requests));

    RawConn other(stub->port());
    std::vector<int> expected;
    while (expected.size() < sent) {
        const size_t batch = std::min(bound, sent - expected.size());
        for (size_t i = 0; i < batch; ++i)
            expected.push_back(static_cast<int>(expected.size()) + 1);
        // Each batch fills the connection's share; nothing behind it is read,
        // not even its tag, until one of them is done.
        ASSERT_TRUE(waitUntil([&] { return listener->heldCount() == batch; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(expected, listener->seenEchoIds());
        const std::vector<int> tags = factory.tags();
        EXPECT_EQ(expected.size(),
                  static_cast<size_t>(std::count(tags.begin(), tags.end(), static_cast<int>(qdtest::EchoCmd::TAG))));
        // Other connections go on meanwhile.
        EXPECT_TRUE(pingAnswered(other));
        listener->release();
        for (size_t i = expected.size() - batch; i < expected.size(); ++i) {
            const std::string reply = jsonHalf("{\"id\":" + std::to_string(expected[i]) + "}");
            ASSERT_EQ(reply, c.recv(reply.size()));
        }
    }
    EXPECT_TRUE(pingAnswered(c));
}

TEST_F(IpcRawWire, TagWithoutCommandClosesOnlyThatConnection) {
    startStub();
    RawConn other(stub->port());
    for (int tag : {0, 2, 12, 255}) {
        SCOPED_TRACE(tag);
        RawConn c(stub->port());
        ASSERT_TRUE(c.send(std::string(1, static_cast<char>(tag))));
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(pingAnswered(other));
    }
    EXPECT_EQ(4u, qdtest::countOf(qdtest::logText(), ". Failed to generate next command"));
}

TEST_F(IpcRawWire, RefusedRequestHalfClosesTheConnection) {
    startStub();
    struct Case {
        std::string bytes;
        std::string failure;
    } cases[] = {
        {le64(0), "Echo request failed. Invalid json request size0"},
        {le64(10485761), "Echo request failed. Invalid json request size10485761"},
        {le64(uint64_t(1) << 63), "Echo request failed. Invalid json request size9223372036854775808"},
        {jsonHalf("[1]"),
         "Echo request failed. Failed to deserialize request - JSON error: Deserialization failure: Expecting object "
         "but deserialized array"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        RawConn conn(stub->port());
        ASSERT_TRUE(conn.send(TAG_ECHO + c.bytes));
        EXPECT_TRUE(conn.closedByPeer());
        ASSERT_TRUE(waitUntil([&] { return listener->errors().size() > n; }));
        EXPECT_EQ(c.failure, listener->errors().at(n));
        ++n;
    }
    RawConn after(stub->port());
    EXPECT_TRUE(pingAnswered(after));
}

TEST_F(IpcRawWire, AnnouncedRequestThatNeverComesWaitsForTheClient) {
    startStub();
    {
        RawConn c(stub->port());
        ASSERT_TRUE(c.send(TAG_ECHO + le64(10485760) + "{\"id\":"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(c.readableNow());
        EXPECT_TRUE(listener->errors().empty());
    }
    ASSERT_TRUE(waitUntil([&] { return !listener->errors().empty(); }));
    EXPECT_EQ(0u, listener->errors().at(0).find("Echo request failed. ")) << listener->errors().at(0);
    RawConn after(stub->port());
    EXPECT_TRUE(pingAnswered(after));
}

TEST_F(IpcRawWire, ClientLeavingWhileItsFirstCommandIsHandled) {
    startStub();
    {
        RawConn c(stub->port());
        ASSERT_TRUE(c.send(TAG_ECHO + jsonHalf("{\"id\":1,\"hold\":true}") + TAG_ECHO + jsonHalf("{\"id\":2}")));
        ASSERT_TRUE(waitUntil([&] { return listener->seenEchoIds().size() == 2; }));
    }
    // The answered command waiting for its turn fails with the client's leave.
    ASSERT_TRUE(waitUntil([&] { return listener->errors().size() == 1; }));
    EXPECT_EQ(0u, listener->errors().at(0).find("Echo request failed. Closed client side. "))
        << listener->errors().at(0);
    // The one in progress is still handled; its response cannot go out.
    listener->release();
    ASSERT_TRUE(waitUntil([&] { return listener->errors().size() == 2; }));
    EXPECT_EQ(0u, listener->errors().at(1).find("Echo request failed. ")) << listener->errors().at(1);
}

TEST_F(IpcRawWire, IdleSweepRunsWhenTheNextConnectionArrives) {
    startStub(1);
    RawConn idle(stub->port());
    RawConn busy(stub->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    // Nobody connected meanwhile: the idle connection is still open.
    EXPECT_FALSE(idle.readableNow());
    ASSERT_TRUE(pingAnswered(busy));

    RawConn newcomer(stub->port());
    ASSERT_TRUE(pingAnswered(newcomer));
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(pingAnswered(busy));
}
