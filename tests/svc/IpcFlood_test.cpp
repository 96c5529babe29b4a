// The real service's IPC port under a flood: another account's connections,
// slow relayed calls and commands sent without waiting for their replies
// leave root answered and the service small, running out of descriptors
// neither spins nor floods the log and is over once they are back, and a
// port another account holds first stops the service instead of leaving it
// half listening.  The service runs with a low descriptor limit (prlimit),
// so that a flood is cheap.  The cases that act as nobody need root and are
// skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CleanStop.h"
#include "FloodTools.h"
#include "HeldChild.h"
#include "IpcListener.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The descriptor limit the service runs with here, and connections enough
// to use it all up.
const unsigned SVC_FD_LIMIT = 256;
const size_t FLOOD = 400;

// CPU seconds (user and system) the process has used so far; -1 when they
// cannot be read.
double cpuSecs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Up to `n` connections to 127.0.0.1:port, held; stops at the first that
// cannot be made.
std::vector<std::unique_ptr<RawConn>> openConns(uint16_t port, size_t n) {
    std::vector<std::unique_ptr<RawConn>> conns;
    try {
        while (conns.size() < n)
            conns.push_back(std::make_unique<RawConn>(port));
    } catch (const std::exception&) {
    }
    return conns;
}

class Flood : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;

    // The service with the harness's settings plus `extra`, under a
    // descriptor limit of SVC_FD_LIMIT when `limited`; waits for its first
    // run.
    void start(bool limited, const std::string& extra = "{}") {
        svc.reset(new SvcProcess(extra));
        std::vector<std::string> wrapper;
        if (limited)
            wrapper = {"/usr/bin/prlimit", "--nofile=" + std::to_string(SVC_FD_LIMIT)};
        svc->start({}, wrapper);
        ASSERT_TRUE(svc->waitLog("Svc running"));
    }

    void TearDown() override { expectCleanStop(svc); }

    // Root's ping and the running state, each on a connection of its own,
    // are each answered within a second, three times over.
    void expectRootAnswered() {
        for (int round = 0; round < 3; ++round) {
            auto t0 = steady_clock::now();
            {
                RawIpcClient c(svc->ipcPort);
                EXPECT_EQ(1, c.ping());
            }
            EXPECT_LT(msSince(t0), 1000) << "ping, round " << round;
            t0 = steady_clock::now();
            {
                RawIpcClient c(svc->ipcPort);
                EXPECT_EQ(R"({"resp":true})", c.call(3));
            }
            EXPECT_LT(msSince(t0), 1000) << "running state, round " << round;
        }
    }

    // The service's CPU time over two quiet seconds stays far below what a
    // loop that spins would take (all of it, or more).
    void expectNoBusyLoop() {
        const double before = cpuSecs(svc->pid());
        ASSERT_GE(before, 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_LT(cpuSecs(svc->pid()) - before, 0.5);
    }

    // A file dropped by root reaches the server.
    void expectDropGoesThrough(const std::string& name) {
        RawIpcClient c(svc->ipcPort);
        EXPECT_EQ(R"({"ok":true})", c.drop({{name, "%PDF-1.4 after the flood"}}));
        ASSERT_TRUE(svc->waitLog("Successfully uploaded"));
        bool found = false;
        for (const json::Object& s : svc->keptSessions())
            for (const std::string& f : SvcProcess::fileNames(s))
                found = found || f == name;
        EXPECT_TRUE(found);
    }

    bool skipUnlessRoot() { return ::geteuid() != 0; }
};

TEST_F(Flood, AnotherAccountsConnectionsLeaveRootAnswered) {
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root to act as another account";
    start(true);
    const uint16_t port = svc->ipcPort;
    HeldChild nobody(true, [port] {
        // Kept open for the child's life.
        static std::vector<std::unique_ptr<RawConn>> held;
        held = openConns(port, FLOOD);
        return std::to_string(held.size());
    });
    EXPECT_EQ(std::to_string(FLOOD), nobody.report());
    ASSERT_TRUE(svc->waitLog("Ipc refusing a connection of account 65534")) << tail(svc->log());

    expectRootAnswered();
    expectNoBusyLoop();
    const std::string log = svc->log();
    // Its share was held, so the service never ran out of descriptors; its
    // refusals were logged a few times, not once per connection.
    EXPECT_EQ(0u, countOf(log, "IpcStub accept failed!")) << log.substr(0, 4000);
    EXPECT_LE(countOf(log, "Ipc refusing a connection"), 10u);

    nobody.end();
    expectDropGoesThrough("after-nobody.pdf");
}

// The installed unit may leave the system's default soft limit in place:
// the service takes what the hard limit allows before its listener opens.
TEST_F(Flood, TheServiceRaisesItsDescriptorLimitToTheHardOne) {
    rlimit rl{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &rl));
    const rlim_t hard = 2 * SVC_FD_LIMIT;
    if (rl.rlim_max < hard && ::geteuid() != 0)
        GTEST_SKIP() << "this process may not grant " << hard << " descriptors";
    svc.reset(new SvcProcess("{}"));
    svc->start({}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(SVC_FD_LIMIT) + ":" + std::to_string(hard)});
    ASSERT_TRUE(svc->waitLog("Svc running"));
    std::ifstream limits("/proc/" + std::to_string(svc->pid()) + "/limits");
    std::string line, soft, hardRead;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream in(line.substr(std::string("Max open files").size()));
            in >> soft >> hardRead;
        }
    EXPECT_EQ(std::to_string(hard), soft);
    EXPECT_EQ(std::to_string(hard), hardRead);
}

TEST_F(Flood, RunningOutOfDescriptorsPausesAcceptingUntilTheyAreBack) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checker tests whether memory is readable
    // through a pipe of its own: with no descriptor left it takes a
    // stream's vtable for a bad one and ends the service.
    GTEST_SKIP() << "the sanitizer's own checks need descriptors this test takes away";
#endif
    // The test's own account is the service's (or root): not bounded, so
    // its connections take every descriptor the service has.
    rlimit rl{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_max < FLOOD + 64)
        GTEST_SKIP() << "this process may not open " << FLOOD << " connections";
    if (rl.rlim_cur < FLOOD + 64) {
        rl.rlim_cur = rl.rlim_max;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &rl));
    }
    start(true);
    std::vector<std::unique_ptr<RawConn>> flood = openConns(svc->ipcPort, FLOOD);
    ASSERT_EQ(FLOOD, flood.size());
    ASSERT_TRUE(svc->waitLog("IpcStub accept failed! Too many open files")) << tail(svc->log());

    expectNoBusyLoop();
    std::string log = svc->log();
    EXPECT_EQ(1u, countOf(log, "IpcStub accept failed!")) << tail(log);

    // While the flood's connections are being closed, the queued ones may
    // run it out again for a moment: a shortage more, never a line per
    // accept.  Every shortage has ended once root is answered.
    flood.clear();
    ASSERT_TRUE(svc->waitLog("IpcStub accepting again after "));
    expectRootAnswered();
    expectDropGoesThrough("after-exhaustion.pdf");
    log = svc->log();
    EXPECT_LE(countOf(log, "IpcStub accept failed!"), 5u) << tail(log);
    EXPECT_EQ(countOf(log, "IpcStub accept failed!"), countOf(log, "IpcStub accepting again after ")) << tail(log);
}

TEST_F(Flood, AnotherAccountsSlowRelaysLeaveRootAnswered) {
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root to act as another account";
    start(false);
    // Both sites take the calls and never answer.
    svc->server.script(R"({"faults": [{"match": {"rpc": "recent_uploads"}, "never": true}]})");
    const uint16_t port = svc->ipcPort;
    const std::string busy = std::string("{\"error\":\"") + IpcListener::RELAYS_BUSY_MSG + "\"}";
    // Sixteen calls at once, each on a connection of its own; the report
    // counts those refused at once (the others are held by the sites).
    HeldChild nobody(true, [port, busy] {
        static std::vector<std::unique_ptr<RawIpcClient>> calls;
        for (int i = 0; i < 16; ++i) {
            calls.push_back(std::make_unique<RawIpcClient>(port));
            calls.back()->send(
                RawIpcClient::request(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})"));
        }
        int refused = 0;
        for (auto& c : calls)
            refused += c->readHalf(1500) == busy ? 1 : 0;
        return std::to_string(refused);
    });
    EXPECT_EQ(std::to_string(16 - RELAYS_PER_PEER), nobody.report());
    EXPECT_TRUE(waitUntil([&] { return svc->server.calls("recent_uploads").size() >= RELAYS_PER_PEER; }));

    expectRootAnswered();
    // Root's own calls still reach the server meanwhile.
    RawIpcClient root(port);
    const json::Object reply = parse(root.call(8, R"({"method":"register_node","params":{"a":1}})"));
    EXPECT_TRUE(reply["result"].isObject()) << json::jsonToString(reply, false);
    EXPECT_EQ(RELAYS_PER_PEER, svc->server.calls("recent_uploads").size());
}

// Commands sent without waiting for their replies, whether the replies are
// read or not: the service holds only a few of them per connection, stays
// small, answers root meanwhile, and what the connection cost is given back
// once it is closed.  Round after round, so that memory kept from one round
// would add up.
TEST_F(Flood, AnotherAccountsPipelinedCommandsLeaveTheServiceSmall) {
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root to act as another account";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their allocators keep what is freed for a while, by design.
    const bool measured = false;
#else
    const bool measured = true;
#endif
    // How much the service may grow while a flood runs and what it may keep
    // after one, in KiB.
    const long GROWTH_KIB = 32 * 1024;
    const long KEPT_KIB = 8 * 1024;
    const int FLOOD_SECS = 6;
    const std::string echo =
        RawIpcClient::request(8, R"({"method":"echo","params":{"pad":")" + std::string(4096, 'p') + "\"}}");
    const struct {
        const char* name;
        std::string request;
        bool reads;
    } cases[] = {
        {"settings read-outs, replies never read", RawIpcClient::request(4), false},
        {"settings read-outs, replies read", RawIpcClient::request(4), true},
        {"relayed echo calls, replies never read", echo, false},
        {"relayed echo calls, replies read", echo, true},
    };

    start(false);
    const uint16_t port = svc->ipcPort;
    expectRootAnswered();
    const long startKiB = rssKiB(svc->pid());
    ASSERT_GT(startKiB, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = c.request;
        const bool reads = c.reads;
        HeldChild nobody(true, [&] { return flood(port, 1, request, true, reads, FLOOD_SECS).text(); });
        long peakKiB = watchRootAnswered(svc->pid(), port, FLOOD_SECS);
        const std::string report = nobody.report();
        peakKiB = std::max(peakKiB, rssKiB(svc->pid()));
        // The flood ran: the service took commands and, for a reader,
        // answered them, and it never gave up on the connection.
        FloodReport done;
        EXPECT_TRUE(done.parse(report)) << report;
        EXPECT_GT(done.sent, 64u * 1024) << report;
        if (reads) {
            EXPECT_GT(done.got, 64u * 1024) << report;
        }
        EXPECT_FALSE(done.cut) << report;
        nobody.end();

        long afterKiB = 0;
        const bool back = givenBack(svc->pid(), startKiB, KEPT_KIB, afterKiB);
        std::cout << c.name << ": start " << startKiB << " KiB, peak " << peakKiB << " KiB, after " << afterKiB
                  << " KiB; " << report << std::endl;
        if (measured) {
            EXPECT_LE(peakKiB, startKiB + GROWTH_KIB);
            EXPECT_TRUE(back) << afterKiB << " KiB after the connection closed";
        }
    }
    expectRootAnswered();
}

TEST_F(Flood, APortAnotherAccountHoldsStopsTheService) {
    if (skipUnlessRoot())
        GTEST_SKIP() << "needs root to act as another account";
    struct Case {
        const char* name;
        int family;
        const char* addr;
    } cases[] = {
        {"IPv4 loopback", AF_INET, "127.0.0.1"},
        {"IPv6 loopback", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc.reset(new SvcProcess());
        const uint16_t port = svc->ipcPort;
        HeldChild squatter(true, [&c, port] {
            const int fd = ::socket(c.family, SOCK_STREAM, 0);
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (c.family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_port = htons(port);
                ::inet_pton(AF_INET, c.addr, &a->sin_addr);
                len = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(port);
                ::inet_pton(AF_INET6, c.addr, &a->sin6_addr);
                len = sizeof *a;
            }
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0)
                return std::string("<cannot listen>");
            return std::string("listening");
        });
        ASSERT_EQ("listening", squatter.report());

        svc->start();
        EXPECT_TRUE(waitUntil([&] { return !svc->running(); }, std::chrono::seconds(30)));
        const ChildResult r = svc->stop();
        EXPECT_TRUE(r.exited);
        EXPECT_NE(0, r.exitCode);
        const std::string log = svc->log();
        EXPECT_NE(std::string::npos, log.find("cannot listen on IPC port " + std::to_string(port))) << log;
        EXPECT_NE(std::string::npos, r.err.find("cannot listen on IPC port " + std::to_string(port))) << r.err;
        EXPECT_EQ(std::string::npos, log.find("falling back to IPv4")) << log;
        EXPECT_EQ(std::string::npos, log.find("Svc running")) << log;
    }
}

}  // namespace
