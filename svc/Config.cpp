#include "Config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "FolderAt.h"
#include "Log.h"
#include "Platform.h"
#include "SpoolFolders.h"
#include "ThreadInet.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;

namespace {

boost::system::error_code errnoCode(int e) {
    return boost::system::error_code(e, boost::system::system_category());
}

}  // namespace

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
    if (!Settings::usable(fresh.get())) {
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

void Config::cleanOldBackups() { cleanOldBackups(static_cast<int64_t>(std::time(nullptr))); }

void Config::cleanOldBackups(int64_t now) {
    std::shared_ptr<const Settings> s = settings();
    if (s->backupExpireSecs == 0xFFFFFFFFu || s->backupFolder.empty())
        return;
    const int64_t expireSecs = s->backupExpireSecs;
    {
        std::lock_guard<std::mutex> lock(m_expiryMutex);
        ExpiryWalks& w = m_expiry;
        if (w.walking)
            return;
        // Spelling compared, not meaning: a folder spelt anew is walked
        // once more, which is harmless, and the test stays cheap.
        const bool sameFolders = w.walked && w.expireSecs == expireSecs &&
                                 w.backupFolder.native() == s->backupFolder.native() &&
                                 w.rejectedFolder.native() == s->rejectedFolder.native();
        if (sameFolders && now < w.nextWalk && now < dueAt(m_placedMtime.load(), expireSecs))
            return;
        w.walked = true;
        w.walking = true;
        w.expireSecs = expireSecs;
        w.backupFolder = s->backupFolder;
        w.rejectedFolder = s->rejectedFolder;
        // What is placed from here on may be listed or not: it stays noted.
        m_placedMtime.store(INT64_MAX);
    }
    // Whatever way the walk ends: a failed one is followed by another a
    // second later.  A missing backup folder costs nothing to look for: the
    // next call looks again, and finds what is put there once it is made.
    struct Done {
        Config& c;
        int64_t now, expireSecs;
        int64_t earliest = INT64_MIN;
        bool missing = false;
        ~Done() {
            std::lock_guard<std::mutex> lock(c.m_expiryMutex);
            c.m_expiry.nextWalk = missing ? INT64_MIN : nextWalkAt(now, earliest, expireSecs);
            c.m_expiry.walking = false;
        }
    } done{*this, now, expireSecs};
    done.earliest = walkBackups(*s, now, done.missing);
}

void Config::backupPlaced(int64_t mtime) {
    int64_t cur = m_placedMtime.load();
    while (mtime < cur && !m_placedMtime.compare_exchange_weak(cur, mtime)) {
    }
}

int64_t Config::walkBackups(const Settings& s, int64_t now, bool& missing) {
    const int64_t expireSecs = s.backupExpireSecs;
    UniqueFd backup = SpoolFolders::openConfigured(s.backupFolder);
    if (!backup.valid()) {
        missing = errno == ENOENT;
        if (missing)
            return INT64_MAX;
        throw fs::filesystem_error("Cannot open the backup folder", s.backupFolder, errnoCode(errno));
    }
    int64_t earliest = cleanOldItemsIn(backup.get(), s.backupFolder, expireSecs, now);

    UniqueFd rejected = SpoolFolders::openRejected(backup.get(), s.rejectedFolder.filename().string(), false);
    const int e = errno;
    if (rejected.valid())
        earliest = std::min(earliest, cleanOldItemsIn(rejected.get(), s.rejectedFolder, expireSecs, now));
    else if (e != ENOENT)
        LOG_WARN("Not expiring the rejected folder " << s.rejectedFolder << ": " << errnoCode(e).message()
                                                     << ". Nothing is followed or removed through it");
    return earliest;
}

int64_t Config::cleanOldItemsIn(int dirFd, const fs::path& folder, int64_t expireSecs, int64_t now) {
    std::vector<std::string> names;
    if (!listFolder(dirFd, names))
        throw fs::filesystem_error("Cannot list the folder to expire", folder, errnoCode(errno));
    int64_t earliest = INT64_MAX;
    for (const std::string& name : names) {
        // The entry's own time: a link is aged like anything else, by the
        // link's time, never by what it points to.
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e != ENOENT) {
                LOG_ERR("Cannot read the modification time of " << folder / name << ". " << errnoCode(e).message());
                earliest = INT64_MIN;
            }
            continue;
        }
        const int64_t mtime = static_cast<int64_t>(st.st_mtime);
        if (!isExpired(mtime, expireSecs, now)) {
            earliest = std::min(earliest, mtime);
            continue;
        }
        LOG_INFO("Deleting expired backup item " << folder / name);
        boost::system::error_code ec;
        removeTreeAt(dirFd, name, ec);
        if (ec) {
            LOG_ERR("Failed to delete the expired backup item " << folder / name << ". " << ec.message());
            earliest = INT64_MIN;
        }
    }
    return earliest;
}

bool Config::isExpired(int64_t mtime, int64_t expireSecs, int64_t now) {
    return mtime + expireSecs < now;
}

int64_t Config::dueAt(int64_t mtime, int64_t expireSecs) {
    if (mtime == INT64_MIN || mtime == INT64_MAX)
        return mtime;
    return mtime > INT64_MAX - expireSecs - 1 ? INT64_MAX : mtime + expireSecs + 1;
}

int64_t Config::nextWalkAt(int64_t walkedAt, int64_t earliestMtime, int64_t expireSecs) {
    const int64_t gap = std::min(expireSecs + 1, MAX_WALK_GAP_SECS);
    return std::max(walkedAt + 1, std::min(dueAt(earliestMtime, expireSecs), walkedAt + gap));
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
