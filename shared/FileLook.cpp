#include "FileLook.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "FolderAt.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;

void FileFacts::take(const struct stat& st) {
    if (S_ISREG(st.st_mode))
        type = Type::regular;
    else if (S_ISDIR(st.st_mode))
        type = Type::folder;
    else
        type = Type::other;
    size = static_cast<uint64_t>(st.st_size);
    mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    dev = static_cast<uint64_t>(st.st_dev);
    ino = static_cast<uint64_t>(st.st_ino);
}

FileFacts FileFacts::ofOpen(int fd, std::string shownName) {
    FileFacts f;
    f.name = std::move(shownName);
    f.writer = Writer::unknown;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return f;
    f.take(st);
    if (f.type != Type::regular)
        return f;
    f.readable = true;
    f.writer = writerOf(fd);
    return f;
}

FileFacts FileFacts::at(int dirFd, const char* name, std::string shownName) {
    FileFacts f;
    f.name = shownName;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return f;
    f.take(st);
    if (f.type != Type::regular)
        return f;
    // Until it opens, who writes it cannot be told.
    f.writer = Writer::unknown;
    // What the descriptor holds is what counts: the name may have been
    // given to something else since the lstat, which is then unreadable.
    const FileId looked = FileId::of(st);
    UniqueFd fd = openRegularAt(dirFd, name, &looked);
    if (!fd.valid())
        return f;
    FileFacts opened = ofOpen(fd.get(), std::move(shownName));
    if (opened.type == Type::missing)
        return f;
    return opened;
}

FileFacts FileFacts::of(const fs::path& p) {
    return at(AT_FDCWD, p.c_str(), p.filename().string());
}

bool FileFacts::sameAs(const FileFacts& o) const {
    return name == o.name && type == o.type && size == o.size && mtimeNs == o.mtimeNs && dev == o.dev && ino == o.ino;
}

bool FileFacts::sameFileAs(const FileFacts& o) const {
    return sameAs(o) && ctimeNs == o.ctimeNs;
}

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
