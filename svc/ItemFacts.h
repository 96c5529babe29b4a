#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// What the service sees of an item in a spool folder before it moves or
// sends it, never through a link: each file's identity, size and
// modification time, and whether some process holds it open for writing.
// Two looks are the same only when nothing in them changed, so a second
// look tells whether an item is still being filled.

struct FileFacts {
    enum class Type { missing, regular, folder, other };
    // Whether a process holds the file open for writing.  unknown: the
    // kernel gave no answer (leases switched off, a file system without
    // them, a file of another account while the service lacks CAP_LEASE).
    enum class Writer { none, writing, unknown };

    std::string name;  // the last element of the path
    Type type = Type::missing;
    bool readable = false;  // a regular file that opened for reading
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    Writer writer = Writer::none;

    // Looks at `p`; a regular file is opened (read-only, not through a
    // link, never blocking on a fifo put there meanwhile) and its
    // descriptor gives the facts and the writer test.  Never throws.  Any
    // thread.
    static FileFacts of(const boost::filesystem::path& p);

    // Same name, type, file, size and modification time.  The writer is no
    // fact of the content and is not compared.
    bool sameAs(const FileFacts& o) const;
};

struct ItemFacts {
    FileFacts self;
    bool listed = false;             // a folder whose entries could be read
    std::vector<FileFacts> entries;  // a folder's entries, by name
    bool zipTaken = false;           // something lies at the given zip path

    // Looks at the item `p` and, for a folder, at each entry directly
    // inside it (not below).  `zip`, when given, is tested for anything at
    // it, a link included.  Never throws.  Any thread.
    static ItemFacts of(const boost::filesystem::path& p, const boost::filesystem::path* zip = nullptr);

    // The item and every entry the same (sameAs); zipTaken is a fact of the
    // item's neighbour, not of the item, and is not compared.
    bool sameAs(const ItemFacts& o) const;

    // Whether the item, or one of a folder's entries, has writer `w`.
    bool anyWriter(FileFacts::Writer w) const;
};

// The kernel's own test of whether a process holds the regular file open
// for writing: a read lease on a descriptor opened read-only (`fd`) cannot
// be had then (EAGAIN).  The lease is released at once.  Needs the file's
// owner or CAP_LEASE; without them, and where leases are off, unknown.
// Never throws.  Any thread.
FileFacts::Writer writerOf(int fd);
