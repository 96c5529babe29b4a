// The folder syncer's flush(): a request made while a sync runs may cover a
// change that sync began too early to see, so flush() waits for the next
// one.  The syncs are let through one by one, and the flush is watched until
// it either returns or waits, so no pause decides the outcome.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <limits>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "FolderSyncer.h"
#include "WaitUntil.h"

namespace fs = boost::filesystem;
using qdtest::waitUntil;
using std::chrono::milliseconds;

namespace {

// Each sync, once started, waits until the test has let that many through.
class SyncGate {
public:
    FolderSyncer::SyncFn fn() {
        return [this](const fs::path&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            const size_t n = ++m_started;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_let >= n; });
            ++m_ended;
            return 0;
        };
    }
    void letThrough(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_let = n;
        m_changed.notify_all();
    }
    // Waits until `n` syncs have started; false after 10 s.
    bool waitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_started >= n; });
    }
    size_t ended() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_let = 0;
    size_t m_started = 0;
    size_t m_ended = 0;
};

// Lets every sync through when the test ends, even on a failed assertion,
// before the flush still waiting and the syncer's end wait for them.
struct OpenAtEnd {
    SyncGate& gate;
    ~OpenAtEnd() { gate.letThrough(std::numeric_limits<size_t>::max()); }
};

bool ready(std::future<void>& f) {
    return f.wait_for(milliseconds(0)) == std::future_status::ready;
}

}  // namespace

TEST(FolderSyncerFlush, ARequestMadeDuringASyncIsFlushedOnlyWhenTheNextSyncEnds) {
    SyncGate gate;
    FolderSyncer syncer(gate.fn(), milliseconds(0));
    std::future<void> flushed;
    const OpenAtEnd openAtEnd{gate};

    syncer.request("/spool/out");
    ASSERT_TRUE(gate.waitStarted(1));
    syncer.request("/spool/out");  // while the first sync runs
    gate.letThrough(1);
    ASSERT_TRUE(gate.waitStarted(2));

    flushed = std::async(std::launch::async, [&] { syncer.flush(); });
    ASSERT_TRUE(waitUntil([&] { return ready(flushed) || syncer.flushWaiters() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(ready(flushed)) << "flush() returned before the sync that serves the second request";

    gate.letThrough(2);
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(2u, gate.ended());
}
