#include "UploadThreadFunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <sstream>
#include <system_error>

#include <boost/filesystem.hpp>

#include "ArchiveSwap.h"
#include "EmailNotify.h"
#include "FolderAt.h"
#include "FolderSyncer.h"
#include "FsOps.h"
#include "KillPoint.h"
#include "Log.h"
#include "Platform.h"
#include "SpoolFolders.h"
#include "ThreadInet.h"
#include "UniqueFd.h"
#include "Uploader.h"
#include "Utf8.h"

namespace fs = boost::filesystem;

namespace {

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

// The longest name of a folder entry, in bytes.
const size_t NAME_MAX_BYTES = 255;

// Moves `item` into the open folder `destFd` (`dest` is its path) under the
// name `own` or, when that is taken, the first free numbered name; never
// through a link at that name.  `tried` follows the path tried last.
// Returns: the path it got; empty when `destFd` is not open, when the move
// failed for another reason than a name taken meanwhile (a full disk would
// fail every name alike), or after 999 names (`tooMany`).
fs::path moveUnderFreeName(const fs::path& item, const std::string& own, const fs::path& dest, int destFd,
                           fs::path& tried, bool& tooMany) {
    tried = dest;
    if (destFd < 0)
        return fs::path();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const FsOps::ClaimedName got = FsOps::claimFreeName(
        999, [&](unsigned n) { return n == 0 ? own : UploadThreadFunc::numberedName(own, now + n - 1); },
        [&](const std::string& name) {
            tried = dest / name;
            // Only a free name is tried; the move itself never replaces
            // whatever (a link among others) takes the name meanwhile.
            if (!FsOps::isFreeName(destFd, name))
                return FsOps::NameClaim::taken;
            if (Platform::inst()->moveInto(item, destFd, dest, name))
                return FsOps::NameClaim::claimed;
            return FsOps::isFreeName(destFd, name) ? FsOps::NameClaim::failed : FsOps::NameClaim::taken;
        });
    if (!got.name.empty())
        return dest / got.name;
    tooMany = got.outcome == FsOps::NameClaim::taken;
    return fs::path();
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

UploadThreadFunc::UploadThreadFunc(UploadHost& host, fs::path&& queued, bool needsMove)
    : m_host(host),
      m_queuedPath(std::move(queued)),
      m_needsMove(needsMove),
      m_uploadProgress(std::make_shared<std::atomic<uint32_t>>(0)),
      m_wakerUpper(host.runConfig(), *this) {}

UploadThreadFunc::Readiness UploadThreadFunc::readiness(const ItemFacts& now, const ItemFacts* before,
                                                        bool forMove) {
    using Type = FileFacts::Type;
    switch (now.self.type) {
    case Type::missing:
        return Readiness::notReady;
    case Type::other:
        return Readiness::notPlain;
    case Type::regular:
    case Type::folder:
        break;
    }
    // An empty file in a folder may be one a copy has just made: only what
    // else the folder holds tells that it was filled.
    auto content = [](const FileFacts& f) { return f.type != Type::regular || f.size > 0; };
    const bool isFile = now.self.type == Type::regular;
    const bool complete =
        isFile ? now.self.readable && now.self.size > 0
               : now.listed && (!forMove || (!now.zipTaken && std::any_of(now.entries.begin(), now.entries.end(), content)));
    const bool changed = before && !now.sameAs(*before);
    if (!complete || now.anyWriter(FileFacts::Writer::writing))
        return changed ? Readiness::lookAgain : Readiness::notReady;
    // Nothing holds a folder's files open between two files of a copy, and
    // nothing tells about a file whose writers cannot be told: both must
    // look the same twice.
    const bool twice = !isFile || now.anyWriter(FileFacts::Writer::unknown);
    if (twice && (!before || changed))
        return Readiness::lookAgain;
    return Readiness::ready;
}

int64_t UploadThreadFunc::nextMoveWait(int64_t waitSecs) { return 2 * waitSecs + 2; }

int64_t UploadThreadFunc::nextRetryWait(int64_t waitSecs) { return waitSecs < 1500 ? 2 * waitSecs + 2 : waitSecs; }

void UploadThreadFunc::threadMain() {
    Config& config = m_host.runConfig();
    if (!config.running) {
        LOG_INFO("Skipping upload for " << m_queuedPath.filename() << ". Service is stopping uploads");
        m_host.removeQueued(m_queuedPath, m_uploadProgress.get());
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
        Uploader uploader(m_targetPath, m_host, *m_uploadProgress);

        // A leftover of an earlier run may be a file some process was still
        // writing when the run started: it waits as a new item does.
        if (waitUntilReady(s)) {
            while (config.running) {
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
    m_host.removeQueued(m_queuedPath, m_uploadProgress.get());
}

bool UploadThreadFunc::waitUntilReady(const std::shared_ptr<const Settings>& s) {
    const fs::path zip = ArchiveSwap::zipPathFromPath(m_targetPath);
    ItemFacts before;
    bool looked = false;
    while (m_host.runConfig().running) {
        const fs::path& item = m_needsMove ? m_queuedPath : m_targetPath;
        ItemFacts now = ItemFacts::of(item, m_needsMove ? &zip : nullptr);
        const Readiness r = readiness(now, looked ? &before : nullptr, m_needsMove);
        before = std::move(now);
        looked = true;
        switch (r) {
        case Readiness::notPlain:
            LOG_WARN("Not uploading " << item << ": not a regular file or folder. It stays where it is");
            return false;
        case Readiness::lookAgain:
            // Still being filled: neither a growing wait nor one that
            // counts towards giving up.
            LOG_TRACE("Item " << item << " is still being filled or was just filled; looking again in "
                              << LOOK_AGAIN_SECS << "secs");
            waitFor(LOOK_AGAIN_SECS);
            continue;
        case Readiness::ready:
            if (!m_needsMove)
                return true;
            if (Platform::inst()->lockAndMovePath(m_queuedPath, m_targetPath)) {
                m_waitSecs = 1;
                m_uploadProgress->store(1);
                m_needsMove = false;
                return true;
            }
            break;
        case Readiness::notReady:
            break;
        }
        if (!waitForMove(s))
            return false;
    }
    LOG_WARN("Discontinuing upload of " << m_targetPath << " because service is stopping/pausing");
    return false;
}

bool UploadThreadFunc::waitForMove(const std::shared_ptr<const Settings>& s) {
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(m_queuedPath, ec);
    if (ec || !fs::exists(st))
        throw FileNotFoundExc();
    if (m_waitSecs > 21599) {
        std::ostringstream text;
        text << "Failed to upload " << m_queuedPath << ". Waited too long for the item to be filled/released!";
        Inet::notifyByMail(s->inetCfg, s->emailCfg, text.str());
        throw std::runtime_error("Waited too long for the item to be filled/released! Giving up.");
    }
    m_waitSecs = nextMoveWait(m_waitSecs);
    if (m_needsMove)
        LOG_INFO("Cannot move " << m_queuedPath << " to outgoing (empty or locked)! Waiting for " << m_waitSecs
                                << "secs in before trying again.");
    else
        LOG_INFO("Cannot upload " << m_queuedPath << " yet (empty or still open for writing)! Waiting for "
                                  << m_waitSecs << "secs in before trying again.");
    if (!m_host.runConfig().running) {
        LOG_WARN("Discontinuing upload of " << m_targetPath << " because service is stopping/pausing");
        return false;
    }
    waitFor(m_waitSecs);
    return true;
}

bool UploadThreadFunc::tryUploadAgain(Uploader& uploader) {
    const Uploader::Outcome outcome = uploader.upload();
    if (outcome.kind == Uploader::Outcome::Kind::delivered) {
        LOG_INFO("Successfully uploaded " << m_targetPath);
        std::shared_ptr<const Settings> s = uploader.settings();
        if (s->backupExpireSecs != 0) {
            UniqueFd backup = openBackupFolder(*s);
            finalize(&s->backupFolder, backup.get(), false);
        } else {
            finalize(nullptr, -1, false);
        }
        return false;
    }
    LOG_INFO("Failed to upload " << m_targetPath);

    if (outcome.kind == Uploader::Outcome::Kind::refused) {
        putAwayRefused(*uploader.settings());
        return false;
    }

    if (!m_host.runConfig().running)
        return true;

    // A wait of 0 is the server's too: the other site is not tried, but the
    // next attempt waits as after a plain failure.
    if (outcome.kind == Uploader::Outcome::Kind::serverWait && outcome.waitSecs > 0) {
        m_waitSecs = outcome.waitSecs;
        LOG_INFO("Server paused upload of " << m_targetPath << " for " << m_waitSecs << "secs");
    } else {
        m_waitSecs = nextRetryWait(m_waitSecs);
        LOG_INFO("Pausing the upload of " << m_targetPath << " for " << m_waitSecs << "secs");
    }
    return true;
}

void UploadThreadFunc::putAwayRefused(const Settings& s) {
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
    if (s.backupExpireSecs != 0) {
        UniqueFd backup = openBackupFolder(s);
        fs::path destPath = s.rejectedFolder;
        UniqueFd dest;
        if (backup.valid()) {
            dest = SpoolFolders::openRejected(backup.get(), s.rejectedFolder.filename().string(), true);
            if (!dest.valid()) {
                const int e = errno;
                LOG_ERR("Failed to create the service rejected folder - using the root backup folder instead. "
                        << s.rejectedFolder << ": " << errnoText(e));
                dest = std::move(backup);
                destPath = s.backupFolder;
            }
        }
        const fs::path kept = finalize(&destPath, dest.get(), true);
        if (kept == m_targetPath)
            mail << "Rejected upload. " << list.str() << "could not be moved to " << destPath << " and stays in "
                 << m_targetPath << ". The next run tries again";
        else
            mail << "Rejected upload. " << list.str() << "discarded and backed up to " << kept;
    } else {
        finalize(nullptr, -1, true);
        mail << "Rejected upload. " << list.str() << "discarded";
    }
    Inet::notifyByMail(s.inetCfg, s.emailCfg, mail.str());
}

fs::path UploadThreadFunc::finalize(const fs::path* destFolder, int destFd, bool refused) {
    const Platform& platform = *Platform::inst();
    fs::path candidate;
    fs::path kept;
    bool syncLater = false;
    try {
        // The item as it is handled from here on: under its spent name once
        // it is set aside.
        fs::path item = m_targetPath;
        if (!refused || !destFolder) {
            // A file leaves in one step, whatever follows: the outgoing
            // folder is synced once it has left, off this thread.
            struct stat st;
            syncLater = ::lstat(m_targetPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            const fs::path spent = platform.setAsideSpent(m_targetPath, !syncLater);
            if (!spent.empty()) {
                LOG_TRACE("Item " << m_targetPath << " set aside as " << spent);
                item = spent;
                killPointForTests("finalize-set-aside");
            }
        }
        if (!destFolder) {
            if (syncLater && item != m_targetPath) {
                // Set aside, it is out of the spool; the removal and the
                // folder's sync follow off this thread.
                m_host.outgoingSyncer().requestRemoval(item);
                syncLater = false;
            } else {
                removeItem(item);
            }
            LOG_INFO("Item " << m_targetPath << " deleted");
        } else {
            bool tooMany = false;
            kept = moveUnderFreeName(item, m_targetPath.filename().string(), *destFolder, destFd, candidate,
                                     tooMany);
            if (!kept.empty()) {
                LOG_INFO("Item " << m_targetPath << " backed up to " << kept);
                // It keeps its own time, which may be long past: the
                // expiry must not wait for its next walk to see it.
                struct stat st;
                if (::fstatat(destFd, kept.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    m_host.runConfig().backupPlaced(static_cast<int64_t>(st.st_mtime));
            } else if (refused) {
                LOG_ERR("Failed to move the rejected item " << m_targetPath << " to " << *destFolder
                                                            << ". It stays in the outgoing folder; the next run "
                                                               "tries again");
                kept = m_targetPath;
            } else {
                if (tooMany)
                    LOG_ERR("Failed too many times to move " << m_targetPath
                                                             << " to backup folder. Deleting the item instead!");
                else
                    LOG_ERR("Failed to move " << m_targetPath << " to the backup location " << *destFolder
                                              << ". Deleting the item instead!");
                removeItem(item);
            }
        }
        m_host.runConfig().cleanOldBackups();
    } catch (const std::exception& e) {
        if (!candidate.empty())
            LOG_ERR("Ignored error while attempting to move uploaded item "
                    << m_targetPath << " to the backup location " << candidate << ". Error: " << e.what());
        else
            LOG_ERR("Ignored error while attempting to remove uploaded item " << m_targetPath
                                                                              << ". Error: " << e.what());
    }
    if (syncLater)
        m_host.outgoingSyncer().request(m_targetPath.parent_path());
    return kept;
}

void UploadThreadFunc::recoverInterruptedMoves(const Settings& s) {
    const Platform& platform = *Platform::inst();
    UniqueFd out = SpoolFolders::openConfigured(s.spoolFolder);
    if (out.valid())
        platform.removeMoveLeftovers(out.get(), s.spoolFolder);
    if (s.backupFolder.empty())
        return;
    UniqueFd backup = SpoolFolders::openConfigured(s.backupFolder);
    if (!backup.valid())
        return;
    platform.removeMoveLeftovers(backup.get(), s.backupFolder);
    UniqueFd rejected = SpoolFolders::openRejected(backup.get(), s.rejectedFolder.filename().string(), false);
    if (rejected.valid())
        platform.removeMoveLeftovers(rejected.get(), s.rejectedFolder);
}

std::string UploadThreadFunc::numberedName(const std::string& name, int64_t number) {
    const fs::path p(name);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    const std::string tag = "_" + std::to_string(number);
    const size_t fixed = tag.size() + ext.size();
    stem = utf8::cut(stem, fixed < NAME_MAX_BYTES ? NAME_MAX_BYTES - fixed : 0);
    ext = utf8::cut(ext, NAME_MAX_BYTES - tag.size() - stem.size());
    return stem + tag + ext;
}

void UploadThreadFunc::waitFor(int64_t secs) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    m_waitCond.wait_until(lock, deadline, [this] { return !m_host.runConfig().running; });
}
