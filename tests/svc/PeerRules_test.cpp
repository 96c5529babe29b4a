// What the service grants a peer: the local-peer predicate, who may change
// or control the service, and the stored passwords that settings from a peer
// keep.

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

// Who may save, pause, resume, test or relay with web settings of its own.
TEST(PeerRules, OnlyAdministratorsLocallyAndRemotePeersWhenAllowedMayReconfigure) {
    const uint32_t ROOT = 0, SVC = 998, USER = 1000;
    const PeerAccountFacts unknown{};
    const PeerAccountFacts root{true, ROOT, false};
    const PeerAccountFacts admin{true, USER, true};
    const PeerAccountFacts user{true, USER, false};
    const PeerAccountFacts svcAccount{true, SVC, false};
    const struct {
        const char* name;
        bool local;
        bool allowRemote;
        PeerAccountFacts account;
        uint32_t svcUid;
        CfgRefusal expected;
    } cases[] = {
        {"remote, remote configuration off", false, false, unknown, ROOT, CfgRefusal::remote},
        {"remote, remote configuration on", false, true, unknown, ROOT, CfgRefusal::none},
        // Account facts of a remote peer (there are none) change nothing.
        {"remote with root's facts, off", false, false, root, ROOT, CfgRefusal::remote},
        {"local root", true, false, root, ROOT, CfgRefusal::none},
        {"local root, service as an ordinary account", true, false, root, SVC, CfgRefusal::none},
        {"local administrator", true, false, admin, ROOT, CfgRefusal::none},
        {"local ordinary account", true, false, user, ROOT, CfgRefusal::notAdministrator},
        // Remote configuration opens nothing to local accounts.
        {"local ordinary account, remote configuration on", true, true, user, ROOT, CfgRefusal::notAdministrator},
        {"the service's own account", true, false, svcAccount, SVC, CfgRefusal::none},
        {"an ordinary account beside a service of another", true, false, user, SVC, CfgRefusal::notAdministrator},
        // An account not found is nobody's, not root's (its uid reads 0)
        // and not the service's (a root service's uid is 0 too).
        {"local, account unknown", true, false, unknown, ROOT, CfgRefusal::notAdministrator},
        {"local, account unknown, remote configuration on", true, true, unknown, ROOT,
         CfgRefusal::notAdministrator},
        {"local, account unknown but marked admin", true, false, PeerAccountFacts{false, USER, true}, ROOT,
         CfgRefusal::notAdministrator},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, judgeCfgAccess(c.local, c.allowRemote, c.account, c.svcUid));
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
