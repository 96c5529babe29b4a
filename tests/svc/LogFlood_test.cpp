// What an ordinary account (nobody, from a child process that has become
// it) can make the real service write into its log: drops whose names are
// paths of 10 MB leave lines of a bounded length that name the path by its
// start and end, let through once a second with the count of the ones left
// out, so the log keeps its history (a burst of small drops shows the gate); and a burst of refusals leaves its
// count in the log within seconds, although nothing follows it.  Needs
// root; skipped otherwise.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "CleanStop.h"
#include "IpcListener.h"
#include "Log.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "SvcTestUtil.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const std::string NOBODY = "account 65534";

class LogFlood : public ::testing::Test {
protected:
    std::unique_ptr<SvcProcess> svc;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another account";
        svc.reset(new SvcProcess());
        svc->start();
        ASSERT_TRUE(svc->waitLog("Svc running"));
    }

    void TearDown() override { expectCleanStop(svc); }
};

// The lines of `log`.
std::vector<std::string> linesOf(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(LogFlood, DropsNamingHugePathsLeaveShortGatedLinesAndTheLogsHistory) {
    // No temporary name fits a last component of 252 bytes.
    const std::string component = std::string(248, 'n') + ".pdf";
    std::string path;
    while (path.size() < 10000000)
        path += "deep/";
    path += component;
    const std::string list = R"({"files":[{"name":")" + path + R"(","size":9}]})";
    ASSERT_LT(list.size(), 10485760u);

    const std::string history = svc->log();
    ASSERT_FALSE(history.empty());
    const int DROPS = 12;
    const int SMALL_DROPS = 50;
    const auto start = std::chrono::steady_clock::now();
    const std::string replies = asNobody(
        svc->ipcPort,
        [&](RawIpcClient&) {
            // Each on a connection of its own (a refused drop ends its
            // connection), all sent before any answer is read.
            std::vector<std::unique_ptr<RawIpcClient>> conns;
            for (int i = 0; i < DROPS; ++i) {
                conns.emplace_back(new RawIpcClient(svc->ipcPort));
                if (!conns.back()->send(RawIpcClient::request(10, list) + "%PDF-1.4 "))
                    return std::string("<cut>");
            }
            std::string all;
            for (auto& c : conns)
                all += c->readHalf(60000) + "\n";
            // And as fast as they go, drops that name the component alone.
            for (int i = 0; i < SMALL_DROPS; ++i) {
                RawIpcClient c(svc->ipcPort);
                c.call(10, R"({"files":[{"name":")" + component + R"(","size":9}]})");
            }
            return all;
        },
        120);
    const auto sent = std::chrono::steady_clock::now();

    // Each refused with its name cut to its start and its end.
    const std::string refusal = R"({"msg":"Svc failed to create temp file for \")" + path.substr(0, 256) + "..." +
                                path.substr(path.size() - 256) + "\\\" (" + std::to_string(path.size()) + " bytes)\"}";
    const std::vector<std::string> got = linesOf(replies);
    ASSERT_EQ(size_t(DROPS), got.size()) << replies.substr(0, 300);
    for (const std::string& r : got)
        EXPECT_TRUE(r == refusal) << r.substr(0, 300);

    // Every refusal accounted for, within seconds of the last.
    const std::string line = "Ipc \"Drop File\" request refused. Svc failed to create temp file for \"";
    const size_t all = DROPS + SMALL_DROPS;
    EXPECT_TRUE(waitUntil([&] { return refusalsLogged(svc->log(), line, NOBODY) == all; }, std::chrono::seconds(10)))
        << refusalsLogged(svc->log(), line, NOBODY);

    const std::string log = svc->log();
    EXPECT_FALSE(fs::exists(fs::path(svc->logFile()).replace_extension("oldlog")));
    EXPECT_EQ(0u, log.find(history)) << "the log's history is gone";
    std::vector<std::string> refusalLines;
    for (const std::string& l : linesOf(log)) {
        EXPECT_LE(l.size(), Log::LINE_BYTES_MAX) << l.substr(0, 200);
        if (l.find(line) != std::string::npos)
            refusalLines.push_back(l);
    }
    // The first, a huge drop's, names the path's end, its length and the
    // peer.
    ASSERT_FALSE(refusalLines.empty());
    EXPECT_NE(std::string::npos,
              refusalLines[0].find(component + "\" (" + std::to_string(path.size()) + " bytes) [" + NOBODY + "]"))
        << refusalLines[0].substr(0, 200);
    // Once a second for the peer, however fast the drops came.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sent - start).count();
    EXPECT_LE(refusalLines.size(), size_t(secs) + 2) << secs << " s";
    EXPECT_EQ(std::string::npos, log.find("Failed too many times")) << log.substr(history.size());
    EXPECT_EQ(1, isRunningAt(svc->ipcPort));
}

TEST_F(LogFlood, ABurstOfRefusalsLeavesItsCountWithinSeconds) {
    const size_t BURST = 500;
    const size_t mark = svc->log().size();
    const std::string refused = "{\"msg\":\"" + std::string(IpcListener::NOT_ADMIN_REFUSED_MSG) + "\"}";
    const std::string answers = asNobody(
        svc->ipcPort,
        [&](RawIpcClient& c) {
            // Pipelined: all requests at once, then the answers.
            std::string requests;
            for (size_t i = 0; i < BURST; ++i)
                requests += RawIpcClient::request(7, "{}");
            if (!c.send(requests))
                return std::string("<cut>");
            size_t n = 0;
            while (n < BURST && c.readHalf() == refused)
                ++n;
            return std::to_string(n);
        },
        120);
    const auto burstEnd = std::chrono::steady_clock::now();
    ASSERT_EQ(std::to_string(BURST), answers);

    const std::string line = "request refused to local account 65534: not an administrator";
    EXPECT_TRUE(waitUntil([&] { return refusalsLogged(svc->log().substr(mark), line, NOBODY) == BURST; },
                          std::chrono::seconds(10)))
        << svc->log().substr(mark);
    EXPECT_LE(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - burstEnd).count(),
        5000);
    EXPECT_EQ(1, isRunningAt(svc->ipcPort));
}
