#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeliveryServer.h"
#include "HttpProxy.h"
#include "InetRequests.h"
#include "LogText.h"
#include "Log.h"
#include "TempDir.h"

using Inet::InetCfg;
using Inet::PostRequest;
using Inet::ThreadInet;
using Inet::UploadFileRequest;
using qdtest::DeliveryServer;
using qdtest::HttpProxy;
using qdtest::logText;

namespace {

const auto& g_root = qdtest::useTempRoot();

json::Object echoCall() {
    json::Object req;
    req.setAt("jsonrpc", json::Value("2.0"));
    req.setAt("id", json::Value(1));
    req.setAt("method", json::Value("echo"));
    json::Object params;
    params.setAt("k", json::Value("v"));
    req.setAt("params", params);
    return req;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_LogVerbose = true;
        ThreadInet::g_curlDbgLog = true;
        for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                "no_proxy", "NO_PROXY"})
            unsetenv(var);
    }
    void TearDown() override {
        g_LogVerbose = false;
        ThreadInet::g_curlDbgLog = false;
    }

    InetCfg cfgFor(const DeliveryServer& server) const {
        InetCfg cfg("proxytest");
        cfg.srvURL = server.site(1);
        cfg.srvURL2 = server.site(2);
        return cfg;
    }

    std::string rpcUrl() const { return server.site(1) + InetCfg::DEFAULT_URL_SUFFIX; }

    // Requests the proxy passed on (or refused) for the delivery server.
    static std::vector<std::string> targets(const HttpProxy& proxy) {
        std::vector<std::string> out;
        for (auto& r : proxy.requests())
            out.push_back(r["method"].asStringSafe() + " " + r["target"].asStringSafe() +
                          (r["authorized"].isTrue() ? "" : " (refused)"));
        return out;
    }

    DeliveryServer server;
};

}  // namespace

TEST_F(ProxyTest, ConfiguredProxyCarriesTheRequests) {
    HttpProxy proxy;
    InetCfg cfg = cfgFor(server);
    cfg.useDefaultProxy = false;
    cfg.proxyURI = proxy.url();
    cfg.authenticateWithProxy = false;
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});

    PostRequest req(rpcUrl(), echoCall());
    req.make();
    json::Object reply;
    req.response >> reply;
    EXPECT_EQ("v", reply["result"].asObject()["k"].asStringSafe());
    EXPECT_EQ((std::vector<std::string>{"POST " + rpcUrl()}), targets(proxy));
    EXPECT_NE(std::string::npos, logText().find("ThreadInet using proxy " + proxy.url() + "\n"));
}

TEST_F(ProxyTest, SpecificProxyCredentialsAreEncodedAndNeverLogged) {
    const std::string user = "us er", password = "p:ss@w%rd";
    HttpProxy proxy(user + ":" + password);
    InetCfg cfg = cfgFor(server);
    cfg.useDefaultProxy = false;
    cfg.proxyURI = proxy.url();
    cfg.useAccountCredentials = false;
    cfg.proxyAuthenticationMethod = "Basic";
    cfg.proxyUserName = user;
    cfg.proxyPassword = password;
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});

    PostRequest(rpcUrl(), echoCall()).make();
    EXPECT_EQ((std::vector<std::string>{"POST " + rpcUrl()}), targets(proxy));

    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("Proxy-Authorization: ***")) << "the libcurl trace ran";
    for (const char* secret : {"p:ss@w%rd", "p%3Ass", "dXMgZXI6"})  // plain, encoded, Base64 of "us er:"
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// The body has gone out once when the proxy asks for credentials; libcurl
// sends it again from the start of the attempt.
TEST_F(ProxyTest, AutoMethodSendsAnUploadAgainOnceTheProxyAskedForCredentials) {
    HttpProxy proxy("bob:pw");
    InetCfg cfg = cfgFor(server);
    cfg.useDefaultProxy = false;
    cfg.proxyURI = proxy.url();
    cfg.useAccountCredentials = false;
    cfg.proxyAuthenticationMethod = "";  // Auto: libcurl learns the scheme from the proxy
    cfg.proxyUserName = "bob";
    cfg.proxyPassword = "pw";
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});

    qdtest::TempDir files;
    std::string bytes(300000, 'u');
    qdtest::writeFile(files.path() / "f.bin", bytes);
    UploadFileRequest req(server.site(1) + "direct_upload/s/f.bin", files.path() / "f.bin",
                          [](unsigned long long, unsigned long long) { return true; }, nullptr);
    req.make();
    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s", "f.bin")));
    std::string target = server.site(1) + "direct_upload/s/f.bin";
    EXPECT_EQ((std::vector<std::string>{"PUT " + target + " (refused)", "PUT " + target}), targets(proxy));
    // Within the one attempt, not through a failure and a pause.
    EXPECT_EQ(0u, qdtest::countOf(logText(), "File upload attempt failed"));
}

TEST_F(ProxyTest, SystemProxyComesFromTheEnvironmentThroughLibproxy) {
    HttpProxy proxy;
    setenv("http_proxy", proxy.url().c_str(), 1);
    setenv("https_proxy", proxy.url().c_str(), 1);
    InetCfg cfg = cfgFor(server);  // proxy on, from the system, default credentials
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});

    PostRequest(rpcUrl(), echoCall()).make();
    EXPECT_EQ((std::vector<std::string>{"POST " + rpcUrl()}), targets(proxy));
    std::string log = logText();
    EXPECT_NE(std::string::npos,
              log.find("ThreadInet using proxy from system/user configuration. Proxy URL: " + proxy.url()))
        << log;
    EXPECT_NE(std::string::npos, log.find("ThreadInet proxy authentication using default credentials.\n"));
}

TEST_F(ProxyTest, DisabledProxyIgnoresTheEnvironment) {
    HttpProxy proxy;
    setenv("http_proxy", proxy.url().c_str(), 1);
    InetCfg cfg = cfgFor(server);
    cfg.useProxy = false;
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});

    PostRequest(rpcUrl(), echoCall()).make();
    EXPECT_TRUE(targets(proxy).empty());
    EXPECT_EQ(1u, server.requests().size());
}

TEST_F(ProxyTest, ChangedProxySettingsTakeEffectOnTheNextInit) {
    HttpProxy first, second;
    InetCfg cfg = cfgFor(server);
    cfg.useDefaultProxy = false;
    cfg.authenticateWithProxy = false;
    cfg.proxyURI = first.url();
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});
    PostRequest(rpcUrl(), echoCall()).make();

    cfg.proxyURI = second.url();
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});
    PostRequest(rpcUrl(), echoCall()).make();

    EXPECT_EQ(1u, targets(first).size());
    EXPECT_EQ(1u, targets(second).size());
}
