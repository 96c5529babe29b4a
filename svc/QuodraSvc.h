#pragma once

// ---- the life of one item -------------------------------------------------
//
// A document (a file, or a folder of files) on its way through the folders
// of the settings; at each step the function that takes it, what a kill
// right there leaves, and what the next run makes of that.  A run starts
// with ArchiveSwap::recoverInterruptedZips,
// UploadThreadFunc::recoverInterruptedMoves and
// SpoolFolders::removeIncomingLeftovers, then queues every item of the
// outgoing folder, then every item of the incoming folder (QuodraSvc::
// oneRun).  Dot names are never queued, nor an incoming item of an ignored
// type ("noqd" always is one).
//
// 1. Dropped.  The client hands files over (Ipc::FileDrop): they are
//    written into the incoming folder under a temporary name
//    "<name>.noqd" (a folder "tmp.noqd" for several files) and synced, then
//    renamed to a free name ("<name>", "<stem>_1<ext>" ...) by
//    FileDrop::setResp, and only then does the client hear "ok" and may
//    remove its own copy.  A kill before the rename leaves the ".noqd"
//    item, which no run takes up and the next run's start removes; the
//    client still has its copy.  A kill after it leaves a plain item of the incoming folder
//    (and a client without its "ok", whose user may drop it again).
//    Files put into the incoming folder by other means start at step 2.
// 2. Incoming.  DirMonitor reports it, or the run start finds it; a worker
//    (UploadThreadFunc::waitUntilReady) waits until no process writes it
//    any more and moves it to the outgoing folder under the same name
//    (Platform::lockAndMovePath: one rename, never replacing).  A kill
//    before the rename leaves it in the incoming folder, where the next
//    run finds it again.  Across file systems the move copies first: a
//    kill leaves a partial copy in the outgoing folder (a dot name, removed
//    by the next run) and the item in the incoming folder, or, once the
//    copy is in place, the item in both folders (it is then sent twice),
//    or its rest under a spent name in the incoming folder, which the next
//    run's start removes.
// 3. Outgoing.  Every attempt (Uploader::uploadAttempt) looks at the item
//    again (Uploader::chkFiles); a refused type or a name the protocol
//    cannot carry sends only a log extract instead (a refused file first
//    moves into a folder named after the session).  A kill leaves the item
//    in the outgoing folder, where the next run sends it again.
// 4. Zipped.  An item of at least MinFilesToZip files is swapped for its
//    archive (Uploader::chkZipFiles, ArchiveSwap::commit): written under
//    ".<item>.zp", synced, the item renamed to ".<item>.zd", the archive to
//    "<item>.zip", the hidden item removed.  A kill while the archive is
//    written leaves the item and the unfinished archive: the next run
//    removes the archive and sends the item.  A kill after the item was set
//    aside: the next run puts it back and sends it.  A kill once the
//    archive is in place: the next run removes the hidden item and sends
//    the archive.  Never both, never neither (SvcCrash_test).
// 5. Sent and verified.  Uploader::uploadFolder / uploadFile send it into
//    a session, Uploader::endSession compares the server's session_state
//    with what was sent and ends the session.  A kill before the end
//    leaves the item (or archive) in the outgoing folder and a session
//    never ended: the next run sends it again in a new session.  A kill
//    after the server confirmed it but before step 6 sends it again too:
//    nothing tells the server it has it.
// 6. Backup, rejected or deleted (UploadThreadFunc::tryUploadAgain, then
//    finalize).  A delivered item, and a refused one without backups,
//    first leaves its name in one rename to a spent dot name, then is
//    moved into the backup folder (a delivered one) or the rejected folder
//    (a refused one, never set aside first) under a free name, or removed
//    when backups are off (a file by the FolderSyncer's thread, within
//    some 50 ms, the worker already on its next item).  A kill after the
//    set-aside leaves the spent item (or half of it), which the next run
//    removes: nothing is sent again, and the backup of that delivered item
//    is lost.  A kill while it
//    is copied to a backup folder on another file system leaves a partial
//    copy there as well, also removed.  A refused item with backups keeps
//    its name until its move: a kill before it sends it again (and the
//    server refuses it again).  The step by step account is at
//    UploadThreadFunc::finalize.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "Config.h"
#include "FolderSyncer.h"
#include "InitOpenSSL.h"
#include "Service.h"
#include "SvcReqState.h"
#include "ThreadPool.h"
#include "UploadHost.h"
#include "zjson.h"

class DirMonitor;
class IpcListener;
class UploadThreadFunc;

// "running", "reconfigurating", "pausing", "cleaning", "resuming",
// "shutting down"; "INVALID STATE" for anything else.
std::string svcReqStateAsStr(SvcReqState state);

// The upload service's daemon object: owns the requested state, the main loop,
// the upload queue, the configuration holder and the IPC listener.  Its
// upload workers see it as their UploadHost only.
class QuodraSvc : public Service::I, public UploadHost {
public:
    static const std::string SVC_NAME;         // "quodra"
    static const std::string SVC_DESCRIPTION;  // "Service used for reliable upload to Harrow servers."

    // How a state request is judged (the acceptance table).
    enum class StateChangeVerdict { accepted, ignored, refused };
    static StateChangeVerdict judgeStateChange(SvcReqState cur, SvcReqState requested, bool notRunning);

    QuodraSvc();
    ~QuodraSvc() override;

    // ---- Service::I ---------------------------------------------------------
    bool init4Upkeep() override;
    bool initSvc() override;
    void svcMain() override;
    void signalStop() override;
    const std::string& svcName() const override;
    const std::string& svcDescription() const override;

    // ---- state --------------------------------------------------------------

    // Requests a state; true when accepted.  Callable from any thread.
    // `pauseForSecs` is how long a pause that this very request starts lasts
    // before the service resumes by itself; a pause requested without it (a
    // client, a failed run) has no end (DEFAULT_PAUSE_SECS).
    bool signalStateChange(SvcReqState requested, uint32_t pauseForSecs = DEFAULT_PAUSE_SECS) override;

    // Replaces the upload pool by a new one of `threads` threads, after the
    // old one ran out (a run's preparation; tests).  Throws the thread
    // library's error when a thread cannot be started.
    void resetUploadPool(size_t threads);

    // Creates the missing spool folders of `settings` with their modes, and
    // gives the ones every user may write to (incoming, backup, an existing
    // rejected folder) the sticky bit when they lack it (a failure to add it
    // is a warning line only; see SpoolFolders).
    // Returns false (error text in *error when given) on failure.
    static bool prepareFolders(const Settings& settings, std::string* error);

    // ---- upload queue -------------------------------------------------------

    // Whether a new worker may be created for `p` (not ignorable, not already
    // pending).
    bool canUpload(const boost::filesystem::path& p);
    // Records the worker's entry and posts it to the run's upload pool.
    // Throws std::logic_error when no pool was ever made.
    void addForExec(std::shared_ptr<UploadThreadFunc> worker);
    // Removes the one entry of `p` with that very counter.
    void removeQueued(const boost::filesystem::path& p, const std::atomic<uint32_t>* counter) override;
    uint32_t queuedUploads();
    // {"vals": [{"name": ..., "sts": "Upload Pending" | "<n>% Uploaded"}, ...]}
    json::Object queuedUploadsDesc();

    // ---- read (and, for pauseSecs, written) by the other parts ------------
    Config config;
    // Syncs of the outgoing folder after delivered files left it; flushed
    // whenever the upload pool has been joined.
    FolderSyncer folderSyncer;
    std::atomic<SvcReqState> reqState{SVC_RUNNING};
    std::atomic<bool> notRunning{true};
    // Length of the pause in force; set with the request that starts it.
    std::atomic<uint32_t> pauseSecs{DEFAULT_PAUSE_SECS};

    // The IPC listener, from the first successful initSvc() to the end of
    // svcMain().
    std::shared_ptr<IpcListener> ipcListener() const;

    // ---- UploadHost: config, folderSyncer and reqState --------------------
    Config& runConfig() override { return config; }
    FolderSyncer& outgoingSyncer() override { return folderSyncer; }
    SvcReqState requestedState() const override { return reqState; }

private:
    // One turn of the main loop on the requested state, entered with the
    // state lock held: a pause, a clean-up, a failed re-initialisation (the
    // service then shuts down) happen here, with the lock released first.
    // Returns: true when a run is to start, the lock still held.
    bool actOnState(std::unique_lock<std::mutex>& lock);
    // Prepares a run under the held state lock, releases it, sends the
    // notification prepareRun left, then runs, or pauses when the run could
    // not be prepared.
    void startRun(std::unique_lock<std::mutex>& lock);
    // Pauses while no run is active, else goes on with the run.
    void pauseOrRun();
    // The end of svcMain: stops and joins the workers, the folder monitor
    // and the IPC listener.
    void endMain();
    bool prepareRun();
    void oneRun();
    void pause();
    void deleteAllFiles();
    // Lets the current upload pool run out and joins its threads; once the
    // service is to shut down, waits WORKERS_STOP_LIMIT at most and then
    // leaves the process (leaveWithoutWorkers).
    void joinUploadPool();
    // Ends the process at once, with exit status 0, after an error line
    // and the outgoing folder's pending syncs: the stop of a run whose
    // workers did not all end.  What they were doing is left as a kill
    // leaves it (see the life of an item above).  Never returns.
    [[noreturn]] void leaveWithoutWorkers();

    // How long a stop waits for upload workers that do not end, and the
    // step in which the wait looks at the requested state.
    static constexpr std::chrono::milliseconds WORKERS_STOP_LIMIT{5000};
    static constexpr std::chrono::milliseconds WORKER_JOIN_STEP{100};
    // Queues a scanned or reported item unless it is no plain file or folder
    // (or, for a new one, canUpload refuses it).
    void queueItem(boost::filesystem::path&& p, bool needsMove);

    // A notification that prepareRun leaves for the main loop to send once
    // the state lock is released.
    std::string m_deferredMail;

    std::unique_ptr<ThreadPool> m_uploadPool;
    std::unique_ptr<DirMonitor> m_dirMonitor;
    std::shared_ptr<IpcListener> m_ipcListener;

    std::mutex m_queueMutex;
    std::unordered_multimap<std::string, std::shared_ptr<std::atomic<uint32_t>>> m_queue;

    std::mutex m_stateMutex;
    std::condition_variable m_pauseCond;
    std::unique_ptr<Encrypt::InitOpenSSL> m_openSsl;
};
