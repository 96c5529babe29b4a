#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

namespace scratch {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class Dir {
public:
    Dir() : m_path(boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path("quodra-scratch-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_path);
    }
    ~Dir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    boost::filesystem::path m_path;
};

// Points QUODRA_ROOT at a scratch folder for the whole test process, so the
// log is written there.  Call before anything asks Platform for a path.
inline const boost::filesystem::path& useScratchRoot() {
    static Dir root;
    static bool set = (setenv("QUODRA_ROOT", root.path().c_str(), 1), true);
    (void)set;
    return root.path();
}

inline std::string readFile(const boost::filesystem::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const boost::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a shell command line built by the test itself (only scratch paths),
// returns its standard output and sets *status to its exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Single-quotes a scratch path for the shell.
inline std::string shellQuoted(const boost::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace scratch
