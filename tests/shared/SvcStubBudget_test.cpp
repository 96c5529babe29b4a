// The service stub's budget of bytes, over the wire: what a peer's
// connections make it hold is bounded for the peer as a whole and for all
// bounded peers together, a peer at its budget is read no further on any of
// its connections until it holds less, and an unbounded peer goes on
// meanwhile.  Budgets here are small; who a connection belongs to is the
// loopback address it connected to (127.0.0.1 is unbounded).

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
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

const uint64_t KiB = 1024;
const std::string TAG_ECHO(1, '\x05');
const std::string PING(1, '\x01');

// An echo request whose JSON text is exactly `size` bytes.
std::string echoOf(int id, size_t size, const std::string& more = ",\"hold\":true") {
    const std::string head = "{\"id\":" + std::to_string(id) + more + ",\"pad\":\"";
    const std::string json = head + std::string(size - head.size() - 2, 'p') + "\"}";
    return TAG_ECHO + le64(json.size()) + json;
}

sockaddr_in at(const char* addr, uint16_t port) {
    sockaddr_in a = qdtest::loopback(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

class SvcStubBudget : public ::testing::Test {
protected:
    std::shared_ptr<qdtest::TestListener> listener = std::make_shared<qdtest::TestListener>();
    qdtest::TestFactory factory{listener};
    std::unique_ptr<Ipc::SvcStub> stub;

    void startStub(ByteBudget::Sizes sizes, unsigned maxIdleSecs = 600) {
        Ipc::SvcStub::Hooks hooks;
        hooks.peerOf = [](Ipc::Socket& sock) {
            PeerKey key;
            key.name = sock.localEndpoint().address().to_string();
            key.unbounded = key.name == "127.0.0.1";
            return key;
        };
        stub.reset(new Ipc::SvcStub(0, true, factory.factory(), maxIdleSecs, hooks, sizes));
        listener->stub = stub.get();
    }

    std::unique_ptr<RawConn> conn(const char* addr, int rcvBuf = 0) {
        return std::make_unique<RawConn>(at(addr, stub->port()), rcvBuf);
    }

    // Whether the echo `id` reaches the processor within `ms`.
    bool seen(int id, int ms = 5000) {
        return waitUntil(
            [&] {
                for (int s : listener->seenEchoIds())
                    if (s == id)
                        return true;
                return false;
            },
            std::chrono::milliseconds(ms));
    }

    // Settles for a moment, then whether the echo `id` has not been read.
    bool unread(int id) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return !seen(id, 0);
    }

    void TearDown() override {
        listener->dropHeld();
        stub.reset();
    }
};

}  // namespace

TEST_F(SvcStubBudget, APeersConnectionsShareOneBudgetAndAllPeersShareOneMore) {
    startStub({100 * KiB, 200 * KiB});
    std::vector<std::unique_ptr<RawConn>> conns;
    auto send = [&](const char* addr, int id) {
        conns.push_back(conn(addr));
        ASSERT_TRUE(conns.back()->send(echoOf(id, 40 * KiB)));
    };

    // Peer a: two requests are read, the third waits for its budget.
    send("127.0.0.2", 1);
    ASSERT_TRUE(seen(1));
    send("127.0.0.2", 2);
    ASSERT_TRUE(seen(2));
    send("127.0.0.2", 3);
    EXPECT_TRUE(unread(3));
    // Peer b is not held up by a.
    send("127.0.0.3", 4);
    send("127.0.0.3", 5);
    ASSERT_TRUE(seen(4));
    ASSERT_TRUE(seen(5));
    // Peer c gets what all peers together have left.
    send("127.0.0.4", 6);
    ASSERT_TRUE(seen(6));
    send("127.0.0.4", 7);
    EXPECT_TRUE(unread(7));
    EXPECT_LE(stub->heldByAll(), 200 * KiB);
    EXPECT_LE(stub->heldBy("127.0.0.2"), 100 * KiB);
    // Unbounded: counted nowhere, never waits.
    send("127.0.0.1", 8);
    ASSERT_TRUE(seen(8));
    EXPECT_EQ(0u, stub->heldBy("127.0.0.1"));
    // Each held request is a peer's bytes until its command has ended.
    EXPECT_TRUE(unread(3));

    listener->release();
    ASSERT_TRUE(seen(3));
    ASSERT_TRUE(seen(7));
    listener->release();
    for (size_t i = 0; i < conns.size(); ++i) {
        const std::string reply = "{\"id\":" + std::to_string(i + 1) + "}";
        EXPECT_EQ(le64(reply.size()) + reply, conns[i]->recv(8 + reply.size())) << "connection " << i + 1;
    }
    EXPECT_TRUE(waitUntil([&] { return stub->heldByAll() == 0; }));
}

// A client that asks for replies and never takes them holds them against its
// budget: at the budget not even a ping of its other connections is read,
// while other peers' are; once it reads, everything goes on.
TEST_F(SvcStubBudget, RepliesNotTakenStopThePeersOtherConnections) {
    // The reply is larger than what the kernel's buffers take of it.
    const uint64_t replyPad = 16 * 1024 * KiB;
    startStub({1024 * KiB, 32 * 1024 * KiB});
    auto greedy = conn("127.0.0.2", 4096);
    ASSERT_TRUE(greedy->send(echoOf(1, 1 * KiB, ",\"replyPad\":" + std::to_string(replyPad))));
    ASSERT_TRUE(seen(1));
    ASSERT_TRUE(waitUntil([&] { return stub->heldBy("127.0.0.2") > replyPad; }));

    auto sameAccount = conn("127.0.0.2");
    ASSERT_TRUE(sameAccount->send(PING));
    EXPECT_EQ("", sameAccount->recv(1, 300));
    for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
        auto c = conn(other);
        ASSERT_TRUE(c->send(PING));
        EXPECT_EQ(PING, c->recv(1)) << other;
    }

    std::string reply = greedy->recv(8);
    ASSERT_EQ(8u, reply.size());
    uint64_t n = 0;
    std::memcpy(&n, reply.data(), 8);
    EXPECT_EQ(n, greedy->recv(static_cast<size_t>(n)).size());
    EXPECT_EQ(PING, sameAccount->recv(1));
    EXPECT_TRUE(waitUntil([&] { return stub->heldByAll() == 0; }));
}

// A connection closed while its request waits for the budget fails that
// command and leaves nothing counted; the request behind it goes on.
TEST_F(SvcStubBudget, AConnectionClosedWhileItWaitsFailsItsCommand) {
    startStub({100 * KiB, 200 * KiB}, 1);
    auto holder = conn("127.0.0.2");
    ASSERT_TRUE(holder->send(echoOf(1, 80 * KiB)));
    ASSERT_TRUE(seen(1));
    auto waiting = conn("127.0.0.2");
    ASSERT_TRUE(waiting->send(echoOf(2, 40 * KiB)));
    EXPECT_TRUE(unread(2));
    // The idle sweep runs when a connection is accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto next = conn("127.0.0.1");
    EXPECT_TRUE(waiting->closedByPeer());
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& e : listener->errors())
            if (e == "Echo request failed. Connection closed while its peer held its budget")
                return true;
        return false;
    })) << ::testing::PrintToString(listener->errors());
    EXPECT_FALSE(seen(2, 0));
    listener->release();
    EXPECT_TRUE(waitUntil([&] { return stub->heldByAll() == 0; }));
}
