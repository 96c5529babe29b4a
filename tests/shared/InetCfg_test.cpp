#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InetCfg.h"
#include "zjson.h"
#include "TestData.h"

using Inet::EmailCfg;
using Inet::InetCfg;

using qdtest::parse;

namespace {

std::string compact(const json::Object& obj) {
    return json::jsonToString(obj, true);
}

}  // namespace

TEST(WithoutUserInfo, LeavesEverythingButTheUserInformation) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    } cases[] = {
        {"with scheme", "http://bob:Pr0xyPw@127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"user only", "http://bob@proxy:3128", "http://proxy:3128"},
        {"other scheme, case kept", "SOCKS5h://u:p@h:1080", "SOCKS5h://h:1080"},
        {"mail server", "smtp://alice:SmtpPw@127.0.0.1:25", "smtp://127.0.0.1:25"},
        {"without scheme", "bob:pw@proxy:8080", "proxy:8080"},
        {"without scheme, user only", "bob@proxy", "proxy"},
        {"'@' left in the password", "http://bob:p@ss@host/", "http://host/"},
        {"'@' in the path only", "http://proxy:3128/a@b", "http://proxy:3128/a@b"},
        {"'@' in the query only", "http://proxy:3128?to=a@b", "http://proxy:3128?to=a@b"},
        {"'@' in the fragment only", "http://proxy#a@b", "http://proxy#a@b"},
        {"'@' in the path, without scheme", "proxy:3128/a@b", "proxy:3128/a@b"},
        {"both, without scheme", "u:p@proxy/x?next=http://a@b", "proxy/x?next=http://a@b"},
        {"IPv6 host", "http://u:p@[::1]:3128/", "http://[::1]:3128/"},
        {"IPv6 host without scheme", "u:p@[fe80::1%25eth0]:8080", "[fe80::1%25eth0]:8080"},
        {"IPv6 host alone", "[::1]:3128", "[::1]:3128"},
        {"nothing after the user", "http://p:w@", "http://"},
        {"no user information", "http://proxy:3128/", "http://proxy:3128/"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Inet::withoutUserInfo(c.in)) << c.what;
}

TEST(InetCfg, DefaultSitesAreHttpsAndEndInSlash) {
    for (const std::string* site : {&InetCfg::DEFAULT_SITE, &InetCfg::DEFAULT_SITE2}) {
        EXPECT_EQ(0u, site->rfind("https://", 0)) << *site;
        EXPECT_EQ('/', site->back()) << *site;
    }
    EXPECT_NE(InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2);
    EXPECT_EQ("publicinterface/jsonrpc", InetCfg::DEFAULT_URL_SUFFIX);
}

TEST(InetCfg, ValueConstructorGivesDefaultsAndWritesOnlyTheTrueFlags) {
    InetCfg cfg("7.0.1");
    EXPECT_EQ(InetCfg::DEFAULT_SITE, cfg.srvURL);
    EXPECT_EQ(InetCfg::DEFAULT_SITE2, cfg.srvURL2);
    EXPECT_TRUE(cfg.useProxy && cfg.useDefaultProxy && cfg.authenticateWithProxy && cfg.useAccountCredentials);
    EXPECT_EQ("7.0.1", cfg.userAgentSuffix);

    json::Object out;
    cfg.serialize(out);
    EXPECT_EQ(R"({"AuthenticateWithProxy":true,"UseAccountCredentials":true,"UseDefaultProxy":true,"UseProxy":true})",
              compact(out));
}

// Each case: a settings document, and what reading it gives.
TEST(InetCfg, ReadingTakesOnlyStringsAndJsonTrue) {
    struct Case {
        const char* doc;
        std::string srvURL, srvURL2;
        bool useProxy, useDefaultProxy;
        std::string proxyURI, method, user, password;
    } cases[] = {
        {"{}", InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2, false, false, "", "", "", ""},
        {R"({"SrvURL":5,"SrvURL2":null})", InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2, false, false, "", "", "", ""},
        {R"({"UseProxy":1,"UseDefaultProxy":"true"})", InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2, false, false, "",
         "", "", ""},
        {R"({"SrvURL":"uploads","SrvURL2":"Http://uploads/x","UseProxy":true,"UseDefaultProxy":true})",
         "https://uploads/", "Http://uploads/x/", true, true, "", "", "", ""},
        {R"({"SrvURL":"https://uploads/","SrvURL2":"HTTP://b","ProxyURI":"http://p:8080",)"
         R"("ProxyAuthenticationMethod":"ntlm","ProxyUserName":"u","ProxyPassword":"pw"})",
         "https://uploads/", "HTTP://b/", false, false, "http://p:8080", "ntlm", "u", "pw"},
        {R"({"ProxyURI":["x"],"ProxyUserName":{},"ProxyPassword":false})", InetCfg::DEFAULT_SITE,
         InetCfg::DEFAULT_SITE2, false, false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        InetCfg cfg{parse(c.doc)};
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(c.srvURL, cfg.srvURL);
        EXPECT_EQ(c.srvURL2, cfg.srvURL2);
        EXPECT_EQ(c.useProxy, cfg.useProxy);
        EXPECT_EQ(c.useDefaultProxy, cfg.useDefaultProxy);
        EXPECT_FALSE(cfg.authenticateWithProxy);
        EXPECT_FALSE(cfg.useAccountCredentials);
        EXPECT_EQ(c.proxyURI, cfg.proxyURI);
        EXPECT_EQ(c.method, cfg.proxyAuthenticationMethod);
        EXPECT_EQ(c.user, cfg.proxyUserName);
        EXPECT_EQ(c.password, cfg.proxyPassword);
        EXPECT_EQ("", cfg.userAgentSuffix);
    }
}

TEST(InetCfg, ReadingOverwritesEveryFieldButTheUserAgent) {
    InetCfg cfg(InetCfg::DEFAULT_SITE, "https://b/", true, "http://p", false, true, false, InetCfg::Basic, "u", "pw",
                "ua");
    cfg.deserialize(parse("{}"));
    EXPECT_EQ(InetCfg::DEFAULT_SITE2, cfg.srvURL2);
    EXPECT_FALSE(cfg.useProxy);
    EXPECT_EQ("", cfg.proxyURI);
    EXPECT_EQ("", cfg.proxyAuthenticationMethod);
    EXPECT_EQ("", cfg.proxyPassword);
    EXPECT_EQ("ua", cfg.userAgentSuffix);
}

TEST(InetCfg, FullConstructorTakesProxyUriBeforeTheDefaultFlagAndStoresTheMethodName) {
    InetCfg cfg("a", "b", true, "http://proxy:3128", false, true, false, InetCfg::Digest, "user", "pw", "sfx");
    EXPECT_EQ("https://a/", cfg.srvURL);
    EXPECT_EQ("https://b/", cfg.srvURL2);
    EXPECT_EQ("http://proxy:3128", cfg.proxyURI);
    EXPECT_FALSE(cfg.useDefaultProxy);
    EXPECT_EQ("Digest", cfg.proxyAuthenticationMethod);

    InetCfg outOfRange("a", "b", true, "", true, true, false, static_cast<InetCfg::ProxyAuthMethod>(7), "", "", "");
    EXPECT_EQ("Auto", outOfRange.proxyAuthenticationMethod);
}

TEST(InetCfg, WritingThenReadingGivesAnEqualRecordButForTheUserAgent) {
    std::vector<InetCfg> records{
        InetCfg("sfx"),
        InetCfg("https://one/", "http://two/", true, "http://p:1", false, true, false, InetCfg::NTLM, "us er",
                "p:w", "sfx"),
        InetCfg(InetCfg::DEFAULT_SITE, InetCfg::DEFAULT_SITE2, false, "", false, false, false, InetCfg::Auto, "", "",
                "sfx"),
    };
    for (const InetCfg& cfg : records) {
        json::Object out;
        cfg.serialize(out);
        InetCfg back{out};
        SCOPED_TRACE(compact(out));
        EXPECT_FALSE(back == cfg);  // the user agent is never written
        back.userAgentSuffix = cfg.userAgentSuffix;
        EXPECT_TRUE(back == cfg);
    }
}

TEST(InetCfg, WritingLeavesOtherKeysAndSkipsDefaultSites) {
    json::Object out = parse(R"({"Other":1,"SrvURL":"keep me"})");
    InetCfg cfg(InetCfg::DEFAULT_SITE, "https://two/", false, "", false, false, false, InetCfg::Auto, "", "", "");
    cfg.serialize(out);
    // The full constructor stores the method by name, so "Auto" is written too.
    EXPECT_EQ(R"({"Other":1,"ProxyAuthenticationMethod":"Auto","SrvURL":"keep me","SrvURL2":"https://two/"})",
              compact(out));
}

TEST(InetCfg, EqualityComparesEveryField) {
    InetCfg base("sfx");
    std::vector<void (*)(InetCfg&)> changes{
        [](InetCfg& c) { c.srvURL = "x"; },
        [](InetCfg& c) { c.srvURL2 = "x"; },
        [](InetCfg& c) { c.useProxy = false; },
        [](InetCfg& c) { c.useDefaultProxy = false; },
        [](InetCfg& c) { c.proxyURI = "x"; },
        [](InetCfg& c) { c.authenticateWithProxy = false; },
        [](InetCfg& c) { c.useAccountCredentials = false; },
        [](InetCfg& c) { c.proxyAuthenticationMethod = "x"; },
        [](InetCfg& c) { c.proxyUserName = "x"; },
        [](InetCfg& c) { c.proxyPassword = "x"; },
        [](InetCfg& c) { c.userAgentSuffix = "x"; },
    };
    EXPECT_TRUE(base == InetCfg("sfx"));
    for (size_t i = 0; i < changes.size(); ++i) {
        InetCfg other = base;
        changes[i](other);
        EXPECT_FALSE(base == other) << "field " << i;
        EXPECT_TRUE(base != other) << "field " << i;
    }
}

TEST(InetCfg, MethodNamesAndEnumeration) {
    EXPECT_EQ((std::vector<std::string>{"Negotiate", "NTLM", "Digest", "Auto", "Basic"}),
              InetCfg::proxyAuthMethodsAsStrs());
    struct Case {
        const char* name;
        InetCfg::ProxyAuthMethod expected;
    } cases[] = {{"", InetCfg::Auto},         {"ntlm", InetCfg::NTLM},   {"NEGOTIATE", InetCfg::Negotiate},
                 {"Digest", InetCfg::Digest}, {"basic", InetCfg::Basic}, {"Kerberos", InetCfg::Auto}};
    InetCfg cfg("");
    for (const Case& c : cases) {
        cfg.proxyAuthenticationMethod = c.name;
        EXPECT_EQ(c.expected, cfg.proxyAuthMethodEnum()) << c.name;
    }
    EXPECT_EQ("Basic", InetCfg::proxyAuthMethodFromEnum(InetCfg::Basic));
    EXPECT_EQ("Auto", InetCfg::proxyAuthMethodFromEnum(static_cast<InetCfg::ProxyAuthMethod>(7)));
    EXPECT_EQ("Auto", InetCfg::proxyAuthMethodFromEnum(static_cast<InetCfg::ProxyAuthMethod>(-1)));
}

TEST(InetCfg, DumpTexts) {
    struct Case {
        InetCfg cfg;
        std::string expected;
    } cases[] = {
        {InetCfg("https://a/", "https://b/", false, "http://p", false, true, false, InetCfg::Basic, "u", "secret", ""),
         "Server URL 1: https://a/\nServer URL 2: https://b/\nProxy disabled\n"},
        {InetCfg("https://a/", "https://b/", true, "", true, true, true, InetCfg::Auto, "", "", ""),
         "Server URL 1: https://a/\nServer URL 2: https://b/\nProxy enabled\nUsing default proxy\n"
         "Using default proxy credentials\n"},
        {InetCfg("https://a/", "https://b/", true, "http://p:1", false, false, true, InetCfg::Auto, "", "", ""),
         "Server URL 1: https://a/\nServer URL 2: https://b/\nProxy enabled\nUsing proxy URL: http://p:1\n"
         "Not using proxy authentication\n"},
        {InetCfg("https://a/", "https://b/", true, "http://p:1", false, true, false, InetCfg::NTLM, "bob", "secret",
                 ""),
         "Server URL 1: https://a/\nServer URL 2: https://b/\nProxy enabled\nUsing proxy URL: http://p:1\n"
         "Proxy user name: bob\nProxy authentication method: NTLM\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.cfg.dump());
        EXPECT_EQ(std::string::npos, c.cfg.dump().find("secret"));
    }
    InetCfg emptyMethod("https://a/", "https://b/", true, "x", false, true, false, InetCfg::Auto, "bob", "", "");
    emptyMethod.proxyAuthenticationMethod.clear();
    EXPECT_NE(std::string::npos, emptyMethod.dump().find("Proxy authentication method: \n"));
}

TEST(InetCfg, DumpShowsNoUserInformationOfAnAddress) {
    struct Case {
        const char* proxy;
        const char* line;
    } cases[] = {
        {"http://bob:Pr0xyPw@127.0.0.1:9/", "Using proxy URL: http://127.0.0.1:9/\n"},
        {"bob:Pr0xyPw@127.0.0.1:9", "Using proxy URL: 127.0.0.1:9\n"},
    };
    for (const Case& c : cases) {
        InetCfg cfg("https://u:Pr0xyPw@a/", "https://b/", true, c.proxy, false, true, false, InetCfg::Basic, "bob",
                    "ProxyPassVal", "");
        const std::string text = cfg.dump();
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_NE(std::string::npos, text.find("Server URL 1: https://a/\n")) << text;
        EXPECT_EQ(std::string::npos, text.find("Pr0xyPw")) << text;
        EXPECT_EQ(std::string::npos, text.find("ProxyPassVal")) << text;
    }

    EmailCfg mail("smtp://alice:SmtpPw@mail:25", "r@x", "s@x", false, true, false, "alice", "SmtpPassVal");
    const std::string text = mail.dump();
    EXPECT_EQ(0u, text.find("SMTP URL: smtp://mail:25\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("SmtpPw")) << text;
    EXPECT_EQ(std::string::npos, text.find("SmtpPassVal")) << text;
}

TEST(EmailCfg, DefaultWritesNothingAndDumpsNotConfigured) {
    EmailCfg cfg;
    json::Object out;
    cfg.serialize(out);
    EXPECT_EQ("{}", compact(out));
    EXPECT_EQ("SMTP not configured\n", cfg.dump());
}

TEST(EmailCfg, FullConstructorTakesRecipientBeforeSender) {
    EmailCfg cfg("h", "r", "s", true, false, true, "u", "p");
    EXPECT_EQ("smtp://h", cfg.smtpHost);
    EXPECT_EQ("r", cfg.smtpRecipient);
    EXPECT_EQ("s", cfg.smtpSender);
    EXPECT_TRUE(cfg.smtpOverSSL);
    EXPECT_FALSE(cfg.smtpEnableAuth);
    EXPECT_TRUE(cfg.smtpUseDefaultCreds);
}

TEST(EmailCfg, HostGetsTheSchemeOnlyWhenMissing) {
    struct Case {
        const char* host;
        const char* expected;
    } cases[] = {{"mail:25", "smtp://mail:25"},
                 {"SMTP://mail", "SMTP://mail"},
                 {"smtp://mail", "smtp://mail"},
                 {"", ""}};
    for (const Case& c : cases) {
        EmailCfg cfg;
        json::Object doc;
        doc.setAt("SmtpHost", json::Value(c.host));
        cfg.deserialize(doc);
        EXPECT_EQ(c.expected, cfg.smtpHost) << c.host;
    }
}

TEST(EmailCfg, ReadingWritingAndEquality) {
    EmailCfg cfg;
    cfg.deserialize(parse(R"({"SmtpHost":"m","SmtpRecipient":"r@x","SmtpSender":"s@x","SmtpOverSSL":true,)"
                          R"("SmtpEnableAuth":1,"SmtpUseDefaultCreds":"true","SmtpUser":"u","SmtpPass":"pw"})"));
    EXPECT_EQ("smtp://m", cfg.smtpHost);
    EXPECT_TRUE(cfg.smtpOverSSL);
    EXPECT_FALSE(cfg.smtpEnableAuth);
    EXPECT_FALSE(cfg.smtpUseDefaultCreds);

    json::Object out;
    cfg.serialize(out);
    EXPECT_EQ(R"({"SmtpHost":"smtp://m","SmtpOverSSL":true,"SmtpPass":"pw","SmtpRecipient":"r@x",)"
              R"("SmtpSender":"s@x","SmtpUser":"u"})",
              compact(out));
    EmailCfg back;
    back.deserialize(out);
    EXPECT_TRUE(back == cfg);
    back.smtpPass = "other";
    EXPECT_TRUE(back != cfg);
}

TEST(EmailCfg, DumpTexts) {
    EmailCfg justPrefix;
    justPrefix.smtpHost = "smtp://";
    EXPECT_EQ("SMTP not configured\n", justPrefix.dump());

    EmailCfg cfg("m", "r@x", "s@x", false, true, false, "bob", "secret");
    cfg.smtpHost = "smtp://m";
    EXPECT_EQ("SMTP URL: smtp://m\nSMTP recipient: r@x\nSMTP sender: s@x\nSecure SMTP not enabled\n"
              "SMTP authentication enabled\nSMTP not using default credentials\nSMTP user: bob\n",
              cfg.dump());
    EmailCfg other("m", "r", "s", true, false, true, "", "");
    EXPECT_EQ("SMTP URL: smtp://m\nSMTP recipient: r\nSMTP sender: s\nSecure SMTP enabled\n"
              "SMTP authentication not enabled\nSMTP using default credentials\nSMTP user: \n",
              other.dump());
}
