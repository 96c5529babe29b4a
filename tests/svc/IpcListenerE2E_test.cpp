// The real service answering a client that speaks the IPC protocol from raw
// sockets: status, settings, saving, pause and resume, file drops, the
// upload list, the server relay and the configuration test stream.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CfgTests.h"
#include "LogMark.h"
#include "RawIpcClient.h"
#include "ServiceHarness.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = useTempRoot();

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

std::string compact(const json::Object& doc) {
    return json::jsonToString(doc, false);
}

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

class ListenerE2E : public ::testing::Test {
protected:
    NodeKeys keys;
    DeliveryServer server;
    SmtpSink sink;
    std::unique_ptr<ServiceHarness> service;

    // A registered node with both sites and the sink, plus `extra`; waits
    // for its first run.
    void start(const std::string& extra = "{}") {
        service.reset(new ServiceHarness(merged(registeredNode(server, keys, &sink), parse(extra))));
        ASSERT_TRUE(service->waitRunning());
    }

    RawIpcClient client() { return RawIpcClient(service->port()); }

    void TearDown() override { service.reset(); }
};

}  // namespace

TEST_F(ListenerE2E, PingIsRunningPauseAndResume) {
    start();
    RawIpcClient c = client();
    EXPECT_EQ(1, c.ping());
    EXPECT_EQ(R"({"resp":true})", c.call(3));

    EXPECT_EQ(R"({"ok":true})", c.call(7, "{}"));
    ASSERT_TRUE(service->waitPaused());
    EXPECT_EQ("{}", c.call(3));
    EXPECT_EQ(1, c.ping());
    EXPECT_EQ(R"({"msg":"Current service state does not permit pause requests"})", c.call(7, "{}"));

    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_EQ(R"({"resp":true})", c.call(3));
    EXPECT_EQ(R"({"msg":"Current service state does not permit resume requests"})", c.call(6));
}

TEST_F(ListenerE2E, ResumeThatCannotStartARunSaysSo) {
    // A node without credentials: every run preparation fails.
    service.reset(new ServiceHarness(parse(R"({"SrvURL": "http://127.0.0.1:9/"})")));
    ASSERT_TRUE(service->waitPaused());
    RawIpcClient c = client();
    EXPECT_EQ("{}", c.call(3));
    EXPECT_EQ(R"({"msg":"Service could not resume. Please contact customer service for troubleshooting."})",
              c.call(6));
    EXPECT_EQ("{}", c.call(3));
}

TEST_F(ListenerE2E, FreshServiceSendsItsExactSettings) {
    // Nothing in the settings file but the port: the defaults, in the
    // settings' own order, with the default spool folders of this root.
    service.reset(new ServiceHarness(json::Object(), false));
    ASSERT_TRUE(service->waitPaused());
    const std::string spool = (g_root / "var/spool/QDUpload").string();
    const std::string expected =
        R"({"IgnoredExtension":["noqd","ds_store","db"],)"
        R"("SrvFileExts":["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","qdj","qdk"],)"
        R"("ReceiveFolder":")" + spool + R"(/in","SpoolFolder":")" + spool + R"(/out",)"
        R"("BackupFolder":")" + spool + R"(/backup","IpcPort":)" + std::to_string(service->port()) + "}";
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
    LogMark mark;
    doc.setAt("ConcurrentUploads", json::Value(3));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    json::Object file = ServiceHarness::settingsFile();
    EXPECT_EQ(3, file["ConcurrentUploads"].asInt());
    EXPECT_EQ("proxy-secret", file["ProxyPassword"].asStringSafe());
    EXPECT_EQ("smtp-secret", file["SmtpPass"].asStringSafe());
    EXPECT_TRUE(waitUntil([&] { return service->svc->config.settings()->concurrentUploads == 3u; }));
    EXPECT_TRUE(service->waitRunning());
    EXPECT_NE(std::string::npos, mark.text().find("Svc changing state from running to reconfigurating"));
    EXPECT_EQ("smtp-secret", service->svc->config.settings()->emailCfg.smtpPass);

    // Another mail server: the stored password does not go with it.
    doc.setAt("SmtpHost", json::Value("smtp://127.0.0.2:25"));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    file = ServiceHarness::settingsFile();
    EXPECT_TRUE(file["SmtpPass"].isAbsent());
    EXPECT_EQ("proxy-secret", file["ProxyPassword"].asStringSafe());

    // A password the client typed is saved as typed.
    doc.setAt("SmtpPass", json::Value("typed"));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    EXPECT_EQ("typed", ServiceHarness::settingsFile()["SmtpPass"].asStringSafe());

    // Settings that cannot be read are refused and change nothing.
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"SpoolerId": -1})"));
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"IgnoredExtension": [1]})"));
    EXPECT_EQ("typed", ServiceHarness::settingsFile()["SmtpPass"].asStringSafe());
}

TEST_F(ListenerE2E, SaveWhilePausedTakesEffectAtTheNextResume) {
    start();
    RawIpcClient c = client();
    EXPECT_EQ(R"({"ok":true})", c.call(7, "{}"));
    ASSERT_TRUE(service->waitPaused());
    json::Object doc = parse(c.call(4));
    doc.setAt("ConcurrentUploads", json::Value(5));
    LogMark mark;
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
    EXPECT_NE(std::string::npos, mark.text().find("Svc state change ignored from pausing to reconfigurating"));
    EXPECT_EQ("{}", c.call(3));
    EXPECT_NE(5u, service->svc->config.settings()->concurrentUploads);
    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_EQ(5u, service->svc->config.settings()->concurrentUploads);
}

TEST_F(ListenerE2E, UploadListAndAnswersWhileItemsWait) {
    // The server refuses every session: the items stay queued.
    server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "refuse": true}]})");
    start();
    writeFile(service->incoming() / "a.pdf", "first");
    writeFile(service->incoming() / "b.pdf", "second");
    RawIpcClient c = client();
    const std::vector<std::string> both = {"a.pdf", "b.pdf"};
    std::string list;
    EXPECT_TRUE(waitUntil([&] { return uploadNames(list = c.call(11)) == both; })) << list;
    EXPECT_NE(std::string::npos, list.find(R"("sts":)")) << list;

    json::Object doc = parse(c.call(4));
    EXPECT_EQ(R"({"ok":true,"msg":"2 current uploads likely to be restarted with the new settings"})",
              c.call(5, compact(doc)));
    ASSERT_TRUE(service->waitRunning());
    EXPECT_TRUE(waitUntil([&] { return uploadNames(list = c.call(11)) == both; })) << list;

    // Pause with deletion: both spool folders are emptied.
    EXPECT_EQ(R"({"ok":true,"msg":"2 current uploads likely to be discontinued"})", c.call(7, R"({"delAll":true})"));
    ASSERT_TRUE(service->waitPaused());
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(service->incoming()) && !fs::exists(service->outgoing()); }));
    EXPECT_EQ(R"({"vals":[]})", c.call(11));
    EXPECT_EQ(R"({"msg":"Current service state does not permit pause requests"})", c.call(7, "{}"));

    // Resume: the folders are there again, and nothing is left to send.
    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_TRUE(fs::is_directory(service->incoming()));
    EXPECT_EQ(R"({"vals":[]})", c.call(11));

    // One item: the singular.
    writeFile(service->incoming() / "c.pdf", "third");
    EXPECT_TRUE(waitUntil([&] { return uploadNames(c.call(11)).size() == 1; }));
    EXPECT_EQ(R"({"ok":true,"msg":"1 current upload likely to be discontinued"})", c.call(7, "{}"));
}

TEST_F(ListenerE2E, DroppedFileReachesTheServer) {
    start();
    RawIpcClient c = client();
    const std::string content = "%PDF-1.4 dropped through the IPC port";
    EXPECT_EQ(R"({"ok":true})", c.drop({{"report.pdf", content}}));
    std::string stored;
    EXPECT_TRUE(waitUntil([&] {
        for (const json::Object& s : server.sessions()) {
            json::Value files = s["files"];
            for (size_t i = 0; i < files.size(); ++i)
                if (files.asArray().at(i).asObject()["name"].asStringSafe() == "report.pdf")
                    stored = readFile(server.stored(s["session_id"].asStringSafe(), "report.pdf"));
        }
        return !stored.empty();
    }));
    EXPECT_EQ(content, stored);
}

TEST_F(ListenerE2E, RelayWrapsTheCallAndReturnsTheServersReply) {
    start(R"({"EnableLogging": true})");
    RawIpcClient c = client();
    LogMark mark;
    const json::Object reply =
        parse(c.call(8, R"({"method":"register_node","params":{"account":"TESTACCT","secret":"s3cr3t"}})"));
    EXPECT_EQ(101, reply["result"].asObject()["node_id"].asInt());
    EXPECT_EQ("2.0", reply["jsonrpc"].asStringSafe());
    std::vector<json::Object> calls = server.calls("register_node");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(R"({"method":"register_node","jsonrpc":"2.0","id":1,"params":{"account":"TESTACCT","secret":"s3cr3t"}})",
              compact(calls[0]["json"].asObject()));
    EXPECT_EQ("/publicinterface/jsonrpc", calls[0]["path"].asStringSafe());
    // The trace shows the envelope without its parameters.
    const std::string log = mark.text();
    EXPECT_NE(std::string::npos, log.find(R"(Server request: {"method":"register_node","jsonrpc":"2.0","id":1})"));
    EXPECT_EQ(std::string::npos, log.find("s3cr3t"));

    // Empty parameters: no "params" member at all.
    c.call(8, R"({"method":"recent_uploads","params":{}})");
    calls = server.calls("recent_uploads");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(R"({"method":"recent_uploads","jsonrpc":"2.0","id":1})", compact(calls[0]["json"].asObject()));

    // A local client may name the sites itself.
    const json::Object own = parse(c.call(
        8, R"({"method":"recent_uploads","params":{"account":"TESTACCT","pstatus":0},"inetCfg":{"SrvURL":")" +
               server.site(2) + R"(","SrvURL2":")" + server.site(2) + R"("}})"));
    EXPECT_TRUE(own["result"].isArray()) << compact(own);
    EXPECT_EQ(2, server.calls("recent_uploads").back()["site"].asInt());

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
    // Site 1 answers with an empty object, or fails: site 2 gives the answer.
    server.script(R"({"faults": [
        {"match": {"site": 1, "rpc": "recent_uploads"}, "times": 10, "reply": {}},
        {"match": {"site": 1, "rpc": "recent_uploads"}, "status": 500}]})");
    start();
    RawIpcClient c = client();
    for (int i = 0; i < 24; ++i) {
        const json::Object reply = parse(c.call(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})"));
        ASSERT_TRUE(reply["result"].isArray()) << compact(reply);
    }
    // Every call that went to site 1 first was answered by site 2 next; the
    // site is chosen at random, so in 24 calls site 1 came first at least
    // once (all but certainly).
    const std::vector<json::Object> calls = server.calls("recent_uploads");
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
    server.script(R"({"faults": [{"match": {"rpc": "register_node"}, "status": 500}]})");
    start();
    LogMark mark;
    EXPECT_EQ(R"({"error":"Server request failed for all configured sites"})",
              client().call(8, R"({"method":"register_node","params":{"a":1}})"));
    const std::string log = mark.text();
    for (int site : {1, 2})
        EXPECT_EQ(1u, countOf(log, "Server RPC call to \"" + server.site(site) + "publicinterface/jsonrpc\" failed with: "))
            << log;
    // A server's own error comes back as it is.
    server.script(R"({"faults": [{"match": {"rpc": "register_node"}, "error": {"code": -5, "message": "no"}}]})");
    const json::Object reply = parse(client().call(8, R"({"method":"register_node","params":{"a":1}})"));
    EXPECT_EQ(R"({"code":-5,"message":"no"})", compact(reply["error"].asObject()));
}

TEST_F(ListenerE2E, ConfigurationTestStreamsEveryLine) {
    start();
    RawIpcClient c = client();
    const std::string settings = c.call(4);
    const Settings s(parse(settings));
    const std::vector<std::string> good = c.testLines(settings);
    const std::string logDir = Log::inst()->logLocation(nullptr);
    const std::vector<std::string> expected = {
        "  Testing " + logDir + " folder ...",
        "+ Passed Log folder test.",
        "  Making sure folders exist ...",
        "+ Passed folders \"exist or create\" test.",
        "  Testing " + service->backup().string() + " folder ...",
        "+ Passed Backup folder test.",
        "  Testing " + service->incoming().string() + " folder ...",
        "+ Passed Incoming folder test.",
        "  Testing " + service->outgoing().string() + " folder ...",
        "+ Passed Outgoing folder test.",
        "  Testing access to " + server.site(1) + " internet service ...",
        "+ Passed primary service test.",
        "    -> Server returned \"OK\"",
        "  Testing access to " + server.site(2) + " internet service ...",
        "+ Passed alternative service test.",
        "    -> Server returned \"OK\"",
        "  Testing email notification ...",
        "+ Passed SMTP configuration test.",
        "    -> Check corresponding mailbox for a test email.",
    };
    EXPECT_EQ(expected, good);
    const std::vector<json::Object> mails = sink.messages();
    ASSERT_FALSE(mails.empty());
    EXPECT_NE(std::string::npos, SmtpSink::dataOf(mails.back()).find("Subject: Quodra Configuration Test"));

    // A bad configuration: a backup folder that cannot be made, both sites
    // and the mail server unreachable.
    const fs::path blocker = service->backup().parent_path() / "blocker";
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
        "  Testing " + service->incoming().string() + " folder ...",
        "- Skipped Incoming folder test due to previous errors",
        "  Testing " + service->outgoing().string() + " folder ...",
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
