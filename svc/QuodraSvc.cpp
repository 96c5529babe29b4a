/*
 * Runs the upload service as a state machine: one main loop acts on the requested state, and
 * changes are asked for through signalStateChange(). A run prepares folders, worker pool and
 * monitor under the state lock, then queues spool leftovers and incoming items until the running
 * flag drops, and joins the workers. A pause ends by a request or at its deadline; a resume or
 * reconfiguration loads the settings anew before the next run. The state mutex is not recursive
 * and requests wait on it, so runs, pauses, mails and deletions happen with it released. A second
 * mutex guards the upload queue.
 */
#include "QuodraSvc.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "ArchiveSwap.h"
#include "DirMonitor.h"
#include "EmailNotify.h"
#include "FolderAt.h"
#include "IpcListener.h"
#include "Log.h"
#include "Platform.h"
#include "SpoolFolders.h"
#include "ThreadInet.h"
#include "UploadThreadFunc.h"

namespace fs = boost::filesystem;

const std::string QuodraSvc::SVC_NAME = "quodra";
const std::string QuodraSvc::SVC_DESCRIPTION = "Service used for reliable upload to Harrow servers.";

std::string svcReqStateAsStr(SvcReqState state) {
    switch (state) {
    case SVC_RUNNING:
        return "running";
    case SVC_RECONFIGURATING:
        return "reconfigurating";
    case SVC_PAUSING:
        return "pausing";
    case SVC_CLEANING:
        return "cleaning";
    case SVC_RESUMING:
        return "resuming";
    case SVC_SHUTTING_DOWN:
        return "shutting down";
    }
    // The switch has no default label, so a compiler such as GCC can warn about a state without a
    // case; only a value outside the enum gets here.
    return "INVALID STATE";
}

namespace {

// Whether `p` is a regular file or a folder, not following a link.  Anything
// else (a link, a fifo, a device) gets a warning: the incoming folder is
// writable by every local user, and the service reads nothing for them.
bool isPlainItem(const fs::path& p) {
    struct stat st;
    // An item that cannot be examined, for one because it has gone since it was listed, is skipped
    // without a warning. lstat() describes a link itself, so a link to a regular file does not
    // pass as one below.
    if (::lstat(p.c_str(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return true;
    LOG_WARN("Ignoring " << p << ": not a regular file or folder. It stays where it is");
    return false;
}

}  // namespace

// ---- state ---------------------------------------------------------------------

QuodraSvc::StateChangeVerdict QuodraSvc::judgeStateChange(SvcReqState cur, SvcReqState requested, bool notRunning) {
    // The enum's numeric order is the rank of the states: a request must rank above the current
    // state. So nothing is accepted once shutting down is set. Resuming has the further condition
    // that the service is pausing now: asked for while cleaning or running, it is refused.
    const int c = cur, r = requested;
    if (r <= SVC_SHUTTING_DOWN && r > c && (c == SVC_PAUSING || r != SVC_RESUMING))
        return StateChangeVerdict::accepted;
    // A reconfiguration that does not outrank the current state needs no action while no run is
    // on, since leaving the pause goes through initSvc(), which reads the settings again.
    if (r <= c && notRunning && r == SVC_RECONFIGURATING)
        return StateChangeVerdict::ignored;
    return StateChangeVerdict::refused;
}

QuodraSvc::QuodraSvc() = default;

QuodraSvc::~QuodraSvc() {
    // Workers of an unfinished run must not wait on: stop them before the
    // pool joins them.
    config.stopRunning();
    m_dirMonitor.reset();
    m_uploadPool.reset();
}

// Returns true only for an accepted request; ignored and refused ones change nothing. Takes
// m_stateMutex, so a caller that holds it would deadlock: code under the lock sets reqState
// directly instead.
bool QuodraSvc::signalStateChange(SvcReqState requested, uint32_t pauseForSecs) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    const SvcReqState cur = reqState;
    switch (judgeStateChange(cur, requested, notRunning)) {
    case StateChangeVerdict::accepted:
        LOG_INFO("Svc changing state from " << svcReqStateAsStr(cur) << " to " << svcReqStateAsStr(requested));
        // The length belongs to the pause this very request starts, so that
        // no earlier server pause makes a later client pause end by itself.
        if (requested == SVC_PAUSING)
            pauseSecs = pauseForSecs;
        reqState = requested;
        // Ends the loops of oneRun(), which look at the running flag and not at reqState.
        config.stopRunning();
        // Only pause() waits on this condition. The new state is set under the mutex it waits
        // with, so it cannot miss the wake-up between its check and its wait.
        if (cur == SVC_PAUSING)
            m_pauseCond.notify_one();
        return true;
    case StateChangeVerdict::ignored:
        LOG_INFO("Svc state change ignored from " << svcReqStateAsStr(cur) << " to reconfigurating");
        return false;
    case StateChangeVerdict::refused:
        break;
    }
    LOG_INFO("Invlaid svc state change requested. Current: " << svcReqStateAsStr(cur)
                                                             << ", requested: " << svcReqStateAsStr(requested));
    return false;
}

// ---- Service::I ------------------------------------------------------------------

bool QuodraSvc::init4Upkeep() {
    // A failed load is logged and the answer is still true, and no IPC listener is opened, unlike
    // in initSvc().
    try {
        config.init();
    } catch (const std::exception& e) {
        LOG_ERR("Failed to load the service settings. " << e.what());
    }
    return true;
}

// Also called by actOnState() on each resume and reconfiguration, with the state lock held, so
// nothing in here may call signalStateChange() on the same thread.
bool QuodraSvc::initSvc() {
    try {
        const bool ok = config.init();
        if (ok) {
            std::shared_ptr<const Settings> s = config.settings();
            LOG_INFO_BLOCK(Platform::inst()->exeFullPath() << " version " << Platform::inst()->exeVer()
                                                           << " running with:\n" << s->dump());
            // The listener is made once and outlives reconfigurations; each later successful load
            // only hands it the new settings.
            if (!m_ipcListener)
                m_ipcListener = std::make_shared<IpcListener>(*this);
            try {
                m_ipcListener->onSvcInited(s);
            } catch (const std::exception& e) {
                // The host's own report of a failed start says nothing of
                // why; whoever started the service (a terminal, the service
                // manager's journal) learns which port could not be had.
                std::cerr << "Service initialization failed. " << e.what() << std::endl;
                // Goes to the outer handler, which logs the error and turns it into a false
                // result.
                throw;
            }
        }
        return ok;
    } catch (const std::exception& e) {
        LOG_ERR("Service initialization failed. " << e.what());
    } catch (...) {
        LOG_ERR("Service initialization failed with unknown error");
    }
    return false;
}

void QuodraSvc::signalStop() { signalStateChange(SVC_SHUTTING_DOWN); }

const std::string& QuodraSvc::svcName() const { return SVC_NAME; }

const std::string& QuodraSvc::svcDescription() const { return SVC_DESCRIPTION; }

std::shared_ptr<IpcListener> QuodraSvc::ipcListener() const { return m_ipcListener; }

// ---- main loop ---------------------------------------------------------------------

void QuodraSvc::svcMain() {
    // Releases the old object before the new one is built. The assignment alone would construct
    // first and destroy afterwards, so the old destructor would run after the new set-up.
    m_openSsl.reset();
    m_openSsl = std::make_unique<Encrypt::InitOpenSSL>();
    try {
        while (reqState != SVC_SHUTTING_DOWN) {
            // The state may have changed since the loop's test, so actOnState() reads it again
            // under the lock. An exception releases the lock by unwinding before endMain() runs.
            std::unique_lock<std::mutex> lock(m_stateMutex);
            if (actOnState(lock))
                startRun(lock);
        }
    } catch (const std::exception& e) {
        LOG_CRIT("Stopping process due to error in main service routine! " << e.what());
    } catch (...) {
        LOG_CRIT("Unknown error in main service routine! Stopping the process");
    }
    endMain();
}

// Returns true with the lock still held when a run is to be started, as startRun() expects. On
// false the main loop looks at the state again; the lock may be released by then.
bool QuodraSvc::actOnState(std::unique_lock<std::mutex>& lock) {
    switch (reqState.load()) {
    case SVC_RUNNING:
        return true;
    case SVC_RECONFIGURATING:
    case SVC_RESUMING:
        if (initSvc())
            return true;
        LOG_ERR("Initialization failed on resume/reconfigure. Exitting the OS " << Service::TERM4SVC);
        // Set directly because the lock is held. It is released before the mail goes out, so a
        // slow mail server does not block state requests.
        reqState = SVC_SHUTTING_DOWN;
        lock.unlock();
        {
            const std::shared_ptr<const Settings> s = config.settings();
            Inet::notifyByMail(s->inetCfg, s->emailCfg,
                               "Failed to initialize! Shutting down the OS " + Service::TERM4SVC +
                                   ". Contact customer service for help");
        }
        return false;
    case SVC_PAUSING:
        lock.unlock();
        pauseOrRun();
        return false;
    case SVC_CLEANING:
        // The state moves on to pausing before the files are deleted, so requests arriving
        // meanwhile are judged against a pause. A resume accepted during the deletion makes
        // pause() return at once, and the main loop then acts on it.
        reqState = SVC_PAUSING;
        pauseSecs = DEFAULT_PAUSE_SECS;
        lock.unlock();
        deleteAllFiles();
        if (reqState != SVC_SHUTTING_DOWN)
            pauseOrRun();
        return false;
    case SVC_SHUTTING_DOWN:
    default:
        return false;
    }
}

void QuodraSvc::pauseOrRun() {
    if (notRunning)
        pause();
    else
        oneRun();
}

void QuodraSvc::startRun(std::unique_lock<std::mutex>& lock) {
    // Prepared under the state lock, so that requests arriving meanwhile
    // are judged against the state it leaves behind.
    m_deferredMail.clear();
    // prepareRun() only leaves its mail text in m_deferredMail, because the lock is held here; it
    // is sent below, after the unlock.
    const bool prepared = prepareRun();
    std::string mail;
    mail.swap(m_deferredMail);
    if (prepared) {
        notRunning = false;
        reqState = SVC_RUNNING;
    } else {
        LOG_WARN("Failed to prepare for running. Pausing svc");
        // A failed preparation is thus tried again: the pause runs out, resuming loads the
        // settings anew and startRun() is reached once more. A node registered in the meantime
        // begins its uploads that way.
        reqState = SVC_PAUSING;
        pauseSecs = DEFAULT_PAUSE_SECS;
    }
    lock.unlock();
    if (!mail.empty()) {
        const std::shared_ptr<const Settings> s = config.settings();
        Inet::notifyByMail(s->inetCfg, s->emailCfg, mail);
    }
    if (prepared)
        oneRun();
    else
        pause();
}

void QuodraSvc::endMain() {
    // A run left by an exception may still have workers: stop and join them
    // before the process goes.
    config.stopRunning();
    joinUploadPool();
    m_dirMonitor.reset();

    if (m_ipcListener) {
        // Stopped explicitly, since ipcListener() hands out shared pointers and dropping this one
        // need not destroy the listener. The web client is shut down last, after the workers and
        // the listener.
        m_ipcListener->stop();
        m_ipcListener.reset();
    }
    Inet::shutdown();
}

bool QuodraSvc::prepareRun() {
    std::shared_ptr<const Settings> s = config.settings();

    // An unregistered node is only logged; the two folder failures below also leave a mail text
    // for startRun().
    if (!isNodeRegistered(*s)) {
        LOG_ERR("This node is not registered: the settings lack the account id, the node id or the public key. "
                "Uploads wait until the node is registered");
        return false;
    }

    if (s->receiveFolder.empty() || s->spoolFolder.empty()) {
        LOG_ERR("Service configuration is missing folder information!");
        m_deferredMail = "Missing service folders information in settings. Service can not upload any items. "
                         "Contact customer service for help";
        return false;
    }

    // An empty backup folder passes the check above and is caught in here, so it is reported as an
    // access failure.
    if (!prepareFolders(*s, nullptr)) {
        m_deferredMail = "Unable to access service folders. Service can not upload any items. "
                         "Contact customer service for help";
        return false;
    }

    resetUploadPool(static_cast<size_t>(s->concurrentUploads));
    m_dirMonitor.reset();
    m_dirMonitor = std::make_unique<DirMonitor>(config);
    return true;
}

// `error` may be null; otherwise it gets the reason on failure and is left alone on success. The
// rejected folder is not among the paths checked for being empty.
bool QuodraSvc::prepareFolders(const Settings& settings, std::string* error) {
    if (settings.receiveFolder.empty() || settings.spoolFolder.empty() || settings.backupFolder.empty()) {
        LOG_ERR("Service failed to access configured folders! Error: some config paths are empty: in dir "
                << settings.receiveFolder << ", out dir " << settings.spoolFolder << ", bck dir "
                << settings.backupFolder);
        if (error)
            *error = "Invalid/empty configuration";
        return false;
    }
    try {
        SpoolFolders::prepareShared(settings.receiveFolder, true);
        Platform::inst()->chkCreateDirPerms(settings.spoolFolder, false, false, false);
        SpoolFolders::prepareShared(settings.backupFolder, false);
        SpoolFolders::prepareRejected(settings.backupFolder, settings.rejectedFolder);
        return true;
    } catch (const std::exception& e) {
        LOG_ERR("Service failed to access configured folders! Error: " << e.what());
        if (error)
            *error = e.what();
    }
    return false;
}

void QuodraSvc::resetUploadPool(size_t threads) {
    // The old workers are joined and their pool destroyed before the new one starts, so two pools
    // never run side by side.
    joinUploadPool();
    m_uploadPool.reset();
    m_uploadPool = std::make_unique<ThreadPool>(threads);
}

void QuodraSvc::joinUploadPool() {
    using Clock = std::chrono::steady_clock;
    // A worker may hang in a call that no running flag reaches (an open or
    // a read of what another account put into its item, a file system that
    // stopped answering).  A pause waits for it; a stop waits a while and
    // then leaves without it.
    Clock::time_point stopSeen;
    bool stopping = false;
    // Joining in steps lets reqState be read in between, so a shutdown requested while a pause
    // waits for its workers is noticed. Without a pool only the flush below is done.
    while (m_uploadPool && !m_uploadPool->drainAndJoinFor(WORKER_JOIN_STEP)) {
        if (reqState != SVC_SHUTTING_DOWN)
            continue;
        if (!stopping) {
            // The limit counts from the first step that sees the shutdown, so time already spent
            // waiting for a pause does not use it up.
            stopping = true;
            stopSeen = Clock::now();
        } else if (Clock::now() - stopSeen >= WORKERS_STOP_LIMIT) {
            leaveWithoutWorkers();
        }
    }
    // What the workers took out of the outgoing folder is on the disk once
    // a run has ended.
    folderSyncer.flush();
}

void QuodraSvc::leaveWithoutWorkers() {
    LOG_ERR("Stopping with " << queuedUploads() << " upload(s) whose workers did not end within "
                             << std::chrono::duration_cast<std::chrono::seconds>(WORKERS_STOP_LIMIT).count()
                             << "secs. Their items stay where they are, for the next run");
    // Every step a worker takes leaves its item whole for the next run
    // when the process ends right there, as a kill would.  Nothing else may
    // run down under it: no destructor, no clean-up of the web client.
    folderSyncer.flush();
    // _Exit() runs no exit handlers or static destructors and need not write out stdio buffers, so
    // they are flushed first.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

void QuodraSvc::queueItem(fs::path&& p, bool needsMove) {
    if (!isPlainItem(p))
        return;
    // Only incoming items are checked. What already lies in the spool was taken in earlier and is
    // queued whatever its extension.
    if (needsMove && !canUpload(p))
        return;
    addForExec(std::make_shared<UploadThreadFunc>(*this, std::move(p), needsMove));
}

void QuodraSvc::oneRun() {
    LOG_INFO("Svc running");
    std::shared_ptr<const Settings> s = config.settings();

    try {
        // Leftovers of an earlier run first, once what a crash left half
        // done is finished: an unfinished archive is never sent, an item is
        // sent either as itself or as its archive, never both, and nothing
        // of an item that was on its way out of the spool is sent again.
        ArchiveSwap::recoverInterruptedZips(s->spoolFolder);
        UploadThreadFunc::recoverInterruptedMoves(*s);
        SpoolFolders::removeIncomingLeftovers(s->receiveFolder);
        for (fs::directory_iterator it(s->spoolFolder), end; it != end && config.running; ++it) {
            fs::path p = it->path();
            if (DirMonitor::isSystemFile(p))
                continue;
            queueItem(std::move(p), false);
        }
        for (fs::directory_iterator it(s->receiveFolder), end; it != end && config.running; ++it) {
            fs::path p = it->path();
            if (DirMonitor::isSystemFile(p))
                continue;
            queueItem(std::move(p), true);
        }
    } catch (const std::exception& e) {
        LOG_INFO("Service can not start! Error while checking outgoing folder "
                 << s->spoolFolder << " for previous upload attemps. Message: " << e.what());
        // Besides asking for the pause this drops the running flag, so the loop below is skipped
        // and the run still ends by joining whatever was queued.
        signalStateChange(SVC_PAUSING);
    }

    while (config.running) {
        fs::path next;
        try {
            next = m_dirMonitor->waitNextChange(config.running);
        } catch (const std::exception& e) {
            LOG_ERR("Error while looking for next upload item in " << s->receiveFolder << ". Message: " << e.what());
            Inet::notifyByMail(s->inetCfg, s->emailCfg,
                               std::string("Service shutting down due to serious error! Please contact support if "
                                           "necessary. Error: ") +
                                   e.what());
            signalStateChange(SVC_SHUTTING_DOWN);
            break;
        }
        if (!next.empty())
            queueItem(std::move(next), true);
    }

    // Set before the join, which may take long, so that a reconfiguration asked for meanwhile can
    // already be judged as coming between runs.
    notRunning = true;
    const uint32_t queued = queuedUploads();
    LOG_INFO("Ending run, waiting workers to exit (>= " << queued
                                                         << " queued/active uploads). Reason: "
                                                         << svcReqStateAsStr(reqState));
    joinUploadPool();
    m_dirMonitor.reset();
}

void QuodraSvc::pause() {
    LOG_INFO("Svc paused. Listenning for UI requests only");
    std::unique_lock<std::mutex> lock(m_stateMutex);
    while (reqState == SVC_PAUSING) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(pauseSecs.load());
        // A request may take the lock between the time-out and the return of the wait, so the
        // state is tested again.
        if (m_pauseCond.wait_until(lock, deadline) == std::cv_status::timeout && reqState == SVC_PAUSING) {
            // signalStateChange() locks this mutex itself. If a shutdown or cleaning gets in
            // first, the resume is refused and that request stands.
            lock.unlock();
            signalStateChange(SVC_RESUMING);
            return;
        }
    }
}

void QuodraSvc::deleteAllFiles() {
    // Holds the settings for the whole call: the table below keeps references to their paths. No
    // worker is active here, since oneRun() joins them before the main loop can reach the cleaning
    // state.
    std::shared_ptr<const Settings> s = config.settings();
    const struct {
        const fs::path& folder;
        const char* which;
    } folders[] = {{s->spoolFolder, "outgoing"}, {s->receiveFolder, "incoming"}};
    for (const auto& f : folders) {
        boost::system::error_code ec;
        const uintmax_t removed = f.folder.empty() ? 0 : removeTree(f.folder, ec);
        if (ec)
            LOG_ERR("Failed to clean all items in the " << f.which << " folder. " << ec.message());
        else
            LOG_INFO("Cleaned " << (removed > 0 ? removed - 1 : 0) << " item(s) from " << f.folder);
    }
}

// ---- upload queue ------------------------------------------------------------------

bool QuodraSvc::canUpload(const fs::path& p) {
    if (config.settings()->isIgnoredExtension(p)) {
        LOG_TRACE("Ignoring file change notification for " << p << " because extension is ignorable");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_queueMutex);
    auto range = m_queue.equal_range(p.string());
    for (auto it = range.first; it != range.second; ++it) {
        // Progress 0 means the queued worker has not begun to upload, so a further notification
        // adds nothing. At 350 the upload is under way and the item may have changed since, so it
        // is queued again; one path can therefore have several entries.
        if (it->second->load() == 0) {
            LOG_TRACE("Ignoring file change notification for " << p << " because it is already scheduled");
            return false;
        }
    }
    return true;
}

void QuodraSvc::addForExec(std::shared_ptr<UploadThreadFunc> worker) {
    if (!m_uploadPool)
        throw std::logic_error("No upload pool to run the upload of " + worker->queuedPath().string());
    {
        // The entry is made before the worker is posted, so even one that finishes at once finds
        // it there to remove. The posted lambda's shared pointer keeps the worker alive until
        // threadMain() returns.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.emplace(worker->queuedPath().string(), worker->uploadProgress());
    }
    boost::asio::post(m_uploadPool->ioContext, [worker] { worker->threadMain(); });
}

void QuodraSvc::removeQueued(const fs::path& p, const std::atomic<uint32_t>* counter) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    auto range = m_queue.equal_range(p.string());
    for (auto it = range.first; it != range.second; ++it) {
        // The path alone is ambiguous when an item is queued twice; the counter's address tells
        // whose entry it is. Without a match nothing is removed.
        if (it->second.get() == counter) {
            m_queue.erase(it);
            return;
        }
    }
}

uint32_t QuodraSvc::queuedUploads() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return static_cast<uint32_t>(m_queue.size());
}

json::Object QuodraSvc::queuedUploadsDesc() {
    json::Array vals;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        for (const auto& entry : m_queue) {
            // Read once, as the worker may advance it between the two uses. It counts in tenths of
            // a percent: 457 gives "45% Uploaded", and 5 gives "0% Uploaded", not "Upload
            // Pending".
            const uint32_t progress = entry.second->load();
            json::Object val;
            val.setAt("name", json::Value(fs::path(entry.first).filename().string()));
            val.setAt("sts", json::Value(progress == 0 ? std::string("Upload Pending")
                                                         : std::to_string(progress / 10) + "% Uploaded"));
            vals.push_back(val);
        }
    }
    json::Object doc;
    doc.setAt("vals", vals);
    return doc;
}
