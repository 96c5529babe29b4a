#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zjson.h"

struct sockaddr;
struct passwd;

// Loopback addresses left out of the host's IP list.
extern const char* const IP4_LOOPBACK_ADDR;
extern const char* const IP6_LOOPBACK_ADDR;

// The process-wide source of where the program runs: its own path and folders,
// the configuration, resource and log folders, the user, host, OS and network
// facts.  Paths are computed on first use and kept; facts are looked up once.
//
// When the environment variable QUODRA_ROOT names a folder, every fixed system
// location (/etc/..., /var/log/..., /var/spool/..., the service manager's
// folders) is taken inside it; see systemPath().
class Platform {
public:
    static Platform* inst();

    // ---- fixed system locations --------------------------------------------

    // Takes: an absolute system path such as "/etc/Velmo".  Returns it as is,
    // or inside $QUODRA_ROOT when that is set and not empty.
    static boost::filesystem::path systemPath(const std::string& absPath);

    // The rule behind systemPath(), fed with the root (null or empty: none).
    static boost::filesystem::path rootedPath(const char* root, const std::string& absPath);

    // ---- paths (computed on first use, then kept) --------------------------

    const boost::filesystem::path& logDir() const { return m_logDir; }
    const boost::filesystem::path& exeFullPath() const {
        if (m_exeFullPath.empty()) initExeFullPath();
        return m_exeFullPath;
    }
    const boost::filesystem::path& exeName() const {
        if (m_exeName.empty()) initExeName();
        return m_exeName;
    }
    const boost::filesystem::path& exeDir() const {
        if (m_exeDir.empty()) initExeDir();
        return m_exeDir;
    }
    const std::string& exeVer() const {
        if (m_exeVer.empty()) initExeVer();
        return m_exeVer;
    }
    const boost::filesystem::path& defCfgPath() const {
        if (m_defCfgPath.empty()) initDefCfgPath();
        return m_defCfgPath;
    }
    const boost::filesystem::path& resPath() const {
        if (m_resPath.empty()) initResPath();
        return m_resPath;
    }
    const boost::filesystem::path& sysCfgDir() const {
        if (m_sysCfgDir.empty()) initSysCfgDir();
        return m_sysCfgDir;
    }
    const boost::filesystem::path& userCfgDir() const {
        if (m_userCfgDir.empty()) initUserCfgDir();
        return m_userCfgDir;
    }

    // Target of /proc/self/exe; empty when it cannot be read.
    void initExeFullPath() const;
    void initExeName() const;
    void initExeDir() const;
    // "7.0.1".
    void initExeVer() const;
    // <system configuration folder>/<executable stem>Config.json
    void initDefCfgPath() const;
    // <executable folder>/res
    void initResPath() const;
    // /etc/Velmo
    void initSysCfgDir() const;
    // $HOME/.config/Velmo, else the user database's home; empty when neither.
    void initUserCfgDir() const;

    // <executable folder>/licences, computed on each call.
    boost::filesystem::path licensesDir() const;

    // The rule of initUserCfgDir(): HOME when given, else the database's home
    // folder (either may be null), joined with ".config" and the family name.
    static boost::filesystem::path userCfgDirFor(const char* home, const char* dbHome);

    // ---- user, host, OS and network facts (looked up once) -----------------

    // Login name of the real user id, or "[UNKNOWN USER]".
    const std::string& osUser();
    // Login name (looked up anew), "@", and a newly computed full host name.
    std::string userEmail();
    // Canonical name of this host (see pickFullHostName).
    const std::string& fullHostName() const;
    // "<sysname> <release> <version> <machine>", empty when uname fails.
    const std::string& osNameWithVersion() const;
    // Fills the MAC and IP lists once per process.
    void initNetAddrs() const;
    const std::vector<std::string>& macAddrs() const { initNetAddrs(); return m_macs; }
    const std::vector<std::string>& ipAddrs() const { initNetAddrs(); return m_ips; }

    // The rules behind the facts, fed with the lookups' results so that they
    // can be checked with made-up ones.

    // Takes: the host name (hostNameOk false when gethostname failed), the
    // canonical name of the first lookup entry (null when the lookup failed or
    // returned nothing) and the domain name (null when it cannot be read).
    static std::string pickFullHostName(bool hostNameOk, const std::string& hostName,
                                        const char* canonName, const char* domainName);
    // Login name from a user database entry (null: none), or "[UNKNOWN USER]".
    static std::string loginNameOf(const struct passwd* pw);
    // Adds one interface address to the MAC or IP list by the rules of the
    // host's address list (loopback left out, all-zero hardware left out).
    static void addInterfaceAddr(const struct sockaddr* addr, std::vector<std::string>& macs,
                                 std::vector<std::string>& ips);

    // ---- running commands ----------------------------------------------------

    // Runs argv[0], looked up along this process's PATH, with the argument
    // list `argv` (ended by a null pointer) and an empty environment.
    // With `out` and/or `err` the child's standard output and error are
    // collected (both are drained in any case; each is appended to its
    // string when that is given).  `timeoutMs` is one deadline for the whole
    // call (0: one hour when capturing); a child still running at the
    // deadline is killed and reaped.
    // Returns: the child's process id when it ended normally with exit code
    // 0, else 0.  Without capture and with `timeoutMs` 0 it does not wait and
    // returns the child's id right after the start (0 when the start failed).
    // Never throws; failures are logged.
    pid_t exec(const char** argv, unsigned long timeoutMs, std::string* out, std::string* err) const;

    // Starts "xdg-open <target>" without waiting; the other two arguments
    // are not used.  Returns: true when the start succeeded.
    bool shellOpenExec(const boost::filesystem::path& target, const std::string&, bool) const;

    // ---- folders, moves and copies -------------------------------------------

    // Creates `dir` with its missing parents when it does not exist, and
    // gives the new last folder the mode of setNewDirPermsImpl (parents keep
    // the default).  An existing folder stays as it is.
    // Throws: boost::filesystem::filesystem_error when a folder cannot be
    // created or its mode set; the errors of setNewDirPermsImpl.
    void chkCreateDirPerms(const boost::filesystem::path& dir, bool shared, bool allWrite,
                           bool ownGroup) const;

    // Moves `from` to `to` by a rename that never replaces anything at `to`.
    // Across file systems the item is copied (a folder with its whole tree,
    // links as links, files and folders with their owner and only the
    // owner's bits of their mode, so never wider open than the source nor
    // than to its owner, not even while written; each entry opened below
    // its folder's descriptor so that no link is ever followed, also one
    // swapped in while copying) to
    // a partial copy name beside `to` (isPartialCopyName) and synced, renamed
    // into place, and only then does `from` leave its name: it is set aside
    // as spent (setAsideSpent; unless its name is a spent one already) and
    // removed (by removeTree), so that a crash never leaves part of it
    // under its own name.  A failure removes the partial copy and leaves
    // `from`.  What a crash leaves of these steps is hidden, never taken up
    // as an item, and removed by removeMoveLeftovers.  Kill points (see
    // KillPoint.h): "move-copy-written" (the partial copy is whole, not in
    // place), "move-copy-in-place" (the copy is in place, `from` untouched).
    // The folders above `from` and `to` are followed as in any path.
    // Returns: true when moved; false after a warning line.  Never throws.
    bool move(const boost::filesystem::path& from, const boost::filesystem::path& to) const;

    // move() to the entry `name` (one name, no separator) of the open folder
    // `dirFd`, so that nothing is looked up by path on the target's side: a
    // folder others may write to, once opened as a real folder, cannot be
    // swapped for a link under the move.  `dirPath` is the folder's path for
    // log lines only.
    // Returns: true when moved; false after a warning line.  Never throws.
    bool moveInto(const boost::filesystem::path& from, int dirFd, const boost::filesystem::path& dirPath,
                  const std::string& name) const;

    // Returns: false when anything exists at `to` (going on when that cannot
    // be told), else the result of move(from, to).  Locks nothing; move()
    // itself refuses a target that appears in between.
    bool lockAndMovePath(const boost::filesystem::path& from, const boost::filesystem::path& to) const;

    // ---- setting aside -------------------------------------------------------
    //
    // An item leaves a folder in one step: one rename to a hidden name (a
    // dot name, which no scan of the service takes up) in its own folder,
    // and whatever follows (its removal, its copy elsewhere, its return)
    // starts from there.  A crash never leaves part of it under its own
    // name, and the next run finishes the step from the hidden name.  The
    // hidden names of moves hold nothing of the item's name, so that an
    // item of any name (up to 255 bytes) can take them.

    // Renames `item` to the entry `newName` (one name) of its own folder,
    // never replacing anything there, then, with `syncNow`, syncs the
    // folder so that the rename outlives a crash; without it the caller
    // syncs the folder itself.
    // Returns: 0, or the errno of the rename (a failed sync costs only
    // durability).  Never throws.
    int renameInFolder(const boost::filesystem::path& item, const std::string& newName,
                       bool syncNow = true) const;

    // Sets aside `item`, whose data is safe elsewhere (delivered, or copied
    // to where it moves), under a fresh spent name beside it, so that only
    // its removal is left.  `syncNow` as for renameInFolder: a caller whose
    // removal of the item is one step (a file) may sync the folder later,
    // a folder's removal, which takes many steps, must not start before the
    // set-aside is synced.
    // Returns: the hidden path; empty after a warning line.  Never throws.
    boost::filesystem::path setAsideSpent(const boost::filesystem::path& item, bool syncNow = true) const;

    // "." + 12 lower-case hexadecimal digits + ".spent": an item set aside
    // for removal.
    static bool isSpentName(const std::string& fileName);

    // "." + 12 lower-case hexadecimal digits + ".noqd": a copy across file
    // systems while it is written beside its target (the "noqd" extension,
    // which the incoming folder always ignores, and a dot name); also the
    // longer form of earlier versions, "." + name + "." + 12 digits +
    // ".noqd".
    static bool isPartialCopyName(const std::string& fileName);

    // Removes from the open folder `dirFd` (`dir` in log lines) what a crash
    // left of moves and set-asides there: partial copies and spent items
    // (each entry itself, never through a link), each with an information
    // line.  Nothing else: a partial copy's source is still in place, a
    // spent item's data is elsewhere.
    // Returns: how many it removed; failures are warning lines.  Never
    // throws (but std::bad_alloc).
    unsigned removeMoveLeftovers(int dirFd, const boost::filesystem::path& dir) const;

    // Copies a folder with copyDirImpl(from, to, false, true), anything else
    // as one file copy that fails when `to` exists.
    // Throws: boost::filesystem::filesystem_error.
    void copy(const boost::filesystem::path& from, const boost::filesystem::path& to) const;

    // Copies the tree of folder `from` into `to` (created with its parents).
    // With `overwrite` and `topLevel` an existing `to` is removed first (by
    // removeTree);
    // existing files are replaced with `overwrite`, kept without.
    // Throws: boost::filesystem::filesystem_error.
    void copyDirImpl(const boost::filesystem::path& from, const boost::filesystem::path& to,
                     bool overwrite, bool topLevel) const;

    // Returns: "<system configuration folder>/tmp/<prefix>_<n><suffix>" with
    // a random n for which nothing exists yet, not even a dangling link (the
    // next candidates add 17 to n); creates the "tmp" folder (mode 0750) but
    // not the file.
    // Throws: the errors of chkCreateDirPerms; filesystem_error when a
    // candidate cannot be examined.
    boost::filesystem::path genPath4TempFile(const std::string& prefix, const std::string& suffix) const;

    // ---- configuration files -------------------------------------------------

    // Reads the JSON object of `cfgPath` (empty: defCfgPath()), or of
    // `fallbackPath` (empty: none) when the first cannot be opened or is
    // refused.  A file is refused, with a warning line naming it and the
    // reason, and then treated as missing, when it is a symbolic link, not a
    // regular file, owned by neither root nor this process's effective user,
    // or writable by group or others: the settings folder is writable by
    // every local account.  The checks are made on the open descriptor that
    // is then read.  `fallbackPath` lies in a folder of its own, which
    // another account may have made or put a link at: it is read only below
    // that folder, opened without following a link, when the folder is
    // root's or this process's effective user's; otherwise it is refused
    // the same way, its folder given as the reason.  A leading UTF-8
    // signature is skipped.  Nothing of a file's content is ever logged; a
    // file that does not parse is reported by the parser's line and column.
    // Returns: the object, or an absent handle when no usable file remains
    // (missing files: nothing logged; refused ones: their warnings) or the
    // file read is not a JSON object (a warning line).  Never throws.
    json::Object loadCfg(const boost::filesystem::path& cfgPath,
                         const boost::filesystem::path& fallbackPath) const;

    // Writes `cfg` into `cfgPath` (empty: defCfgPath()) with 4-space
    // indentation and sorted keys, atomically: a temporary file beside it,
    // created exclusively, synced and renamed over it, then the folder
    // synced.  The file is always this process's own with mode 0600,
    // whatever the owner and mode of the file it replaces.  A new file's
    // missing folder is created with mode 1777.  When the file is new,
    // `oldPath` (empty: none) is removed: the entry itself, below its folder,
    // and only under loadCfg's rules for that folder and when the entry is
    // no link and root's or this process's effective user's; otherwise it
    // is left in place with a warning line.
    // Returns: true when written; false after an error line.  Never throws.
    bool saveCfg(const json::Object& cfg, const boost::filesystem::path& cfgPath,
                 const boost::filesystem::path& oldPath) const;

    // ---- terminal and access ------------------------------------------------

    // Prompts on the terminal and reads one line without echo.  Throws
    // std::logic_error when the terminal cannot be read.
    std::string readPassCin(const std::string& prompt) const;
    // True when this process may read `p`.
    bool chkCanReadPath(const boost::filesystem::path& p);

    // Not implemented on this platform: both throw std::runtime_error.
    int pid() const;
    bool runningAsRoot() const;
    // Not implemented on this platform: both return empty text.
    std::wstring utf82wide(const char*, size_t);
    std::string wide2utf8(const wchar_t*, size_t);

private:
    Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    static std::string lookUpLoginName();
    static std::string computeFullHostName();

    const std::string m_familyPrefix;  // "QD"
    const std::string m_familyName;    // "Velmo"
    const boost::filesystem::path m_logDir;

    mutable boost::filesystem::path m_exeFullPath;
    mutable boost::filesystem::path m_exeName;
    mutable boost::filesystem::path m_exeDir;
    mutable std::string m_exeVer;
    mutable boost::filesystem::path m_defCfgPath;
    mutable boost::filesystem::path m_resPath;
    mutable boost::filesystem::path m_sysCfgDir;
    mutable boost::filesystem::path m_userCfgDir;

    std::string m_osUser;
    mutable std::string m_fullHostName;
    mutable std::string m_osNameWithVersion;
    mutable std::vector<std::string> m_macs;
    mutable std::vector<std::string> m_ips;

    std::once_flag m_osUserOnce;
    mutable std::once_flag m_hostOnce;
    mutable std::once_flag m_osOnce;
    mutable std::once_flag m_netOnce;
};

// Takes: the name of a system call and its result code.  Returns: false when
// `rc` is 0; otherwise writes an error line with the name, `rc`, errno and
// the system's text for `rc` (for errno when `rc` is -1) and returns true.
bool failedSysCall(const char* name, int rc);

// Gives the existing folder `dir` the mode of the table below and, with
// `ownGroup`, the real user's primary group and the set-group-id bit:
//   shared false: 0750;  shared, not allWrite: 0775;  shared and allWrite: 0777.
// Throws: boost::filesystem::filesystem_error when the mode or owner cannot
// be set; std::runtime_error "Failed to retrieve gid for user!" when the
// user has no entry in the user database.
void setNewDirPermsImpl(const boost::filesystem::path& dir, bool shared, bool allWrite, bool ownGroup);

// The mode part of setNewDirPermsImpl.  Throws: filesystem_error.
void setNewDirPermsImplNotWin(const boost::filesystem::path& dir, bool shared, bool allWrite);
