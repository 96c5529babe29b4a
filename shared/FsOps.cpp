/*
 * Wraps renames, syncs and name searches over the Linux calls and hands their failures back as
 * errno values or outcomes. claimFreeName touches no disk itself: it drives a caller's claim from
 * name to name, and putAside plugs renameNoReplace into it. The syncs that take a path share one
 * open-and-fsync helper.
 */
#include "FsOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "UniqueFd.h"

namespace fs = boost::filesystem;

namespace FsOps {

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return 0;
    const int e = errno;
    // Only these two can mean that the flag is not supported; any other errno, EEXIST included, is
    // the final answer.
    if (e != EINVAL && e != ENOSYS)
        return e;
    // A file system without the flag: the best left is a test before the
    // rename.
    struct stat st;
    if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    // Only ENOENT shows the name to be free; after another error, such as EACCES, nothing is
    // renamed.
    if (errno != ENOENT)
        return errno;
    return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

namespace {

int openAndSync(const char* path, int flags) {
    UniqueFd fd(::open(path, flags | O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

int syncPath(const fs::path& p) {
    return openAndSync(p.c_str(), 0);
}

int syncFolder(int dirFd) {
    return ::fsync(dirFd) == 0 ? 0 : errno;
}

int syncFolder(const fs::path& dir) {
    // The parent of a bare name such as "a.txt" is empty, and opening an empty path would fail
    // with ENOENT.
    return openAndSync(dir.empty() ? "." : dir.c_str(), O_DIRECTORY);
}

int syncFolderOf(const fs::path& entry) {
    return syncFolder(entry.parent_path());
}

bool isFreeName(int dirFd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

NameClaim claimIfFree(int dirFd, const std::string& name, int& err) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return NameClaim::taken;
    err = errno;
    return err == ENOENT ? NameClaim::claimed : NameClaim::failed;
}

// A taken name costs one try, a failure ends the search at once: with tries 0 and 1 taken and 2
// free, the name becomes nameFor(2).
ClaimedName claimFreeName(unsigned maxTries, const std::function<std::string(unsigned n)>& nameFor,
                          const std::function<NameClaim(const std::string& name)>& claim) {
    ClaimedName result;
    for (unsigned n = 0; n < maxTries; ++n) {
        result.lastTried = nameFor(n);
        result.outcome = claim(result.lastTried);
        if (result.outcome == NameClaim::claimed) {
            result.name = result.lastTried;
            return result;
        }
        if (result.outcome == NameClaim::failed)
            return result;
    }
    // Reached with maxTries 0 as well; lastTried is then empty.
    result.outcome = NameClaim::taken;
    return result;
}

// ---- Entries in the way ----------------------------------------------------

fs::path putAside(const fs::path& entry, int& err) {
    const fs::path dir = entry.parent_path();
    const std::string base = "." + entry.filename().string() + ".aside-";
    ClaimedName claimed = claimFreeName(
        1000, [&](unsigned n) { return (dir / (base + std::to_string(n))).string(); },
        [&](const std::string& name) {
            const int rc = renameNoReplace(AT_FDCWD, entry.c_str(), AT_FDCWD, name.c_str());
            if (rc == 0)
                return NameClaim::claimed;
            // Set for taken names too, so err may hold EEXIST although a later try succeeded: the
            // returned path tells success, not err.
            err = rc;
            return rc == EEXIST ? NameClaim::taken : NameClaim::failed;
        });
    if (claimed.outcome == NameClaim::claimed)
        return claimed.name;
    if (claimed.outcome == NameClaim::taken)
        err = EEXIST;
    return fs::path();
}

const char* kindOf(unsigned mode) {
    // The mask leaves only the file type: 0100644 becomes 0100000, which has no case of its own
    // and falls to the default.
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "a file";
    }
}

}  // namespace FsOps
