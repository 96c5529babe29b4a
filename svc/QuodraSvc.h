#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "Config.h"
#include "InitOpenSSL.h"
#include "Service.h"
#include "ThreadPool.h"
#include "zjson.h"

class DirMonitor;
class IpcListener;
class UploadThreadFunc;

// The requested service state; a request is accepted only towards a higher
// value (and "resuming" only from "pausing").
enum SvcReqState : int {
    SVC_RUNNING = 0,
    SVC_RECONFIGURATING = 1,
    SVC_PAUSING = 2,
    SVC_CLEANING = 3,
    SVC_RESUMING = 4,
    SVC_SHUTTING_DOWN = 5,
};

// "running", "reconfigurating", "pausing", "cleaning", "resuming",
// "shutting down"; "INVALID STATE" for anything else.
std::string svcReqStateAsStr(SvcReqState state);

// The upload service's daemon object: owns the requested state, the main loop,
// the upload queue, the configuration holder and the IPC listener.
class QuodraSvc : public Service::I {
public:
    static const std::string SVC_NAME;         // "quodra"
    static const std::string SVC_DESCRIPTION;  // "Service used for reliable upload to Harrow servers."
    static const uint32_t DEFAULT_PAUSE_SECS = 276825600;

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
    bool signalStateChange(SvcReqState requested, uint32_t pauseForSecs = DEFAULT_PAUSE_SECS);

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
    void removeQueued(const boost::filesystem::path& p, const std::atomic<uint32_t>* counter);
    uint32_t queuedUploads();
    // {"vals": [{"name": ..., "sts": "Upload Pending" | "<n>% Uploaded"}, ...]}
    json::Object queuedUploadsDesc();

    // ---- read (and, for pauseSecs, written) by the other parts ------------
    Config config;
    std::atomic<SvcReqState> reqState{SVC_RUNNING};
    std::atomic<bool> notRunning{true};
    // Length of the pause in force; set with the request that starts it.
    std::atomic<uint32_t> pauseSecs{DEFAULT_PAUSE_SECS};

    // The IPC listener, from the first successful initSvc() to the end of
    // svcMain().
    std::shared_ptr<IpcListener> ipcListener() const;

private:
    bool prepareRun();
    void oneRun();
    void pause();
    void deleteAllFiles();
    // Lets the current upload pool run out and joins its threads.
    void joinUploadPool();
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
