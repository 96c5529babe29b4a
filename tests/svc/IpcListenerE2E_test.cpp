// The real service answering a client that speaks the IPC protocol from raw
// sockets: status, settings, saving, pause and resume, file drops, the
// upload list, the server relay and the configuration test stream.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CleanStop.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

using qdtest::parse;

namespace {

// The names in an upload status document.
std::vector<std::string> uploadNames(const std::string& reply) {
    std::vector<std::string> names;
    json::Object doc = parse(reply);
    json::Value vals = doc["vals"];
    for (size_t i = 0; i < vals.size(); ++i)
        names.push_back(vals.asArray().at(i).asObject()["name"].asStringSafe());
    std::sort(names.begin(), names.end());
    return names;
}

const char PAUSED[] = "Svc paused. Listenning for UI requests only";

class ListenerE2E : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;

    // The service program with the test node, both sites and the sink, plus
    // `extra`; waits for its first run.
    void start(const std::string& extra = "{}") {
        svc.reset(new SvcProcess(extra));
        svc->start();
        ASSERT_TRUE(svc->waitLog("Svc running"));
    }

    RawIpcClient client() { return RawIpcClient(svc->ipcPort); }

    bool waitRunning() {
        return waitUntil([&] { return isRunningAt(svc->ipcPort) == 1; });
    }

    // Waits for the `times`-th pause of the program's life.
    bool waitPaused(size_t times) { return svc->waitLog(PAUSED, times); }

    // What the settings file holds now.
    json::Object settingsFile() { return parse(readFile(svc->settingsPath())); }

    // What the log gained since `mark` (a former size of it).
    std::string logSince(size_t mark) { return svc->log().substr(mark); }

    // Every test ends with the program's normal stop: the listener closes
    // its server and connections, and the process ends with 0.
    void TearDown() override { expectCleanStop(svc); }
};

}  // namespace

TEST_F(ListenerE2E, PingIsRunningPauseAndResume) {
    start();
    RawIpcClient c = client();
    EXPECT_EQ(1, c.ping());
    EXPECT_EQ(R"({"resp":true})", c.call(3));

    EXPECT_EQ(R"({"ok":true})", c.call(7, "{}"));
    ASSERT_TRUE(waitPaused(1));
    EXPECT_EQ("{}", c.call(3));
    EXPECT_EQ(1, c.ping());
    EXPECT_EQ(R"({"msg":"Current service state does not permit pause requests"})", c.call(7, "{}"));

    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_EQ(R"({"resp":true})", c.call(3));
    EXPECT_EQ(R"({"msg":"Current service state does not permit resume requests"})", c.call(6));
}

TEST_F(ListenerE2E, ResumeThatCannotStartARunSaysSo) {
    // A node without credentials: every run preparation fails.
    svc.reset(new SvcProcess());
    writeFile(svc->settingsPath(), "{\"IpcPort\": " + std::to_string(svc->ipcPort) + "}");
    svc->start();
    ASSERT_TRUE(waitPaused(1));
    RawIpcClient c = client();
    EXPECT_EQ("{}", c.call(3));
    EXPECT_EQ(R"({"msg":"Service could not resume. Please contact customer service for troubleshooting."})",
              c.call(6));
    EXPECT_EQ("{}", c.call(3));
}

TEST_F(ListenerE2E, FreshServiceSendsItsExactSettings) {
    // Nothing in the settings file but the port: the defaults, in the
    // settings' own order, with the default spool folders of this root.
    svc.reset(new SvcProcess());
    writeFile(svc->settingsPath(), "{\"IpcPort\": " + std::to_string(svc->ipcPort) + "}");
    svc->start();
    ASSERT_TRUE(waitPaused(1));
    const std::string spool = svc->spool().string();
    const std::string expected =
        R"({"IgnoredExtension":["noqd","ds_store","db"],)"
        R"("SrvFileExts":["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","qdj","qdk"],)"
        R"("ReceiveFolder":")" + spool + R"(/in","SpoolFolder":")" + spool + R"(/out",)"
        R"("BackupFolder":")" + spool + R"(/backup","IpcPort":)" + std::to_string(svc->ipcPort) + "}";
    EXPECT_EQ(expected, client().call(4));
}

TEST_F(ListenerE2E, SaveReconfiguresAndKeepsTheStoredPasswords) {
    start(R"({"ProxyUserName": "pu", "ProxyPassword": "proxy-secret",
              "SmtpUser": "mailer", "SmtpPass": "smtp-secret"})");
    RawIpcClient c = client();
    const std::string read = c.call(4);
    EXPECT_EQ(std::string::npos, read.find("secret")) << read;
    EXPECT_EQ(std::string::npos, read.find("Password")) << read;
    EXPECT_EQ(std::string::npos, read.find("SmtpPass")) << read;
    json::Object doc = parse(read);
    EXPECT_EQ("pu", doc["ProxyUserName"].asStringSafe());

    // The read-out, one setting changed, saved back: the file is rewritten,
    // the service runs again with the new value, the passwords stay.
    const size_t mark = svc->log().size();
    doc.setAt("ConcurrentUploads", json::Value(3));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    json::Object file = settingsFile();
    EXPECT_EQ(3, file["ConcurrentUploads"].asInt());
    EXPECT_EQ("proxy-secret", file["ProxyPassword"].asStringSafe());
    EXPECT_EQ("smtp-secret", file["SmtpPass"].asStringSafe());
    EXPECT_TRUE(waitUntil([&] { return parse(c.call(4))["ConcurrentUploads"].isInteger(); }));
    EXPECT_TRUE(svc->waitLog("Svc running", 2));
    EXPECT_NE(std::string::npos, logSince(mark).find("Svc changing state from running to reconfigurating"));
    EXPECT_EQ(std::string::npos, svc->log().find("secret"));

    // Another mail server: the stored password does not go with it.
    doc.setAt("SmtpHost", json::Value("smtp://127.0.0.2:25"));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    file = settingsFile();
    EXPECT_TRUE(file["SmtpPass"].isAbsent());
    EXPECT_EQ("proxy-secret", file["ProxyPassword"].asStringSafe());

    // A password the client typed is saved as typed.
    doc.setAt("SmtpPass", json::Value("typed"));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    EXPECT_EQ("typed", settingsFile()["SmtpPass"].asStringSafe());

    // Settings that cannot be read are refused and change nothing.
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"SpoolerId": -1})"));
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"IgnoredExtension": [1]})"));
    EXPECT_EQ("typed", settingsFile()["SmtpPass"].asStringSafe());
}

TEST_F(ListenerE2E, SaveWhilePausedTakesEffectAtTheNextResume) {
    start();
    RawIpcClient c = client();
    EXPECT_EQ(R"({"ok":true})", c.call(7, "{}"));
    ASSERT_TRUE(waitPaused(1));
    json::Object doc = parse(c.call(4));
    doc.setAt("ConcurrentUploads", json::Value(5));
    const size_t mark = svc->log().size();
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    EXPECT_NE(std::string::npos, logSince(mark).find("Svc state change ignored from pausing to reconfigurating"));
    EXPECT_EQ("{}", c.call(3));
    EXPECT_FALSE(parse(c.call(4))["ConcurrentUploads"].isInteger());
    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_EQ(5, parse(c.call(4))["ConcurrentUploads"].asInt());
}

TEST_F(ListenerE2E, UploadListAndAnswersWhileItemsWait) {
    start();
    // The server refuses every session from now on: the items stay queued.
    svc->server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "refuse": true}]})");
    svc->drop("a.pdf", "first");
    svc->drop("b.pdf", "second");
    RawIpcClient c = client();
    const std::vector<std::string> both = {"a.pdf", "b.pdf"};
    std::string list;
    EXPECT_TRUE(waitUntil([&] { return uploadNames(list = c.call(11)) == both; })) << list;
    EXPECT_NE(std::string::npos, list.find(R"("sts":)")) << list;

    json::Object doc = parse(c.call(4));
    EXPECT_EQ(R"({"ok":true,"msg":"2 current uploads likely to be restarted with the new settings"})",
              c.call(5, compact(doc)));
    ASSERT_TRUE(svc->waitLog("Svc running", 2));
    EXPECT_TRUE(waitUntil([&] { return uploadNames(list = c.call(11)) == both; })) << list;

    // Pause with deletion: both spool folders are emptied.
    EXPECT_EQ(R"({"ok":true,"msg":"2 current uploads likely to be discontinued"})", c.call(7, R"({"delAll":true})"));
    ASSERT_TRUE(waitPaused(1));
    EXPECT_FALSE(fs::exists(svc->in()));
    EXPECT_FALSE(fs::exists(svc->out()));
    EXPECT_EQ(R"({"vals":[]})", c.call(11));
    EXPECT_EQ(R"({"msg":"Current service state does not permit pause requests"})", c.call(7, "{}"));

    // Resume: the folders are there again, and nothing is left to send.
    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_TRUE(fs::is_directory(svc->in()));
    EXPECT_EQ(R"({"vals":[]})", c.call(11));

    // One item: the singular.
    svc->drop("c.pdf", "third");
    EXPECT_TRUE(waitUntil([&] { return uploadNames(c.call(11)).size() == 1; }));
    EXPECT_EQ(R"({"ok":true,"msg":"1 current upload likely to be discontinued"})", c.call(7, "{}"));
}

TEST_F(ListenerE2E, DroppedFileReachesTheServer) {
    start();
    RawIpcClient c = client();
    const std::string content = "%PDF-1.4 dropped through the IPC port";
    EXPECT_EQ(R"({"ok":true})", c.drop({{"report.pdf", content}}));
    ASSERT_TRUE(svc->waitLog("Successfully uploaded"));
    const std::vector<json::Object> kept = svc->keptSessions();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(std::vector<std::string>{"report.pdf"}, SvcProcess::fileNames(kept[0]));
    EXPECT_EQ(content, readFile(svc->server.stored(kept[0]["session_id"].asStringSafe(), "report.pdf")));
}

TEST_F(ListenerE2E, RelayWrapsTheCallAndReturnsTheServersReply) {
    start();
    RawIpcClient c = client();
    const size_t mark = svc->log().size();
    const json::Object reply =
        parse(c.call(8, R"({"method":"register_node","params":{"account":"TESTACCT","secret":"s3cr3t"}})"));
    EXPECT_EQ(101, reply["result"].asObject()["node_id"].asInt());
    EXPECT_EQ("2.0", reply["jsonrpc"].asStringSafe());
    std::vector<json::Object> calls = svc->server.calls("register_node");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(R"({"method":"register_node","jsonrpc":"2.0","id":1,"params":{"account":"TESTACCT","secret":"s3cr3t"}})",
              compact(calls[0]["json"].asObject()));
    EXPECT_EQ("/publicinterface/jsonrpc", calls[0]["path"].asStringSafe());
    // The trace shows the envelope without its parameters.
    const std::string log = logSince(mark);
    EXPECT_NE(std::string::npos, log.find(R"(Server request: {"method":"register_node","jsonrpc":"2.0","id":1})"));
    EXPECT_EQ(std::string::npos, log.find("s3cr3t"));

    // Empty parameters: no "params" member at all.
    c.call(8, R"({"method":"recent_uploads","params":{}})");
    calls = svc->server.calls("recent_uploads");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(R"({"method":"recent_uploads","jsonrpc":"2.0","id":1})", compact(calls[0]["json"].asObject()));

    // A local client may name the sites itself.
    const json::Object own = parse(c.call(
        8, R"({"method":"recent_uploads","params":{"account":"TESTACCT","pstatus":0},"inetCfg":{"SrvURL":")" +
               svc->server.site(2) + R"(","SrvURL2":")" + svc->server.site(2) + R"("}})"));
    EXPECT_TRUE(own["result"].isArray()) << compact(own);
    EXPECT_EQ(2, svc->server.calls("recent_uploads").back()["site"].asInt());

    // A request the relay cannot read gets an error, and the connection
    // goes on.
    for (const char* bad : {R"({"params":{}})", R"({"method":"x","params":[1]})", R"({"method":7,"params":{}})",
                            R"({"method":"x","params":{},"inetCfg":"text"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(R"({"error":"Invalid server request"})", c.call(8, bad));
    }
    EXPECT_EQ(1, c.ping());
}

TEST_F(ListenerE2E, RelayTriesTheOtherSiteWhenTheFirstGivesNothing) {
    start();
    // Site 1 answers with an empty object, or fails: site 2 gives the answer.
    svc->server.script(R"({"faults": [
        {"match": {"site": 1, "rpc": "recent_uploads"}, "times": 10, "reply": {}},
        {"match": {"site": 1, "rpc": "recent_uploads"}, "status": 500}]})");
    RawIpcClient c = client();
    for (int i = 0; i < 24; ++i) {
        const json::Object reply = parse(c.call(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})"));
        ASSERT_TRUE(reply["result"].isArray()) << compact(reply);
    }
    // Every call that went to site 1 first was answered by site 2 next; the
    // site is chosen at random, so in 24 calls site 1 came first at least
    // once (all but certainly).
    const std::vector<json::Object> calls = svc->server.calls("recent_uploads");
    size_t fallbacks = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i]["site"].asInt() == 1) {
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(2, calls[i + 1]["site"].asInt());
            ++fallbacks;
        }
    }
    EXPECT_EQ(calls.size(), 24 + fallbacks);
    EXPECT_GT(fallbacks, 0u);
}

TEST_F(ListenerE2E, RelayErrorObjectWhenBothSitesFail) {
    start();
    svc->server.script(R"({"faults": [{"match": {"rpc": "register_node"}, "status": 500}]})");
    const size_t mark = svc->log().size();
    EXPECT_EQ(R"({"error":"Server request failed for all configured sites"})",
              client().call(8, R"({"method":"register_node","params":{"a":1}})"));
    const std::string log = logSince(mark);
    for (int site : {1, 2})
        EXPECT_EQ(1u, countOf(log, "Server RPC call to \"" + svc->server.site(site) +
                                       "publicinterface/jsonrpc\" failed with: "))
            << log;
    // A server's own error comes back as it is.
    svc->server.script(R"({"faults": [{"match": {"rpc": "register_node"}, "error": {"code": -5, "message": "no"}}]})");
    const json::Object reply = parse(client().call(8, R"({"method":"register_node","params":{"a":1}})"));
    EXPECT_EQ(R"({"code":-5,"message":"no"})", compact(reply["error"].asObject()));
}

TEST_F(ListenerE2E, ConfigurationTestStreamsEveryLine) {
    start();
    RawIpcClient c = client();
    const std::string settings = c.call(4);
    const std::vector<std::string> good = c.testLines(settings);
    const std::string logDir = svc->logFile().parent_path().string();
    const std::vector<std::string> expected = {
        "  Testing " + logDir + " folder ...",
        "+ Passed Log folder test.",
        "  Making sure folders exist ...",
        "+ Passed folders \"exist or create\" test.",
        "  Testing " + svc->backup().string() + " folder ...",
        "+ Passed Backup folder test.",
        "  Testing " + svc->in().string() + " folder ...",
        "+ Passed Incoming folder test.",
        "  Testing " + svc->out().string() + " folder ...",
        "+ Passed Outgoing folder test.",
        "  Testing access to " + svc->server.site(1) + " internet service ...",
        "+ Passed primary service test.",
        "    -> Server returned \"OK\"",
        "  Testing access to " + svc->server.site(2) + " internet service ...",
        "+ Passed alternative service test.",
        "    -> Server returned \"OK\"",
        "  Testing email notification ...",
        "+ Passed SMTP configuration test.",
        "    -> Check corresponding mailbox for a test email.",
    };
    EXPECT_EQ(expected, good);
    const std::vector<json::Object> mails = svc->smtp.messages();
    ASSERT_FALSE(mails.empty());
    EXPECT_NE(std::string::npos, SmtpSink::dataOf(mails.back()).find("Subject: Quodra Configuration Test"));

    // A bad configuration: a backup folder that cannot be made, both sites
    // and the mail server unreachable.
    const fs::path blocker = svc->root.path() / "blocker";
    writeFile(blocker, "x");
    json::Object bad = parse(settings);
    bad.setAt("BackupFolder", json::Value((blocker / "b").string()));
    const std::string down1 = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    const std::string down2 = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    bad.setAt("SrvURL", json::Value(down1));
    bad.setAt("SrvURL2", json::Value(down2));
    bad.setAt("SmtpHost", json::Value("smtp://127.0.0.1:" + std::to_string(closedPort())));
    std::vector<std::string> lines = c.testLines(compact(bad));
    // The error texts come from the system; their lines are checked by
    // their beginning.
    const std::string errorDescr = "    -> Error: ";
    const std::vector<std::string> expectedBad = {
        "  Testing " + logDir + " folder ...",
        "+ Passed Log folder test.",
        "  Making sure folders exist ...",
        "- Failed to create folders",
        errorDescr,
        "  Testing " + (blocker / "b").string() + " folder ...",
        "- Skipped Backup folder test due to previous errors",
        "  Testing " + svc->in().string() + " folder ...",
        "- Skipped Incoming folder test due to previous errors",
        "  Testing " + svc->out().string() + " folder ...",
        "- Skipped Outgoing folder test due to previous errors",
        "  Testing access to " + down1 + " internet service ...",
        "* Failed primary service test.",
        "    -> Check Internet connection to " + down1,
        errorDescr,
        "  Testing access to " + down2 + " internet service ...",
        "- Failed alternative service test.",
        "    -> Check Internet connection to " + down2,
        errorDescr,
        "  Testing email notification ...",
        "* Warning: email notification test failed.",
        errorDescr,
    };
    for (std::string& l : lines)
        if (l.compare(0, errorDescr.size(), errorDescr) == 0 && l.size() > errorDescr.size())
            l = errorDescr;
    EXPECT_EQ(expectedBad, lines);

    // The service's own settings are untouched by either test.
    EXPECT_EQ(settings, c.call(4));
    EXPECT_EQ(1, c.ping());
}
