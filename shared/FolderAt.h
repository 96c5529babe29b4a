#pragma once

// Folders handled through descriptors, never through a link.  In a folder
// that other local users may write to, any entry may be swapped for a link
// at any moment, and a path looked up a second time would follow it: these
// functions look at an entry once, below a folder descriptor, and act on
// the entry itself.
//
// Where a function takes an open folder `dirFd` and an entry `name`, the
// name is one entry of that folder; with AT_FDCWD it may also be a path,
// whose folders above the last entry are followed as in any path (they are
// the caller's own, trusted ones) while the last entry never is.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include "UniqueFd.h"

// Which file an entry was when it was looked at: the identity a later open
// must find again.
struct FileId {
    uint64_t dev = 0;
    uint64_t ino = 0;

    static FileId of(const struct stat& st) {
        return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

// Opens the entry `name` of `dirFd` for reading as a regular file: never
// through a link, never waiting on a fifo or device put there (a fifo
// without a writer would hold the open, and the reads, for good), never
// making a terminal the process's own.  What the descriptor holds is
// checked, not what the name held a moment before: a regular file and,
// when `expected` is given, that very file.  `st`, when given, gets its
// facts.
// Returns: the descriptor, or an invalid one with errno set: ELOOP for a
// link, EINVAL for anything but a regular file, ESTALE for a regular file
// other than `expected`, ENOENT when missing, ...  Never throws.  Any
// thread.
UniqueFd openRegularAt(int dirFd, const char* name, const FileId* expected = nullptr, struct stat* st = nullptr);

// Creates the entry `name` of `dirFd` as a new regular file of mode `mode`
// (the umask applies) and opens it for writing.  Whatever is at the name
// already (a file, a fifo, a link, dangling or not) is never opened: the
// creation fails with EEXIST.  Returns: the descriptor, or an invalid one
// with errno set.  Never throws.  Any thread.
UniqueFd createNewAt(int dirFd, const char* name, mode_t mode);

// Opens the entry `name` of `dirFd` as a folder for listing and for the
// *at() calls, never through a link.
// Returns: the descriptor, or an invalid one with errno set (ENOTDIR for a
// link or any other non-folder, ELOOP too on some systems for a link,
// ENOENT when missing, ...).
UniqueFd openFolderAt(int dirFd, const std::string& name);

// Reads the names in the open folder `dirFd` (without "." and ".."), in the
// folder's own order.  The descriptor stays open and the caller's.
// Returns: false, with errno set, when the folder cannot be listed.
bool listFolder(int dirFd, std::vector<std::string>& names);

// Removes the entry `name` of `dirFd` whatever it is: a file, a link (the
// link itself, never what it points to) or a folder with everything in it.
// Each folder is opened below its parent's descriptor without following a
// link, so a sub-folder swapped for a link while the removal runs is
// removed as that link.  Entries that cannot be removed stay, with the
// folders above them; the rest goes.  Entries that vanish meanwhile count
// as removed by someone else, not as errors.
// Returns: how many entries it removed, `name` itself included (0 when
// nothing was there, which is no error); `ec` is cleared, or set to the
// first error met.  Never throws (but std::bad_alloc).
uintmax_t removeTreeAt(int dirFd, const std::string& name, boost::system::error_code& ec);

// removeTreeAt(AT_FDCWD, p) with trailing separators left out.  A path
// that names no entry of its own ("", "/", ".", "..", ending in "/.") is
// refused with EINVAL and nothing is removed.
uintmax_t removeTree(const boost::filesystem::path& p, boost::system::error_code& ec);

// Test seam: when set, removeTreeAt calls it with the folder descriptor and
// the name of each sub-folder it is about to open, after the listing that
// found it.  Null in the programs.
extern void (*g_removeTreeBeforeDescend)(int dirFd, const char* name);
