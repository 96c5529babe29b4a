// What the service grants a peer: the local-peer predicate and the stored
// passwords that settings from a peer keep.

#include <string>

#include <gtest/gtest.h>

#include "PeerRules.h"
#include "TempDir.h"
#include "zjson.h"

using namespace qdtest;

namespace {

const boost::filesystem::path& g_root = useTempRoot();

Settings settingsOf(const std::string& text) {
    return Settings(json::strToObject(text.data(), text.size()));
}

}  // namespace

TEST(PeerRules, OnlyLoopbackAddressesAreLocal) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.8.7", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"192.168.1.20", false},
        {"::", false},  // what an unreadable peer address gives
        {"::2", false},
        {"fe80::1", false},
        {"fd00::2", false},
        {"::ffff:192.168.1.20", false},
        {"::ffff:128.0.0.1", false},
        {"::127.0.0.1", false},         // IPv4-compatible, not mapped
        {"64:ff9b::7f00:1", false},     // NAT64 form of 127.0.0.1
        {"2001:db8::7f00:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(c.local, isLocalPeer(boost::asio::ip::make_address(c.address)));
    }
}

// Each case: what the peer sent and what the service stores; the passwords
// the saved or tested settings end up with.
TEST(PeerRules, EmptyPasswordsKeepTheStoredOnesOnlyForTheSameServers) {
    const std::string stored = R"({"UseProxy": true, "UseDefaultProxy": false, "ProxyURI": "http://proxy:3128",
        "ProxyUserName": "pu", "ProxyPassword": "proxy-secret",
        "SmtpHost": "smtp://mail:25", "SmtpUser": "su", "SmtpPass": "smtp-secret"})";
    const struct {
        const char* name;
        std::string fromPeer;
        const char* proxyPassword;
        const char* smtpPass;
    } cases[] = {
        {"same servers, passwords left out",
         R"({"UseProxy": true, "UseDefaultProxy": false, "ProxyURI": "http://proxy:3128", "ProxyUserName": "pu",
             "SmtpHost": "smtp://mail:25", "SmtpUser": "su"})",
         "proxy-secret", "smtp-secret"},
        {"same servers, passwords typed anew",
         R"({"UseProxy": true, "UseDefaultProxy": false, "ProxyURI": "http://proxy:3128", "ProxyUserName": "pu",
             "ProxyPassword": "new-p", "SmtpHost": "smtp://mail:25", "SmtpUser": "su", "SmtpPass": "new-s"})",
         "new-p", "new-s"},
        {"other proxy and other mail host",
         R"({"UseProxy": true, "UseDefaultProxy": false, "ProxyURI": "http://evil:3128", "ProxyUserName": "pu",
             "SmtpHost": "smtp://evil:25", "SmtpUser": "su"})",
         "", ""},
        {"other user names",
         R"({"UseProxy": true, "UseDefaultProxy": false, "ProxyURI": "http://proxy:3128", "ProxyUserName": "x",
             "SmtpHost": "smtp://mail:25", "SmtpUser": "y"})",
         "", ""},
        {"the system's proxy instead of the stored one",
         R"({"UseProxy": true, "UseDefaultProxy": true, "ProxyURI": "http://proxy:3128", "ProxyUserName": "pu",
             "SmtpHost": "mail:25", "SmtpUser": "su"})",
         "", "smtp-secret"},  // a host without scheme reads as the same smtp:// host
        {"nothing configured", "{}", "", ""},
    };
    const Settings storedSettings = settingsOf(stored);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settingsOf(c.fromPeer);
        keepStoredPasswords(s, storedSettings);
        EXPECT_EQ(c.proxyPassword, s.inetCfg.proxyPassword);
        EXPECT_EQ(c.smtpPass, s.emailCfg.smtpPass);
    }
}
