// The real service driven through the system's own client proxy, as the
// desktop client drives it: every command once, and a new IPC port taking
// effect after a save.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CfgTestCmd.h"
#include "FileDropCmd.h"
#include "IpcCmdsQuodra.h"
#include "RawIpcClient.h"
#include "SeenList.h"
#include "SvcProcess.h"
#include "SvcProxy.h"
#include "SvcViaProxy.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// The client's side: records each reply (a line of a configuration test as
// "line <text>", its end as "end") and every transfer failure.
class Replies : public Ipc::CmdProcessorQuodraI {
public:
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        std::string what = cmd->name();
        // A configuration test is dispatched many times for one command, so its name alone would
        // not tell the calls apart. Each call takes one line, and a false return from getRespLine
        // is recorded as the end.
        if (auto test = std::dynamic_pointer_cast<Ipc::TestCfg>(cmd)) {
            std::string line;
            what = test->getRespLine(line) ? "line " + line : "end";
        }
        record(what);
    }
    bool errorInTransit(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        record("error " + text);
        return false;
    }
    // Counts all records since the fixture was made, lines and errors included, so callers add
    // what they expect to the count they had before sending.
    bool waitCount(size_t n) { return m_seen.waitCount(n, std::chrono::seconds(30)); }
    std::vector<std::string> seen() { return m_seen.seen(); }

private:
    void record(const std::string& what) { m_seen.record(what); }

    SeenList<> m_seen;
};

class ListenerViaProxy : public SvcViaProxy {
protected:
    // Every command is built with this one object, so replies of all kinds land in a single list
    // in order of arrival.
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();

    // Sends `cmd` and waits for its reply; the command as it came back.
    template <class Cmd>
    std::shared_ptr<Cmd> roundTrip(std::shared_ptr<Cmd> cmd) {
        // Taken before sending: a quick reply could otherwise be counted already, and the wait
        // would then be for one record too many.
        const size_t before = replies->seen().size();
        proxy->sendCmd(cmd);
        EXPECT_TRUE(replies->waitCount(before + 1));
        const std::vector<std::string> seen = replies->seen();
        // A transfer failure also raises the count, but as "error ...", so it is caught here. A
        // configuration test cannot go through this helper, since its records are never the bare
        // command name.
        EXPECT_EQ(std::string(cmd->name()), seen.back());
        return cmd;
    }

    bool waitRunning() {
        return waitUntil([&] { return isRunningAt(svc.ipcPort) == 1; });
    }
};

}  // namespace

TEST_F(ListenerViaProxy, EveryCommand) {
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);

    auto get = roundTrip(std::make_shared<Ipc::GetCfg>(replies));
    std::unique_ptr<Settings> settings = get->pSetts();
    EXPECT_EQ(101, settings->nodeId);
    EXPECT_EQ(svc.server.site(1), settings->inetCfg.srvURL);

    settings->minFilesToZip = 3;
    auto save = roundTrip(std::make_shared<Ipc::SaveCfg>(replies, *settings));
    EXPECT_TRUE(save->ok);
    // The first "Svc running" came from the start, the second follows the save. Waiting for it
    // makes the next read-out come after the service has taken the new settings.
    ASSERT_TRUE(svc.waitLog("Svc running", 2));
    EXPECT_EQ(3u, roundTrip(std::make_shared<Ipc::GetCfg>(replies))->pSetts()->minFilesToZip);

    auto relay = roundTrip(std::make_shared<Ipc::ServerRequest>(replies, "register_node", json::Object(),
                                                                 &settings->inetCfg));
    EXPECT_EQ(101, relay->jCall["result"].asObject()["node_id"].asInt());

    // The configuration test: one dispatch per line, then the end.
    const size_t before = replies->seen().size();
    proxy->sendCmd(std::make_shared<Ipc::TestCfg>(replies, *settings));
    // 19 lines of a test that passes throughout plus the end record make 20, hence the indexes 18
    // and 19 below for the last line and the end.
    ASSERT_TRUE(replies->waitCount(before + 20));
    std::vector<std::string> seen = replies->seen();
    std::vector<std::string> test(seen.begin() + before, seen.end());
    ASSERT_EQ(20u, test.size());
    EXPECT_EQ("line + Passed Log folder test.", test[1]);
    EXPECT_EQ("line     -> Check corresponding mailbox for a test email.", test[18]);
    EXPECT_EQ("end", test[19]);

    TempDir local;
    writeFile(local.path() / "letter.pdf", "%PDF dropped by the proxy");
    auto drop = std::make_shared<Ipc::FileDrop>(replies, local.path() / "letter.pdf");
    ASSERT_TRUE(drop->prepareReq());
    EXPECT_TRUE(roundTrip(drop)->ok);
    // The reply confirms the drop, not the upload, so the server's store is polled until some
    // session holds the file.
    EXPECT_TRUE(waitUntil([&] {
        for (const json::Object& s : svc.server.sessions())
            if (fs::exists(svc.server.stored(s["session_id"].asStringSafe(), "letter.pdf")))
                return true;
        return false;
    }));

    auto uploads = roundTrip(std::make_shared<Ipc::GetUploads>(replies));
    EXPECT_TRUE(uploads->jUploads["vals"].isArray());

    auto pause = roundTrip(std::make_shared<Ipc::Pause>(replies, false));
    EXPECT_TRUE(pause->ok);
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));
    EXPECT_FALSE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);
    auto refused = roundTrip(std::make_shared<Ipc::Pause>(replies, true));
    // A pause with deletion is accepted while pausing.
    EXPECT_TRUE(refused->ok);
    // The accepted second pause logs the message again. Waiting for that second one keeps the
    // resume from overtaking it.
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only", 2));
    auto resume = roundTrip(std::make_shared<Ipc::Resume>(replies));
    EXPECT_TRUE(resume->ok) << resume->msg;
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);
}

TEST_F(ListenerViaProxy, NewPortTakesEffectAfterTheSave) {
    // Connected before the save, so that the test can see the service close an existing
    // connection.
    RawIpcClient old(svc.ipcPort);
    EXPECT_EQ(1, old.ping());
    std::unique_ptr<Settings> settings = roundTrip(std::make_shared<Ipc::GetCfg>(replies))->pSetts();
    const uint16_t newPort = closedPort();
    settings->ipcPort = newPort;
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::SaveCfg>(replies, *settings))->ok);

    // The old server closes its connections and stops listening; a new one
    // answers on the new port.
    EXPECT_TRUE(old.conn().closedByPeer());
    // Connecting throws as long as nothing listens on the new port; that counts as "not yet" and
    // is tried again.
    EXPECT_TRUE(waitUntil([&] {
        try {
            return RawIpcClient(newPort).ping() == 1;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // The reverse check: a connection that succeeds means the old port is still open, and only a
    // failed one ends the wait.
    EXPECT_TRUE(waitUntil([&] {
        try {
            RawConn probe(svc.ipcPort);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    }));
    ASSERT_TRUE(svc.waitLog("Svc running", 2));
    EXPECT_EQ(R"({"resp":true})", RawIpcClient(newPort).call(3));
}
