#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Config.h"
#include "ItemFacts.h"
#include "UploadHost.h"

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

    // Built on the main thread; registers its waker with the host's
    // settings holder.
    UploadThreadFunc(UploadHost& host, boost::filesystem::path&& queued, bool needsMove);

    // The whole life of one item; never throws.
    void threadMain();

    // One upload with its outcome; true when another attempt is due.  An
    // uploaded item goes to the backup folder (deleted without backups), a
    // refused one as putAwayRefused says; after a failure the next attempt
    // waits what the server asked for, else the next growing wait.  A
    // missing backup folder is made again (SpoolFolders::prepareShared).
    bool tryUploadAgain(Uploader& uploader);

    // The refused item goes to the rejected folder of the settings `s`
    // (made a real folder of the service's, with mode 1777, when it is
    // missing, a link or no folder: SpoolFolders::openRejected), else to
    // the backup folder itself; it is deleted without backups.  A refused
    // item that cannot be moved there stays in the outgoing folder.  Then
    // the e-mail lists the item's entries and says where it went.  Errors
    // are logged, never thrown (but std::bad_alloc).
    void putAwayRefused(const Settings& s);

    // Takes the item out of the outgoing folder, in one step as seen from
    // there.  The steps, what a crash after each leaves, and what the next
    // run makes of it (recoverInterruptedMoves, before anything is queued):
    //  1. A delivered item, and a refused one without backups, leaves its
    //     name first: it is set aside under a spent name in the outgoing
    //     folder (Platform::setAsideSpent; kill point "finalize-set-aside").
    //     Nothing of it is ever sent again: the next run removes a spent
    //     item, also one a crash left half removed or half copied.  A
    //     folder's set-aside is synced before its removal starts; a file,
    //     whose removal or move is one step, has the outgoing folder synced
    //     after it left, by the service's FolderSyncer: a machine crash
    //     within that moment may bring it back under its own name, to be
    //     sent once more, as one right before the set-aside does.
    //  2. Without a destination (`destFolder` null) it is removed.
    //  3. Else it is moved into the open folder `destFd` (`*destFolder` is
    //     its path, for log lines) under its own name or, when that is
    //     taken, the first free numberedName, never through a link at that
    //     name.  Across file systems (Platform::move) a crash while it is
    //     copied leaves a partial copy beside its target, which the next
    //     run removes with the spent item: the backup of a delivered
    //     document is lost.  After the copy is in place only the spent item
    //     is left to remove.
    //  4. When the move fails, a delivered item is removed (the server has
    //     it).  A refused one, its document's only copy, is never set aside
    //     before its move and never deleted when no move takes it: it stays
    //     in the outgoing folder under its name, with an error line; the
    //     next run sends it again, the server refuses it again and the move
    //     is tried again.  A crash while it is copied across file systems
    //     leaves it in place and a partial copy (removed by the next run);
    //     one between the rename of its copy into place and its own
    //     set-aside leaves it in both places.
    //  5. The backups are expired, told first of the entry placed (its time
    //     may be long past).
    // Returns: where the item is now: its path in `*destFolder`; its own
    // path for a refused item kept in the outgoing folder; empty once it is
    // removed.  Errors are logged, never thrown.
    boost::filesystem::path finalize(const boost::filesystem::path* destFolder, int destFd, bool refused);

    // Run start, before anything is queued: removes what a crash left of
    // finalize and of moves (Platform::removeMoveLeftovers) in the outgoing
    // folder, the backup folder and its rejected folder of `s`.  None of it
    // is a document's only copy: a spent item was delivered or copied whole
    // to where it moved, a partial copy's source is still in place.  A
    // folder that is missing or cannot be opened is left out.  Never throws
    // (but std::bad_alloc).
    static void recoverInterruptedMoves(const Settings& s);

    // The name an item named `name` takes in the backup or rejected folder
    // when its own is taken: "<stem>_<number><extension>", the stem (and
    // then the extension) shortened at a character boundary so that it fits
    // a folder entry (255 bytes).  Pure.
    static std::string numberedName(const std::string& name, int64_t number);

    // Whether an item may go on: a new one moved to the outgoing folder
    // (`forMove`), a leftover found there sent.  `now` is the latest look
    // at it, `before` the one a moment earlier (null: none).
    //   ready: no process holds one of its files open for writing; a file
    //     opens and is not empty; a folder looks as it did before and, for
    //     a move, holds an entry besides empty files while nothing lies at
    //     its zip name.  A file whose writers cannot be told also needs the
    //     same earlier look.
    //   lookAgain: ready but for that earlier look, or changed since it
    //     (still being filled): look again in a moment.
    //   notReady: missing, empty, unreadable, open for writing, its zip
    //     name taken, and unchanged since the earlier look.
    //   notPlain: a link, fifo or device, which is never opened.
    // Never throws.
    enum class Readiness { ready, notReady, notPlain, lookAgain };
    static Readiness readiness(const ItemFacts& now, const ItemFacts* before, bool forMove);

    // How long an item that is still being filled waits before the next
    // look; a quiet copy of a folder is taken as done after this long.
    static constexpr int64_t LOOK_AGAIN_SECS = 1;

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

    // Looks at the item (the new one in the incoming folder, or the
    // leftover) until it is ready by readiness(), waiting in between, and
    // moves a new one to the outgoing folder.  Returns: true when it may be
    // sent; false when the running flag dropped (after the warning line)
    // or the item is no regular file or folder.  Throws FileNotFoundExc
    // and, after the longest wait, std::runtime_error (waitForMove).
    bool waitUntilReady(const std::shared_ptr<const Settings>& s);

    // The item is not ready or could not be moved: throws FileNotFoundExc
    // when it vanished, gives up (e-mail, std::runtime_error) after the
    // longest wait, else waits the next step.  Returns false when the
    // running flag dropped instead.
    bool waitForMove(const std::shared_ptr<const Settings>& s);

    UploadHost& m_host;
    boost::filesystem::path m_queuedPath;
    boost::filesystem::path m_targetPath;
    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
    int64_t m_waitSecs = 1;
    bool m_needsMove;
    std::shared_ptr<std::atomic<uint32_t>> m_uploadProgress;
    WakerUpper m_wakerUpper;
};
