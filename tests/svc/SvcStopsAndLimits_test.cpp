// The real QuodraSvc program against a server that misbehaves: a stop ends
// within seconds whatever a call or a transfer under way waits for, and a
// reply too large is refused without being held in memory.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;

namespace {

// The peak resident memory of process `pid` in KiB (VmHWM), or -1.
// A memory figure of /proc/<pid>/status in KiB ("VmHWM:" the peak, "VmRSS:"
// now); -1 when missing.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// True once the server has taken (at least the head of) a request of
// HTTP `method`, or a call of JSON-RPC `rpc`.
bool serverTook(const DeliveryServer& server, const std::string& method, const std::string& rpc) {
    for (auto& r : server.requests())
        if (rpc.empty() ? r["method"].asStringSafe() == method : r["rpc"].asStringSafe() == rpc)
            return true;
    return false;
}

}  // namespace

// A server that takes a call and then says nothing holds a plain transfer
// for the speed limit's minute; one that trickles a byte every half second
// holds it for good.  A stop cuts either at once.
TEST(SvcStopsAndLimits, SigtermEndsTheServiceWithinSecondsWhateverTheServerDoes) {
    struct Case {
        const char* what;
        const char* fault;
        const char* method;  // the request that hangs
        const char* rpc;
    } cases[] = {
        {"get_session to a silent server", R"({"match":{"rpc":"get_session"},"never":true})", "POST", "get_session"},
        {"get_session answered by a trickle", R"({"match":{"rpc":"get_session"},"trickle":0.5})", "POST",
         "get_session"},
        {"upload the server reads nothing of", R"({"match":{"method":"PUT"},"never":true})", "PUT", ""},
        {"upload answered by a trickle", R"({"match":{"method":"PUT"},"trickle":0.5})", "PUT", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        svc.server.script(std::string(R"({"faults":[)") + c.fault + "]}");
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        svc.drop("held.pdf", randomBytes(1000000, 21));
        ASSERT_TRUE(waitUntil([&] { return serverTook(svc.server, c.method, c.rpc); }));
        // Well under way: the server has been silent, or trickling, a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
        std::string log = svc.log();
        EXPECT_TRUE(contains(log, "Svc changing state from running to shutting down"));
        EXPECT_TRUE(contains(log, "( code 42 )")) << log;  // cut by the stop, not by a limit
    }
}

// The IPC listener's stop waits for the commands under way: a server call it
// relays for the client, or a configuration test, must not hold the stop
// either.
TEST(SvcStopsAndLimits, SigtermCutsTheClientsServerCallOrConfigurationTest) {
    struct Case {
        const char* what;
        const char* fault;
        const char* method;  // the request that hangs
        const char* rpc;
        bool cfgTest;
    } cases[] = {
        {"relayed call to a silent server", R"({"match":{"rpc":"recent_uploads"},"never":true})", "POST",
         "recent_uploads", false},
        {"relayed call answered by a trickle", R"({"match":{"rpc":"recent_uploads"},"trickle":0.5})", "POST",
         "recent_uploads", false},
        {"configuration test of a silent site", R"({"match":{"method":"GET"},"never":true})", "GET", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        svc.server.script(std::string(R"({"faults":[)") + c.fault + "]}");
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        const std::string settings = RawIpcClient(svc.ipcPort).call(4);
        // The client waits for its answer until the service closes the
        // connection (or its own limit).
        std::thread client([&] {
            RawIpcClient ipc(svc.ipcPort);
            if (c.cfgTest)
                ipc.testLines(settings, 20000);
            else
                ipc.call(8, R"({"method":"recent_uploads","params":{"account":"TESTACCT"}})");
        });
        const bool took = waitUntil([&] { return serverTook(svc.server, c.method, c.rpc); });
        if (took)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));

        ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
        client.join();
        ASSERT_TRUE(took);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
    }
}

TEST(SvcStopsAndLimits, AHugeReplyIsRefusedWithoutTheMemory) {
    const long replyKiB = 256 * 1024;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked, no length" : "announced with Content-Length");
        SvcProcess svc;
        svc.server.script(R"({"faults":[{"match":{"rpc":"get_session"},"huge":)" + std::to_string(replyKiB * 1024) +
                          R"(,"chunked":)" + (chunked ? "true" : "false") + "}]}");
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        // Measured from what the running service holds already, so that a
        // sanitizer's runtime (tens of MiB of its own) does not count.
        const long before = statusKiB(svc.pid(), "VmRSS:");
        ASSERT_GT(before, 0);
        svc.drop("a.pdf", randomBytes(5000, 22));
        // Both sites were tried, and each reply refused.
        ASSERT_TRUE(svc.waitLog("Server reply refused: larger than 8388608 bytes", 2));
        const long peak = statusKiB(svc.pid(), "VmHWM:");
        ASSERT_GT(peak, 0);
        EXPECT_LT(peak - before, replyKiB / 4) << before << " KiB before, peak " << peak << " KiB";
        EXPECT_FALSE(serverTook(svc.server, "POST", "end_session"));  // no session was opened

        ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
    }
}
