#pragma once

#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "UniqueFd.h"

// The spool folders that every local user may write to: the incoming, the
// backup and the rejected folder.  Anybody may drop an item there, nobody
// may remove or rename another user's (the sticky bit), and the service,
// running as root, opens what lies in them as the entry itself, never
// through a link somebody put there.
//
// The configured folders themselves (ReceiveFolder, BackupFolder) lie in
// folders of the administrator's choosing and are opened by their paths,
// links included; the rejected folder lies inside the backup folder, where
// everybody writes, and is only ever opened below its descriptor.
class SpoolFolders {
public:
    // The mode a folder must have: `mode` with the sticky bit added when
    // others may write to it, else `mode` as it is.
    static mode_t stickyModeFor(mode_t mode);

    // Gives the open folder `dirFd` stickyModeFor(its mode), changing
    // nothing when that is what it has.  Returns: false, with errno set,
    // when the mode cannot be read or set.
    static bool addStickyBit(int dirFd);

    // Creates the configured folder `dir` when missing as
    // Platform::chkCreateDirPerms(dir, true, true, ownGroup) does (mode 0777,
    // with the group rule when `ownGroup`), then adds the sticky bit, also
    // to an existing folder made without it.  A failure to add the bit is a
    // warning line only.
    // Throws: what chkCreateDirPerms throws.
    static void prepareShared(const boost::filesystem::path& dir, bool ownGroup);

    // Adds the sticky bit to an existing rejected folder `rejected` (the
    // entry of that name in the configured folder `backup`, when it is a
    // real folder of ours, see openRejected) made without it by an older
    // version.  A missing one is made by the first refusal, which also
    // replaces a link or other non-folder.  A failure is a warning line
    // only; never throws (but std::bad_alloc).
    static void prepareRejected(const boost::filesystem::path& backup, const boost::filesystem::path& rejected);

    // Opens the configured folder `dir` for the *at() calls.  Returns: the
    // descriptor, or an invalid one with errno set.
    static UniqueFd openConfigured(const boost::filesystem::path& dir);

    // Opens the rejected folder, the entry `name` of the open backup folder
    // `backupFd`, as a real folder of this process's effective user, never
    // through a link.  With `make`, a missing one is created with mode 1777,
    // and a link or any other non-folder at its name is removed first (the
    // entry itself, never what a link points to; a warning line).  A folder
    // of another user is never used: nobody else decides where refused
    // items go or who may handle them there.
    // Returns: the descriptor, or an invalid one with errno set: ENOENT
    // (missing, without `make`), ELOOP or ENOTDIR (a link or other
    // non-folder, without `make`), EPERM (another user's folder), or the
    // error of the failed step.  Never throws (but std::bad_alloc).
    static UniqueFd openRejected(int backupFd, const std::string& name, bool make);

    // What an interruption leaves in the incoming folder, by name: an item
    // of a move across file systems set aside for its removal
    // (Platform::isSpentName), and a drop's temporary item "<name>.noqd"
    // (a file, or the folder of a drop of several files; a partial copy's
    // name, "." + digits + ".noqd", has this form too).  Pure.
    enum class Leftover { none, spent, unfinished };
    static Leftover incomingLeftoverKind(const std::string& name);

    // Run start: removes from the incoming folder `incoming` what an
    // interruption left there (incomingLeftoverKind): spent items whoever
    // owns them (their data is where they moved), unfinished ones only
    // when made by this process's effective user (the service makes them;
    // another account's file of such a name is its own business).  Only
    // regular files and folders, each removed as the entry itself, never
    // through a link; an item that a process still holds open for writing
    // (writerOf, on every file of a folder) or whose writers cannot be told
    // is left alone: a drop under way keeps its file open until its rename.
    // Each removal and each item left alone is an information line.
    // Returns: how many were removed; a folder that cannot be opened or
    // listed is a warning line and 0.  Never throws (but std::bad_alloc).
    static unsigned removeIncomingLeftovers(const boost::filesystem::path& incoming);
};
