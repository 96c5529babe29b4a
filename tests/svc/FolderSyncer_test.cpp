// The folder syncer: every requested folder is synced after its request,
// requests that come together share one sync, removals come before the
// syncs of their folders, and nothing asked for is left undone at flush()
// or at the end.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "FolderSyncer.h"
#include "TempDir.h"

namespace fs = boost::filesystem;
using qdtest::TempDir;
using qdtest::writeFile;
using std::chrono::milliseconds;

namespace {

// Records the syncs; while `held`, each sync waits until released.
class SyncRecorder {
public:
    FolderSyncer::SyncFn fn() {
        return [this](const fs::path& p) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_started;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_held; });
            m_synced.push_back(p.string());
            return 0;
        };
    }
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_changed.notify_all();
    }
    // Waits until `n` syncs have started; false after 10 s.
    bool waitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_started >= n; });
    }
    std::vector<std::string> synced() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_synced;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    size_t m_started = 0;
    std::vector<std::string> m_synced;
};

}  // namespace

TEST(FolderSyncer, FlushReturnsOnceEveryRequestedFolderIsSynced) {
    SyncRecorder rec;
    FolderSyncer syncer(rec.fn(), milliseconds(0));
    syncer.flush();  // nothing asked for: returns at once
    EXPECT_TRUE(rec.synced().empty());

    syncer.request("/spool/out");
    syncer.request("/spool/other");
    syncer.flush();
    std::vector<std::string> got = rec.synced();
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"/spool/other", "/spool/out"}), got);
}

TEST(FolderSyncer, RequestsDuringASyncShareTheNextOneWhichStartsAfterThem) {
    SyncRecorder rec;
    FolderSyncer syncer(rec.fn(), milliseconds(0));
    rec.hold(true);
    syncer.request("/spool/out");
    ASSERT_TRUE(rec.waitStarted(1));
    // The sync under way began before these: another one must follow, and
    // one serves all three.
    syncer.request("/spool/out");
    syncer.request("/spool/out");
    syncer.request("/spool/out");
    auto flushed = std::async(std::launch::async, [&] { syncer.flush(); });
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(milliseconds(100)));
    rec.hold(false);
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(2u, rec.synced().size());
}

TEST(FolderSyncer, TheSpacingGathersRequestsButFlushDoesNotWaitForIt) {
    SyncRecorder rec;
    FolderSyncer syncer(rec.fn(), std::chrono::hours(1));
    for (int i = 0; i < 5; ++i)
        syncer.request("/spool/out");
    const auto start = std::chrono::steady_clock::now();
    syncer.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(1u, rec.synced().size());
}

TEST(FolderSyncer, TheEndSyncsWhatIsStillAskedFor) {
    SyncRecorder rec;
    {
        FolderSyncer syncer(rec.fn(), std::chrono::hours(1));
        syncer.request("/spool/out");
    }
    EXPECT_EQ(std::vector<std::string>{"/spool/out"}, rec.synced());
}

// A set-aside file is gone before its folder's sync starts (the sync is what
// makes its removal durable), flush() waits for both, and the end removes
// what is still asked for.  A file already gone is no failure.
TEST(FolderSyncer, ARemovalPrecedesItsFoldersSyncAndNothingAskedForIsLeft) {
    const TempDir dir;
    const fs::path a = dir.path() / ".a.spent";
    const fs::path b = dir.path() / ".b.spent";
    writeFile(a, "delivered");
    writeFile(b, "delivered");
    std::vector<std::string> atSync;  // which of the two each sync found
    std::mutex mutex;
    FolderSyncer::SyncFn fn = [&](const fs::path& p) {
        std::lock_guard<std::mutex> lock(mutex);
        atSync.push_back(std::string(fs::exists(a) ? "a" : "") + (fs::exists(b) ? "b" : ""));
        EXPECT_EQ(dir.path(), p);
        return 0;
    };
    {
        FolderSyncer syncer(fn, std::chrono::hours(1));
        syncer.requestRemoval(a);
        syncer.requestRemoval(dir.path() / ".gone.spent");
        syncer.flush();
        EXPECT_FALSE(fs::exists(a));
        EXPECT_TRUE(fs::exists(b));
        syncer.requestRemoval(b);
    }
    EXPECT_FALSE(fs::exists(b));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::vector<std::string>{"b", ""}), atSync);
}
