// The real QuodraSvc program with credentials in its settings and an item
// whose name holds a line break: no credential reaches a log line, a
// configuration test line, a mail or the log extract the server receives,
// and no name makes up log lines of its own.

#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Base64.h"
#include "HttpProxy.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;

using qdtest::parse;

namespace {

std::string base64Of(const std::string& text) {
    return base64::encode(text.data(), text.size());
}

// Every secret of the settings below, also as the Base64 forms in which the
// transfers send them (a trace of an exchange would show those).
std::vector<std::string> secrets() {
    return {"Pr0xyPw",
            "ProxyPassVal",
            "SmtpPw",
            "SmtpPassVal",
            base64Of("bob:Pr0xyPw"),
            base64Of("bob:ProxyPassVal"),
            base64Of(std::string("\0alice\0SmtpPassVal", 18)),
            base64Of("SmtpPassVal")};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The session the server kept for the one item of a test.
std::string onlySession(const SvcProcess& svc) {
    const std::vector<json::Object> kept = svc.keptSessions();
    EXPECT_EQ(1u, kept.size());
    return kept.empty() ? std::string() : kept[0]["session_id"].asStringSafe();
}

// What the server stored as the log extract of the refused item's session.
std::string extractOf(const SvcProcess& svc) {
    const std::string sid = onlySession(svc);
    return readFile(svc.server.stored(sid, sid + ".log"));
}

}  // namespace

TEST(SvcLogSecrets, NoCredentialInTheLogTheTestLinesTheMailsOrTheExtract) {
    HttpProxy proxy;
    SmtpSink mailer({"--auth"});
    const std::string proxyHostPort = proxy.url().substr(std::string("http://").size());
    json::Object extra;
    extra.setAt("UseProxy", json::Value(true));
    extra.setAt("UseDefaultProxy", json::Value(false));
    extra.setAt("ProxyURI", json::Value("http://bob:Pr0xyPw@" + proxyHostPort + "/"));
    extra.setAt("AuthenticateWithProxy", json::Value(true));
    extra.setAt("UseAccountCredentials", json::Value(false));
    extra.setAt("ProxyAuthenticationMethod", json::Value("Basic"));
    extra.setAt("ProxyUserName", json::Value("bob"));
    extra.setAt("ProxyPassword", json::Value("ProxyPassVal"));
    extra.setAt("SmtpHost", json::Value("smtp://alice:SmtpPw@" + mailer.hostPort()));
    extra.setAt("SmtpEnableAuth", json::Value(true));
    extra.setAt("SmtpUser", json::Value("alice"));
    extra.setAt("SmtpPass", json::Value("SmtpPassVal"));
    extra.setAt("EnableCurlDbgLog", json::Value(true));
    SvcProcess svc(compact(extra));
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));

    // The configuration test of the stored settings, and of the same proxy
    // given without a scheme.
    RawIpcClient c(svc.ipcPort);
    const std::string stored = c.call(4);
    const std::vector<std::string> lines = c.testLines(stored);
    json::Object noScheme = parse(stored);
    noScheme.setAt("ProxyURI", json::Value("bob:Pr0xyPw@" + proxyHostPort));
    noScheme.setAt("ProxyPassword", json::Value("ProxyPassVal"));
    const std::vector<std::string> noSchemeLines = c.testLines(compact(noScheme));

    // A refused item: its log extract goes to the server, and a mail says so.
    svc.drop("photo.jpg", "JPEG bytes");
    ASSERT_TRUE(svc.waitLog("rejected"));
    ASSERT_TRUE(svc.waitLog("Upload of ")) << svc.log();
    ASSERT_TRUE(waitUntil([&] { return mailer.messages().size() >= 3; }));
    const ChildResult r = svc.stop(SIGTERM);
    EXPECT_EQ(0, r.exitCode);

    // The transfers went through the proxy and the mail server took the
    // password.
    const std::string authenticated = "    -> Authenticated against proxy ";
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), authenticated + "\"" + proxy.url() + "/\""));
    EXPECT_NE(noSchemeLines.end(), std::find(noSchemeLines.begin(), noSchemeLines.end(),
                                             authenticated + "\"" + proxyHostPort + "\""));
    EXPECT_FALSE(proxy.requests().empty());
    const std::vector<json::Object> mails = mailer.messages();
    ASSERT_EQ(3u, mails.size());
    for (const json::Object& mail : mails)
        EXPECT_EQ("SmtpPassVal", mail["auth"].asObject()["password"].asStringSafe());
    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, "]: Using proxy URL: " + proxy.url() + "/\n"));
    EXPECT_TRUE(contains(log, "]: SMTP URL: smtp://" + mailer.hostPort() + "\n"));

    // None of them shows anywhere.
    struct Text {
        std::string what;
        std::string text;
    };
    std::vector<Text> texts{{"log", log}, {"log extract", extractOf(svc)}};
    for (const std::vector<std::string>* run : {&lines, &noSchemeLines}) {
        std::string all;
        for (const std::string& l : *run)
            all += l + "\n";
        texts.push_back({"test lines", all});
    }
    for (const json::Object& mail : mails)
        texts.push_back({"mail", SmtpSink::dataOf(mail)});
    for (const Text& t : texts)
        for (const std::string& secret : secrets())
            EXPECT_FALSE(contains(t.text, secret)) << secret << " in the " << t.what << ":\n" << t.text;
}

TEST(SvcLogSecrets, ANameWithALineBreakStaysEscapedOnItsLines) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const std::string forged = "2026-Dec-17 10:00:00 [1]: ERR:forged.jpg";
    svc.drop("a\n" + forged, "JPEG bytes");
    ASSERT_TRUE(svc.waitLog("rejected"));
    ASSERT_TRUE(svc.waitLog("Upload of "));
    const ChildResult r = svc.stop(SIGTERM);
    EXPECT_EQ(0, r.exitCode);

    const std::string escapedName = "a\\n" + forged;
    const std::regex stamped(R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\]: .*)");
    const struct {
        const char* what;
        std::string text;
    } texts[] = {{"log", svc.log()}, {"log extract", extractOf(svc)}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.what);
        EXPECT_TRUE(contains(t.text, escapedName)) << t.text;
        EXPECT_FALSE(contains(t.text, "a\n" + forged)) << t.text;
        for (const std::string& line : linesOf(t.text)) {
            EXPECT_NE(0u, line.find(forged)) << line;
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        }
    }
}
