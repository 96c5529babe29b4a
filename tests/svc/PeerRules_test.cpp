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
        EXPECT_EQ(c.local, isLoopbackAddress(boost::asio::ip::make_address(c.address)));
    }
}

// Who a peer is: by the kernel's socket table first, whatever address it
// used; an address of this machine whose socket is not found, or an end that
// could not be read, tells nobody.
TEST(PeerRules, APeerIsJudgedByItsAccountWhereverItConnectedFrom) {
    const PeerKind unreadable = PeerKind::unreadable, thisMachine = PeerKind::thisMachine, remote = PeerKind::remote;
    const struct {
        const char* address;
        unsigned short port;
        bool accountFound;
        bool ownAddress;
        PeerKind expected;
    } cases[] = {
        {"127.0.0.1", 40000, true, false, thisMachine},
        {"::ffff:127.0.0.1", 40000, true, false, thisMachine},
        {"::1", 40000, true, false, thisMachine},
        // The machine's own non-loopback address, with its socket found.
        {"192.0.2.2", 40000, true, true, thisMachine},
        {"::ffff:192.0.2.2", 40000, true, true, thisMachine},
        // Loopback or own address, socket gone from the table (a client that
        // reset at once): not remote.
        {"127.0.0.1", 40000, false, false, unreadable},
        {"::1", 40000, false, false, unreadable},
        {"::ffff:127.0.0.5", 40000, false, false, unreadable},
        {"192.0.2.2", 40000, false, true, unreadable},
        {"fe80::1", 40000, false, true, unreadable},
        // What an end that could not be read gives.
        {"::", 0, false, false, unreadable},
        {"::", 40000, false, false, unreadable},
        {"0.0.0.0", 40000, false, false, unreadable},
        {"::ffff:0.0.0.0", 40000, false, false, unreadable},
        {"192.168.1.20", 0, false, false, unreadable},
        {"::", 0, true, false, unreadable},  // no table answer makes an unreadable end readable
        // Not on this machine.
        {"192.168.1.20", 40000, false, false, remote},
        {"::ffff:192.168.1.20", 40000, false, false, remote},
        {"2001:db8::7", 40000, false, false, remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port) + (c.accountFound ? " found" : "") +
                     (c.ownAddress ? " own" : ""));
        const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(c.address), c.port);
        EXPECT_EQ(c.expected, peerKindOf(peer, c.accountFound, c.ownAddress));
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
    const PeerKind local = PeerKind::thisMachine, remote = PeerKind::remote, unreadable = PeerKind::unreadable;
    const struct {
        const char* name;
        PeerKind peer;
        bool allowRemote;
        PeerAccountFacts account;
        uint32_t svcUid;
        CfgRefusal expected;
    } cases[] = {
        {"remote, remote configuration off", remote, false, unknown, ROOT, CfgRefusal::remote},
        {"remote, remote configuration on", remote, true, unknown, ROOT, CfgRefusal::none},
        // Account facts of a remote peer (there are none) change nothing.
        {"remote with root's facts, off", remote, false, root, ROOT, CfgRefusal::remote},
        {"local root", local, false, root, ROOT, CfgRefusal::none},
        {"local root, remote configuration on", local, true, root, ROOT, CfgRefusal::none},
        {"local root, service as an ordinary account", local, false, root, SVC, CfgRefusal::none},
        {"local administrator", local, false, admin, ROOT, CfgRefusal::none},
        {"local ordinary account", local, false, user, ROOT, CfgRefusal::notAdministrator},
        // Remote configuration opens nothing to local accounts.
        {"local ordinary account, remote configuration on", local, true, user, ROOT, CfgRefusal::notAdministrator},
        {"the service's own account", local, false, svcAccount, SVC, CfgRefusal::none},
        {"an ordinary account beside a service of another", local, false, user, SVC, CfgRefusal::notAdministrator},
        // An account not found is nobody's, not root's (its uid reads 0)
        // and not the service's (a root service's uid is 0 too).
        {"local, account unknown", local, false, unknown, ROOT, CfgRefusal::notAdministrator},
        {"local, account unknown, remote configuration on", local, true, unknown, ROOT, CfgRefusal::notAdministrator},
        {"local, account unknown but marked admin", local, false, PeerAccountFacts{false, USER, true}, ROOT,
         CfgRefusal::notAdministrator},
        // A peer that cannot be told is refused whatever is allowed, even
        // with facts that would let root through.
        {"unreadable, remote configuration off", unreadable, false, unknown, ROOT, CfgRefusal::unreadablePeer},
        {"unreadable, remote configuration on", unreadable, true, unknown, ROOT, CfgRefusal::unreadablePeer},
        {"unreadable with root's facts, on", unreadable, true, root, ROOT, CfgRefusal::unreadablePeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, judgeCfgAccess(c.peer, c.allowRemote, c.account, c.svcUid));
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

// The node's key goes with its node: an empty key from a peer takes the
// stored one only for the same account, node and key id; a key the peer sent
// (a registration) stands.
TEST(PeerRules, AnEmptyKeyKeepsTheStoredOneOnlyForTheSameNode) {
    const std::string stored = R"({"AccountId": "ACCT", "SpoolerId": 7, "KeyId": 3, "PublicKey": "stored-key"})";
    const struct {
        const char* name;
        std::string fromPeer;
        const char* key;
    } cases[] = {
        {"same node, key left out", R"({"AccountId": "ACCT", "SpoolerId": 7, "KeyId": 3})", "stored-key"},
        {"same node, key sent", R"({"AccountId": "ACCT", "SpoolerId": 7, "KeyId": 3, "PublicKey": "new-key"})",
         "new-key"},
        {"a new registration", R"({"AccountId": "ACCT", "SpoolerId": 8, "KeyId": 4, "PublicKey": "new-key"})",
         "new-key"},
        {"another account", R"({"AccountId": "OTHER", "SpoolerId": 7, "KeyId": 3})", ""},
        {"another node", R"({"AccountId": "ACCT", "SpoolerId": 8, "KeyId": 3})", ""},
        {"another key id", R"({"AccountId": "ACCT", "SpoolerId": 7, "KeyId": 4})", ""},
        {"no node at all", "{}", ""},
    };
    const Settings storedSettings = settingsOf(stored);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settingsOf(c.fromPeer);
        keepStoredSecrets(s, storedSettings);
        EXPECT_EQ(c.key, s.publicKey);
    }
    // Both kinds of secrets in one go.
    Settings s = settingsOf(R"({"AccountId": "ACCT", "SpoolerId": 7, "KeyId": 3, "SmtpHost": "smtp://m:25"})");
    Settings withPass = settingsOf(stored);
    withPass.emailCfg.smtpHost = s.emailCfg.smtpHost;
    withPass.emailCfg.smtpPass = "smtp-secret";
    keepStoredSecrets(s, withPass);
    EXPECT_EQ("stored-key", s.publicKey);
    EXPECT_EQ("smtp-secret", s.emailCfg.smtpPass);
}
