// Folders with their permission rules, moves that never replace, copies and
// temporary names.

#include "Platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "Log.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;
using boost::system::error_code;
using boost::system::system_category;

namespace {

// The file-system extension that the upload service always ignores: a copy
// that is still arriving under its temporary name is never taken up.
const char* const PARTIAL_COPY_EXT = ".noqd";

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

// Renames without ever replacing what is at `to`.  Returns 0 or the errno.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int e = errno;
    if (e != EINVAL && e != ENOSYS)
        return e;
    // A file system without the flag: the best left is a test before the
    // rename.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void syncPath(const fs::path& p, int flags) {
    UniqueFd fd(::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("Cannot open for sync", p, errno);
    if (::fsync(fd.get()) != 0)
        throwErrno("Cannot sync", p, errno);
}

// Copies the regular file `from` to the new file `to` (never an existing
// one) with the source's mode, and syncs it.
void copyFileSynced(const fs::path& from, const fs::path& to, bool& created) {
    UniqueFd src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0)
        throwErrno("Cannot open the file to copy", from, errno);
    struct stat st;
    if (::fstat(src.get(), &st) != 0)
        throwErrno("Cannot examine the file to copy", from, errno);
    UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (dst.get() < 0)
        throwErrno("Cannot create the copy", to, errno);
    created = true;

    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t got = ::read(src.get(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("Cannot read the file to copy", from, errno);
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(dst.get(), buf.data() + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("Cannot write the copy", to, errno);
            }
            done += put;
        }
    }
    if (::fchmod(dst.get(), st.st_mode & 07777) != 0)
        throwErrno("Cannot set the mode of the copy", to, errno);
    if (::fsync(dst.get()) != 0)
        throwErrno("Cannot sync the copy", to, errno);
    if (!dst.close())
        throwErrno("Cannot close the copy", to, errno);
}

// Copies the item `from` (a file, a symbolic link as a link, or a folder
// with its whole tree) to `to`, which must not exist; `created` turns true
// once `to` itself has been made.  Throws filesystem_error, also for items
// that are neither (devices, sockets, pipes).
void copyItem(const fs::path& from, const fs::path& to, bool& created) {
    fs::file_status st = fs::symlink_status(from);
    if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to);
        created = true;
    } else if (fs::is_regular_file(st)) {
        copyFileSynced(from, to, created);
    } else if (fs::is_directory(st)) {
        if (::mkdir(to.c_str(), 0700) != 0)
            throwErrno("Cannot create the folder copy", to, errno);
        created = true;
        for (fs::directory_iterator it(from), end; it != end; ++it) {
            bool inner = false;
            copyItem(it->path(), to / it->path().filename(), inner);
        }
        fs::permissions(to, st.permissions());
        syncPath(to, O_DIRECTORY);
    } else {
        throw fs::filesystem_error("Cannot copy an item that is neither file, folder nor link", from,
                                   errnoCode(ENOTSUP));
    }
}

std::string randomTag() {
    static const char HEX[] = "0123456789abcdef";
    std::random_device rd;
    unsigned long v = (static_cast<unsigned long>(rd()) << 32) ^ rd();
    std::string tag;
    for (int i = 0; i < 12; ++i, v >>= 4)
        tag += HEX[v & 0xf];
    return tag;
}

// Copy to a hidden temporary name beside `to`, rename into place without
// replacing, then remove the source.  Returns 0 or the error.
error_code moveAcrossFileSystems(const fs::path& from, const fs::path& to) {
    fs::path dir = to.parent_path();
    fs::path tmp;
    struct stat st;
    do {
        tmp = dir / ("." + to.filename().string() + "." + randomTag() + PARTIAL_COPY_EXT);
    } while (::lstat(tmp.c_str(), &st) == 0);

    bool created = false;
    try {
        copyItem(from, tmp, created);
        if (int e = renameNoReplace(tmp, to))
            throwErrno("Cannot rename the copy into place", to, e);
        created = false;
        syncPath(dir.empty() ? fs::path(".") : dir, O_DIRECTORY);
    } catch (const fs::filesystem_error& e) {
        if (created) {
            error_code ignored;
            fs::remove_all(tmp, ignored);
        }
        return e.code();
    }
    error_code ec;
    fs::remove_all(from, ec);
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

bool Platform::move(const fs::path& from, const fs::path& to) const {
    error_code ec;
    if (int e = renameNoReplace(from, to))
        ec = e == EXDEV ? moveAcrossFileSystems(from, to) : errnoCode(e);
    if (!ec)
        return true;
    LOG_WARN("Attempt to move " << from << " to " << to << " failed! Cat: " << ec.category().name()
                                << ". Ec: " << ec.category().name() << ":" << ec.value()
                                << ". Msg: " << ec.message());
    return false;
}

bool Platform::lockAndMovePath(const fs::path& from, const fs::path& to) const {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0)
        return false;
    return move(from, to);
}

// ---- copies ------------------------------------------------------------------

void Platform::copy(const fs::path& from, const fs::path& to) const {
    if (fs::is_directory(from))
        copyDirImpl(from, to, false, true);
    else
        fs::copy_file(from, to, fs::copy_options::none);
}

void Platform::copyDirImpl(const fs::path& from, const fs::path& to, bool overwrite, bool topLevel) const {
    if (overwrite && topLevel && fs::exists(to))
        fs::remove_all(to);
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
    unsigned long n = std::uniform_int_distribution<unsigned long>(0, 9999)(gen);
    fs::path candidate;
    for (;;) {
        candidate = dir / (prefix + "_" + std::to_string(n) + suffix);
        if (!fs::exists(candidate))
            break;
        n += 17;
    }
    LOG_TRACE("Generated temp upload file name " << candidate);
    return candidate;
}
