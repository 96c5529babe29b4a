// Loading and saving the JSON configuration files.

#include "Platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fstream>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "Log.h"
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

    // Closes the file and renames it over `target`; from then on it is no
    // longer removed.
    void commitAs(const fs::path& target) {
        int rc = ::close(m_fd);
        m_fd = -1;
        if (rc != 0)
            throwErrno("Cannot close the temporary file", m_path, errno);
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            throwErrno("Cannot rename the temporary file into place", target, errno);
        m_path.clear();
    }

private:
    int m_fd = -1;
    fs::path m_path;
};

void syncFolderOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

json::Object Platform::loadCfg(const fs::path& cfgPathIn, const fs::path& fallbackPath) const {
    const fs::path cfgPath = cfgPathIn.empty() ? defCfgPath() : cfgPathIn;
    fs::path reading = cfgPath;
    try {
        std::ifstream in(cfgPath.string(), std::ios::in | std::ios::binary);
        if (!in.is_open()) {
            if (fallbackPath.empty())
                return absentObject();
            reading = fallbackPath;
            in.clear();
            in.open(fallbackPath.string(), std::ios::in | std::ios::binary);
            if (!in.is_open())
                return absentObject();
        }
        char head[3] = {0, 0, 0};
        in.read(head, 3);
        bool signature = in.gcount() == 3 && std::memcmp(head, UTF8_SIGNATURE, 3) == 0;
        if (!signature) {
            in.clear();
            in.seekg(0);
        }
        json::Object cfg;
        in >> cfg;
        return cfg;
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
        const bool existed = ::stat(cfgPath.c_str(), &existing) == 0;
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
        if (existed) {
            // An existing file keeps its mode and, where allowed, its owner.
            if (::fchown(tmp.fd(), existing.st_uid, existing.st_gid) != 0) {
                // Only root may give a file away; the file stays ours then.
            }
            if (::fchmod(tmp.fd(), existing.st_mode & 07777) != 0)
                throwErrno("Cannot set the mode of the temporary file", cfgPath, errno);
        }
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
        syncFolderOf(cfgPath);

        LOG_INFO("Configuration saved to " << cfgPath);
        if (!existed && !oldPath.empty()) {
            boost::system::error_code ec;
            if (fs::exists(oldPath, ec))
                fs::remove(oldPath, ec);
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERR("Faid to save configuration to " << cfgPath << " Error: " << e.what());
        return false;
    }
}
