#pragma once

// Temporary folders and small file utilities for tests.

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace testkit {

namespace fs = boost::filesystem;

// A new empty folder under `base`, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& base = "/tmp") {
        std::string tmpl = base + "/qdtest-XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            throw std::runtime_error("mkdtemp failed under " + base);
        m_path = tmpl;
    }
    ~ScratchDir() {
        boost::system::error_code ec;
        fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    fs::path m_path;
};

// The process's system root (QUODRA_ROOT), made once before the library's
// first use and kept for the whole process: the library takes its fixed
// locations once.
inline const fs::path& processRoot() {
    static ScratchDir root;
    static bool set = [] {
        setenv("QUODRA_ROOT", root.path().c_str(), 1);
        return true;
    }();
    (void)set;
    return root.path();
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + p.string());
}

// Permission bits (with set-id and sticky bits) of `p`, -1 when missing.
inline int modeOf(const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace testkit
