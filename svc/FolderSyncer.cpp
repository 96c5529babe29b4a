#include "FolderSyncer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "FsOps.h"
#include "Log.h"

namespace fs = boost::filesystem;

namespace {

// A removal that fails leaves the spent name for the next run's start.
void removeFile(const fs::path& file) {
    if (::unlink(file.c_str()) == 0)
        return;
    const int err = errno;
    if (err != ENOENT)
        LOG_WARN("Failed to remove " << file << ", a delivered item set aside. " << std::strerror(err)
                                     << ". The next run removes it");
}

}  // namespace

const std::chrono::milliseconds FolderSyncer::SPACING(50);

FolderSyncer::FolderSyncer() : FolderSyncer([](const fs::path& p) { return FsOps::syncFolder(p); }, SPACING) {}

FolderSyncer::FolderSyncer(SyncFn sync, std::chrono::milliseconds spacing)
    : m_sync(std::move(sync)), m_spacing(spacing) {}

FolderSyncer::~FolderSyncer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void FolderSyncer::request(const fs::path& folder) {
    ask(folder, nullptr);
}

void FolderSyncer::requestRemoval(const fs::path& file) {
    ask(file.parent_path(), &file);
}

void FolderSyncer::ask(const fs::path& folder, const fs::path* removal) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            lock.unlock();
            if (removal)
                removeFile(*removal);
            m_sync(folder);
            return;
        }
    }
    // Only a syncer waiting for work needs waking: one that is gathering a
    // batch or serving one takes this request with it.  Waking it for every
    // item cost each worker a wake-up call and the syncer a trip round its
    // loop.
    const bool idle = m_pending.empty();
    if (removal)
        m_removals.push_back(*removal);
    m_pending.insert(folder);
    ++m_asked;
    lock.unlock();
    if (idle)
        m_wake.notify_one();
}

void FolderSyncer::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t asked = m_asked;
    if (m_served >= asked)
        return;
    ++m_flushing;
    m_wake.notify_all();
    m_done.wait(lock, [&] { return m_served >= asked; });
    --m_flushing;
}

unsigned FolderSyncer::flushWaiters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flushing;
}

void FolderSyncer::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_pending.empty(); });
        if (m_pending.empty())
            return;
        // Gathers what comes in the spacing, unless someone waits for it.
        m_wake.wait_for(lock, m_spacing, [this] { return m_ending || m_flushing > 0; });
        std::set<fs::path> batch;
        batch.swap(m_pending);
        std::vector<fs::path> removals;
        removals.swap(m_removals);
        const uint64_t asked = m_asked;
        lock.unlock();
        for (const fs::path& file : removals)
            removeFile(file);
        for (const fs::path& folder : batch) {
            try {
                m_sync(folder);
            } catch (...) {
                // A sync that cannot even be tried costs only durability.
            }
        }
        lock.lock();
        m_served = asked;
        m_done.notify_all();
    }
}
