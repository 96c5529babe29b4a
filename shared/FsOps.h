#pragma once

// The durable file operations every part builds on: a rename that never
// replaces, the syncs of a file and of a folder, and the search for a free
// name in a folder.  Each states what is on the disk once it returned and
// what a crash (a power cut, a kill of the machine) can leave: on Linux a
// file's data reaches the disk with the file's own sync, and the creation,
// rename or removal of an entry with the sync of the folder holding it.
// A process killed without the machine going down loses nothing that a
// call had done: the syncs matter only when the machine goes down.
//
// Every function may be called from any thread; none of them throws (but
// std::bad_alloc, and what a caller's function throws).

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace FsOps {

// Renames the entry `from` of the open folder `fromDir` to the entry `to`
// of `toDir` (either folder AT_FDCWD: its name is a path) without ever
// replacing what is at `to`, not even a dangling link.  On a file system
// without RENAME_NOREPLACE the best left is a look at `to` right before
// the rename: only what another process puts there in between is
// replaced.  A link at `from` is renamed itself, never followed.
// Durability: none of its own.  After it returned the entry has its new
// name for every process; a crash of the machine before the folders are
// synced (syncFolder) may bring back the old name.
// Returns: 0, or the errno (EEXIST when `to` is taken).
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// Flushes the data and the facts of the file or folder at `p` (opened
// read-only, a link followed as in any path).
// Durability: after 0 the content written so far survives a crash; its
// name does only once its folder is synced as well.
// Returns: 0, or the errno of the open or of the sync (a failed sync means
// written data may be lost: a caller that promises durability fails).
int syncPath(const boost::filesystem::path& p);

// Flushes the entries of the open folder `dirFd`: the entries created,
// renamed into or removed from it so far survive a crash once it returned
// 0.  Returns: 0, or the errno (EBADF for an invalid descriptor).
int syncFolder(int dirFd);

// The same for the folder `dir` ("": the current folder), opened read-only
// for the sync.  Returns: 0, or the errno of the open or of the sync.
int syncFolder(const boost::filesystem::path& dir);

// The same for the folder that holds the entry `entry` (a name without a
// folder: the current folder).
int syncFolderOf(const boost::filesystem::path& entry);

// Whether nothing at all, not even a dangling link, has the name `name` in
// the open folder `dirFd` (AT_FDCWD: `name` is a path).  False also when
// that cannot be told (errno then says why).  Nothing is followed at
// `name` itself.  Only a hint: the name may be taken right after.
bool isFreeName(int dirFd, const std::string& name);

// What one try of claimFreeName made of its name.
enum class NameClaim {
    claimed,  // the name is ours now (created, renamed to, reserved)
    taken,    // something else has it: the next name is tried
    failed,   // a failure that no other name would change: stop
};

// A claim of claimFreeName that only looks: claimed when isFreeName, taken
// when something has the name, failed (the errno in `err`) when that
// cannot be told.  For names a caller then creates exclusively.
NameClaim claimIfFree(int dirFd, const std::string& name, int& err);

struct ClaimedName {
    // The name claimed; empty when none.
    std::string name;
    // claimed; failed after a failure; taken when every try found its
    // name taken (the tries ran out).
    NameClaim outcome = NameClaim::taken;
    // The name of the last try (for error lines); empty when none was made.
    std::string lastTried;
};

// The one way of finding a free name, whatever a caller's names look
// like: calls `claim` with nameFor(0), nameFor(1), ... nameFor(maxTries -
// 1) until one is claimed or fails.  The name rules stay the callers'
// (numbered, random, ...); the claim must be the step that takes the name
// without replacing anything (an exclusive creation, renameNoReplace), so
// that a name taken between two looks costs only another try.
// Durability: that of `claim`; nothing of its own.
// Returns: the name claimed and how the search ended.  Throws what
// `nameFor` and `claim` throw.
ClaimedName claimFreeName(unsigned maxTries, const std::function<std::string(unsigned n)>& nameFor,
                          const std::function<NameClaim(const std::string& name)>& claim);

// ---- Entries in the way ----------------------------------------------------

// Moves the entry at `entry` out of the way, to the first free hidden name
// ".<name>.aside-<n>" beside it, renamed itself (a link is never followed),
// without replacing anything and without touching what it holds: a name of
// ours that another account took is freed while that account keeps its
// data.  In a folder with the sticky bit only the entry's owner, the
// folder's owner or root may do this.
// Returns: the new path, or an empty path with the errno in `err` (EPERM,
// EACCES: not allowed; ENOENT: the entry is gone already).
boost::filesystem::path putAside(const boost::filesystem::path& entry, int& err);

// "a folder", "a symbolic link", "a FIFO", "a socket", "a device", "a
// file": what an entry of mode `mode` is, for warning lines.
const char* kindOf(unsigned mode);

}  // namespace FsOps
