#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/filesystem/path.hpp>

#include "NoCopyAssign.h"
#include "Settings.h"

// The upload service's holder of its current settings and of the running
// flag, the one signal that tells a run, its folder monitor and its upload
// workers to stop.  Also expires old backups.
class Config : private NoCopyAssignMove {
public:
    // An object that must wake at once when the running flag drops.  It
    // registers itself on construction and unregisters on destruction, both
    // under the listener lock, so it is never called after its destructor.
    class RunningChangeListenerI {
    public:
        explicit RunningChangeListenerI(Config& config);
        virtual ~RunningChangeListenerI();
        // Runs on the thread that drops the flag, inside the service's state
        // lock and the listener lock: it may only wake its owner.
        virtual void onRunningChanged() = 0;

    protected:
        // Unregisters now (idempotent).  A derived destructor calls it first,
        // so that no wake-up reaches an object that is half destroyed.
        void unregisterListener();

        Config& config;
    };

    Config();

    // Loads the settings file (default path, old path as fallback; a missing
    // or non-object file gives the defaults), replaces the current settings,
    // sets the trace switches and the running flag.  Returns the new value of
    // the running flag: false when the document failed to load (node id -1).
    // Throws what building the Settings throws.
    bool init();

    // Clears the running flag; the listeners hear of each drop once.
    void stopRunning();

    // Expires the backup folder of the current settings, then its rejected
    // folder (nothing when BackupExpireSecs is 0xFFFFFFFF, never).  Both are
    // walked below their descriptors and no link is ever followed: a link
    // among the entries is aged and removed as the link itself, and a
    // rejected folder that is a link, no folder or another user's is not
    // walked (a warning line; a refused item replaces a link or non-folder
    // by a real folder, see SpoolFolders::openRejected).  A missing folder
    // is no error.
    // A walk costs as much as the folders hold, and every finished item
    // calls this: the folders are walked only when something in them may
    // be due, so that a call costs the same whatever they hold.  A call
    // walks when it is the first, when BackupExpireSecs or a folder differs
    // from the last walk's, when the earliest entry that walk left is due
    // (nextWalkAt), or when an entry the service placed since
    // (backupPlaced) is due.  An entry put there by someone else goes at
    // the latest at the next walk, which nextWalkAt never puts more than
    // MAX_WALK_GAP_SECS later.  One thread walks at a time: a call while
    // another walks returns at once.  Any thread.
    // Throws: filesystem_error when an existing folder cannot be opened or
    // listed (the next walk is due a second later).
    void cleanOldBackups();
    // The same at `now`, in seconds since the epoch (the tests' clock).
    void cleanOldBackups(int64_t now);

    // The service has just placed an entry last modified at `mtime` (a moved
    // item keeps its own time, which may be long past) in the backup or
    // rejected folder: the next call walks once that entry is due, even
    // before the earliest entry of the last walk.  Any thread; never blocks.
    void backupPlaced(int64_t mtime);

    // Removes, with removeTreeAt, the entries of the open folder `dirFd`
    // (named `folder` in log lines) whose own modification time (the
    // link's, for a link) is expired by isExpired at `now`.  An entry that
    // cannot be removed is an error line, and the others are still looked
    // at.
    // Returns: the earliest modification time among the entries that stay
    // (INT64_MAX when none; INT64_MIN when one could not be read or
    // removed, so that the next walk comes soon).
    // Throws: filesystem_error when the folder cannot be listed.
    int64_t cleanOldItemsIn(int dirFd, const boost::filesystem::path& folder, int64_t expireSecs, int64_t now);

    // The expiry rule: true when an entry last modified at `mtime` has
    // outlived `expireSecs` at `now` (all in seconds; strictly before now).
    static bool isExpired(int64_t mtime, int64_t expireSecs, int64_t now);

    // The first second at which isExpired holds for an entry last modified
    // at `mtime` (INT64_MIN and INT64_MAX stay as they are).
    static int64_t dueAt(int64_t mtime, int64_t expireSecs);

    // The longest time between two walks while items finish.
    static constexpr int64_t MAX_WALK_GAP_SECS = 3600;

    // When the walk at `walkedAt` that left entries whose earliest
    // modification time is `earliestMtime` (INT64_MAX: none) must be
    // followed by the next: once that entry is due, at the latest
    // MAX_WALK_GAP_SECS (or, when shorter, expireSecs + 1) later, for what
    // others put there meanwhile, and never in the same second, in which a
    // walk would find the same.
    static int64_t nextWalkAt(int64_t walkedAt, int64_t earliestMtime, int64_t expireSecs);

    // The current settings: a snapshot that stays valid for its holder even
    // when init() replaces them meanwhile.  Never null after construction
    // (defaults until the first init()).
    std::shared_ptr<const Settings> settings() const;

    // Replaces the current settings (the IPC listener's save, tests).
    void setSettings(std::shared_ptr<const Settings> s);

    std::atomic<bool> running{false};

private:
    mutable std::mutex m_settingsMutex;
    std::shared_ptr<const Settings> m_settings;
    std::mutex m_listenerMutex;
    std::unordered_set<RunningChangeListenerI*> m_listeners;

    // What the last walk of the backups was made for, and when the next is
    // due; guarded by m_expiryMutex, which is held only to look at it.
    struct ExpiryWalks {
        bool walked = false;  // a walk was started
        bool walking = false;
        int64_t expireSecs = 0;
        boost::filesystem::path backupFolder;
        boost::filesystem::path rejectedFolder;
        int64_t nextWalk = 0;
    };
    std::mutex m_expiryMutex;
    ExpiryWalks m_expiry;
    // The earliest modification time of the entries the service placed
    // since the last walk began (INT64_MAX: none); written without a lock.
    std::atomic<int64_t> m_placedMtime{INT64_MAX};

    // Walks both folders of `s` at `now`; returns what cleanOldItemsIn
    // returns, for both.  Sets `missing` when there is no backup folder.
    int64_t walkBackups(const Settings& s, int64_t now, bool& missing);
};
