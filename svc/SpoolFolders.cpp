/*
 * Prepares and opens the spool folders that other users may write to, and clears the incoming
 * folder of what an interruption left. A folder is opened once and its entries are then examined,
 * opened and removed relative to that descriptor, so swapping a path meanwhile does not redirect
 * the work. prepareShared and prepareRejected set the sticky bit on folders; openRejected also
 * creates the rejected folder when asked to. removeIncomingLeftovers sorts entries by name, then
 * checks type, owner and writers before it removes one. Nothing is kept between calls: failures
 * travel through errno or end as log lines.
 */
#include "SpoolFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "FolderAt.h"
#include "ItemFacts.h"
#include "Log.h"
#include "Platform.h"
#include "Settings.h"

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

// Whether no process holds a file at or below the entry `name` of `dirFd`
// (lstat'ed as `st`) open for writing, as far as can be told: false also
// when a file cannot be opened or its writers cannot be told.
bool nobodyWrites(int dirFd, const std::string& name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        // The identity seen by the earlier stat goes along with the open, since the name may stand
        // for another file by now.
        const FileId looked = FileId::of(st);
        UniqueFd fd = openRegularAt(dirFd, name.c_str(), &looked);
        return fd.valid() && writerOf(fd.get()) == FileFacts::Writer::none;
    }
    if (!S_ISDIR(st.st_mode))
        return true;  // links and the like are removed as themselves
    // One file with a writer, at whatever depth, makes the whole folder count as being written. A
    // folder that cannot be opened or listed counts the same, so doubt keeps the item.
    UniqueFd sub = openFolderAt(dirFd, name);
    std::vector<std::string> names;
    if (!sub.valid() || !listFolder(sub.get(), names))
        return false;
    for (const std::string& n : names) {
        struct stat inner;
        if (::fstatat(sub.get(), n.c_str(), &inner, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing says nothing against the rest; another
            // error means its writers cannot be told.
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (!nobodyWrites(sub.get(), n, inner))
            return false;
    }
    return true;
}

}  // namespace

SpoolFolders::Leftover SpoolFolders::incomingLeftoverKind(const std::string& name) {
    // Tested first: a name of both forms counts as spent, and the owner check in
    // removeIncomingLeftovers then does not apply to it.
    if (Platform::isSpentName(name))
        return Leftover::spent;
    const std::string tempExt = "." + Settings::RESERVED_IGNORED_EXT;
    // The name must be longer than the extension. With ".noqd" (5 characters), "a.pdf.noqd" (10)
    // is compared from position 5 and is unfinished, while a bare ".noqd" is none.
    if (name.size() > tempExt.size() && name.compare(name.size() - tempExt.size(), tempExt.size(), tempExt) == 0)
        return Leftover::unfinished;
    return Leftover::none;
}

unsigned SpoolFolders::removeIncomingLeftovers(const fs::path& incoming) {
    UniqueFd dirFd = openConfigured(incoming);
    std::vector<std::string> names;
    if (!dirFd.valid() || !listFolder(dirFd.get(), names)) {
        LOG_WARN("Cannot look for what interrupted drops and moves left in " << incoming << ". " << errnoText(errno));
        return 0;
    }
    unsigned removed = 0;
    for (const std::string& name : names) {
        const Leftover kind = incomingLeftoverKind(name);
        if (kind == Leftover::none)
            continue;
        struct stat st;
        if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Has to come before nobodyWrites, which answers true for links and other special entries
        // and would let them through to the removal.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        if (kind == Leftover::unfinished && st.st_uid != ::geteuid())
            continue;
        const fs::path shown = incoming / name;
        if (!nobodyWrites(dirFd.get(), name, st)) {
            LOG_INFO("Left " << shown << " alone: a process may still be writing it");
            continue;
        }
        boost::system::error_code ec;
        // A failure here is logged and not counted, and the loop goes on with the next name.
        removeTreeAt(dirFd.get(), name, ec);
        if (ec) {
            LOG_WARN("Failed to remove " << shown << " that an interruption left. " << ec.message());
            continue;
        }
        LOG_INFO("Removed " << (kind == Leftover::spent ? "the item set aside for removal " : "the unfinished item ")
                            << shown << " that an interruption left");
        ++removed;
    }
    return removed;
}

mode_t SpoolFolders::stickyModeFor(mode_t mode) {
    // For example 0777 becomes 01777, while 0775 stays as it is because others cannot write.
    return (mode & S_IWOTH) ? (mode | S_ISVTX) : mode;
}

bool SpoolFolders::addStickyBit(int dirFd) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return false;
    // Cuts off the file type but keeps the setgid bit, so that fchmod does not drop it: 042777
    // gives 02777, and 03777 is then set.
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = stickyModeFor(mode);
    // Without a difference fchmod is not called, so a folder of another owner that already has the
    // right mode still succeeds.
    return wanted == mode || ::fchmod(dirFd, wanted) == 0;
}

void SpoolFolders::prepareShared(const fs::path& dir, bool ownGroup) {
    // Comes first because the open below needs an existing folder. What it throws goes to the
    // caller, and the sticky bit is then not tried.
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
    // Without a descriptor only EPERM, which openRejected sets for another user's folder, gets a
    // line. A missing folder or a link stays silent here, as a later call with `make` deals with
    // those.
    if (fd.valid() ? !addStickyBit(fd.get()) : errno == EPERM)
        warnNoStickyBit(rejected, errno);
}

UniqueFd SpoolFolders::openConfigured(const fs::path& dir) {
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd SpoolFolders::openRejected(int backupFd, const std::string& name, bool make) {
    // Each turn starts with a fresh open, so a change made by somebody else between two steps is
    // simply looked at again. A link at the name takes two turns with `make`: the first unlinks
    // it, the second finds ENOENT, creates the folder and returns it.
    for (int turn = 0; turn < MAX_TURNS; ++turn) {
        UniqueFd fd = openFolderAt(backupFd, name);
        if (fd.valid()) {
            struct stat st;
            // Asks the descriptor, not the name, so the owner checked is that of the folder
            // actually returned.
            if (::fstat(fd.get(), &st) != 0)
                return UniqueFd();
            if (st.st_uid != ::geteuid()) {
                errno = EPERM;
                return UniqueFd();
            }
            return fd;
        }
        // Saved because the calls below overwrite errno, and the warning after the unlink still
        // needs the reason.
        const int e = errno;
        if (!make)
            return UniqueFd();
        if (e == ENOENT) {
            // Born closed to everybody else, then opened up once it is
            // known to be the folder just made.
            if (::mkdirat(backupFd, name.c_str(), 0700) != 0) {
                // Somebody else made an entry of this name since the open; the next turn judges it
                // like one found there.
                if (errno == EEXIST)
                    continue;
                return UniqueFd();
            }
            fd = openFolderAt(backupFd, name);
            if (!fd.valid())
                continue;
            // The mode is set here because mkdirat's mode is cut by the umask; fchmod's is not, so
            // the folder really gets 01777.
            if (::fchmod(fd.get(), stickyModeFor(0777)) != 0)
                return UniqueFd();
            return fd;
        }
        // Other errors do not show that the entry is a non-folder, so nothing is removed for them.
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
    // Set explicitly, since errno otherwise holds whatever the last turn left.
    errno = EAGAIN;
    return UniqueFd();
}
