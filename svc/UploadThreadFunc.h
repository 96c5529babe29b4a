#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "Config.h"

class QuodraSvc;
class Uploader;

// One item's way from the spool folders to the server and out of the spool
// again, run once on an upload pool thread: wait until a new item is complete
// and move it to the outgoing folder, upload attempt after attempt with
// growing waits, then back up, reject or delete it.
class UploadThreadFunc : public std::enable_shared_from_this<UploadThreadFunc> {
public:
    // Wakes the worker's waits as soon as the running flag drops.
    class WakerUpper : public Config::RunningChangeListenerI {
    public:
        WakerUpper(Config& config, UploadThreadFunc& owner);
        ~WakerUpper() override;
        void onRunningChanged() override;

    private:
        UploadThreadFunc& m_owner;
    };

    // The queued item vanished before it could be moved to outgoing.
    class FileNotFoundExc : public std::runtime_error {
    public:
        FileNotFoundExc() : std::runtime_error("") {}
    };

    // Built on the main thread; registers its waker.
    UploadThreadFunc(QuodraSvc& svc, boost::filesystem::path&& queued, bool needsMove);

    // The whole life of one item; never throws.
    void threadMain();

    // One upload with its outcome; true when another attempt is due.  An
    // uploaded item goes to the backup folder, a refused one to the
    // rejected folder (made a real folder of the service's, with mode 1777,
    // when it is missing, a link or no folder: SpoolFolders::openRejected),
    // else to the backup folder itself; both are deleted without backups.
    // A missing backup folder is made again (SpoolFolders::prepareShared).
    bool tryUploadAgain(Uploader& uploader);

    // Moves the item into the open folder `destFd` (`*destFolder` is its
    // path, for log lines) under a free name, never through a link at that
    // name; deletes it (removeTree) when destFolder is null, and also when
    // `destFd` is not open or no free name took it.  Then expires the
    // backups.  Returns the backup path, empty after a deletion.  Errors are
    // logged, never thrown.
    boost::filesystem::path finalize(const boost::filesystem::path* destFolder, int destFd);

    // Whether a new item may be moved to the outgoing folder: a folder that
    // lists at least one entry while nothing lies at the zip path of
    // `target`, or a regular file that opens (never through a link) and is
    // not empty.  notPlain: a link, fifo or device, which is never opened.
    // Never throws.
    enum class Readiness { ready, notReady, notPlain };
    static Readiness readiness(const boost::filesystem::path& item, const boost::filesystem::path& target);

    // The growing waits: before the next readiness test (4, 10, 22, ...), and
    // between attempts without a server value (the same steps, kept once
    // they reach 1500 s or more).
    static int64_t nextMoveWait(int64_t waitSecs);
    static int64_t nextRetryWait(int64_t waitSecs);

    const boost::filesystem::path& queuedPath() const { return m_queuedPath; }
    const std::shared_ptr<std::atomic<uint32_t>>& uploadProgress() const { return m_uploadProgress; }

private:
    friend class WakerUpper;

    // Waits waitSecs seconds, or until the running flag drops.
    void waitFor(int64_t secs);

    // The item is not ready or could not be moved: throws FileNotFoundExc
    // when it vanished, gives up (e-mail, std::runtime_error) after the
    // longest wait, else waits the next step.  Returns false when the
    // running flag dropped instead.
    bool waitForMove(const std::shared_ptr<const Settings>& s);

    QuodraSvc& m_svc;
    boost::filesystem::path m_queuedPath;
    boost::filesystem::path m_targetPath;
    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
    int64_t m_waitSecs = 1;
    bool m_needsMove;
    std::shared_ptr<std::atomic<uint32_t>> m_uploadProgress;
    WakerUpper m_wakerUpper;
};
