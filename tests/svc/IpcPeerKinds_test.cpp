// Peers of this machine are judged by their account, whatever address they
// used; the node's key is read out only to a peer that may reconfigure the
// service; a flood of refusals leaves a line a second in the log.  The whole
// test process moves into a network namespace of its own, whose loopback
// interface also carries 192.0.2.2, the machine's "own non-loopback
// address" here; the host's network is never touched.  Needs root and the
// ip tool; skipped otherwise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CleanStop.h"
#include "IpTool.h"
#include "IpcListener.h"
#include "LogText.h"
#include "RawIpcClient.h"
#include "RunProgram.h"
#include "SvcProcess.h"
#include "SvcTestUtil.h"
#include "TestData.h"

using namespace qdtest;
using qdtest::parse;

namespace {

const char OWN_ADDRESS[] = "192.0.2.2";
const char PAUSED[] = "Svc paused. Listenning for UI requests only";

// Moves this thread (and every process it starts) into a new network
// namespace with loopback up and OWN_ADDRESS on it.  Once per process.
// Returns: why not, or empty.
std::string intoOwnNetwork() {
    static const std::string whyNot = [] {
        if (::geteuid() != 0)
            return std::string("needs root to act as another account and make a network namespace");
        const std::string ip = ipTool();
        if (ip.empty())
            return std::string("the ip tool is missing");
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET) failed");
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{ip, "link", "set", "lo", "up"},
              {ip, "addr", "add", std::string(OWN_ADDRESS) + "/32", "dev", "lo"}}) {
            const ProgramResult r = runProgram(step);
            if (r.status != 0)
                return "ip " + step[1] + " failed: " + r.err;
        }
        return std::string();
    }();
    return whyNot;
}

sockaddr_in addressOf(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// How a connection that sent a request ends, no reply read.
enum class End {
    // Reset at once.
    reset,
    // Closed in order, the request leaving with the close: held back in
    // the connection (corked) until the close sends it and the end of the
    // stream together.  By the time the service can read the request, no
    // process holds the sending socket any more.
    closeWithTheRequest,
};

// A request sent whole on a new connection, which then ends as `end` says.
bool sendAndEnd(const std::string& address, uint16_t port, const std::string& bytes, End end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to = addressOf(address, port);
    const int on = 1;
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                (end != End::closeWithTheRequest || ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) &&
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    if (end == End::reset) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return sent;
}

class PeerKinds : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;

    void SetUp() override {
        const std::string whyNot = intoOwnNetwork();
        if (!whyNot.empty())
            GTEST_SKIP() << whyNot;
    }

    void start(const std::string& extra = "{}") {
        expectCleanStop(svc);
        svc.reset(new SvcProcess(extra));
        svc->start();
        ASSERT_TRUE(svc->waitLog("Svc running"));
    }

    void TearDown() override { expectCleanStop(svc); }

    // One exchange of `talk` on a connection to `address`, as nobody or as
    // this process (root).
    std::string talkTo(bool asNobody, const std::string& address,
                       const std::function<std::string(RawIpcClient&)>& talk) {
        const uint16_t port = svc->ipcPort;
        const auto onConnection = [&] {
            RawIpcClient c(std::unique_ptr<RawConn>(new RawConn(addressOf(address, port))));
            return talk(c);
        };
        if (asNobody)
            return qdtest::asNobody(port, [&](RawIpcClient&) { return onConnection(); });
        return onConnection();
    }
};

}  // namespace

TEST_F(PeerKinds, TheKeyIsReadOutOnlyToWhoMayReconfigureAndASaveWithoutItKeepsIt) {
    start();
    const std::string key = svc->keys.publicPkcs1Pem;
    ASSERT_FALSE(key.empty());
    const auto readOut = [&](bool nobody, const char* address) {
        return parse(talkTo(nobody, address, [](RawIpcClient& c) { return c.call(4); }));
    };

    for (const char* address : {"127.0.0.1", OWN_ADDRESS}) {
        SCOPED_TRACE(address);
        const json::Object root = readOut(false, address);
        EXPECT_EQ(key, root["PublicKey"].asStringSafe());
        EXPECT_TRUE(root[Ipc::GetCfg::KEY_WITHHELD].isAbsent());

        // The rest of the node, and word that a key is held, so that the
        // client knows the node is registered.
        const json::Object nobody = readOut(true, address);
        EXPECT_TRUE(nobody["PublicKey"].isAbsent()) << compact(nobody);
        EXPECT_TRUE(nobody[Ipc::GetCfg::KEY_WITHHELD].isTrue()) << compact(nobody);
        EXPECT_EQ("TESTACCT", nobody["AccountId"].asStringSafe());
    }

    // An administrator's save without the key (as from a client that read
    // none) keeps the stored key; the other changes are saved.
    json::Object doc = readOut(false, "127.0.0.1");
    json::Object withoutKey;
    for (const std::string& k : doc.keys())
        if (k != "PublicKey")
            withoutKey.setAt(k, doc[k]);
    withoutKey.setAt("ConcurrentUploads", json::Value(3));
    EXPECT_EQ(R"({"ok":true})", RawIpcClient(svc->ipcPort).call(5, compact(withoutKey)));
    const json::Object saved = parse(readFile(svc->settingsPath()));
    EXPECT_EQ(key, saved["PublicKey"].asStringSafe());
    EXPECT_EQ(3, saved["ConcurrentUploads"].asInt());
    EXPECT_TRUE(saved[Ipc::GetCfg::KEY_WITHHELD].isAbsent());
    ASSERT_TRUE(svc->waitLog("Svc running", 2));

    // The key's body never reaches the log.
    const std::string body = key.substr(key.find('\n') + 1, 40);
    EXPECT_FALSE(contains(svc->log(), body));
}

// Each peer x remote configuration off and on: a non-administrator of this
// machine is refused on any address, root is allowed on any address, a
// connection reset at once changes nothing.
TEST_F(PeerKinds, APeerOfThisMachineIsJudgedByItsAccountOnAnyAddress) {
    const std::string refused = "{\"msg\":\"" + std::string(IpcListener::NOT_ADMIN_REFUSED_MSG) + "\"}";
    for (const char* extra : {"{}", R"({"AllowRemoteConfig": true})"}) {
        SCOPED_TRACE(extra);
        start(extra);
        const std::string settingsBefore = readFile(svc->settingsPath());
        const json::Object readOut = parse(RawIpcClient(svc->ipcPort).call(4));

        for (const char* address : {"127.0.0.1", OWN_ADDRESS}) {
            SCOPED_TRACE(address);
            EXPECT_EQ(refused, talkTo(true, address, [](RawIpcClient& c) { return c.call(7, "{}"); }));
            EXPECT_EQ(refused, talkTo(true, address, [](RawIpcClient& c) { return c.call(6); }));
            EXPECT_EQ(refused, talkTo(true, address, [&](RawIpcClient& c) { return c.call(5, compact(readOut)); }));

            // A pause sent whole, then the connection reset before anything
            // could be read of its peer.
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ("sent", talkTo(true, address, [&](RawIpcClient&) {
                              return sendAndEnd(address, svc->ipcPort, RawIpcClient::request(7, "{}"), End::reset)
                                         ? "sent"
                                         : "not sent";
                          }));
        }
        // Nothing changed: a pause would show within the bound.
        EXPECT_FALSE(waitUntil([&] { return contains(svc->log(), PAUSED); }, std::chrono::seconds(2)));
        EXPECT_EQ(1, isRunningAt(svc->ipcPort));
        EXPECT_EQ(settingsBefore, readFile(svc->settingsPath()));
        EXPECT_FALSE(contains(svc->log(), "remote peer")) << svc->log();

        // Root, through the machine's own address too.
        EXPECT_EQ(R"({"ok":true})", talkTo(false, OWN_ADDRESS, [](RawIpcClient& c) { return c.call(7, "{}"); }));
        ASSERT_TRUE(svc->waitLog(PAUSED));
        EXPECT_EQ(R"({"ok":true})", talkTo(false, OWN_ADDRESS, [](RawIpcClient& c) { return c.call(6); }));
        EXPECT_EQ(1, isRunningAt(svc->ipcPort));
    }
}

// A peer of this machine whose socket has left the kernel's table when the
// service asks (its pause left with its orderly close) has no account to
// judge; the address it used, the machine's own, keeps it from passing for
// a remote peer, whom remote configuration would let through.
TEST_F(PeerKinds, APeerGoneFromTheTableOnTheOwnAddressIsNoRemotePeer) {
    start(R"({"AllowRemoteConfig": true})");
    const std::string settingsBefore = readFile(svc->settingsPath());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ("sent", talkTo(true, OWN_ADDRESS, [&](RawIpcClient&) {
                      return sendAndEnd(OWN_ADDRESS, svc->ipcPort, RawIpcClient::request(7, "{}"),
                                        End::closeWithTheRequest)
                                 ? "sent"
                                 : "not sent";
                  }));
    // A pause would show within the bound.
    EXPECT_FALSE(waitUntil([&] { return contains(svc->log(), PAUSED); }, std::chrono::seconds(2)));
    EXPECT_TRUE(svc->waitLog("request refused to a peer whose address or account cannot be read")) << svc->log();
    EXPECT_FALSE(contains(svc->log(), "remote peer")) << svc->log();
    EXPECT_EQ(1, isRunningAt(svc->ipcPort));
    EXPECT_EQ(settingsBefore, readFile(svc->settingsPath()));
}

// Refused pauses as fast as one connection can send them: the log gets a
// line a second at most, and the lines account for every refusal.
TEST_F(PeerKinds, AFloodOfRefusalsLogsALineASecond) {
    start();
    const std::string line = "request refused to local account 65534: not an administrator";
    const size_t mark = svc->log().size();
    const auto begin = std::chrono::steady_clock::now();
    const std::string replies = qdtest::asNobody(svc->ipcPort, [](RawIpcClient& c) {
        const std::string pause = RawIpcClient::request(7, "{}");
        std::string all;
        for (int i = 0; i < 2000; ++i)
            all += pause;
        if (!c.send(all))
            return std::string("not sent");
        int n = 0;
        for (; n < 2000; ++n)
            if (c.readHalf() == "<cut>")
                break;
        return std::to_string(n);
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ("2000", replies);
    const std::string log = svc->log().substr(mark);
    EXPECT_LE(countOf(log, line), static_cast<size_t>(secs) + 2) << secs << " s\n" << log;
    EXPECT_GE(countOf(log, line), 1u);
    EXPECT_EQ(1, isRunningAt(svc->ipcPort));
}
