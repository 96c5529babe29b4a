// Loading and saving the JSON configuration files.

#include "Platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "FolderAt.h"
#include "FsOps.h"
#include "Log.h"
#include "UniqueFd.h"
#include "zjson.h"

namespace fs = boost::filesystem;
namespace io = boost::iostreams;

namespace {

const unsigned char UTF8_SIGNATURE[3] = {0xEF, 0xBB, 0xBF};

json::Object absentObject() {
    json::Object none;
    static_cast<json::Value&>(none) = json::Value();
    return none;
}

[[noreturn]] void throwErrno(const char* what, const fs::path& p, int e) {
    throw fs::filesystem_error(what, p, boost::system::error_code(e, boost::system::system_category()));
}

// What a save does with the entry `st` that holds its file's name.
enum class AtName {
    replace,   // this account's own file (or link, ...): the save replaces it
    putAside,  // another account's entry, in a folder every account may write
    refuse,    // this account's own folder: the save fails
};

AtName atName(const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return AtName::putAside;
    return S_ISDIR(st.st_mode) ? AtName::refuse : AtName::replace;
}

// Moves what holds the name `target` (of `st`) aside, with a warning naming
// it.  Throws: boost::filesystem::filesystem_error when that is not allowed
// (another account's entry in a folder with the sticky bit, for an account
// other than root).
void putAsideForSave(const fs::path& target, const struct stat& st) {
    int err = 0;
    const fs::path aside = FsOps::putAside(target, err);
    if (aside.empty()) {
        if (err == ENOENT)
            return;
        throwErrno("Cannot put aside what holds the name of the configuration file", target, err);
    }
    LOG_WARN("The configuration file " << target << " was " << FsOps::kindOf(st.st_mode) << " of account " << st.st_uid
                                       << ": it was put aside as " << aside);
}

// Renames the finished file `from` to `target`, doing with what holds that
// name what atName says; whatever appears there meanwhile is looked at
// again, a few times.
// Throws: boost::filesystem::filesystem_error when the rename fails.
void putIntoPlace(const fs::path& from, const fs::path& target) {
    for (int round = 0;; ++round) {
        const int rc = FsOps::renameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str());
        if (rc == 0)
            return;
        struct stat st;
        if (rc != EEXIST || round == 3 || ::lstat(target.c_str(), &st) != 0)
            throwErrno("Cannot rename the temporary file into place", target, rc);
        const AtName action = atName(st);
        if (action == AtName::refuse)
            throwErrno("Cannot rename the temporary file into place", target, EISDIR);
        if (action == AtName::putAside) {
            putAsideForSave(target, st);
            continue;
        }
        if (::rename(from.c_str(), target.c_str()) != 0)
            throwErrno("Cannot rename the temporary file into place", target, errno);
        return;
    }
}

// A new file of mode 0600 beside `target`, removed again unless committed.
class TempFileBeside {
public:
    explicit TempFileBeside(const fs::path& target) {
        fs::path dir = target.parent_path();
        std::string tmpl = ((dir.empty() ? fs::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX")).string();
        m_fd = mkostemp(&tmpl[0], O_CLOEXEC);
        if (m_fd < 0)
            throwErrno("Cannot create a temporary file beside", target, errno);
        m_path = tmpl;
    }
    ~TempFileBeside() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFileBeside(const TempFileBeside&) = delete;
    TempFileBeside& operator=(const TempFileBeside&) = delete;

    int fd() const { return m_fd; }

    // Closes the file and gives it the name `target` (putIntoPlace); from
    // then on it is no longer removed.
    void commitAs(const fs::path& target) {
        int rc = ::close(m_fd);
        m_fd = -1;
        if (rc != 0)
            throwErrno("Cannot close the temporary file", m_path, errno);
        putIntoPlace(m_path, target);
        m_path.clear();
    }

private:
    int m_fd = -1;
    fs::path m_path;
};

// "0644": the permission bits of `mode` as the shell shows them.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether an entry of the account `owner` may be trusted by a process of
// effective user `euid`: nobody but root and that process could have made
// or changed it.
bool trustedOwner(uid_t owner, uid_t euid) {
    return owner == 0 || owner == euid;
}

// Why the service must not take its settings from the file of `st`, opened
// by a process of effective user `euid`: the settings folder is writable by
// every local account, so only a plain file that nobody else could have
// written is trusted.  Returns: the reason, or null when the file may be read.
const char* cfgRefusal(const struct stat& st, uid_t euid) {
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (!trustedOwner(st.st_uid, euid))
        return "it is owned by another account";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "it is writable by group or others";
    return nullptr;
}

// " (owner 65534, mode 0644)": whose entry `st` is, for warning lines.
std::string ownerAndMode(const struct stat& st) {
    return " (owner " + std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) + ")";
}

// Opens the configuration file `name` of the folder `dirFd` (AT_FDCWD: a
// path), shown as `p`, for reading when it may be trusted.  The checks are
// made on the open descriptor, which is then the one read, so the file
// cannot be swapped between the check and the read.  Returns: the
// descriptor; an empty one when the file cannot be opened (nothing logged)
// or is refused (a warning line naming the file and the reason).
UniqueFd openTrustedCfg(int dirFd, const char* name, const fs::path& p) {
    // Not blocking: a FIFO planted in the folder would hold the open forever.
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP)
            LOG_WARN("Ignoring config file " << p << ": it is a symbolic link. It is treated as missing");
        return UniqueFd();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        const int e = errno;
        LOG_WARN("Ignoring config file " << p << ": its facts cannot be read (" << std::strerror(e)
                                         << "). It is treated as missing");
        return UniqueFd();
    }
    if (const char* reason = cfgRefusal(st, ::geteuid())) {
        LOG_WARN("Ignoring config file " << p << ": " << reason << ownerAndMode(st) << ". It is treated as missing");
        return UniqueFd();
    }
    return fd;
}

// Opens the folder holding the older configuration file `p` for the *at()
// calls on that file, when it may be gone through.  The older file lies in a
// folder of its own inside the configuration folder, where every account
// may create entries: a link there, or a folder of another account, would
// lead a read or a removal by root to whatever file that account chose.
// The folder is opened without following a link and judged by its
// descriptor.  Returns: the descriptor; an empty one with `refusal` empty
// when there is no such folder, or with `refusal` saying why it must not be
// gone through.
UniqueFd openTrustedOlderCfgFolder(const fs::path& p, std::string& refusal) {
    refusal.clear();
    const fs::path dir = p.parent_path();
    UniqueFd fd = openFolderAt(AT_FDCWD, dir.empty() ? std::string(".") : dir.string());
    if (!fd.valid()) {
        const int e = errno;
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0)
            return UniqueFd();
        if (S_ISLNK(st.st_mode))
            refusal = "its folder is a symbolic link";
        else if (S_ISDIR(st.st_mode))
            refusal = std::string("its folder cannot be opened (") + std::strerror(e) + ")";
        // Anything else holds no file.
        return UniqueFd();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        refusal = std::string("its folder's facts cannot be read (") + std::strerror(errno) + ")";
        return UniqueFd();
    }
    if (!trustedOwner(st.st_uid, ::geteuid())) {
        refusal = "its folder is owned by another account" + ownerAndMode(st);
        return UniqueFd();
    }
    return fd;
}

// openTrustedCfg for the older configuration file `p`, below its folder
// when that may be gone through (a warning line when not).
UniqueFd openTrustedOlderCfg(const fs::path& p) {
    std::string refusal;
    UniqueFd dir = openTrustedOlderCfgFolder(p, refusal);
    if (!dir.valid()) {
        if (!refusal.empty())
            LOG_WARN("Ignoring config file " << p << ": " << refusal << ". It is treated as missing");
        return UniqueFd();
    }
    return openTrustedCfg(dir.get(), p.filename().c_str(), p);
}

// Removes the older configuration file `p` once its successor exists, but
// only the entry itself, below a folder that may be gone through, and only
// when it is no link and no other account's: what another account put
// there is left alone, with a warning line.  Errors of the removal itself
// are ignored.
void removeOlderCfg(const fs::path& p) {
    std::string refusal;
    UniqueFd dir = openTrustedOlderCfgFolder(p, refusal);
    if (dir.valid()) {
        const std::string name = p.filename().string();
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISLNK(st.st_mode)) {
            refusal = "it is a symbolic link";
        } else if (!trustedOwner(st.st_uid, ::geteuid())) {
            refusal = "it is owned by another account" + ownerAndMode(st);
        } else {
            ::unlinkat(dir.get(), name.c_str(), 0);
            return;
        }
    }
    if (!refusal.empty())
        LOG_WARN("Leaving the older config file " << p << " in place: " << refusal);
}

// The whole content behind `fd` (the file `p`, named in errors).
// Throws: boost::filesystem::filesystem_error when reading fails.
std::string readAll(int fd, const fs::path& p) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            throwErrno("Cannot read", p, errno);
        }
    }
}

}  // namespace

json::Object Platform::loadCfg(const fs::path& cfgPathIn, const fs::path& fallbackPath) const {
    const fs::path cfgPath = cfgPathIn.empty() ? defCfgPath() : cfgPathIn;
    fs::path reading = cfgPath;
    try {
        UniqueFd fd = openTrustedCfg(AT_FDCWD, cfgPath.c_str(), cfgPath);
        if (!fd.valid()) {
            if (fallbackPath.empty())
                return absentObject();
            reading = fallbackPath;
            fd = openTrustedOlderCfg(fallbackPath);
            if (!fd.valid())
                return absentObject();
        }
        std::string text = readAll(fd.get(), reading);
        const size_t skip = text.compare(0, 3, reinterpret_cast<const char*>(UTF8_SIGNATURE), 3) == 0 ? 3 : 0;
        std::istringstream in(text.substr(skip));
        json::Object cfg;
        in >> cfg;
        return cfg;
    } catch (const json::Exc& e) {
        LOG_WARN("Failed to load config file " << cfgPath << ". Error reading " << reading << ". "
                                               << e.textWithoutInput());
        return absentObject();
    } catch (const std::exception& e) {
        LOG_WARN("Failed to load config file " << cfgPath << ". Error reading " << reading << ". " << e.what());
        return absentObject();
    }
}

bool Platform::saveCfg(const json::Object& cfg, const fs::path& cfgPathIn, const fs::path& oldPath) const {
    const fs::path cfgPath = cfgPathIn.empty() ? defCfgPath() : cfgPathIn;
    // Saves come from several threads at once (upload workers applying the
    // server's settings, the IPC listener): one at a time, so the file, its
    // mode and the removal of the old file always belong to one save.
    static std::mutex saveMutex;
    std::lock_guard<std::mutex> saveLock(saveMutex);
    try {
        struct stat existing;
        bool existed = ::lstat(cfgPath.c_str(), &existing) == 0;
        if (existed && atName(existing) == AtName::putAside) {
            putAsideForSave(cfgPath, existing);
            existed = false;
        }
        if (existed) {
            // The file is replaced, not rewritten: refuse what could not be
            // rewritten either (another account's file).
            if (::access(cfgPath.c_str(), W_OK) != 0)
                throwErrno("Cannot write the configuration file", cfgPath, errno);
        } else {
            fs::path dir = cfgPath.parent_path();
            if (!dir.empty() && !fs::exists(dir)) {
                // Every local account may create its own file here, while only
                // a file's owner may remove or replace it.
                chkCreateDirPerms(dir, true, true, false);
                fs::permissions(dir, fs::add_perms | fs::sticky_bit);
            }
        }

        TempFileBeside tmp(cfgPath);
        // The new file is ours and private whatever the old one was: in a
        // folder every account may write, another account's file or a wider
        // mode would be exactly what loading refuses, and the settings hold
        // credentials.  The mode is set, not left to the creation mask.
        if (::fchmod(tmp.fd(), 0600) != 0)
            throwErrno("Cannot set the mode of the temporary file", cfgPath, errno);
        {
            io::stream<io::file_descriptor_sink> os(io::file_descriptor_sink(tmp.fd(), io::never_close_handle));
            os << json::setOStreamIdent(4);
            os.iword(json::m_gOStreamSortedIdx) = 1;
            os << cfg;
            os.flush();
            if (!os.good()) {
                LOG_ERR("Failed to save configuration to " << cfgPath);
                return false;
            }
        }
        if (::fsync(tmp.fd()) != 0) {
            LOG_ERR("Failed to save configuration to " << cfgPath);
            return false;
        }
        tmp.commitAs(cfgPath);
        FsOps::syncFolderOf(cfgPath);  // a failure costs only durability

        LOG_INFO("Configuration saved to " << cfgPath);
        if (!existed && !oldPath.empty())
            removeOlderCfg(oldPath);
        return true;
    } catch (const std::exception& e) {
        LOG_ERR("Faid to save configuration to " << cfgPath << " Error: " << e.what());
        return false;
    }
}
