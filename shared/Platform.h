#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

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
