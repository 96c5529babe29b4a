#pragma once

#include <atomic>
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

    // Expires the backup and rejected folders of the current settings.
    // Throws on file-system errors.
    void cleanOldBackups();

    // Removes the top-level entries of `folder` whose modification time plus
    // BackupExpireSecs lies before now.  Throws on file-system errors.
    void cleanOldItemsIn(const boost::filesystem::path& folder);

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
