#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace qdtest {

// Sets the file-creation mask for one test and restores it.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(umask(mask)) {}
    ~UmaskScope() { umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_old;
};

typedef std::vector<std::string> Names;

// The names directly inside the folder `dir`, sorted.  Throws
// boost::filesystem::filesystem_error when `dir` is missing or no folder, so
// that "empty" always means an existing empty folder.
inline Names namesIn(const boost::filesystem::path& dir) {
    Names names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The same names as a set, for comparing with a list written in any order.
inline std::set<std::string> listing(const boost::filesystem::path& dir) {
    const Names names = namesIn(dir);
    return std::set<std::string>(names.begin(), names.end());
}

// Sets the modification time of `p` to `secs` (its access time stays).
// Throws std::runtime_error when it cannot.
inline void setMtime(const boost::filesystem::path& p, time_t secs) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
    if (utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + p.string() + ": " + std::strerror(errno));
}

// Permission bits (with the set-id and sticky bits) of `p`, -1 when missing.
inline int modeOf(const boost::filesystem::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// A fresh folder under `base` (for instance another file system), removed
// with its contents when the object goes.
class TempDirUnder {
public:
    explicit TempDirUnder(const std::string& base) {
        std::string tmpl = base + "/quodra-test-XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            throw std::runtime_error("mkdtemp failed under " + base);
        path_ = tmpl;
    }
    ~TempDirUnder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempDirUnder(const TempDirUnder&) = delete;
    TempDirUnder& operator=(const TempDirUnder&) = delete;

    const boost::filesystem::path& path() const { return path_; }

private:
    boost::filesystem::path path_;
};

}  // namespace qdtest
