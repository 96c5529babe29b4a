#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InetCfg.h"
#include "LogText.h"
#include "Log.h"
#include "TempDir.h"
#include "ThreadInet.h"
#include "zjson.h"

using Inet::Exc;
using Inet::InetCfg;
using Inet::InitMode;
using Inet::ThreadInet;
using qdtest::countOf;
using qdtest::logText;

namespace {

const auto& g_root = qdtest::useTempRoot();

InetCfg noProxy(const std::string& suffix = "t") {
    InetCfg cfg(suffix);
    cfg.useProxy = false;
    return cfg;
}

class ThreadInetTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_LogVerbose = true;
        for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(var);
    }
    void TearDown() override { g_LogVerbose = false; }

    static size_t configurations() { return countOf(logText(), " initialized. Curl features: 0x"); }
};

}  // namespace

TEST(InetExc, TextsByCode) {
    struct Case {
        const char* descr;
        int code;
        const char* expected;
    } cases[] = {
        {"d", -6, "Internet request error ( code 6 ) : d"},
        {"d", 404, "Internet request error ( http status 404 ) : d"},
        {"", 404, "Internet request failed with invalid http status 404"},
        {"", -28, "Internet request failed with error 28"},
        {"d", 0, "d"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Exc::errAndStatDescr(c.descr, c.code));
        EXPECT_STREQ(c.expected, Exc(c.descr, c.code).what());
    }
}

TEST_F(ThreadInetTest, ChkCurlResThrowsOnlyForErrors) {
    ThreadInet* inet = ThreadInet::inst();
    inet->init(noProxy(), InitMode{1, 0, 0});
    EXPECT_NO_THROW(inet->chkCurlRes(0));
    try {
        inet->chkCurlRes(7);
        FAIL() << "no exception";
    } catch (const Exc& e) {
        EXPECT_STREQ("Internet request error ( code 7 ) : Couldn't connect to server", e.what());
    }
}

TEST_F(ThreadInetTest, UrlEncodeKeepsOnlyUnreservedBytes) {
    ThreadInet* inet = ThreadInet::inst();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b:c", "a%20b%3Ac"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/?&=+%@", "%2F%3F%26%3D%2B%25%40"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, inet->urlEncode(c.in)) << c.in;
}

TEST(MaskedJsonText, HidesEveryStringInsideParamsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"method":"get_session","params":{"token":"T0K3N","key_id":"7","n":5}})",
         R"({"method":"get_session","params":{"token":"***","key_id":"***","n":5}})"},
        {R"({"params":{"a":{"b":["x",1,true,null,{"c":"y"}]}},"id":"keep"})",
         R"({"params":{"a":{"b":["***",1,true,null,{"c":"***"}]}},"id":"keep"})"},
        {R"({"params":"whole"})", R"({"params":"***"})"},
        {R"({"method":"m","id":1})", R"({"method":"m","id":1})"},
        {R"({"params":[]})", R"({"params":[]})"},
    };
    for (const Case& c : cases) {
        json::Object body = json::strToObject(c.in, std::strlen(c.in));
        EXPECT_EQ(c.out, Inet::maskedJsonText(body));
        // The original is untouched.
        EXPECT_EQ(json::jsonToString(json::strToObject(c.in, std::strlen(c.in)), false),
                  json::jsonToString(body, false));
    }
}

TEST(DebugLine, ShowsEachKindWithItsLimitsAndHidesSecrets) {
    std::string in150(150, 'x');
    std::string json = R"({"json_rpc":"2.0","id":1,"method":"get_session","params":{"token":"SECRET","key_id":"1"}})";
    struct Case {
        curl_infotype type;
        std::string data;
        bool mail;
        std::string expected;
    } cases[] = {
        {CURLINFO_TEXT, "Connected to x\n", false, "Inet debug info (sz 15):Connected to x"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", false, "Inet debug header in (sz 17):HTTP/1.1 200 OK"},
        {CURLINFO_DATA_IN, in150, false, "Inet debug data in (sz 150):" + std::string(99, 'x') + "..."},
        {CURLINFO_DATA_IN, "short", false, "Inet debug data in (sz 5):short"},
        {CURLINFO_DATA_OUT, "0123456789", false, "Inet debug data out (sz 10):012345678..."},
        {CURLINFO_DATA_OUT, "012345678", false, "Inet debug data out (sz 9):012345678"},
        {CURLINFO_DATA_OUT, json, false,
         "Inet debug data out (sz " + std::to_string(json.size()) +
             R"():{"json_rpc":"2.0","id":1,"method":"get_session","params":{"token":...)"},
        {CURLINFO_DATA_OUT, R"({"params":{"p":"SECRET"}})", false, R"(Inet debug data out (sz 25):{"params":{"p":"***"}})"},
        {CURLINFO_DATA_OUT, R"({"params":{"p":"SECR)", false, "Inet debug data out (sz 20)"},
        {CURLINFO_DATA_OUT, "Hello SMTP body", true, "Inet debug data out (sz 15)"},
        {CURLINFO_HEADER_OUT, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", true, "Inet debug header out (sz 29)"},
        {CURLINFO_SSL_DATA_IN, "\x16\x03", false, "Inet debug SSL binary data in (sz 2)"},
        {CURLINFO_SSL_DATA_OUT, "\x16\x03\x01", false, "Inet debug SSL binary data out (sz 3)"},
        {CURLINFO_HEADER_OUT,
         "PUT /x HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nproxy-authorization: NTLM abc\r\nCookie: a=b\r\n"
         "Accept: */*\r\n\r\n",
         false,
         "Inet debug header out (sz 107):PUT /x HTTP/1.1\r\nAuthorization: ***\r\nproxy-authorization: ***\r\n"
         "Cookie: ***\r\nAccept: */*"},
        {CURLINFO_HEADER_IN, "Set-Cookie: sid=42\r\n", false, "Inet debug header in (sz 20):Set-Cookie: ***"},
        {CURLINFO_TEXT, "Uses proxy env variable http_proxy == 'http://bob:pw@127.0.0.1:3128'\n", false,
         "Inet debug info (sz 69):Uses proxy env variable http_proxy == 'http://127.0.0.1:3128'"},
        {CURLINFO_END, "odd", false, "Inet debug HEADER TYPE UNKOWN (sz 3):odd"},
    };
    for (const Case& c : cases) {
        std::string line = ThreadInet::debugLine(c.type, c.data.data(), c.data.size(), c.mail);
        EXPECT_EQ(c.expected, line);
        EXPECT_EQ(std::string::npos, line.find("SECRET"));
    }
}

TEST(MaskUrlCredentials, RemovesOnlyTheUserPart) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@proxy:3128", "http://proxy:3128"},
        {"http://user@proxy:3128/", "http://proxy:3128/"},
        {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
        {"no url here", "no url here"},
        {"a http://u:p@h/ and socks5://x:y@s:1 end", "a http://h/ and socks5://s:1 end"},
        {"http://p:w@", "http://"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, ThreadInet::maskUrlCredentials(c.in)) << c.in;
}

TEST_F(ThreadInetTest, ChooseProxyPrefersHttpEntriesAndRefusesDirect) {
    const char* socksThenHttp[] = {"socks5://s:1", "http://h:2", nullptr};
    EXPECT_STREQ("http://h:2", ThreadInet::chooseProxy(socksThenHttp));
    EXPECT_NE(std::string::npos, logText().find("proxy url found:socks5://s:1\n"));

    const char* direct[] = {"direct://", nullptr};
    EXPECT_EQ(nullptr, ThreadInet::chooseProxy(direct));

    const char* socksOnly[] = {"socks://s:1", "socks4://t:2", nullptr};
    EXPECT_STREQ("socks://s:1", ThreadInet::chooseProxy(socksOnly));
    EXPECT_NE(std::string::npos, logText().find("proxy url search found 2 proxi urls"));

    const char* empty[] = {nullptr};
    EXPECT_EQ(nullptr, ThreadInet::chooseProxy(empty));
    EXPECT_EQ(nullptr, ThreadInet::chooseProxy(nullptr));

    const char* httpsFirst[] = {"https://secure:3", "http://h:2", nullptr};
    EXPECT_STREQ("https://secure:3", ThreadInet::chooseProxy(httpsFirst));
}

TEST_F(ThreadInetTest, InitConfiguresOnlyWhenModeOrSettingsChange) {
    ThreadInet* inet = ThreadInet::inst();
    EXPECT_EQ((InitMode{0, 0, 0}), inet->currentMode());
    EXPECT_EQ(nullptr, inet->inetHandle);

    struct Step {
        InetCfg cfg;
        InitMode mode;
        InitMode expectedPrev;
        bool configures;
    } steps[] = {
        {noProxy("a"), InitMode{1, 0, 0}, InitMode{0, 0, 0}, true},   // first init always configures
        {noProxy("a"), InitMode{1, 0, 0}, InitMode{1, 0, 0}, false},  // nothing changed
        {noProxy("b"), InitMode{1, 0, 0}, InitMode{1, 0, 0}, true},   // other settings
        {noProxy("b"), InitMode{1, 0, 1}, InitMode{1, 0, 0}, true},   // forced
        {noProxy("b"), InitMode{0, 1, 0}, InitMode{1, 0, 1}, true},   // web flag differs
        {noProxy("b"), InitMode{0, 1, 0}, InitMode{0, 1, 0}, false},  // mail again, nothing changed
        {noProxy("b"), InitMode{1, 0, 0}, InitMode{0, 1, 0}, true},   // back to web
    };
    size_t before = configurations();
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& s = steps[i];
        InitMode prev = inet->init(s.cfg, s.mode);
        EXPECT_EQ(s.expectedPrev, prev) << "step " << i;
        EXPECT_EQ(s.mode, inet->currentMode()) << "step " << i;
        size_t now = configurations();
        EXPECT_EQ(before + (s.configures ? 1 : 0), now) << "step " << i;
        before = now;
        EXPECT_NE(nullptr, inet->inetHandle);
    }
}

TEST_F(ThreadInetTest, InitNeededRule) {
    ThreadInet* inet = ThreadInet::inst();
    EXPECT_TRUE(inet->initNeeded(InitMode{1, 0, 0}));  // never configured
    inet->init(noProxy(), InitMode{1, 0, 0});
    EXPECT_FALSE(inet->initNeeded(InitMode{1, 0, 0}));
    EXPECT_FALSE(inet->initNeeded(InitMode{1, 1, 0}));  // the mail flag alone is not compared
    EXPECT_TRUE(inet->initNeeded(InitMode{1, 0, 1}));
    EXPECT_TRUE(inet->initNeeded(InitMode{0, 1, 0}));
    EXPECT_FALSE(inet->initNeeded(noProxy(), InitMode{1, 0, 0}));
    EXPECT_TRUE(inet->initNeeded(noProxy("other"), InitMode{1, 0, 0}));
}

TEST_F(ThreadInetTest, ProxyTracesNeverShowCredentials) {
    ThreadInet* inet = ThreadInet::inst();
    InetCfg cfg("t");
    cfg.useDefaultProxy = false;
    cfg.proxyURI = "http://bob:pr0xyPass@127.0.0.1:9";
    cfg.authenticateWithProxy = true;
    cfg.useAccountCredentials = false;
    cfg.proxyAuthenticationMethod = "Basic";
    cfg.proxyUserName = "bob";
    cfg.proxyPassword = "s3cret pass";
    inet->init(cfg, InitMode{1, 0, 0});
    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("ThreadInet using proxy http://127.0.0.1:9\n"));
    EXPECT_NE(std::string::npos,
              log.find("ThreadInet proxy authentication using specific user (bob) credentials.\n"));
    EXPECT_EQ(std::string::npos, log.find("pr0xyPass"));
    EXPECT_EQ(std::string::npos, log.find("s3cret"));

    cfg.authenticateWithProxy = false;
    inet->init(cfg, InitMode{1, 0, 0});
    EXPECT_NE(std::string::npos, logText().find("ThreadInet proxy authentication disabled.\n"));

    cfg.authenticateWithProxy = true;
    cfg.useAccountCredentials = true;
    inet->init(cfg, InitMode{1, 0, 0});
    EXPECT_NE(std::string::npos, logText().find("ThreadInet proxy authentication using default credentials.\n"));

    // Mail never uses a proxy.
    size_t disabled = countOf(logText(), "ThreadInet proxy disabled.");
    inet->init(cfg, InitMode{0, 1, 0});
    EXPECT_EQ(disabled + 1, countOf(logText(), "ThreadInet proxy disabled."));
}

TEST_F(ThreadInetTest, DefaultProxyNotFoundLeavesProxyAuthenticationOff) {
    ThreadInet* inet = ThreadInet::inst();
    InetCfg cfg("t");  // proxy from the system, which has none here
    inet->init(cfg, InitMode{1, 0, 0});
    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("ThreadInet could not find proxy configuration in user settings.\n"));
    EXPECT_NE(std::string::npos, log.find("ThreadInet proxy authentication disabled.\n"));
}

TEST_F(ThreadInetTest, ThreadShutdownReleasesOnlyTheCallersHandle) {
    // A thread that never used the web client: nothing happens, twice.
    std::thread([] {
        Inet::threadShutdown();
        Inet::threadShutdown();
    }).join();

    ThreadInet* mine = ThreadInet::inst();
    mine->init(noProxy(), InitMode{1, 0, 0});
    std::thread([] {
        ThreadInet::inst()->init(noProxy(), InitMode{1, 0, 0});
        Inet::threadShutdown();
        Inet::threadShutdown();
    }).join();
    EXPECT_EQ(1u, countOf(logText(), "Releasing ThreadInet handle"));
    EXPECT_EQ(mine, ThreadInet::inst());
    EXPECT_NE(nullptr, mine->inetHandle);
}

TEST_F(ThreadInetTest, ShutdownFreesEveryHandleAndALaterUseStartsAfresh) {
    ThreadInet::inst()->init(noProxy(), InitMode{1, 0, 0});
    std::thread other([] { ThreadInet::inst()->init(noProxy(), InitMode{1, 0, 0}); });
    other.join();
    Inet::shutdown();
    EXPECT_EQ(2u, countOf(logText(), "Releasing ThreadInet handle"));

    ThreadInet* fresh = ThreadInet::inst();
    EXPECT_EQ(nullptr, fresh->inetHandle);
    EXPECT_EQ((InitMode{0, 0, 0}), fresh->currentMode());
    fresh->init(noProxy(), InitMode{1, 0, 0});
    EXPECT_NE(nullptr, fresh->inetHandle);
    Inet::threadShutdown();
    Inet::threadShutdown();
}
