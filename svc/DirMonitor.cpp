/*
 * Waits for items to appear in the receive folder and hands out their full paths one at a time.
 * The first waitNextChange call builds the state: an inotify watch, a wake-up pipe and a queue
 * filled from a listing of the folder. Each call serves the queue first and sleeps in poll only
 * while it is empty, turning inotify events into queue entries. The thread that clears the running
 * flag reaches a sleeping waiter through onRunningChanged, which writes a byte to the pipe. An
 * empty path tells the caller that the wait ended without an item.
 */
#include "DirMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "Log.h"
#include "UniqueFd.h"


namespace fs = boost::filesystem;

namespace {
const uint32_t WATCH_MASK = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
}

class DirMonitor::PImpl {
public:
    PImpl(const std::atomic<bool>& runningFlag, const fs::path& folder) : running(runningFlag), baseDir(folder) {}

    // The set-up steps after construction; throws std::runtime_error or the
    // listing's filesystem_error.
    void setUp() {
        inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotifyFd.valid())
            throw std::runtime_error("Failed to create inotify descriptor.");
        // The watch starts before the listing in rescan, so an item arriving between the two is
        // seen by at least one of them; the set drops the duplicate while the item is still
        // queued.
        if (::inotify_add_watch(inotifyFd.get(), baseDir.c_str(), WATCH_MASK) < 0)
            throw std::runtime_error("Failed to add for monitoring base dir " + baseDir.string());
        int fds[2];
        // Non-blocking at both ends: the draining loop in getNext stops once the pipe is empty,
        // and wake cannot stall the thread that holds the listener lock.
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("Failed to create pipe for monitoring base dir " + baseDir.string());
        pipeRead.reset(fds[0]);
        pipeWrite.reset(fds[1]);
        rescan();
    }

    // Queues every entry of the folder (at set-up, and after the kernel's
    // event queue overflowed and events were lost).
    void rescan() {
        for (fs::directory_iterator it(baseDir), end; it != end; ++it)
            addNotification(it->path().filename());
    }

    void addNotification(const fs::path& name) {
        fs::path full = baseDir / name;
        const std::string last = name.filename().string();
        if ((!last.empty() && last[0] == '.') || pending.count(full)) {
            LOG_TRACE("New file change notification about " << name << " skipped (hidden or already queued item)");
            return;
        }
        pending.insert(std::move(full));
        LOG_TRACE("New file change notification about " << name << " queued");
    }

    fs::path getNext() {
        while (running) {
            // Served in path order, not arrival order: with b.pdf and a.pdf queued, a.pdf goes
            // first. Once taken out, a path can be queued again by a later event.
            if (!pending.empty()) {
                fs::path next = *pending.begin();
                pending.erase(pending.begin());
                LOG_TRACE("Dir monitor reporting next file change notification "
                          << next << ". " << pending.size() << " notifications in the queue");
                return next;
            }
            pollfd fds[2] = {{pipeRead.get(), POLLIN, 0}, {inotifyFd.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                const int err = errno;
                if (err == EINTR) {
                    LOG_TRACE("DirMonitor interupted by signal. Braking out of waiting cycle.");
                    return fs::path();
                }
                LOG_INFO("inotify waiting failed with: " << std::strerror(err));
                throw std::runtime_error("inotify can not be waited on!");
            }
            // Tested before the events, so a stop wins over new items. Reading out all bytes keeps
            // old wake-ups from ending the next wait too.
            if (fds[0].revents) {
                char c;
                while (::read(pipeRead.get(), &c, 1) == 1) {
                }
                LOG_TRACE("DirMonitor had been woken up. Braking out of waiting cycle.");
                return fs::path();
            }
            if (fds[1].revents)
                readEvents();
        }
        return fs::path();
    }

    void readEvents() {
        // Aligned for the event structures read into it.
        alignas(struct inotify_event) char buf[1024];
        for (;;) {
            const ssize_t n = ::read(inotifyFd.get(), buf, sizeof buf);
            if (n == 0)
                return;
            if (n < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    return;
                if (err == EINTR)
                    continue;
                LOG_INFO("DirMonitor reading events failed with: " << std::strerror(err));
                throw std::runtime_error("DirMonitor can not read events.");
            }
            bool overflow = false;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                if (ev->mask & IN_Q_OVERFLOW)
                    overflow = true;
                else if (ev->len > 0 && ev->name[0] != '\0' && isItemEvent(ev->mask))
                    addNotification(fs::path(ev->name));
                // len includes the name's null padding: a 16-byte header with len 16 moves off by
                // 32.
                off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            }
            if (overflow) {
                // Events were lost: the folder itself says what waits there.
                LOG_INFO("DirMonitor event queue overflowed; rescanning " << baseDir);
                rescan();
            }
        }
    }

    void wake() {
        const char z = 'z';
        if (::write(pipeWrite.get(), &z, 1) != 1)
            LOG_ERR("DirMonitor wake up attempt failed with: " << std::strerror(errno));
    }

    // Bound to the flag given to the first waitNextChange call, so that flag must outlive this
    // object.
    const std::atomic<bool>& running;
    const fs::path baseDir;
    UniqueFd inotifyFd;
    UniqueFd pipeRead;
    UniqueFd pipeWrite;
    std::set<fs::path> pending;
};

DirMonitor::DirMonitor(Config& config) : Config::RunningChangeListenerI(config) {}

DirMonitor::~DirMonitor() {
    // Once unregistered (under the listener lock, so after any wake-up in
    // progress) no wake-up can reach the pipe that goes with pImpl.
    unregisterListener();
    m_published = nullptr;
}

fs::path DirMonitor::waitNextChange(const std::atomic<bool>& running) {
    if (!pImpl) {
        auto impl = std::make_unique<PImpl>(running, config.settings()->receiveFolder);
        impl->setUp();
        pImpl = std::move(impl);
        // Stored only after setUp succeeded, so a failed set-up is tried afresh by the next call.
        // It is stored before getNext tests the flag: a stop that still found null here had
        // already cleared the flag, and getNext returns without sleeping.
        m_published = pImpl.get();
    }
    return pImpl->getNext();
}

bool DirMonitor::isSystemFile(const fs::path& p) {
    const std::string last = p.filename().string();
    return !last.empty() && last[0] == '.';
}

// A file counts once its writer closes it or it is moved in; its bare IN_CREATE is refused because
// the content is still to come. A folder gets no close-after-write event, so IN_CREATE with
// IN_ISDIR counts.
bool DirMonitor::isItemEvent(uint32_t mask) {
    if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
        return true;
    return (mask & IN_CREATE) && (mask & IN_ISDIR);
}

void DirMonitor::onRunningChanged() {
    if (PImpl* impl = m_published.load())
        impl->wake();
}
