#include "UploadThreadFunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <sstream>
#include <system_error>

#include <boost/filesystem.hpp>

#include "EmailNotify.h"
#include "FolderAt.h"
#include "Log.h"
#include "Platform.h"
#include "QuodraSvc.h"
#include "SpoolFolders.h"
#include "ThreadInet.h"
#include "UniqueFd.h"
#include "Uploader.h"

namespace fs = boost::filesystem;

namespace {

void notifyByMail(const Settings& s, const std::string& text) {
    Inet::EmailNotify mail(s.inetCfg, s.emailCfg);
    mail.bodyStream << text;
}

std::string errnoText(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// The backup folder of `s`, made again when it went missing during the run.
// Returns: an invalid descriptor after an error line.
UniqueFd openBackupFolder(const Settings& s) {
    UniqueFd fd = SpoolFolders::openConfigured(s.backupFolder);
    if (!fd.valid() && errno == ENOENT) {
        try {
            SpoolFolders::prepareShared(s.backupFolder, false);
        } catch (const std::exception& e) {
            LOG_ERR("Failed to create the service backup folder " << s.backupFolder << ". " << e.what());
            return fd;
        }
        fd = SpoolFolders::openConfigured(s.backupFolder);
    }
    if (!fd.valid()) {
        const int e = errno;
        LOG_ERR("Failed to open the service backup folder " << s.backupFolder << ". " << errnoText(e));
    }
    return fd;
}

// Removes the item `p` and all it holds.  Throws: filesystem_error.
void removeItem(const fs::path& p) {
    boost::system::error_code ec;
    removeTree(p, ec);
    if (ec)
        throw fs::filesystem_error("Cannot remove the item", p, ec);
}

}  // namespace

// ---- UploadThreadFunc::WakerUpper ---------------------------------------------------

UploadThreadFunc::WakerUpper::WakerUpper(Config& cfg, UploadThreadFunc& owner)
    : Config::RunningChangeListenerI(cfg), m_owner(owner) {}

UploadThreadFunc::WakerUpper::~WakerUpper() { unregisterListener(); }

void UploadThreadFunc::WakerUpper::onRunningChanged() {
    // Passing through the wait lock orders this wake-up after the waiter's
    // test of the flag: it is either before the test or finds it waiting.
    { std::lock_guard<std::mutex> lock(m_owner.m_waitMutex); }
    m_owner.m_waitCond.notify_all();
}

// ---- UploadThreadFunc ---------------------------------------------------------------

UploadThreadFunc::UploadThreadFunc(QuodraSvc& svc, fs::path&& queued, bool needsMove)
    : m_svc(svc),
      m_queuedPath(std::move(queued)),
      m_needsMove(needsMove),
      m_uploadProgress(std::make_shared<std::atomic<uint32_t>>(0)),
      m_wakerUpper(svc.config, *this) {}

UploadThreadFunc::Readiness UploadThreadFunc::readiness(const fs::path& item, const fs::path& target) {
    struct stat st;
    if (::lstat(item.c_str(), &st) != 0)
        return Readiness::notReady;
    if (S_ISDIR(st.st_mode)) {
        boost::system::error_code ec;
        fs::directory_iterator it(item, ec);
        if (ec || it == fs::directory_iterator())
            return Readiness::notReady;
        const fs::file_status zip = fs::symlink_status(Uploader::zipPathFromPath(target), ec);
        if (zip.type() != fs::file_not_found)
            return Readiness::notReady;
        return Readiness::ready;
    }
    if (!S_ISREG(st.st_mode))
        return Readiness::notPlain;
    // Never through a link, never blocking on a fifo put there meanwhile.
    UniqueFd fd(::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return Readiness::notReady;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Readiness::notPlain;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    return end > 0 ? Readiness::ready : Readiness::notReady;
}

int64_t UploadThreadFunc::nextMoveWait(int64_t waitSecs) { return 2 * waitSecs + 2; }

int64_t UploadThreadFunc::nextRetryWait(int64_t waitSecs) { return waitSecs < 1500 ? 2 * waitSecs + 2 : waitSecs; }

void UploadThreadFunc::threadMain() {
    Config& config = m_svc.config;
    if (!config.running) {
        LOG_INFO("Skipping upload for " << m_queuedPath.filename() << ". Service is stopping uploads");
        m_svc.removeQueued(m_queuedPath, m_uploadProgress.get());
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    try {
        LOG_INFO("Starting upload for " << m_queuedPath.filename());
        std::shared_ptr<const Settings> s = config.settings();
        Inet::InitMode web;
        web.forWeb = 1;
        Inet::ThreadInet::inst()->init(s->inetCfg, web);

        m_targetPath = m_needsMove ? s->spoolFolder / m_queuedPath.filename() : m_queuedPath;
        Uploader uploader(m_targetPath, m_svc, *m_uploadProgress);

        while (config.running) {
            if (m_needsMove) {
                const Readiness r = readiness(m_queuedPath, m_targetPath);
                if (r == Readiness::notPlain) {
                    LOG_WARN("Not uploading " << m_queuedPath
                                              << ": not a regular file or folder. It stays where it is");
                    break;
                }
                if (r == Readiness::ready && Platform::inst()->lockAndMovePath(m_queuedPath, m_targetPath)) {
                    m_waitSecs = 1;
                    m_uploadProgress->store(1);
                    m_needsMove = false;
                } else {
                    if (!waitForMove(s))
                        break;
                    continue;
                }
            }
            if (!tryUploadAgain(uploader))
                break;
            // Also once the wait ended because the flag dropped: the item
            // stays for the next run, and the log says so.
            if (config.running)
                waitFor(m_waitSecs);
            if (!config.running) {
                LOG_WARN("Discontinuing upload of " << m_targetPath << " because service is stopping/pausing");
                break;
            }
        }
    } catch (const FileNotFoundExc&) {
        LOG_INFO("Failed to upload " << m_queuedPath << "! Item disappeared before being able to move it to outgoing");
    } catch (const std::exception& e) {
        LOG_ERR("Failed to upload " << m_queuedPath
                                    << "! It is possible that the file/folder is not and will not be uploaded. Error: "
                                    << e.what());
    } catch (...) {
        LOG_CRIT("Unknown exception while uploading "
                 << m_targetPath << "! It is possible that the file/folder is not and will not be uploaded.");
    }

    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    LOG_INFO("Upload of " << m_targetPath << " took " << secs / 60 << "m:" << secs % 60 << "s");
    m_svc.removeQueued(m_queuedPath, m_uploadProgress.get());
}

bool UploadThreadFunc::waitForMove(const std::shared_ptr<const Settings>& s) {
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(m_queuedPath, ec);
    if (ec || !fs::exists(st))
        throw FileNotFoundExc();
    if (m_waitSecs > 21599) {
        std::ostringstream text;
        text << "Failed to upload " << m_queuedPath << ". Waited too long for the item to be filled/released!";
        notifyByMail(*s, text.str());
        throw std::runtime_error("Waited too long for the item to be filled/released! Giving up.");
    }
    m_waitSecs = nextMoveWait(m_waitSecs);
    LOG_INFO("Cannot move " << m_queuedPath << " to outgoing (empty or locked)! Waiting for " << m_waitSecs
                            << "secs in before trying again.");
    if (!m_svc.config.running) {
        LOG_WARN("Discontinuing upload of " << m_targetPath << " because service is stopping/pausing");
        return false;
    }
    waitFor(m_waitSecs);
    return true;
}

bool UploadThreadFunc::tryUploadAgain(Uploader& uploader) {
    if (uploader.upload()) {
        LOG_INFO("Successfully uploaded " << m_targetPath);
        std::shared_ptr<const Settings> s = uploader.settings();
        if (s->backupExpireSecs != 0) {
            UniqueFd backup = openBackupFolder(*s);
            finalize(&s->backupFolder, backup.get());
        } else {
            finalize(nullptr, -1);
        }
        return false;
    }
    LOG_INFO("Failed to upload " << m_targetPath);

    if (uploader.pauseSecs == -1) {
        std::shared_ptr<const Settings> s = uploader.settings();
        std::ostringstream list;
        boost::system::error_code ec;
        if (fs::is_directory(fs::symlink_status(m_targetPath, ec))) {
            for (fs::directory_iterator it(m_targetPath, ec), end; !ec && it != end; it.increment(ec))
                list << it->path().filename() << "; ";
        } else {
            list << m_targetPath.filename();
        }
        LOG_WARN("Upload for " << list.str() << " rejected");
        std::ostringstream mail;
        if (s->backupExpireSecs != 0) {
            UniqueFd backup = openBackupFolder(*s);
            fs::path destPath = s->rejectedFolder;
            UniqueFd dest;
            if (backup.valid()) {
                dest = SpoolFolders::openRejected(backup.get(), s->rejectedFolder.filename().string(), true);
                if (!dest.valid()) {
                    const int e = errno;
                    LOG_ERR("Failed to create the service rejected folder - using the root backup folder instead. "
                            << s->rejectedFolder << ": " << errnoText(e));
                    dest = std::move(backup);
                    destPath = s->backupFolder;
                }
            }
            const fs::path kept = finalize(&destPath, dest.get());
            mail << "Rejected upload. " << list.str() << "discarded and backed up to " << kept;
        } else {
            finalize(nullptr, -1);
            mail << "Rejected upload. " << list.str() << "discarded";
        }
        notifyByMail(*s, mail.str());
        return false;
    }

    if (!m_svc.config.running)
        return true;

    if (uploader.pauseSecs > 0) {
        m_waitSecs = uploader.pauseSecs;
        LOG_INFO("Server paused upload of " << m_targetPath << " for " << m_waitSecs << "secs");
    } else {
        m_waitSecs = nextRetryWait(m_waitSecs);
        LOG_INFO("Pausing the upload of " << m_targetPath << " for " << m_waitSecs << "secs");
    }
    return true;
}

fs::path UploadThreadFunc::finalize(const fs::path* destFolder, int destFd) {
    fs::path candidate;
    fs::path kept;
    try {
        if (!destFolder) {
            removeItem(m_targetPath);
            LOG_INFO("Item " << m_targetPath << " deleted");
        } else if (destFd < 0) {
            candidate = *destFolder;
            LOG_ERR("Cannot move " << m_targetPath << " to the unusable backup location " << *destFolder
                                   << ". Deleting the item instead!");
            removeItem(m_targetPath);
        } else {
            const std::string stem = m_targetPath.stem().string();
            const std::string ext = m_targetPath.extension().string();
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            std::string name = m_targetPath.filename().string();
            bool moved = false;
            for (int k = 0; k < 999; ++k) {
                candidate = *destFolder / name;
                // Only a free name is tried; the move itself never replaces
                // whatever (a link among others) takes the name meanwhile.
                struct stat st;
                if (::fstatat(destFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                    Platform::inst()->moveInto(m_targetPath, destFd, *destFolder, name)) {
                    LOG_INFO("Item " << m_targetPath << " backed up to " << candidate);
                    kept = candidate;
                    moved = true;
                    break;
                }
                name = stem + "_" + std::to_string(now + k) + ext;
            }
            if (!moved) {
                LOG_ERR("Failed too many times to move " << m_targetPath
                                                         << " to backup folder. Deleting the item instead!");
                removeItem(m_targetPath);
            }
        }
        m_svc.config.cleanOldBackups();
    } catch (const std::exception& e) {
        if (!candidate.empty())
            LOG_ERR("Ignored error while attempting to move uploaded item "
                    << m_targetPath << " to the backup location " << candidate << ". Error: " << e.what());
        else
            LOG_ERR("Ignored error while attempting to remove uploaded item " << m_targetPath
                                                                              << ". Error: " << e.what());
    }
    return kept;
}

void UploadThreadFunc::waitFor(int64_t secs) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    m_waitCond.wait_until(lock, deadline, [this] { return !m_svc.config.running; });
}
