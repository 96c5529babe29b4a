// The configuration tests, run step by step as the command drives them:
// the exact result lines for good and failing settings, the proxy lines,
// the test e-mail, refused settings, and the probe file of a folder test.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "DeliveryServer.h"
#include "HttpProxy.h"
#include "LogMark.h"
#include "RawSocket.h"
#include "SmtpSink.h"
#include "TempDir.h"
#include "TestData.h"
#include "TestsRunner.h"

using namespace qdtest;
namespace fs = boost::filesystem;

using qdtest::parse;

namespace {

const fs::path& g_root = useTempRoot();

typedef std::vector<std::string> Lines;

// Runs every step as the command would; the lines in order.  Checks that
// the runner ends and that it never queues an empty line.
Lines runTests(const json::Object& doc, const Settings* stored = nullptr) {
    auto cmd = std::make_shared<Ipc::TestCfg>(nullptr);
    cmd->jSetts = doc;
    TestsRunner runner(*cmd, stored);
    for (int steps = 0; runner.execNextTest(); ++steps)
        if (steps > 100)
            ADD_FAILURE() << "the runner does not end";
    EXPECT_FALSE(runner.execNextTest());
    Lines lines;
    for (const std::string& l : cmd->respMsgs->lines) {
        EXPECT_FALSE(l.empty());
        lines.push_back(l);
    }
    return lines;
}

std::string logDir() {
    return Log::inst()->logLocation(nullptr);
}

class TestsRunnerTest : public ::testing::Test {
protected:
    TempDir dir;
    DeliveryServer server;

    // The service has always logged before a client can ask for a test, so
    // its log folder exists.
    void SetUp() override { LOG_INFO("Configuration test case starts"); }

    // Settings with writable folders in `dir`, both sites of the stand-in
    // server, no proxy, and `mail` for the e-mail test.
    json::Object settings(const std::string& smtpHost) {
        json::Object doc;
        doc.setAt("ReceiveFolder", json::Value((dir.path() / "in").string()));
        doc.setAt("SpoolFolder", json::Value((dir.path() / "out").string()));
        doc.setAt("BackupFolder", json::Value((dir.path() / "backup").string()));
        doc.setAt("SrvURL", json::Value(server.site(1)));
        doc.setAt("SrvURL2", json::Value(server.site(2)));
        doc.setAt("UseProxy", json::Value(false));
        if (!smtpHost.empty()) {
            doc.setAt("SmtpHost", json::Value(smtpHost));
            doc.setAt("SmtpSender", json::Value("svc@example.test"));
            doc.setAt("SmtpRecipient", json::Value("admin@example.test"));
        }
        return doc;
    }

    std::string folder(const char* name) { return (dir.path() / name).string(); }
};

}  // namespace

TEST_F(TestsRunnerTest, GoodSettingsGiveNineteenLinesAndTheTestMail) {
    SmtpSink sink;
    const Lines lines = runTests(settings(sink.url()));
    const Lines expected = {
        "  Testing " + logDir() + " folder ...",
        "+ Passed Log folder test.",
        "  Making sure folders exist ...",
        "+ Passed folders \"exist or create\" test.",
        "  Testing " + folder("backup") + " folder ...",
        "+ Passed Backup folder test.",
        "  Testing " + folder("in") + " folder ...",
        "+ Passed Incoming folder test.",
        "  Testing " + folder("out") + " folder ...",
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
    EXPECT_EQ(expected, lines);

    // The folders were made, and no probe file stays behind.
    for (const char* name : {"in", "out", "backup"}) {
        EXPECT_TRUE(fs::is_directory(dir.path() / name)) << name;
        EXPECT_FALSE(fs::exists(dir.path() / name / TestsRunner::PROBE_FILE_NAME)) << name;
    }
    EXPECT_FALSE(fs::exists(fs::path(logDir()) / TestsRunner::PROBE_FILE_NAME));

    // The mail quotes every line before the e-mail step and ends with the
    // pass line without a line end.
    const std::vector<json::Object> mails = sink.messages();
    ASSERT_EQ(1u, mails.size());
    const std::string data = SmtpSink::dataOf(mails[0]);
    EXPECT_NE(std::string::npos, data.find("Subject: Quodra Configuration Test\r\n"));
    std::string body = "Test results so far:\r\n\r\n";
    for (size_t i = 0; i < 17; ++i)
        body += lines[i] + "\r\n";
    body += "+ Passed SMTP configuration test.";
    const size_t at = data.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, at);
    std::string sent = data.substr(at + 4);
    if (sent.size() >= 2 && sent.compare(sent.size() - 2, 2, "\r\n") == 0)
        sent.erase(sent.size() - 2);  // the message's own last line end
    EXPECT_EQ(body, sent);
}

TEST_F(TestsRunnerTest, FailingFoldersSitesAndMail) {
    // A regular file where the backup folder's parent should be: the
    // preparation fails and the three folder tests are skipped.
    writeFile(dir.path() / "blocker", "x");
    json::Object doc = settings("smtp://127.0.0.1:" + std::to_string(closedPort()));
    doc.setAt("BackupFolder", json::Value((dir.path() / "blocker" / "backup").string()));
    const std::string down1 = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    const std::string down2 = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    doc.setAt("SrvURL", json::Value(down1));
    doc.setAt("SrvURL2", json::Value(down2));

    const Lines lines = runTests(doc);
    ASSERT_EQ(22u, lines.size());
    EXPECT_EQ("+ Passed Log folder test.", lines[1]);
    EXPECT_EQ("  Making sure folders exist ...", lines[2]);
    EXPECT_EQ("- Failed to create folders", lines[3]);
    EXPECT_EQ(0u, lines[4].find("    -> Error: ")) << lines[4];
    EXPECT_GT(lines[4].size(), std::string("    -> Error: ").size());
    const Lines skipped(lines.begin() + 5, lines.begin() + 11);
    const Lines expectedSkipped = {
        "  Testing " + (dir.path() / "blocker" / "backup").string() + " folder ...",
        "- Skipped Backup folder test due to previous errors",
        "  Testing " + folder("in") + " folder ...",
        "- Skipped Incoming folder test due to previous errors",
        "  Testing " + folder("out") + " folder ...",
        "- Skipped Outgoing folder test due to previous errors",
    };
    EXPECT_EQ(expectedSkipped, skipped);
    // The first failing site is a warning, the second an error.
    EXPECT_EQ("  Testing access to " + down1 + " internet service ...", lines[11]);
    EXPECT_EQ("* Failed primary service test.", lines[12]);
    EXPECT_EQ("    -> Check Internet connection to " + down1, lines[13]);
    EXPECT_EQ(0u, lines[14].find("    -> Error: ")) << lines[14];
    EXPECT_EQ("  Testing access to " + down2 + " internet service ...", lines[15]);
    EXPECT_EQ("- Failed alternative service test.", lines[16]);
    EXPECT_EQ("    -> Check Internet connection to " + down2, lines[17]);
    EXPECT_EQ(0u, lines[18].find("    -> Error: ")) << lines[18];
    // E-mail failures are warnings only.
    EXPECT_EQ("  Testing email notification ...", lines[19]);
    EXPECT_EQ("* Warning: email notification test failed.", lines[20]);
    EXPECT_EQ(0u, lines[21].find("    -> Error: ")) << lines[21];
}

TEST_F(TestsRunnerTest, OnlyOneSiteDown) {
    const std::string down = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        json::Object doc = settings("");
        doc.setAt(failing == 1 ? "SrvURL" : "SrvURL2", json::Value(down));
        const Lines lines = runTests(doc);
        const std::string name = failing == 1 ? "primary" : "alternative";
        size_t i = 0;
        while (i < lines.size() && lines[i].find("service test.") == std::string::npos)
            ++i;
        ASSERT_LT(i + 4, lines.size());
        if (failing == 1) {
            EXPECT_EQ("* Failed primary service test.", lines[i]);
            EXPECT_EQ("+ Passed alternative service test.", lines[i + 4]);
        } else {
            EXPECT_EQ("+ Passed primary service test.", lines[i]);
            EXPECT_EQ("* Failed alternative service test.", lines[i + 3]);
        }
        // No proxy in use: no proxy line under either result.
        for (const std::string& l : lines)
            EXPECT_EQ(std::string::npos, l.find("proxy")) << l;
    }
}

TEST_F(TestsRunnerTest, ProxyLinesNameTheProxyAndHowItWasUsed) {
    HttpProxy proxy("pu:pw");
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    const struct {
        const char* name;
        std::string uri;
        bool authenticate;
        const char* primaryLine;
        std::string proxyLine;
    } cases[] = {
        {"authenticated, reachable", proxy.url(), true, "+ Passed primary service test.",
         "    -> Authenticated against proxy \"" + proxy.url() + "\""},
        {"authenticating, unreachable", deadProxy, true, "* Failed primary service test.",
         "    -> Authenticating against proxy \"" + deadProxy + "\""},
        {"plain, unreachable", deadProxy, false, "* Failed primary service test.",
         "    -> Using proxy \"" + deadProxy + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Object doc = settings("");
        doc.setAt("UseProxy", json::Value(true));
        doc.setAt("UseDefaultProxy", json::Value(false));
        doc.setAt("ProxyURI", json::Value(c.uri));
        doc.setAt("AuthenticateWithProxy", json::Value(c.authenticate));
        doc.setAt("UseAccountCredentials", json::Value(false));
        doc.setAt("ProxyAuthenticationMethod", json::Value("Basic"));
        doc.setAt("ProxyUserName", json::Value("pu"));
        doc.setAt("ProxyPassword", json::Value("pw"));
        const Lines lines = runTests(doc);
        size_t i = 0;
        while (i < lines.size() && lines[i].find("primary service test.") == std::string::npos)
            ++i;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(c.primaryLine, lines[i]);
        EXPECT_EQ(c.proxyLine, lines[i + 1]);
    }
    EXPECT_FALSE(proxy.requests().empty());
}

TEST_F(TestsRunnerTest, AddressesAreShownWithoutTheirUserInformation) {
    SmtpSink sink({"--auth"});
    const std::string port = std::to_string(closedPort());
    const struct {
        std::string uri;
        std::string proxyLine;
    } cases[] = {
        {"http://bob:Pr0xyPw@127.0.0.1:" + port + "/",
         "    -> Authenticating against proxy \"http://127.0.0.1:" + port + "/\""},
        {"bob:Pr0xyPw@127.0.0.1:" + port, "    -> Authenticating against proxy \"127.0.0.1:" + port + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        LogMark mark;
        const size_t mailsBefore = sink.messages().size();
        json::Object doc = settings("smtp://alice:SmtpPw@" + sink.hostPort());
        doc.setAt("UseProxy", json::Value(true));
        doc.setAt("UseDefaultProxy", json::Value(false));
        doc.setAt("ProxyURI", json::Value(c.uri));
        doc.setAt("AuthenticateWithProxy", json::Value(true));
        doc.setAt("ProxyAuthenticationMethod", json::Value("Basic"));
        doc.setAt("ProxyUserName", json::Value("bob"));
        doc.setAt("ProxyPassword", json::Value("ProxyPassVal"));
        doc.setAt("SmtpEnableAuth", json::Value(true));
        doc.setAt("SmtpUser", json::Value("alice"));
        doc.setAt("SmtpPass", json::Value("SmtpPassVal"));
        // A site address may carry user information too.
        for (const char* site : {"SrvURL", "SrvURL2"}) {
            std::string url = doc[site].asStringSafe();
            url.insert(url.find("://") + 3, "site:SitePw@");
            doc.setAt(site, json::Value(url));
        }
        const Lines lines = runTests(doc);

        // Both sites fail through the closed proxy; the mail goes out
        // without it.
        EXPECT_EQ(2, std::count(lines.begin(), lines.end(), c.proxyLine));
        EXPECT_EQ("+ Passed SMTP configuration test.", lines.at(lines.size() - 2));
        const std::vector<json::Object> mails = sink.messages();
        ASSERT_EQ(mailsBefore + 1, mails.size());
        EXPECT_EQ("SmtpPassVal", mails.back()["auth"].asObject()["password"].asStringSafe());
        const std::string mail = SmtpSink::dataOf(mails.back());
        EXPECT_NE(std::string::npos, mail.find(c.proxyLine + "\r\n")) << mail;

        std::string everything = mark.text() + mail;
        for (const std::string& l : lines)
            everything += l + "\n";
        for (const char* secret : {"Pr0xyPw", "ProxyPassVal", "SmtpPw", "SmtpPassVal", "SitePw"})
            EXPECT_EQ(std::string::npos, everything.find(secret)) << secret << " in:\n" << everything;
    }
}

TEST_F(TestsRunnerTest, MailNotConfigured) {
    for (const char* host : {"", "smtp://"}) {
        SCOPED_TRACE(host);
        json::Object doc = settings("");
        doc.setAt("SmtpHost", json::Value(host));
        const Lines lines = runTests(doc);
        ASSERT_GE(lines.size(), 3u);
        const Lines tail(lines.end() - 3, lines.end());
        const Lines expected = {"  Testing email notification ...", "* Warning: email notification test failed.",
                                "    -> Error: SMTP not configured"};
        EXPECT_EQ(expected, tail);
    }
}

TEST_F(TestsRunnerTest, TestMailUsesTheStoredPasswordForTheSameServer) {
    SmtpSink sink({"--auth"});
    json::Object stored = settings(sink.url());
    stored.setAt("SmtpEnableAuth", json::Value(true));
    stored.setAt("SmtpUser", json::Value("mailer"));
    stored.setAt("SmtpPass", json::Value("stored-secret"));
    const Settings storedSettings(stored);

    json::Object fromPeer = settings(sink.url());
    fromPeer.setAt("SmtpEnableAuth", json::Value(true));
    fromPeer.setAt("SmtpUser", json::Value("mailer"));
    const Lines lines = runTests(fromPeer, &storedSettings);
    EXPECT_EQ("+ Passed SMTP configuration test.", lines.at(lines.size() - 2));
    const std::vector<json::Object> mails = sink.messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ("stored-secret", mails[0]["auth"].asObject()["password"].asStringSafe());
    // The password is nowhere in the lines.
    for (const std::string& l : lines)
        EXPECT_EQ(std::string::npos, l.find("stored-secret"));
}

TEST_F(TestsRunnerTest, UnreadableSettingsRunNoTest) {
    for (const char* text : {R"({"SpoolerId": -1})", R"({"IgnoredExtension": ["pdf", 7]})"}) {
        SCOPED_TRACE(text);
        LogMark mark;
        const Lines lines = runTests(parse(text));
        EXPECT_EQ(Lines{"Invalid configuration! No tests executed"}, lines);
        EXPECT_NE(std::string::npos, mark.text().find("Invalid UI cfg requested for testing. Declined"));
    }
}

TEST_F(TestsRunnerTest, ProbeFileIsNeverOpenedThroughALinkAndNeverLeftBehind) {
    const fs::path in = dir.path() / "in";
    fs::create_directories(in);
    // A link planted under the probe's name, pointing at a file elsewhere.
    const fs::path target = dir.path() / "precious";
    writeFile(target, "keep me");
    fs::create_symlink(target, in / TestsRunner::PROBE_FILE_NAME);
    // Something under the probe's name that cannot be removed: a folder
    // with content.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out / TestsRunner::PROBE_FILE_NAME / "inside");

    const Lines lines = runTests(settings(""));
    EXPECT_EQ("keep me", readFile(target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(in / TestsRunner::PROBE_FILE_NAME)));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "+ Passed Incoming folder test."));

    const auto failed = std::find(lines.begin(), lines.end(), "- Failed Outgoing folder test (\"" + out.string() + "\"):");
    ASSERT_NE(lines.end(), failed);
    ASSERT_LT(failed + 2, lines.end());
    EXPECT_EQ("    -> Error: Write access not granted. Can not create file.", *(failed + 1));
    EXPECT_EQ(std::string::npos, (failed + 2)->find("Details")) << *(failed + 2);
    EXPECT_TRUE(fs::is_directory(out / TestsRunner::PROBE_FILE_NAME / "inside"));
}
