// Local clients of the real service under other accounts: one that is no
// administrator (nobody, from a child process that has become it) may read
// and use the service but not change or control it, whatever remote
// configuration allows; root may do everything.  Needs root; skipped
// otherwise.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CleanStop.h"
#include "IpcListener.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "SvcTestUtil.h"
#include "TestData.h"

using namespace qdtest;

using qdtest::parse;

namespace {

const char PAUSED[] = "Svc paused. Listenning for UI requests only";

class LocalAccount : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another account";
    }

    // The service program with the harness's settings plus `extra`; waits
    // for its first run.  A service started before is stopped first.
    void start(const std::string& extra = "{}") {
        expectCleanStop(svc);
        svc.reset(new SvcProcess(extra));
        svc->start();
        ASSERT_TRUE(svc->waitLog("Svc running"));
    }

    // One exchange of a client that is nobody, on a connection of its own.
    std::string asNobody(const std::function<std::string(RawIpcClient&)>& talk) {
        return qdtest::asNobody(svc->ipcPort, talk);
    }

    void TearDown() override { expectCleanStop(svc); }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

}  // namespace

TEST_F(LocalAccount, AnOrdinaryAccountMayReadAndUseTheService) {
    start(R"({"SmtpUser": "u", "SmtpPass": "smtp-secret"})");

    const std::string read = asNobody([](RawIpcClient& c) { return c.call(4); });
    EXPECT_NE(std::string::npos, read.find("\"SmtpUser\":\"u\"")) << read;
    EXPECT_EQ(std::string::npos, read.find("secret")) << read;
    EXPECT_EQ(R"({"resp":true})", asNobody([](RawIpcClient& c) { return c.call(3); }));
    EXPECT_EQ(R"({"vals":[]})", asNobody([](RawIpcClient& c) { return c.call(11); }));

    // A server call through the service's own sites.
    const std::string relayed = asNobody([](RawIpcClient& c) {
        return c.call(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})");
    });
    EXPECT_TRUE(parse(relayed)["result"].isArray()) << relayed;

    // A dropped file is uploaded.
    const std::string content = "%PDF-1.4 dropped by an ordinary account";
    EXPECT_EQ(R"({"ok":true})", asNobody([&](RawIpcClient& c) { return c.drop({{"plain.pdf", content}}); }));
    ASSERT_TRUE(svc->waitLog("Successfully uploaded"));
    const std::vector<json::Object> kept = svc->keptSessions();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(std::vector<std::string>{"plain.pdf"}, SvcProcess::fileNames(kept[0]));
    EXPECT_EQ(content, readFile(svc->server.stored(kept[0]["session_id"].asStringSafe(), "plain.pdf")));

    EXPECT_EQ(std::string::npos, svc->log().find("refused")) << svc->log();
}

TEST_F(LocalAccount, AnOrdinaryAccountMayNotChangeOrControlTheService) {
    const std::string admin = IpcListener::NOT_ADMIN_REFUSED_MSG;
    const std::string refused = "{\"msg\":\"" + admin + "\"}";
    // Remote configuration opens nothing to local accounts.
    for (const char* extra : {"{}", R"({"AllowRemoteConfig": true})"}) {
        SCOPED_TRACE(extra);
        start(extra);
        const std::string settingsBefore = readFile(svc->settingsPath());
        const size_t mark = svc->log().size();
        const size_t relayedBefore = svc->server.calls("recent_uploads").size();

        // Settings that would have the root service upload, then delete,
        // the files of a folder of the client's choosing.
        json::Object doc = parse(RawIpcClient(svc->ipcPort).call(4));
        doc.setAt("SpoolFolder", json::Value(svc->root.str() + "/elsewhere"));
        const std::string evil = compact(doc);

        EXPECT_EQ(refused, asNobody([&](RawIpcClient& c) { return c.call(5, evil); }));
        EXPECT_EQ(refused, asNobody([](RawIpcClient& c) { return c.call(7, "{}"); }));
        EXPECT_EQ(refused, asNobody([](RawIpcClient& c) { return c.call(7, R"({"delAll":true})"); }));
        EXPECT_EQ(refused, asNobody([](RawIpcClient& c) { return c.call(6); }));
        EXPECT_EQ("- " + admin + "\n", asNobody([&](RawIpcClient& c) { return joined(c.testLines(evil)); }));
        const std::string ownSites = R"({"method":"recent_uploads","params":{"account":"TESTACCT"},"inetCfg":{"SrvURL":")" +
                                     svc->server.site(2) + R"(","SrvURL2":")" + svc->server.site(2) + R"("}})";
        EXPECT_EQ("{\"error\":\"" + admin + "\"}", asNobody([&](RawIpcClient& c) { return c.call(8, ownSites); }));

        // Nothing changed: the file, the run, the server saw no call.
        EXPECT_EQ(settingsBefore, readFile(svc->settingsPath()));
        EXPECT_EQ(1, isRunningAt(svc->ipcPort));
        EXPECT_EQ(relayedBefore, svc->server.calls("recent_uploads").size());
        EXPECT_TRUE(boost::filesystem::is_directory(svc->in()));

        // Every refusal accounted for in warnings naming the account, let
        // through once a second for it; the first names its command.  More
        // refused pauses, until the log has told the count of the ones left
        // out (in a later refusal's line, or in a line of its own).
        const std::string line = "request refused to local account 65534: not an administrator";
        size_t sent = 6;
        EXPECT_TRUE(waitUntil([&] {
            if (refusalsLogged(svc->log().substr(mark), line, "account 65534") == sent)
                return true;
            EXPECT_EQ(refused, asNobody([](RawIpcClient& c) { return c.call(7, "{}"); }));
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        })) << svc->log().substr(mark);
        const std::string log = svc->log().substr(mark);
        EXPECT_EQ(std::string::npos, log.find("changing state")) << log;
        EXPECT_TRUE(contains(log, "WARNING:Ipc \"Save Configuration\" request refused to local account 65534")) << log;
    }
}

TEST_F(LocalAccount, RootMayChangeAndControlTheService) {
    start();
    RawIpcClient root(svc->ipcPort);

    EXPECT_EQ(R"({"ok":true})", root.call(7, "{}"));
    ASSERT_TRUE(svc->waitLog(PAUSED));
    // Nobody cannot end the pause.
    EXPECT_EQ("{\"msg\":\"" + std::string(IpcListener::NOT_ADMIN_REFUSED_MSG) + "\"}",
              asNobody([](RawIpcClient& c) { return c.call(6); }));
    EXPECT_EQ("{}", root.call(3));
    EXPECT_EQ(R"({"ok":true})", root.call(6));
    EXPECT_EQ(R"({"resp":true})", root.call(3));

    const std::string read = root.call(4);
    const std::vector<std::string> lines = root.testLines(read);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("+ Passed Log folder test.", lines.at(1));

    json::Object doc = parse(read);
    doc.setAt("ConcurrentUploads", json::Value(3));
    EXPECT_EQ(R"({"ok":true})", root.call(5, compact(doc)));
    EXPECT_EQ(3, parse(readFile(svc->settingsPath()))["ConcurrentUploads"].asInt());
    EXPECT_TRUE(svc->waitLog("Svc running", 3));

    // The one refusal was nobody's.
    EXPECT_EQ(1u, countOf(svc->log(), "request refused"));
}
