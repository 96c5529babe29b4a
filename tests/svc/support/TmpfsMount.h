#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>

namespace qdtest {

// A tmpfs of `size` mounted at the folder `dir` (made when missing), for one
// test: another file system for the spool's moves, or a small one to fill.
// Needs root; unmounted when the object goes.
class TmpfsMount {
public:
    TmpfsMount(const boost::filesystem::path& dir, const std::string& size) : m_dir(dir) {
        boost::filesystem::create_directories(dir);
        const std::string options = "size=" + size + ",mode=1777";
        m_mounted = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return m_mounted; }

private:
    boost::filesystem::path m_dir;
    bool m_mounted = false;
};

}  // namespace qdtest
