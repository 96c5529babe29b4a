// Folders with their permission rules, moves that never replace (and never
// follow a link below the item moved), the hidden names an item is set
// aside under on its way out of a folder, copies and temporary names.

#include "Platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "FolderAt.h"
#include "FsOps.h"
#include "KillPoint.h"
#include "Log.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;
using boost::system::error_code;
using boost::system::system_category;

namespace {

// The file-system extension that the upload service always ignores: a copy
// that is still arriving under its temporary name is never taken up.
const std::string PARTIAL_COPY_EXT = ".noqd";
// An item set aside whose data is safe elsewhere: only its removal is left.
const std::string SPENT_EXT = ".spent";
// The random part of the hidden names of moves.
const size_t TAG_DIGITS = 12;
// Draws of a hidden name before giving up: with 48 random bits, more than
// one is already a rarity.
const unsigned SPENT_TRIES = 8;
const unsigned PARTIAL_COPY_TRIES = 1000;

error_code errnoCode(int e) {
    return error_code(e, system_category());
}

[[noreturn]] void throwErrno(const char* what, const fs::path& p, int e) {
    throw fs::filesystem_error(what, p, errnoCode(e));
}

// The path without trailing separators, so that "a/b/" names the folder b.
fs::path withoutTrailingSlash(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return fs::path(s);
}

// A copy is as private as its source at most and never more open than to
// its owner: the source's owner bits only.  The items copied are documents
// of whoever put them into a folder every local account may read.
mode_t copyModeOf(const struct stat& st) {
    return st.st_mode & S_IRWXU;
}

// Gives the copy `dst` the source's owner and group, as a rename would have
// kept them, where this process may (it runs as root); else it stays ours,
// which its mode keeps just as private.
void keepOwner(int dst, const struct stat& st) {
    struct stat now;
    if (::fstat(dst, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::geteuid() == 0)
        (void)!::fchown(dst, st.st_uid, st.st_gid);
}

// Copies the open regular file `src` to the new entry `dstName` of `dstDir`
// (never an existing one), born with copyModeOf the source (never opened
// wider, not even while it is written) and the source's owner, and syncs
// it.  `from` and `to` name them in errors.
void copyFileSynced(int src, const struct stat& st, int dstDir, const char* dstName, const fs::path& from,
                    const fs::path& to, bool& created) {
    UniqueFd dst = createNewAt(dstDir, dstName, copyModeOf(st));
    if (dst.get() < 0)
        throwErrno("Cannot create the copy", to, errno);
    created = true;

    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t got = ::read(src, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Cannot read the file to copy", from, errno);
        }
        if (got == 0)
            break;
        if (!writeAll(dst.get(), buf.data(), size_t(got)))
            throwErrno("Cannot write the copy", to, errno);
    }
    keepOwner(dst.get(), st);
    if (::fsync(dst.get()) != 0)
        throwErrno("Cannot sync the copy", to, errno);
    if (!dst.close())
        throwErrno("Cannot close the copy", to, errno);
}

// Copies the link `srcName` of `srcDir` as a link.
void copyLink(int srcDir, const char* srcName, const struct stat& st, int dstDir, const char* dstName,
              const fs::path& from, const fs::path& to, bool& created) {
    std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
        ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
        if (n < 0)
            throwErrno("Cannot read the link to copy", from, errno);
        if (size_t(n) < target.size()) {
            target[size_t(n)] = '\0';
            break;
        }
        target.resize(target.size() * 2);  // the link grew since it was examined
    }
    if (::symlinkat(target.data(), dstDir, dstName) != 0)
        throwErrno("Cannot create the link copy", to, errno);
    created = true;
}

// Copies the entry `srcName` of the open folder `srcDir` to the new entry
// `dstName` of `dstDir` (either folder AT_FDCWD: the name is a path): a
// link as a link, a regular file with its content, a folder with its whole
// tree; files and folders with the source's owner and copyModeOf its mode.  Nothing is ever followed through a link,
// also when an entry is swapped for one while it is copied: each entry is opened below its folder's descriptor, never
// by a path.  `from` and `to` name the two in errors; `created` turns true once the target entry exists.  Throws
// filesystem_error, also for items that are neither (devices, sockets,
// pipes).
void copyItem(int srcDir, const char* srcName, int dstDir, const char* dstName, const fs::path& from,
              const fs::path& to, bool& created) {
    struct stat st;
    if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno("Cannot examine the item to copy", from, errno);
    if (S_ISLNK(st.st_mode)) {
        copyLink(srcDir, srcName, st, dstDir, dstName, from, to, created);
    } else if (S_ISREG(st.st_mode)) {
        // Never blocking on a fifo put there meanwhile either.
        const FileId looked = FileId::of(st);
        UniqueFd src = openRegularAt(srcDir, srcName, &looked, &st);
        if (!src.valid() && (errno == EINVAL || errno == ESTALE))
            throwErrno("The file to copy changed while it was copied", from, ENOTSUP);
        if (!src.valid())
            throwErrno("Cannot open the file to copy", from, errno);
        copyFileSynced(src.get(), st, dstDir, dstName, from, to, created);
    } else if (S_ISDIR(st.st_mode)) {
        UniqueFd src = openFolderAt(srcDir, srcName);
        if (!src.valid())
            throwErrno("Cannot open the folder to copy", from, errno);
        if (::fstat(src.get(), &st) != 0)
            throwErrno("Cannot examine the folder to copy", from, errno);
        if (::mkdirat(dstDir, dstName, 0700) != 0)
            throwErrno("Cannot create the folder copy", to, errno);
        created = true;
        UniqueFd dst = openFolderAt(dstDir, dstName);
        if (!dst.valid())
            throwErrno("Cannot open the folder copy", to, errno);
        std::vector<std::string> names;
        if (!listFolder(src.get(), names))
            throwErrno("Cannot list the folder to copy", from, errno);
        for (const std::string& n : names) {
            bool inner = false;
            copyItem(src.get(), n.c_str(), dst.get(), n.c_str(), from / n, to / n, inner);
        }
        keepOwner(dst.get(), st);
        // Born 0700, and without the set-group-id bit a folder made in such
        // a folder takes over: only ever narrowed from there.
        if (::fchmod(dst.get(), copyModeOf(st)) != 0)
            throwErrno("Cannot set the mode of the folder copy", to, errno);
        if (::fsync(dst.get()) != 0)
            throwErrno("Cannot sync the folder copy", to, errno);
    } else {
        throw fs::filesystem_error("Cannot copy an item that is neither file, folder nor link", from,
                                   errnoCode(ENOTSUP));
    }
}

std::string randomTag() {
    static const char HEX[] = "0123456789abcdef";
    // Seeded once per thread: opening the system's source costs more than
    // the move the name is for, and a taken name is tried again anyway.
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        return (static_cast<unsigned long>(rd()) << 32) ^ rd();
    }()};
    unsigned long v = gen();
    std::string tag;
    for (size_t i = 0; i < TAG_DIGITS; ++i, v >>= 4)
        tag += HEX[v & 0xf];
    return tag;
}

// A fresh hidden name of a move: "." + random digits + `ext`.
std::string taggedName(const std::string& ext) {
    return "." + randomTag() + ext;
}

// Whether `name` ends in "." + TAG_DIGITS lower-case hexadecimal digits +
// `ext` and starts with a dot: exactly that when `exact`, else with
// anything between the two dots.
bool isTaggedName(const std::string& name, const std::string& ext, bool exact) {
    const size_t tail = 1 + TAG_DIGITS + ext.size();
    if (name.size() < tail || name[0] != '.' || (exact && name.size() != tail))
        return false;
    const size_t digits = name.size() - ext.size() - TAG_DIGITS;
    if (name[digits - 1] != '.' || name.compare(digits + TAG_DIGITS, ext.size(), ext) != 0)
        return false;
    for (size_t i = digits; i < digits + TAG_DIGITS; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Copy to a partial copy name beside the entry `to` of `toDir`, rename into
// place without replacing, then set the source aside and remove it.
// `shown` names the target in errors.  Returns 0 or the error.
error_code moveAcrossFileSystems(const fs::path& from, int toDir, const fs::path& to, const fs::path& shown) {
    const fs::path dir = to.parent_path();
    // The name is reserved by nothing but its randomness; the copy is then
    // created exclusively under it.
    int err = EEXIST;
    const FsOps::ClaimedName free = FsOps::claimFreeName(
        PARTIAL_COPY_TRIES, [&dir](unsigned) { return (dir / taggedName(PARTIAL_COPY_EXT)).string(); },
        [toDir, &err](const std::string& name) { return FsOps::claimIfFree(toDir, name, err); });
    if (free.name.empty())
        return errnoCode(free.outcome == FsOps::NameClaim::failed ? err : EEXIST);
    const fs::path tmp = free.name;

    bool created = false;
    try {
        copyItem(AT_FDCWD, from.c_str(), toDir, tmp.c_str(), from, shown.parent_path() / tmp.filename(), created);
        killPointForTests("move-copy-written");
        if (int e = FsOps::renameNoReplace(toDir, tmp.c_str(), toDir, to.c_str()))
            throwErrno("Cannot rename the copy into place", shown, e);
        created = false;
        if (int e = toDir != AT_FDCWD ? FsOps::syncFolder(toDir) : FsOps::syncFolder(dir))
            throwErrno("Cannot sync", shown.parent_path(), e);
    } catch (const fs::filesystem_error& e) {
        if (created) {
            error_code ignored;
            removeTreeAt(toDir, tmp.string(), ignored);
        }
        return e.code();
    }
    killPointForTests("move-copy-in-place");
    // The copy is whole in place: the source leaves its name in one step
    // before its removal starts, else a crash in the middle of that would
    // leave part of it to be taken for an item.
    fs::path spent = withoutTrailingSlash(from);
    if (!Platform::isSpentName(spent.filename().string())) {
        fs::path hidden = Platform::inst()->setAsideSpent(spent);
        if (!hidden.empty())
            spent = hidden;
    }
    error_code ec;
    removeTree(spent, ec);
    return ec;
}

}  // namespace

// ---- folders -----------------------------------------------------------------

void setNewDirPermsImplNotWin(const fs::path& dir, bool shared, bool allWrite) {
    unsigned mode = !shared ? 0750 : (allWrite ? 0777 : 0775);
    fs::permissions(dir, static_cast<fs::perms>(mode));
}

void setNewDirPermsImpl(const fs::path& dir, bool shared, bool allWrite, bool ownGroup) {
    setNewDirPermsImplNotWin(dir, shared, allWrite);
    if (!ownGroup)
        return;

    uid_t uid = ::getuid();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? size_t(hint) : 1024);
    struct passwd pw;
    struct passwd* entry = nullptr;
    int rc;
    for (;;) {
        rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &entry);
        if (rc == ERANGE && buf.size() < (size_t(1) << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (rc != 0 || !entry) {
        LOG_ERR("Failed to retrieve gid for the uid " << uid << ", res: " << rc
                                                      << ", ptr: " << static_cast<const void*>(entry));
        throw std::runtime_error("Failed to retrieve gid for user!");
    }
    if (::chown(dir.c_str(), uid, entry->pw_gid) != 0)
        throwErrno("Failed to set folder ownership!", dir, errno);
    fs::permissions(dir, fs::add_perms | fs::set_gid_on_exe);
}

void Platform::chkCreateDirPerms(const fs::path& dirIn, bool shared, bool allWrite, bool ownGroup) const {
    fs::path dir = withoutTrailingSlash(dirIn);
    if (fs::exists(dir))
        return;
    fs::path parent = dir.parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    // Born closed to everybody else, then opened up to its mode, so the
    // folder is never wider open than the table says.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        if (e == EEXIST && fs::is_directory(dir))
            return;  // made meanwhile by someone else: it stays as it is
        throwErrno("Cannot create folder", dir, e);
    }
    setNewDirPermsImpl(dir, shared, allWrite, ownGroup);
}

// ---- moves -------------------------------------------------------------------

namespace {

// move() and moveInto(): `to` is the entry of `toDir` (a path for
// AT_FDCWD), `shown` its path for the warning line.
bool moveTo(const fs::path& from, int toDir, const fs::path& to, const fs::path& shown) {
    error_code ec;
    if (int e = FsOps::renameNoReplace(AT_FDCWD, from.c_str(), toDir, to.c_str()))
        ec = e == EXDEV ? moveAcrossFileSystems(from, toDir, to, shown) : errnoCode(e);
    if (!ec)
        return true;
    LOG_WARN("Attempt to move " << from << " to " << shown << " failed! Cat: " << ec.category().name()
                                << ". Ec: " << ec.category().name() << ":" << ec.value()
                                << ". Msg: " << ec.message());
    return false;
}

}  // namespace

bool Platform::move(const fs::path& from, const fs::path& to) const {
    return moveTo(from, AT_FDCWD, to, to);
}

bool Platform::moveInto(const fs::path& from, int dirFd, const fs::path& dirPath, const std::string& name) const {
    const fs::path shown = dirPath / name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        LOG_WARN("Attempt to move " << from << " to " << shown << " failed! Not a name of a folder entry");
        return false;
    }
    return moveTo(from, dirFd, name, shown);
}

bool Platform::lockAndMovePath(const fs::path& from, const fs::path& to) const {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0)
        return false;
    return move(from, to);
}

// ---- setting aside -------------------------------------------------------------

int Platform::renameInFolder(const fs::path& item, const std::string& newName, bool syncNow) const {
    if (newName.empty() || newName == "." || newName == ".." || newName.find('/') != std::string::npos)
        return EINVAL;
    const fs::path from = withoutTrailingSlash(item);
    const fs::path dir = from.parent_path();
    if (int e = FsOps::renameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, (dir / newName).c_str()))
        return e;
    if (syncNow)
        FsOps::syncFolder(dir);  // a failure costs only durability
    return 0;
}

fs::path Platform::setAsideSpent(const fs::path& item, bool syncNow) const {
    const fs::path from = withoutTrailingSlash(item);
    int e = EEXIST;
    // A name taken meanwhile only costs another draw.
    const FsOps::ClaimedName spent = FsOps::claimFreeName(
        SPENT_TRIES, [](unsigned) { return taggedName(SPENT_EXT); },
        [&](const std::string& name) {
            e = renameInFolder(from, name, syncNow);
            return e == 0 ? FsOps::NameClaim::claimed : e == EEXIST ? FsOps::NameClaim::taken : FsOps::NameClaim::failed;
        });
    if (!spent.name.empty())
        return from.parent_path() / spent.name;
    LOG_WARN("Failed to set aside " << from << " for its removal. " << errnoCode(e).message());
    return fs::path();
}

bool Platform::isSpentName(const std::string& fileName) {
    return isTaggedName(fileName, SPENT_EXT, true);
}

bool Platform::isPartialCopyName(const std::string& fileName) {
    return isTaggedName(fileName, PARTIAL_COPY_EXT, false);
}

unsigned Platform::removeMoveLeftovers(int dirFd, const fs::path& dir) const {
    std::vector<std::string> names;
    if (!listFolder(dirFd, names)) {
        const int e = errno;
        LOG_WARN("Cannot look for what a crash left of moves in " << dir << ". " << errnoCode(e).message());
        return 0;
    }
    unsigned removed = 0;
    for (const std::string& name : names) {
        const bool partial = isPartialCopyName(name);
        if (!partial && !isSpentName(name))
            continue;
        const char* what = partial ? "the partial copy " : "the item set aside for removal ";
        error_code ec;
        removeTreeAt(dirFd, name, ec);
        if (ec) {
            LOG_WARN("Failed to remove " << what << dir / name << " that a crash left. " << ec.message());
            continue;
        }
        LOG_INFO("Removed " << what << dir / name << " that a crash left");
        ++removed;
    }
    return removed;
}

// ---- copies ------------------------------------------------------------------

void Platform::copy(const fs::path& from, const fs::path& to) const {
    if (fs::is_directory(from))
        copyDirImpl(from, to, false, true);
    else
        fs::copy_file(from, to, fs::copy_options::none);
}

void Platform::copyDirImpl(const fs::path& from, const fs::path& to, bool overwrite, bool topLevel) const {
    if (overwrite && topLevel) {
        error_code ec;
        removeTree(to, ec);
        if (ec)
            throw fs::filesystem_error("Cannot remove the folder to overwrite", to, ec);
    }
    fs::create_directories(to);
    for (fs::directory_iterator it(from), end; it != end; ++it) {
        fs::path target = to / it->path().filename();
        // A link to a folder is not followed: it could lead back up the tree.
        if (fs::is_directory(it->symlink_status()))
            copyDirImpl(it->path(), target, overwrite, false);
        else
            fs::copy_file(it->path(), target,
                          overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::skip_existing);
    }
}

// ---- temporary names ---------------------------------------------------------

fs::path Platform::genPath4TempFile(const std::string& prefix, const std::string& suffix) const {
    fs::path dir = sysCfgDir() / "tmp";
    chkCreateDirPerms(dir, false, false, false);
    std::random_device rd;
    std::mt19937 gen(rd());
    const unsigned long first = std::uniform_int_distribution<unsigned long>(0, 9999)(gen);
    int err = 0;
    const FsOps::ClaimedName free = FsOps::claimFreeName(
        std::numeric_limits<unsigned>::max(),
        [&](unsigned i) { return (dir / (prefix + "_" + std::to_string(first + 17ul * i) + suffix)).string(); },
        [&err](const std::string& name) { return FsOps::claimIfFree(AT_FDCWD, name, err); });
    if (free.name.empty())
        throwErrno("Cannot examine the temporary name", free.lastTried, err);
    const fs::path candidate = free.name;
    LOG_TRACE("Generated temp upload file name " << candidate);
    return candidate;
}
