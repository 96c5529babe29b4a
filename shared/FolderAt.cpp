#include "FolderAt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace fs = boost::filesystem;

void (*g_removeTreeBeforeDescend)(int dirFd, const char* name) = nullptr;

namespace {

// How often one entry may turn from folder into non-folder and back while
// it is being removed before the removal gives up on it.
const int MAX_SWAPS = 8;

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Removal {
    uintmax_t removed = 0;
    int firstError = 0;

    void fail(int e) {
        if (firstError == 0)
            firstError = e;
    }
};

void removeEntry(int dirFd, const char* name, Removal& r);

// Removes everything inside the open folder `dirFd`.
void removeContents(int dirFd, Removal& r) {
    std::vector<std::string> names;
    if (!listFolder(dirFd, names)) {
        r.fail(errno);
        return;
    }
    for (const std::string& n : names)
        removeEntry(dirFd, n.c_str(), r);
}

void removeEntry(int dirFd, const char* name, Removal& r) {
    for (int turn = 0; turn < MAX_SWAPS; ++turn) {
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOTDIR: a path through a non-folder names nothing either.
            if (errno != ENOENT && errno != ENOTDIR)
                r.fail(errno);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A link among them: the unlink takes the link itself.
            if (::unlinkat(dirFd, name, 0) == 0) {
                ++r.removed;
                return;
            }
            if (errno == ENOENT)
                return;
            if (errno != EISDIR) {
                r.fail(errno);
                return;
            }
            continue;  // a folder took its place: next turn
        }

        if (g_removeTreeBeforeDescend)
            g_removeTreeBeforeDescend(dirFd, name);
        UniqueFd sub = openFolderAt(dirFd, name);
        if (!sub.valid()) {
            if (errno == ENOENT)
                return;
            if (errno == ELOOP || errno == ENOTDIR)
                continue;  // no longer a folder: removed as what it is now
            r.fail(errno);
            return;
        }
        removeContents(sub.get(), r);
        sub.reset();
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) {
            ++r.removed;
            return;
        }
        if (errno == ENOENT)
            return;
        if (errno != ENOTDIR) {
            r.fail(errno);  // ENOTEMPTY: something inside could not go
            return;
        }
        // Swapped for a non-folder after it was emptied: next turn.
    }
    r.fail(EAGAIN);
}

bool isOwnEntryName(const std::string& leaf) {
    return !leaf.empty() && leaf != "." && leaf != ".." && leaf != "/";
}

}  // namespace

UniqueFd openFolderAt(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openRegularAt(int dirFd, const char* name, const FileId* expected, struct stat* st) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return fd;
    struct stat own;
    struct stat& facts = st ? *st : own;
    if (::fstat(fd.get(), &facts) != 0)
        return UniqueFd();
    int e = 0;
    if (!S_ISREG(facts.st_mode))
        e = EINVAL;
    else if (expected && *expected != FileId::of(facts))
        e = ESTALE;
    if (e != 0) {
        fd.reset();
        errno = e;
    }
    return fd;
}

UniqueFd createNewAt(int dirFd, const char* name, mode_t mode) {
    return UniqueFd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
}

bool listFolder(int dirFd, std::vector<std::string>& names) {
    // The listing gets a descriptor of its own: closedir closes it, and
    // the caller's stays open.
    UniqueFd own(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid())
        return false;
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(own.get()));
    if (!dir)
        return false;
    own.release();
    // A duplicate shares the reading position: start at the beginning even
    // when the folder was listed before.
    ::rewinddir(dir.get());
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir.get());
        if (!e)
            return errno == 0;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
}

uintmax_t removeTreeAt(int dirFd, const std::string& name, boost::system::error_code& ec) {
    Removal r;
    removeEntry(dirFd, name.c_str(), r);
    if (r.firstError != 0)
        ec.assign(r.firstError, boost::system::system_category());
    else
        ec.clear();
    return r.removed;
}

uintmax_t removeTree(const fs::path& p, boost::system::error_code& ec) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (!isOwnEntryName(fs::path(s).filename().string())) {
        ec.assign(EINVAL, boost::system::system_category());
        return 0;
    }
    return removeTreeAt(AT_FDCWD, s, ec);
}
