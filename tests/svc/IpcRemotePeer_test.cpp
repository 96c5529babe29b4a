// A peer that is not on this machine: a client in a network namespace of its
// own, joined to this host by a veth pair with private 10.x addresses, talks
// to the real service.  Without remote configuration it may read and use
// the service but not configure it; with it, it may do everything.  Needs
// root and the ip tool; skipped otherwise.  The traffic stays between the
// namespace and this host, and everything made is removed again.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CleanStop.h"
#include "IpTool.h"
#include "IpcListener.h"
#include "PeerQuota.h"
#include "RawIpcClient.h"
#include "RunProgram.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

using qdtest::parse;

namespace {

// A network namespace with one end of a veth pair; the other end stays on
// this host.  Names and addresses are made from this process's id.
class NetNs {
public:
    // Sets `whyNot` and leaves the object unusable when it cannot be made.
    explicit NetNs(std::string& whyNot) {
        m_ip = ipTool();
        if (::geteuid() != 0) {
            whyNot = "needs root to make a network namespace";
            return;
        }
        if (m_ip.empty()) {
            whyNot = "the ip tool is missing";
            return;
        }
        const unsigned pid = static_cast<unsigned>(::getpid());
        const std::string id = std::to_string(pid % 1000000);
        m_name = "qdtest-ns-" + id;
        m_hostIf = "qdh" + id;
        m_nsIf = "qdn" + id;
        const std::string net = "10.213." + std::to_string(pid % 256) + ".";
        const unsigned base = ((pid / 256) % 64) * 4;
        hostAddr = net + std::to_string(base + 1);
        nsAddr = net + std::to_string(base + 2);

        // Another interface of this host in that network would take the
        // traffic elsewhere.  Other test processes' pairs, each a /30 of
        // its own, may be there at the same time.
        if (!freeForUs(ip({"-4", "-o", "addr", "show"}).out, net, base)) {
            whyNot = "10.213.0.0/16 is in use on this host";
            return;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", m_name},
            {"link", "add", m_hostIf, "type", "veth", "peer", "name", m_nsIf},
            {"link", "set", m_nsIf, "netns", m_name},
            {"addr", "add", hostAddr + "/30", "dev", m_hostIf},
            {"link", "set", m_hostIf, "up"},
            {"-n", m_name, "addr", "add", nsAddr + "/30", "dev", m_nsIf},
            {"-n", m_name, "link", "set", m_nsIf, "up"},
            {"-n", m_name, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            ProgramResult r = ip(step);
            if (r.status != 0) {
                whyNot = "ip " + step[0] + " " + step[1] + " failed: " + r.err;
                return;
            }
            m_made = true;
        }
        m_ready = true;
    }

    ~NetNs() {
        if (!m_made)
            return;
        ip({"link", "del", m_hostIf});  // takes its peer with it
        ip({"netns", "del", m_name});
    }

    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    bool ready() const { return m_ready; }

    // A connection from inside the namespace to this host's end of the pair
    // at `port`; null when it cannot be made.
    std::unique_ptr<RawConn> connect(uint16_t port) const {
        std::vector<std::unique_ptr<RawConn>> conns = connectMany(port, 1);
        return conns.empty() ? nullptr : std::move(conns.front());
    }

    // Up to `n` such connections, each from a port of its own; stops at the
    // first that cannot be made.
    std::vector<std::unique_ptr<RawConn>> connectMany(uint16_t port, size_t n) const {
        std::vector<std::unique_ptr<RawConn>> conns;
        // setns changes the network namespace of the calling thread only.
        std::thread inside([&] {
            int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (!joined)
                return;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, hostAddr.c_str(), &to.sin_addr);
            try {
                while (conns.size() < n)
                    conns.push_back(std::make_unique<RawConn>(to));
            } catch (const std::exception&) {
            }
        });
        inside.join();
        return conns;
    }

    std::string hostAddr;
    std::string nsAddr;

private:
    // Takes: the host's IPv4 addresses as `ip -4 -o addr show` lists them;
    // the pair's /30 (its network's first three bytes and the first of its
    // four addresses).
    // Returns: true when no address of 10.213.0.0/16 is there but other
    // /30s than this one.
    static bool freeForUs(const std::string& listing, const std::string& net, unsigned base) {
        for (size_t at = listing.find("inet 10.213."); at != std::string::npos;
             at = listing.find("inet 10.213.", at + 1)) {
            const size_t end = listing.find(' ', at + 5);
            const std::string cidr = listing.substr(at + 5, end == std::string::npos ? end : end - at - 5);
            const size_t slash = cidr.find('/');
            if (slash == std::string::npos || cidr.substr(slash) != "/30")
                return false;
            for (unsigned i = 0; i < 4; ++i)
                if (cidr.substr(0, slash) == net + std::to_string(base + i))
                    return false;
        }
        return true;
    }

    ProgramResult ip(std::vector<std::string> args) const {
        args.insert(args.begin(), m_ip);
        return runProgram(args);
    }

    std::string m_ip;
    std::string m_name;
    std::string m_hostIf;
    std::string m_nsIf;
    bool m_made = false;
    bool m_ready = false;
};

}  // namespace

TEST(RemotePeer, MayUseButNotConfigureUnlessAllowed) {
    std::string whyNot;
    NetNs ns(whyNot);
    if (!ns.ready())
        GTEST_SKIP() << "No network namespace for a remote peer: " << whyNot;

    SvcProcess svc(R"({"SmtpUser": "u", "SmtpPass": "smtp-secret", "ProxyPassword": "proxy-secret"})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));

    std::unique_ptr<RawConn> conn;
    ASSERT_TRUE(waitUntil([&] { return (conn = ns.connect(svc.ipcPort)) != nullptr; }))
        << "no connection from " << ns.nsAddr << " to " << ns.hostAddr;
    RawIpcClient remote(std::move(conn));
    RawIpcClient local(svc.ipcPort);
    const std::string refused = IpcListener::REMOTE_CFG_REFUSED_MSG;
    const std::string settingsBefore = readFile(svc.settingsPath());
    const auto settingsFile = [&] { return parse(readFile(svc.settingsPath())); };

    // What a remote peer may do.
    EXPECT_EQ(1, remote.ping());
    EXPECT_EQ(R"({"resp":true})", remote.call(3));
    EXPECT_EQ(R"({"vals":[]})", remote.call(11));
    const std::string read = remote.call(4);
    EXPECT_NE(std::string::npos, read.find("\"SmtpUser\":\"u\"")) << read;
    EXPECT_EQ(std::string::npos, read.find("secret")) << read;
    // Nor the node's key, which would let it make the node's tokens.
    EXPECT_TRUE(parse(read)["PublicKey"].isAbsent()) << read;
    EXPECT_TRUE(parse(read)[Ipc::GetCfg::KEY_WITHHELD].isTrue()) << read;
    EXPECT_TRUE(parse(remote.call(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})"))["result"]
                    .isArray());
    EXPECT_EQ(R"({"ok":true})", remote.drop({{"remote.pdf", "from afar"}}));

    // What it may not.
    EXPECT_EQ("{\"msg\":\"" + refused + "\"}", remote.call(5, read));
    EXPECT_EQ("{\"msg\":\"" + refused + "\"}", remote.call(7, "{}"));
    EXPECT_EQ("{\"msg\":\"" + refused + "\"}", remote.call(6));
    EXPECT_EQ(std::vector<std::string>{"- " + refused}, remote.testLines(read));
    EXPECT_EQ("{\"error\":\"" + refused + "\"}",
              remote.call(8, R"({"method":"recent_uploads","params":{},"inetCfg":{"SrvURL":"http://127.0.0.1:9/"}})"));
    EXPECT_EQ(settingsBefore, readFile(svc.settingsPath()));
    EXPECT_EQ(R"({"resp":true})", remote.call(3));

    // The remote drop's upload has ended: a save while it runs would say,
    // rightly, that it may be restarted.
    ASSERT_TRUE(svc.waitLog("Upload of "));
    ASSERT_TRUE(waitUntil([&] { return local.call(11) == R"({"vals":[]})"; }));

    // The local client allows remote configuration; after the service has
    // taken the new settings over, the remote peer may do everything.
    json::Object allow = parse(local.call(4));
    allow.setAt("AllowRemoteConfig", json::Value(true));
    EXPECT_EQ(R"({"ok":true})", local.call(5, json::jsonToString(allow, false)));
    ASSERT_TRUE(svc.waitLog("Svc running", 2));
    ASSERT_TRUE(parse(local.call(4))["AllowRemoteConfig"].isTrue());

    // A peer that may reconfigure the service may read its key.
    EXPECT_EQ(svc.keys.publicPkcs1Pem, parse(remote.call(4))["PublicKey"].asStringSafe());
    EXPECT_EQ(R"({"ok":true})", remote.call(7, "{}"));
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));
    EXPECT_EQ(R"({"ok":true})", remote.call(6));
    const std::vector<std::string> lines = remote.testLines(remote.call(4));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("+ Passed Log folder test.", lines.at(1));
    EXPECT_EQ(R"({"ok":true})", remote.call(5, remote.call(4)));
    // Still no password travels, and the stored ones stay.
    ASSERT_TRUE(svc.waitLog("Svc running", 4));
    EXPECT_EQ(std::string::npos, remote.call(4).find("secret"));
    EXPECT_EQ("smtp-secret", settingsFile()["SmtpPass"].asStringSafe());
    EXPECT_EQ("proxy-secret", settingsFile()["ProxyPassword"].asStringSafe());
}

// One remote host is one peer whichever port each of its connections comes
// from: past its share of connections, the next ones are closed unanswered.
// The service runs under a low descriptor limit (prlimit), so that the share
// is small and the host's connections exceed it without reaching the bound
// of all peers together.
TEST(RemotePeer, OneHostsConnectionsFromManyPortsShareOneShare) {
    std::string whyNot;
    NetNs ns(whyNot);
    if (!ns.ready())
        GTEST_SKIP() << "No network namespace for a remote peer: " << whyNot;
    const unsigned fdLimit = 256;
    const PeerBudget budget = peerBudget(fdLimit);
    const size_t opened = budget.connsPerPeer * 2;
    ASSERT_LT(opened, budget.connsAllBounded);

    SvcProcess svc;
    svc.start({}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(fdLimit)});
    ASSERT_TRUE(svc.waitLog("Svc running"));

    std::vector<std::unique_ptr<RawConn>> conns;
    ASSERT_TRUE(waitUntil([&] { return !(conns = ns.connectMany(svc.ipcPort, 1)).empty(); }))
        << "no connection from " << ns.nsAddr << " to " << ns.hostAddr;
    std::vector<std::unique_ptr<RawConn>> more = ns.connectMany(svc.ipcPort, opened - 1);
    for (auto& c : more)
        conns.push_back(std::move(c));
    ASSERT_EQ(opened, conns.size());

    // Every connection stays held while each is asked in turn, so that no
    // share is given back; one closed unanswered does not count.
    std::vector<RawIpcClient> clients;
    for (auto& c : conns)
        clients.emplace_back(std::move(c));
    size_t answered = 0;
    for (RawIpcClient& c : clients)
        answered += c.ping() == 1 ? 1 : 0;
    EXPECT_EQ(budget.connsPerPeer, answered);
    EXPECT_TRUE(svc.waitLog("Ipc refusing a connection of remote peer " + ns.nsAddr + ": it holds " +
                            std::to_string(budget.connsPerPeer) + " connections, its share"))
        << svc.log();
    clients.clear();
    expectCleanStop(svc);
}
