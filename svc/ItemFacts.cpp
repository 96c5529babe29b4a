#include "ItemFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

namespace fs = boost::filesystem;

namespace {

void takeStat(FileFacts& f, const struct stat& st) {
    if (S_ISREG(st.st_mode))
        f.type = FileFacts::Type::regular;
    else if (S_ISDIR(st.st_mode))
        f.type = FileFacts::Type::folder;
    else
        f.type = FileFacts::Type::other;
    f.size = static_cast<uint64_t>(st.st_size);
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.dev = static_cast<uint64_t>(st.st_dev);
    f.ino = static_cast<uint64_t>(st.st_ino);
}

// The entry `name` of the folder `dirFd` (AT_FDCWD: a path).
FileFacts factsAt(int dirFd, const char* name, std::string shownName) {
    FileFacts f;
    f.name = std::move(shownName);
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return f;
    takeStat(f, st);
    if (f.type != FileFacts::Type::regular)
        return f;
    // Until it opens, who writes it cannot be told.
    f.writer = FileFacts::Writer::unknown;
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return f;
    // What the descriptor holds is what counts: the name may have been
    // given to something else since the lstat.
    if (::fstat(fd.get(), &st) != 0)
        return f;
    takeStat(f, st);
    if (f.type != FileFacts::Type::regular)
        return f;
    f.readable = true;
    f.writer = writerOf(fd.get());
    return f;
}

}  // namespace

FileFacts::Writer writerOf(int fd) {
    // A writer that opens the file while the lease is held breaks it, and
    // the kernel signals the holder, with SIGIO unless told otherwise:
    // SIGIO would end the process.  SIGURG is ignored unless handled.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0)
        return FileFacts::Writer::unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return FileFacts::Writer::none;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? FileFacts::Writer::writing : FileFacts::Writer::unknown;
}

FileFacts FileFacts::of(const fs::path& p) { return factsAt(AT_FDCWD, p.c_str(), p.filename().string()); }

bool FileFacts::sameAs(const FileFacts& o) const {
    return name == o.name && type == o.type && size == o.size && mtimeNs == o.mtimeNs && dev == o.dev &&
           ino == o.ino;
}

ItemFacts ItemFacts::of(const fs::path& p, const fs::path* zip) {
    ItemFacts item;
    if (zip) {
        struct stat st;
        // An archive whose name cannot fit a folder entry is never there.
        item.zipTaken = ::lstat(zip->c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG);
    }
    item.self = FileFacts::of(p);
    if (item.self.type != FileFacts::Type::folder)
        return item;
    UniqueFd dirFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.valid())
        return item;
    // The folder as opened, in case its name was given to another since.
    struct stat st;
    if (::fstat(dirFd.get(), &st) != 0)
        return item;
    takeStat(item.self, st);
    const int listFd = ::dup(dirFd.get());
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return item;
    }
    errno = 0;
    while (const struct dirent* de = ::readdir(dir)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        item.entries.push_back(factsAt(dirFd.get(), de->d_name, de->d_name));
        errno = 0;
    }
    item.listed = errno == 0;
    ::closedir(dir);
    std::sort(item.entries.begin(), item.entries.end(),
              [](const FileFacts& a, const FileFacts& b) { return a.name < b.name; });
    return item;
}

bool ItemFacts::sameAs(const ItemFacts& o) const {
    if (!self.sameAs(o.self) || listed != o.listed || entries.size() != o.entries.size())
        return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].sameAs(o.entries[i]))
            return false;
    }
    return true;
}

bool ItemFacts::anyWriter(FileFacts::Writer w) const {
    auto has = [w](const FileFacts& f) { return f.type == FileFacts::Type::regular && f.writer == w; };
    return has(self) || std::any_of(entries.begin(), entries.end(), has);
}
