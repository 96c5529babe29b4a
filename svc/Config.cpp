#include "Config.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "Log.h"
#include "Platform.h"
#include "ThreadInet.h"

namespace fs = boost::filesystem;

// ---- Config::RunningChangeListenerI ---------------------------------------------

Config::RunningChangeListenerI::RunningChangeListenerI(Config& cfg) : config(cfg) {
    std::lock_guard<std::mutex> lock(config.m_listenerMutex);
    config.m_listeners.insert(this);
}

Config::RunningChangeListenerI::~RunningChangeListenerI() { unregisterListener(); }

void Config::RunningChangeListenerI::unregisterListener() {
    std::lock_guard<std::mutex> lock(config.m_listenerMutex);
    config.m_listeners.erase(this);
}

// ---- Config -------------------------------------------------------------------

Config::Config() {
    setSettings(std::make_shared<const Settings>(json::Object()));
}

bool Config::init() {
    json::Object doc = Platform::inst()->loadCfg(fs::path(), Settings::OLD_CFG_FILE_PATH());
    if (doc.isAbsent() || !doc.isObject())
        doc = json::Object();
    auto fresh = std::make_shared<const Settings>(doc);
    setSettings(fresh);
    if (fresh->nodeId == Settings::INVALID_NODE_ID) {
        running = false;
        return false;
    }
    g_LogVerbose = fresh->enableLogging;
    Inet::ThreadInet::g_curlDbgLog = fresh->enableCurlDbgLog;
    running = true;
    return true;
}

void Config::stopRunning() {
    bool expected = true;
    if (!running.compare_exchange_strong(expected, false))
        return;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    for (RunningChangeListenerI* l : m_listeners)
        l->onRunningChanged();
}

void Config::cleanOldBackups() {
    std::shared_ptr<const Settings> s = settings();
    if (s->backupExpireSecs == 0xFFFFFFFFu)
        return;
    if (!s->backupFolder.empty() && fs::exists(s->backupFolder))
        cleanOldItemsIn(s->backupFolder);
    if (!s->rejectedFolder.empty() && fs::exists(s->rejectedFolder))
        cleanOldItemsIn(s->rejectedFolder);
}

void Config::cleanOldItemsIn(const fs::path& folder) {
    const int64_t expireSecs = settings()->backupExpireSecs;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        const fs::path entry = it->path();
        // The entry's own time: a link left in the backup folder is aged like
        // anything else instead of making every later expiry fail on its
        // missing target.
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0)
            throw fs::filesystem_error("Cannot read the modification time", entry,
                                       boost::system::error_code(errno, boost::system::generic_category()));
        if (static_cast<int64_t>(st.st_mtime) + expireSecs < now) {
            LOG_INFO("Deleting expired backup item " << entry);
            fs::remove_all(entry);
        }
    }
}

std::shared_ptr<const Settings> Config::settings() const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings;
}

void Config::setSettings(std::shared_ptr<const Settings> s) {
    // The extension lookup sets are built on first use, without a lock: build
    // both here, before any other thread can see the object.
    if (s) {
        s->isIgnoredExtension(boost::filesystem::path("x.noqd"));
        try {
            s->isBadFileExt(boost::filesystem::path("x.pdf"), false);
        } catch (const std::exception&) {
            // A non-text accepted extension: the set stays empty and every
            // acceptance test reports the error; a failed build writes
            // nothing, so concurrent tests stay safe.
        }
    }
    std::shared_ptr<const Settings> old;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        old = std::move(m_settings);
        m_settings = std::move(s);
    }
    // `old` is freed here, outside the lock.
}
