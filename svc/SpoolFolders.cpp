#include "SpoolFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FolderAt.h"
#include "Log.h"
#include "Platform.h"

namespace fs = boost::filesystem;

namespace {

// How often the rejected folder's name may change hands under the service
// (made, replaced by a link, removed, ...) before it gives up on it.
const int MAX_TURNS = 8;

std::string errnoText(int e) {
    return std::error_code(e, std::generic_category()).message();
}

void warnNoStickyBit(const fs::path& dir, int e) {
    LOG_WARN("Cannot give the folder " << dir << " the sticky bit: any user may remove or rename the items of "
                                                 "others there. "
                                       << errnoText(e));
}

}  // namespace

mode_t SpoolFolders::stickyModeFor(mode_t mode) {
    return (mode & S_IWOTH) ? (mode | S_ISVTX) : mode;
}

bool SpoolFolders::addStickyBit(int dirFd) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return false;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = stickyModeFor(mode);
    return wanted == mode || ::fchmod(dirFd, wanted) == 0;
}

void SpoolFolders::prepareShared(const fs::path& dir, bool ownGroup) {
    Platform::inst()->chkCreateDirPerms(dir, true, true, ownGroup);
    UniqueFd fd = openConfigured(dir);
    if (!fd.valid() || !addStickyBit(fd.get()))
        warnNoStickyBit(dir, errno);
}

void SpoolFolders::prepareRejected(const fs::path& backup, const fs::path& rejected) {
    UniqueFd backupFd = openConfigured(backup);
    if (!backupFd.valid()) {
        warnNoStickyBit(rejected, errno);
        return;
    }
    UniqueFd fd = openRejected(backupFd.get(), rejected.filename().string(), false);
    if (fd.valid() ? !addStickyBit(fd.get()) : errno == EPERM)
        warnNoStickyBit(rejected, errno);
}

UniqueFd SpoolFolders::openConfigured(const fs::path& dir) {
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd SpoolFolders::openRejected(int backupFd, const std::string& name, bool make) {
    for (int turn = 0; turn < MAX_TURNS; ++turn) {
        UniqueFd fd = openFolderAt(backupFd, name);
        if (fd.valid()) {
            struct stat st;
            if (::fstat(fd.get(), &st) != 0)
                return UniqueFd();
            if (st.st_uid != ::geteuid()) {
                errno = EPERM;
                return UniqueFd();
            }
            return fd;
        }
        const int e = errno;
        if (!make)
            return UniqueFd();
        if (e == ENOENT) {
            // Born closed to everybody else, then opened up once it is
            // known to be the folder just made.
            if (::mkdirat(backupFd, name.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return UniqueFd();
            }
            fd = openFolderAt(backupFd, name);
            if (!fd.valid())
                continue;
            if (::fchmod(fd.get(), stickyModeFor(0777)) != 0)
                return UniqueFd();
            return fd;
        }
        if (e != ELOOP && e != ENOTDIR)
            return UniqueFd();
        // Only the entry goes: a folder that took its place meanwhile
        // refuses the unlink and is looked at again.
        if (::unlinkat(backupFd, name.c_str(), 0) == 0) {
            LOG_WARN("Removed the entry \"" << name << "\" of the backup folder: a link or another non-folder ("
                                             << errnoText(e) << ") where the rejected folder belongs");
        } else if (errno != ENOENT && errno != EISDIR) {
            return UniqueFd();
        }
    }
    errno = EAGAIN;
    return UniqueFd();
}
