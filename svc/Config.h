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
    // Throws: filesystem_error when an existing folder cannot be opened or
    // listed.
    void cleanOldBackups();

    // Removes, with removeTreeAt, the entries of the open folder `dirFd`
    // (named `folder` in log lines) whose own modification time (the
    // link's, for a link) is expired by isExpired.  An entry that cannot be
    // removed is an error line, and the others are still looked at.
    // Throws: filesystem_error when the folder cannot be listed.
    void cleanOldItemsIn(int dirFd, const boost::filesystem::path& folder);

    // The expiry rule: true when an entry last modified at `mtime` has
    // outlived `expireSecs` at `now` (all in seconds; strictly before now).
    static bool isExpired(int64_t mtime, int64_t expireSecs, int64_t now);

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
};
