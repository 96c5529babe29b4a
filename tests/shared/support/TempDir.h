#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

namespace qdtest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir() {
        path_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("quodra-test-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    boost::filesystem::path path_;
};

// Points QUODRA_ROOT at a temporary folder for the whole test process.  Call
// it before anything asks Platform for a path (the paths are kept once
// computed); every call returns the same folder.
inline const boost::filesystem::path& useTempRoot() {
    static TempDir root;
    static bool set = (setenv("QUODRA_ROOT", root.str().c_str(), 1), true);
    (void)set;
    return root.path();
}

inline std::string readFile(const boost::filesystem::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const boost::filesystem::path& p, const std::string& text) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qdtest
