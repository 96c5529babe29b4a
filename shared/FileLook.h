#pragma once

// One look at a file: its identity, size, modification and change times, and
// whether some process holds it open for writing.  Two looks are the same
// only when nothing in them changed, so a second look tells whether a file
// was written to in between.  The service judges its spool folders this way
// and the client the files it sends.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "FolderAt.h"

struct FileFacts {
    enum class Type { missing, regular, folder, other };
    // Whether a process holds the file open for writing.  unknown: the
    // kernel gave no answer (leases switched off, a file system without
    // them, a file of another account while the process lacks CAP_LEASE).
    enum class Writer { none, writing, unknown };

    std::string name;  // the last element of the path
    Type type = Type::missing;
    bool readable = false;  // a regular file that opened for reading
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    // Changes with every write and every restored modification time, but
    // also with a rename or a new mode, so only the sameness of a file that
    // nobody moves compares it (sameFileAs).
    int64_t ctimeNs = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    Writer writer = Writer::none;

    // Which file was looked at, for an open that must find it again
    // (openRegularAt).
    FileId id() const { return FileId{dev, ino}; }

    // Looks at `p`; a regular file is opened (read-only, not through a
    // link, never blocking on a fifo put there meanwhile) and its
    // descriptor gives the facts and the writer test.  Never throws.  Any
    // thread.
    static FileFacts of(const boost::filesystem::path& p);

    // The same for the entry `name` of the folder `dirFd` (AT_FDCWD: a
    // path), shown as `shownName`.
    static FileFacts at(int dirFd, const char* name, std::string shownName);

    // Takes: a descriptor open for reading and the name to show.
    // Returns: the facts of what it holds, with the writer test for a
    // regular file.  Never throws but for memory.
    static FileFacts ofOpen(int fd, std::string shownName);

    // Fills type, size, times and identity from `st`.
    void take(const struct stat& st);

    // Same name, type, file, size and modification time.  The writer is no
    // fact of the content and is not compared, nor is the change time.
    bool sameAs(const FileFacts& o) const;

    // sameAs, and the same change time as well: a file rewritten at the
    // same size with its modification time put back is told too.
    bool sameFileAs(const FileFacts& o) const;
};

// The kernel's own test of whether a process holds the regular file open
// for writing: a read lease on a descriptor opened read-only (`fd`) cannot
// be had then (EAGAIN).  The lease is released at once.  Needs the file's
// owner or CAP_LEASE; without them, and where leases are off, unknown.
// Never throws.  Any thread.
FileFacts::Writer writerOf(int fd);
