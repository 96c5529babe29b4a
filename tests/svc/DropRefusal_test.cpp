// A drop larger than the room the service has is refused from its list: the
// refusal reaches the client whole although the client is still sending the
// bytes, the drop ends as a failure with the service's own text (never as a
// reset connection), nothing is left behind, and the service goes on
// serving.  The client's side is also shown against a scripted service: only
// a refusal is taken before the request is whole, and a connection that
// ended with a refusal is never used again.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "FileDropCmd.h"
#include "FileFacts.h"
#include "IpcCmdsQuodra.h"
#include "RawFakeService.h"
#include "RawIpcClient.h"
#include "SeenList.h"
#include "SvcProcess.h"
#include "SvcProxy.h"
#include "SvcViaProxy.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const uint64_t GIB = uint64_t(1) << 30;
const std::string REFUSAL_START = "The service cannot take this drop: it holds ";
const std::string UNASKED = "IPC service sent a reply that no request sent whole asked for";

// More than the file system of `p` has free: 100 GiB, or four times what is
// free when that is more.
uint64_t beyondFreeSpace(const fs::path& p) {
    return std::max<uint64_t>(100 * GIB, 4 * fs::space(p).available);
}

// The client's side: "placed" or "refused <text>" for a drop's reply, the
// command's name for any other reply, "error <text>" for a failure.
class Replies : public Ipc::CmdProcessorQuodraI {
public:
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        if (auto drop = std::dynamic_pointer_cast<Ipc::FileDrop>(cmd))
            m_seen.record(drop->ok ? "placed" : "refused " + drop->msg);
        else
            m_seen.record(cmd->name());
    }
    bool errorInTransit(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        m_seen.record("error " + text);
        return false;
    }
    bool waitCount(size_t n) { return m_seen.waitCount(n, std::chrono::seconds(60)); }
    std::vector<std::string> seen() { return m_seen.seen(); }

private:
    SeenList<> m_seen;
};

// A sparse file of `size` bytes; false when the file system cannot hold one
// that large.
bool makeSparse(const fs::path& p, uint64_t size) {
    writeFile(p, "%PDF-1.4 ");
    return ::truncate(p.c_str(), static_cast<off_t>(size)) == 0;
}

class DropRefusal : public SvcViaProxy {
protected:
    TempDir local;
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();

    // Sends a drop of `file` and waits for its outcome.
    std::string dropOutcome(const fs::path& file) {
        auto drop = std::make_shared<Ipc::FileDrop>(replies, file);
        EXPECT_TRUE(drop->prepareReq());
        const size_t before = replies->seen().size();
        proxy->sendCmd(drop);
        if (!replies->waitCount(before + 1))
            return "<no outcome>";
        return replies->seen()[before];
    }
};

}  // namespace

TEST_F(DropRefusal, AHugeDropFailsWithTheServiceTextAndTheServiceGoesOn) {
    const fs::path huge = local.path() / "huge.pdf";
    const uint64_t size = beyondFreeSpace(svc.in());
    if (!makeSparse(huge, size))
        GTEST_SKIP() << "no sparse file of " << size << " bytes here";

    const std::string outcome = dropOutcome(huge);
    EXPECT_EQ(0u, outcome.find("refused " + REFUSAL_START + std::to_string(size) + " bytes, and only ")) << outcome;
    EXPECT_NE(std::string::npos, outcome.find("available in the service's incoming folder")) << outcome;
    EXPECT_TRUE(svc.waitLog("\"Drop File\" request refused. " + REFUSAL_START));
    EXPECT_EQ(Names(), namesIn(svc.in()));

    // The same client goes on, on a new connection.
    writeFile(local.path() / "letter.pdf", "%PDF-1.4 after the refusal");
    EXPECT_EQ("placed", dropOutcome(local.path() / "letter.pdf"));
    EXPECT_EQ(1, isRunningAt(svc.ipcPort));
}

// A client that goes on sending after the list, far past what the
// connection buffers hold, is read on (not reset) and still gets the
// refusal whole, followed by the end of the service's replies.
TEST_F(DropRefusal, TheRefusalOutlivesTheBytesStillSent) {
    RawIpcClient raw(svc.ipcPort);
    const std::string list = R"({"files":[{"name":"a.pdf","size":)" + std::to_string(beyondFreeSpace(svc.in())) + "}]}";
    ASSERT_TRUE(raw.send(RawIpcClient::request(Ipc::FileDrop::TAG, list) + std::string(size_t(16) << 20, 'x')));
    const std::string reply = raw.readHalf();
    EXPECT_EQ(0u, reply.find(R"({"msg":")" + REFUSAL_START)) << reply;
    EXPECT_TRUE(raw.conn().closedByPeer());
    EXPECT_EQ(Names(), namesIn(svc.in()));
    EXPECT_EQ(1, isRunningAt(svc.ipcPort));
}

// The client against a service scripted to answer a drop as soon as its list
// has arrived, while the client is still sending the bytes (more than the
// connection buffers hold), and to read what follows until the client
// closes.  Only a refusal is the drop's answer; anything else fails it as a
// reply nobody asked for.  Either way the next command gets a connection of
// its own.
TEST(DropRefusalClient, OnlyARefusalIsTakenBeforeTheRequestIsWhole) {
    const struct {
        const char* what;
        std::string answer;
        std::string outcome;
    } cases[] = {
        {"refusal", RawFakeService::jsonHalf(R"({"msg":"No room for it"})"), "refused No room for it"},
        {"refusal without text", RawFakeService::jsonHalf("{}"), "refused "},
        {"refusal with ok false", RawFakeService::jsonHalf(R"({"ok":false,"msg":"Full"})"), "refused Full"},
        {"confirmation", RawFakeService::jsonHalf(R"({"ok":true})"), "error \"Drop File\" request failed. " + UNASKED},
        {"not a document", RawFakeService::jsonHalf("no json"), "error \"Drop File\" request failed. " + UNASKED},
        {"a length beyond any refusal", RawIpcClient::lengthBytes(uint64_t(1) << 40),
         "error \"Drop File\" request failed. " + UNASKED},
    };
    TempDir local;
    const fs::path file = local.path() / "big.pdf";
    writeFile(file, "%PDF-1.4 " + std::string(size_t(40) << 20, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeenList<int> connections;
        RawFakeService fake(AF_INET, [&](int fd) {
            connections.record(fd);
            for (;;) {
                const RawFakeService::Request r = RawFakeService::readRequest(fd);
                if (r.tag != Ipc::FileDrop::TAG) {
                    RawFakeService::answerPlainly(fd, r);
                    continue;
                }
                RawFakeService::writeAll(fd, c.answer);
                for (;;)
                    RawFakeService::readExact(fd, 65536);  // ends when the client closes
            }
        });
        auto replies = std::make_shared<Replies>();
        Ipc::SvcProxy proxy("127.0.0.1", std::to_string(fake.port()), Ipc::Timeouts());
        auto drop = std::make_shared<Ipc::FileDrop>(replies, file);
        ASSERT_TRUE(drop->prepareReq());
        proxy.sendCmd(drop);
        ASSERT_TRUE(replies->waitCount(1));
        EXPECT_EQ(c.outcome, replies->seen()[0]);
        EXPECT_FALSE(drop->ok);

        proxy.sendCmd(std::make_shared<Ipc::IsRunning>(replies));
        ASSERT_TRUE(replies->waitCount(2));
        EXPECT_EQ(std::vector<std::string>({c.outcome, "\"Is Running\""}), replies->seen());
        EXPECT_EQ(2u, connections.seen().size());
    }
}

// A refusal read as the ordinary reply of a drop sent whole also ends the
// connection: the service may have stopped reading it, and a command sent
// on it afterwards would go unanswered.
TEST(DropRefusalClient, ARefusalSentAfterTheWholeDropEndsTheConnection) {
    TempDir local;
    const fs::path file = local.path() / "small.pdf";
    writeFile(file, "%PDF-1.4 small");
    SeenList<int> connections;
    RawFakeService fake(AF_INET, [&](int fd) {
        connections.record(fd);
        for (;;) {
            const RawFakeService::Request r = RawFakeService::readRequest(fd);
            if (r.tag != Ipc::FileDrop::TAG) {
                RawFakeService::answerPlainly(fd, r);
                continue;
            }
            RawFakeService::drain(fd, r.dropBytes());
            RawFakeService::writeAll(fd, RawFakeService::jsonHalf(R"({"msg":"No room for it"})"));
            ::shutdown(fd, SHUT_WR);
            for (;;)
                RawFakeService::readExact(fd, 65536);  // ends when the client closes
        }
    });
    auto replies = std::make_shared<Replies>();
    Ipc::SvcProxy proxy("127.0.0.1", std::to_string(fake.port()), Ipc::Timeouts());
    auto drop = std::make_shared<Ipc::FileDrop>(replies, file);
    ASSERT_TRUE(drop->prepareReq());
    proxy.sendCmd(drop);
    ASSERT_TRUE(replies->waitCount(1));
    proxy.sendCmd(std::make_shared<Ipc::IsRunning>(replies));
    ASSERT_TRUE(replies->waitCount(2));
    EXPECT_EQ(std::vector<std::string>({"refused No room for it", "\"Is Running\""}), replies->seen());
    EXPECT_EQ(2u, connections.seen().size());
}
