#pragma once

// Folder syncs, and the removals of delivered files, on a thread of their
// own.  A worker that has taken a delivered file out of the outgoing folder
// only needs that step to reach the disk soon, not before its next item:
// waiting for the disk there costs each item a journal commit (a
// millisecond or more, far more on a spinning disk), and every worker's
// commit holds up the renames of the others.
// Requests that come while a sync runs, or within `spacing` after it, are
// served together by the next: a journal commit per delivered file would
// still cost the disk and the processor as much as before, only elsewhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

class FolderSyncer {
public:
    // How one folder is synced: 0 or an errno.  FsOps::syncFolder but in
    // tests.
    typedef std::function<int(const boost::filesystem::path&)> SyncFn;

    // The spacing of the service: syncs at most twenty times a second.
    static const std::chrono::milliseconds SPACING;

    FolderSyncer();
    FolderSyncer(SyncFn sync, std::chrono::milliseconds spacing);

    // Syncs what is still asked for, then ends the thread.
    ~FolderSyncer();

    FolderSyncer(const FolderSyncer&) = delete;
    FolderSyncer& operator=(const FolderSyncer&) = delete;

    // Asks for a sync of `folder` that starts after this call, so that it
    // covers every change made in the folder before the call.  The thread
    // starts on the first request; when it cannot be started the folder is
    // synced on the calling thread.  A failed sync costs only durability and
    // is not reported.  Any thread.  Throws only std::bad_alloc.
    void request(const boost::filesystem::path& folder);

    // Removes `file`, a delivered file already set aside under its spent
    // name, then syncs its folder, as request() does.  The removal too is
    // the disk's work a worker need not wait for: on a file system that
    // discards freed blocks at once it waits for the device.  Should it fail,
    // or the service end first, the next run's start removes the spent name.
    // Any thread.  Throws only std::bad_alloc.
    void requestRemoval(const boost::filesystem::path& file);

    // Returns once every removal and sync asked for before the call has
    // been done, without waiting for the spacing.  Any thread but the
    // syncer's own.
    void flush();

    // Test seam: how many callers wait in flush() now.  Any thread.
    unsigned flushWaiters();

private:
    void loop();
    // Both requests: queues `removal` (when given) and a sync of `folder`,
    // starting the thread on the first; without a thread, does both on the
    // calling thread.
    void ask(const boost::filesystem::path& folder, const boost::filesystem::path* removal);

    const SyncFn m_sync;
    const std::chrono::milliseconds m_spacing;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // requests and the end, for the thread
    std::condition_variable m_done;  // a batch done, for flush()
    std::set<boost::filesystem::path> m_pending;
    std::vector<boost::filesystem::path> m_removals;  // before the syncs of their folders
    uint64_t m_asked = 0;   // requests so far
    uint64_t m_served = 0;  // requests whose sync is done
    unsigned m_flushing = 0;  // callers waiting in flush()
    bool m_ending = false;
    std::thread m_thread;
};
