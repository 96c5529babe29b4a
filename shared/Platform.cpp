/*
 * Works out facts about the process and its machine: configuration, log and resource paths, the
 * account, host and system names, and network addresses. One static instance keeps the results;
 * the login, host and system names and the address lists are each filled once, under a flag of
 * their own. The path initialisers build on one another, from the executable's link in /proc to
 * its name and folder and on to the default configuration file. Choices between environment,
 * database and network values sit in functions that take the raw values as arguments, such as
 * rootedPath, userCfgDirFor and pickFullHostName.
 */
#include "Platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "CallOnScopeEnd.h"
#include "Hex.h"

namespace fs = boost::filesystem;

const char* const IP4_LOOPBACK_ADDR = "127.0.0.1";
const char* const IP6_LOOPBACK_ADDR = "::1";

namespace {

const char* const UNKNOWN_USER = "[UNKNOWN USER]";
const char* const UNKNOWN_HOST = "[UNKNOWN HOST]";
const char* const ROOT_ENV = "QUODRA_ROOT";

// getpwuid_r into a buffer of its own; null when the database has no entry.
struct PwEntry {
    struct passwd pw;
    // Holds the strings that pw points to, so pw_name and pw_dir are valid only while this object
    // lives.
    std::vector<char> buf;
    struct passwd* result = nullptr;

    explicit PwEntry(uid_t uid) : buf(16384) {
        for (;;) {
            int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
            // ERANGE means the buffer was too small. It doubles from 16 KiB up to 1 MiB; ERANGE at
            // that size counts as a failure like any other.
            if (rc == ERANGE && buf.size() < (1u << 20)) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc != 0)
                result = nullptr;
            break;
        }
    }
};

}  // namespace

Platform* Platform::inst() {
    static Platform instance;
    return &instance;
}

// m_logDir is built from m_familyName, so the class must declare m_familyName first. The root
// variable is read here, so setting it later does not move the log folder.
Platform::Platform()
    : m_familyPrefix("QD"), m_familyName("Velmo"), m_logDir(systemPath("/var/log") / m_familyName) {}

fs::path Platform::rootedPath(const char* root, const std::string& absPath) {
    if (!root || !*root)
        return fs::path(absPath);
    fs::path rel(absPath);
    // relative_path() drops the leading slash, so that the result lies below the root: "/srv/t"
    // and "/etc" give "/srv/t/etc".
    return fs::path(root) / rel.relative_path();
}

fs::path Platform::systemPath(const std::string& absPath) {
    return rootedPath(std::getenv(ROOT_ENV), absPath);
}

// ---- paths -----------------------------------------------------------------

void Platform::initExeFullPath() const {
    char buf[4097];
    ssize_t n = readlink("/proc/self/exe", buf, 4096);
    // readlink adds no terminating zero, so the length comes from its result. On failure the path
    // is empty, and the name and folder derived from it are empty too.
    m_exeFullPath = n > 0 ? fs::path(std::string(buf, size_t(n))) : fs::path();
}

void Platform::initExeName() const {
    m_exeName = exeFullPath().filename();
}

void Platform::initExeDir() const {
    m_exeDir = exeFullPath().parent_path();
}

void Platform::initExeVer() const {
    m_exeVer = "7.0.1";
}

void Platform::initDefCfgPath() const {
    // The stem drops the extension: with no other root set, an executable "agent.bin" gives
    // "/etc/Velmo/agentConfig.json".
    m_defCfgPath = sysCfgDir() / (exeName().stem().string() + "Config.json");
}

void Platform::initResPath() const {
    m_resPath = exeDir() / "res";
}

void Platform::initSysCfgDir() const {
    m_sysCfgDir = systemPath("/etc") / m_familyName;
}

fs::path Platform::userCfgDirFor(const char* home, const char* dbHome) {
    const char* base = (home && *home) ? home : dbHome;
    // With neither home known the result is empty, not a path relative to the current folder.
    if (!base || !*base)
        return fs::path();
    return fs::path(base) / ".config" / "Velmo";
}

void Platform::initUserCfgDir() const {
    const char* home = std::getenv("HOME");
    if (home && *home) {
        m_userCfgDir = userCfgDirFor(home, nullptr);
        return;
    }
    // The entry must outlive the call below, because pw_dir points into its buffer.
    PwEntry entry(getuid());
    m_userCfgDir = userCfgDirFor(home, entry.result ? entry.result->pw_dir : nullptr);
}

fs::path Platform::licensesDir() const {
    return exeDir() / "licences";
}

// ---- user --------------------------------------------------------------------

std::string Platform::loginNameOf(const struct passwd* pw) {
    if (!pw || !pw->pw_name || !*pw->pw_name)
        return UNKNOWN_USER;
    return pw->pw_name;
}

std::string Platform::lookUpLoginName() {
    PwEntry entry(getuid());
    return loginNameOf(entry.result);
}

const std::string& Platform::osUser() {
    // If the lookup throws, the flag stays unset and the next call tries again.
    std::call_once(m_osUserOnce, [this] { m_osUser = lookUpLoginName(); });
    return m_osUser;
}

std::string Platform::userEmail() {
    return lookUpLoginName() + "@" + computeFullHostName();
}

// ---- host ------------------------------------------------------------------

std::string Platform::pickFullHostName(bool hostNameOk, const std::string& hostName,
                                       const char* canonName, const char* domainName) {
    if (!hostNameOk)
        return UNKNOWN_HOST;
    // "localhost", in any case, names no particular machine, so it is passed over for the host's
    // own name.
    if (canonName && !boost::algorithm::iequals(canonName, "localhost"))
        return canonName;
    std::string name = hostName;
    // A dot marks the name as already qualified. Otherwise "build7" and "example.org" give
    // "build7.example.org".
    if (name.find('.') == std::string::npos && domainName)
        name = name + "." + domainName;
    return name;
}

std::string Platform::computeFullHostName() {
    char buf[2048];
    // Zeroing the buffer and offering one byte less keeps the name terminated even if gethostname
    // cuts it short.
    std::memset(buf, 0, sizeof buf);
    if (gethostname(buf, sizeof buf - 1) != 0)
        return pickFullHostName(false, std::string(), nullptr, nullptr);
    std::string hostName(buf);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME | AI_CANONIDN;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(hostName.c_str(), nullptr, &hints, &res);
    // The lambda copies res, so it must come after getaddrinfo has set it. The list has to last
    // until pickFullHostName has copied the name, since canon points into it.
    CallOnScopeEnd freeRes([res] {
        if (res)
            freeaddrinfo(res);
    });
    const char* canon = (rc == 0 && res) ? res->ai_canonname : nullptr;

    // The domain name goes into the rest of the host name's buffer.
    const char* domain = nullptr;
    // Skips the name and its zero: "build7" gives 7, which leaves 2048 - 7 - 1 = 2040 bytes for
    // the domain name.
    size_t used = hostName.size() + 1;
    if (!canon || boost::algorithm::iequals(canon, "localhost")) {
        char* rest = buf + used;
        if (getdomainname(rest, sizeof buf - used - 1) == 0)
            domain = rest;
    }
    return pickFullHostName(true, hostName, canon, domain);
}

const std::string& Platform::fullHostName() const {
    std::call_once(m_hostOnce, [this] { m_fullHostName = computeFullHostName(); });
    return m_fullHostName;
}

const std::string& Platform::osNameWithVersion() const {
    std::call_once(m_osOnce, [this] {
        struct utsname u;
        // On failure the string stays empty for good, as the flag is set all the same.
        if (uname(&u) == 0)
            m_osNameWithVersion = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    });
    return m_osNameWithVersion;
}

// ---- network ---------------------------------------------------------------

void Platform::addInterfaceAddr(const struct sockaddr* addr, std::vector<std::string>& macs,
                                std::vector<std::string>& ips) {
    // getifaddrs lists an interface without an address with a null pointer.
    if (!addr)
        return;
    char text[INET6_ADDRSTRLEN + 1] = {0};
    switch (addr->sa_family) {
    case AF_INET: {
        auto in = reinterpret_cast<const struct sockaddr_in*>(addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && *text &&
            std::strcmp(text, IP4_LOOPBACK_ADDR) != 0)
            ips.emplace_back(text);
        break;
    }
    case AF_INET6: {
        auto in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) && *text &&
            std::strcmp(text, IP6_LOOPBACK_ADDR) != 0)
            ips.emplace_back(text);
        break;
    }
    case AF_PACKET: {
        auto ll = reinterpret_cast<const struct sockaddr_ll*>(addr);
        size_t len = ll->sll_halen;
        // Bounds the read below to the sll_addr array; a length of 0 means there is no hardware
        // address.
        if (len == 0 || len > sizeof ll->sll_addr)
            break;
        // Loopback interfaces report six zero bytes, which identify no adapter.
        if (len == 6) {
            bool allZero = true;
            for (size_t i = 0; i < 6; ++i)
                allZero = allZero && ll->sll_addr[i] == 0;
            if (allZero)
                break;
        }
        macs.push_back(hex::encode(ll->sll_addr, len));
        break;
    }
    default:
        break;
    }
}

void Platform::initNetAddrs() const {
    std::call_once(m_netOnce, [this] {
        struct ifaddrs* list = nullptr;
        // The lists stay empty then, and later calls do not try again.
        if (getifaddrs(&list) != 0)
            return;
        CallOnScopeEnd freeList([list] { freeifaddrs(list); });
        // The list has one node per address, so an interface with a hardware address and two IP
        // addresses comes up three times.
        for (struct ifaddrs* it = list; it; it = it->ifa_next)
            addInterfaceAddr(it->ifa_addr, m_macs, m_ips);
    });
}

// ---- terminal and access -----------------------------------------------------

std::string Platform::readPassCin(const std::string& prompt) const {
    const char* pass = getpass(prompt.c_str());
    if (!pass)
        throw std::logic_error("Failed to read the password from the terminal");
    // getpass returns a static buffer that its next call overwrites, hence the copy.
    std::string result(pass);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

bool Platform::chkCanReadPath(const fs::path& p) {
    // access() tests with the real user and group ids, not the effective ones.
    return access(p.c_str(), R_OK) == 0;
}

int Platform::pid() const {
    throw std::runtime_error("not implemented");
}

bool Platform::runningAsRoot() const {
    throw std::runtime_error("not implemented");
}

std::wstring Platform::utf82wide(const char*, size_t) {
    return std::wstring();
}

std::string Platform::wide2utf8(const wchar_t*, size_t) {
    return std::string();
}
