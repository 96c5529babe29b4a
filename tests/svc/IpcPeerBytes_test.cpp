// What other accounts can make the real service hold in memory through its
// IPC port: the bytes of an account over all of its connections, and of all
// accounts together, stay within a few tens of MiB, whatever the number of
// connections; root is answered throughout, a 10 MiB request of root's and
// one of an account with room left go through meanwhile, and the memory is
// given back once the connections close.  The attackers are children that
// have become nobody, or account 1, which needs root: skipped otherwise.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CleanStop.h"
#include "FloodTools.h"
#include "HeldChild.h"
#include "IpcCmds.h"
#include "PeerQuota.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "SvcStub.h"

using namespace qdtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The service runs with this descriptor limit, which makes each account's
// share of connections peerBudget(...).connsPerPeer.
const unsigned SVC_FD_LIMIT = 256;
const uint64_t MiB = 1024 * 1024;
const uint64_t WIRE_BOUND = Ipc::JsonCmdBase::MAX_REQ_SIZE;
// How much the service may grow for one account's attack, and what it may
// keep once the connections are closed, in KiB: the account's budget with
// room for what is not counted (connections, commands, the allocator's
// slack).
const long ONE_ACCOUNT_KIB = static_cast<long>((Ipc::SvcStub::PEER_BYTES + 24 * MiB) / 1024);
const long KEPT_KIB = 8 * 1024;
// How long the attack is held while the service is watched.
const int HOLD_SECS = 10;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their allocators keep what is freed for a while, by design.
const bool MEASURED = false;
#else
const bool MEASURED = true;
#endif

// A relayed server call (tag 8) that announces the wire's bound and sends
// all of it but the last byte.
std::string partialRelay() {
    std::string json = "{\"method\":\"echo\",\"params\":{\"pad\":\"";
    json.resize(WIRE_BOUND - 1, 'p');
    return RawIpcClient::request(8) + RawIpcClient::lengthBytes(WIRE_BOUND) + json;
}

// A whole relayed call whose request fills the wire's bound; the server
// answers it with a small result (its replies have a bound of their own).
std::string wholeRelayJson() {
    const std::string head = "{\"method\":\"register_node\",\"params\":{\"pad\":\"";
    const std::string end = "\"}}";
    return head + std::string(WIRE_BOUND - head.size() - end.size(), 'p') + end;
}

// Whether a reply to wholeRelayJson() is the server's result; else what came.
std::string relayOutcome(const std::string& reply) {
    try {
        const json::Object doc = json::strToObject(reply.data(), reply.size());
        if (doc["result"].isObject() && doc["result"].asObject()["node_id"].isInteger())
            return "answered";
    } catch (const std::exception&) {
    }
    return "<" + reply.substr(0, 200) + ">";
}

class PeerBytes : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;
    uint16_t port = 0;
    long startKiB = 0;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as other accounts";
    }

    // The service, under SVC_FD_LIMIT when `limited`; waits for its first
    // run and notes its size once root has been answered.
    void start(bool limited) {
        svc.reset(new SvcProcess());
        std::vector<std::string> wrapper;
        if (limited)
            wrapper = {"/usr/bin/prlimit", "--nofile=" + std::to_string(SVC_FD_LIMIT)};
        svc->start({}, wrapper);
        ASSERT_TRUE(svc->waitLog("Svc running"));
        port = svc->ipcPort;
        EXPECT_EQ(1, RawIpcClient(port).ping());
        startKiB = rssKiB(svc->pid());
        ASSERT_GT(startKiB, 0);
    }

    void TearDown() override { expectCleanStop(svc); }

    // For `secs`: root answered throughout (watchRootAnswered).
    // Returns: the service's largest size meanwhile, in KiB.
    long watch(int secs) { return watchRootAnswered(svc->pid(), port, secs); }

    // Once the attackers are gone, the service is back to about its start.
    void expectGivenBack() {
        long afterKiB = 0;
        const bool back = givenBack(svc->pid(), startKiB, KEPT_KIB, afterKiB);
        std::cout << "after the close: " << afterKiB << " KiB (start " << startKiB << " KiB)" << std::endl;
        if (MEASURED) {
            EXPECT_TRUE(back) << afterKiB << " KiB after the connections closed, " << startKiB << " KiB at the start";
        }
    }

    // The attack of one account: its whole share of connections, each
    // sending partialRelay() for a few seconds.
    std::unique_ptr<HeldChild> partialRequestsOf(uid_t uid, size_t conns) {
        const uint16_t p = port;
        return std::make_unique<HeldChild>(AsAccount{uid}, [p, conns] {
            return flood(p, conns, partialRelay(), false, false, 4).text();
        });
    }

    // The report of an attack that made `conns` connections, none of them
    // ended by the service, and sent more than the service may hold of it.
    void expectAttackRan(HeldChild& child, size_t conns) {
        const std::string report = child.report();
        FloodReport r;
        ASSERT_TRUE(r.parse(report)) << report;
        EXPECT_EQ(conns, r.conns) << report;
        EXPECT_FALSE(r.cut) << report;
        EXPECT_GT(r.sent, Ipc::SvcStub::PEER_BYTES) << report;
    }
};

}  // namespace

// One account's whole share of connections, each with a request of the
// wire's bound lacking its last byte: the service reads two of them (its
// budget), the others wait unread; it grows by a few tens of MiB however
// many there are.  Meanwhile root's request of the wire's bound, and that of
// another account, are answered.
TEST_F(PeerBytes, AnAccountsPartialRequestsOnAllItsConnectionsCostOnlyItsBudget) {
    start(true);
    const size_t share = peerBudget(SVC_FD_LIMIT).connsPerPeer;
    auto nobody = partialRequestsOf(65534, share);
    expectAttackRan(*nobody, share);
    // Two requests of the wire's bound fit the budget; every other one waits.
    const size_t fitting = static_cast<size_t>(Ipc::SvcStub::PEER_BYTES / WIRE_BOUND);
    const std::string waits = "waits until its peer holds less to read " + std::to_string(WIRE_BOUND) + " bytes";
    ASSERT_TRUE(svc->waitLog(waits, share - fitting)) << tail(svc->log());

    const long peakKiB = watch(HOLD_SECS);
    std::cout << "one account: start " << startKiB << " KiB, peak " << peakKiB << " KiB" << std::endl;
    if (MEASURED) {
        EXPECT_LE(peakKiB, startKiB + ONE_ACCOUNT_KIB);
    }
    EXPECT_EQ(share - fitting, countOf(svc->log(), waits));

    // Unbounded root, and an account whose own budget and the budget of all
    // accounts together have room, are served meanwhile.
    RawIpcClient root(port);
    EXPECT_EQ("answered", relayOutcome(root.call(8, wholeRelayJson())));
    const uint16_t p = port;
    HeldChild other(AsAccount{1}, [p] { return relayOutcome(RawIpcClient(p).call(8, wholeRelayJson())); });
    EXPECT_EQ("answered", other.report());
    EXPECT_EQ(share - fitting, countOf(svc->log(), waits));

    nobody->end();
    other.end();
    expectGivenBack();
}

// Two accounts at once: each is held to its own budget, so together they
// stay far within the budget of all accounts.
TEST_F(PeerBytes, TwoAccountsAtOnceStayWithinTheirBudgets) {
    start(true);
    const size_t share = peerBudget(SVC_FD_LIMIT).connsPerPeer;
    auto nobody = partialRequestsOf(65534, share);
    auto daemon = partialRequestsOf(1, share);
    expectAttackRan(*nobody, share);
    expectAttackRan(*daemon, share);
    const size_t fitting = static_cast<size_t>(Ipc::SvcStub::PEER_BYTES / WIRE_BOUND);
    ASSERT_TRUE(svc->waitLog("waits until its peer holds less to read", 2 * (share - fitting))) << tail(svc->log());

    const long peakKiB = watch(HOLD_SECS);
    std::cout << "two accounts: start " << startKiB << " KiB, peak " << peakKiB << " KiB" << std::endl;
    const long bothKiB = ONE_ACCOUNT_KIB + static_cast<long>(Ipc::SvcStub::PEER_BYTES / 1024);
    static_assert(2 * Ipc::SvcStub::PEER_BYTES <= Ipc::SvcStub::ALL_PEERS_BYTES, "two budgets fit all peers'");
    if (MEASURED) {
        EXPECT_LE(peakKiB, startKiB + bothKiB);
    }

    nobody->end();
    daemon->end();
    expectGivenBack();
}

// Relayed calls of 1 MiB pipelined on many connections whose replies are
// never read: the service holds the account's budget of them, not a
// connection's bound times the connections.
TEST_F(PeerBytes, PipelinedRelaysWhoseRepliesAreNeverReadCostOnlyTheBudget) {
    start(false);
    const std::string echo =
        RawIpcClient::request(8, R"({"method":"echo","params":{"pad":")" + std::string(MiB, 'p') + "\"}}");
    const size_t conns = 100;
    const uint16_t p = port;
    HeldChild nobody(true, [p, &echo, conns] { return flood(p, conns, echo, true, false, HOLD_SECS).text(); });
    const long peakKiB = watch(HOLD_SECS);
    const std::string report = nobody.report();
    std::cout << "pipelined relays: start " << startKiB << " KiB, peak " << peakKiB << " KiB; " << report << std::endl;
    FloodReport r;
    ASSERT_TRUE(r.parse(report)) << report;
    EXPECT_EQ(conns, r.conns) << report;
    EXPECT_FALSE(r.cut) << report;
    EXPECT_GT(r.sent, Ipc::SvcStub::PEER_BYTES) << report;
    if (MEASURED) {
        EXPECT_LE(peakKiB, startKiB + ONE_ACCOUNT_KIB);
    }

    nobody.end();
    expectGivenBack();
    EXPECT_EQ(1, RawIpcClient(port).ping());
}
