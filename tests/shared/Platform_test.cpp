/*
 * Checks how Platform derives paths, host names, login names and interface addresses. Rules that
 * are static functions are fed with tables of inputs. What depends on the executable's name and
 * the environment is checked in a separate process: probeNamed copies the probe under a chosen
 * name, runProgram starts it with set variables, and parseFacts turns its key=value output into a
 * map to compare. The remaining tests ask the one Platform instance of this process about the real
 * machine, so they mostly check relations between answers and not fixed values.
 */
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform.h"
#include "RunProgram.h"
#include "TempDir.h"

namespace fs = boost::filesystem;
using qdtest::runProgram;
using qdtest::TempDir;

namespace {

const std::string PROBE = std::string(QUODRA_BIN_DIR) + "/PlatformProbe";

std::map<std::string, std::string> parseFacts(const std::string& text) {
    std::map<std::string, std::string> facts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first = separates, so a value may contain more of them; a line without one is
        // skipped. Asking the map for a missing fact gives an empty string, which then fails the
        // comparison.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

// Copies the probe under another name into a folder of its own, with the
// library beside it, so that it sees that name as its executable's.
fs::path probeNamed(const TempDir& dir, const std::string& name) {
    fs::path exe = dir.path() / name;
    fs::copy_file(PROBE, exe);
    fs::create_symlink(fs::path(QUODRA_BIN_DIR) / "libQDShared.so", dir.path() / "libQDShared.so");
    return exe;
}

}  // namespace

TEST(PlatformPaths, RootedPathRule) {
    struct Case {
        const char* root;
        const char* abs;
        const char* expected;
    } cases[] = {
        {nullptr, "/etc/Velmo", "/etc/Velmo"},
        {"", "/var/log/Velmo", "/var/log/Velmo"},
        {"/tmp/r", "/etc/Velmo", "/tmp/r/etc/Velmo"},
        {"/tmp/r/", "/var/spool/QDUpload/in", "/tmp/r/var/spool/QDUpload/in"},
        {"/tmp/r", "/etc/systemd/system", "/tmp/r/etc/systemd/system"},
    };
    // A null root and an empty one both leave the path alone. Both sides are normalised, so a
    // doubled separator from a root like /tmp/r/ does not matter.
    for (const Case& c : cases)
        EXPECT_EQ(fs::path(c.expected).lexically_normal(),
                  Platform::rootedPath(c.root, c.abs).lexically_normal())
            << (c.root ? c.root : "(null)") << " + " << c.abs;
}

// The first folder wins, an empty one counts as unset, and with neither the result is an empty
// path, not a relative .config/Velmo.
TEST(PlatformPaths, UserConfigFolderRule) {
    struct Case {
        const char* home;
        const char* dbHome;
        const char* expected;
    } cases[] = {
        {"/home/ann", "/home/bob", "/home/ann/.config/Velmo"},
        {nullptr, "/home/bob", "/home/bob/.config/Velmo"},
        {"", "/home/bob", "/home/bob/.config/Velmo"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fs::path(c.expected), Platform::userCfgDirFor(c.home, c.dbHome))
            << (c.home ? c.home : "(null)") << " / " << (c.dbHome ? c.dbHome : "(null)");
}

TEST(PlatformPaths, ServiceExecutableWithoutRoot) {
    TempDir dir;
    fs::path exe = probeNamed(dir, "QuodraSvc");
    auto r = runProgram({exe.string(), "paths"}, {{"QUODRA_ROOT", ""}, {"HOME", "/home/someone"}});
    ASSERT_EQ(0, r.status) << r.err;
    auto facts = parseFacts(r.out);
    EXPECT_EQ("QuodraSvc", facts["exeName"]);
    EXPECT_EQ("/etc/Velmo/QuodraSvcConfig.json", facts["defCfgPath"]);
    // Resources are looked up beside the executable, unlike the configuration and the logs.
    EXPECT_EQ((dir.path() / "res").string(), facts["resPath"]);
    EXPECT_EQ("/var/log/Velmo", facts["logDir"]);
    EXPECT_EQ("/var/log/Velmo/QuodraSvc.log", facts["logFile"]);
    EXPECT_EQ("/home/someone/.config/Velmo", facts["userCfgDir"]);
}

TEST(PlatformPaths, ExecutableUnderRootWithExtension) {
    TempDir dir, root;
    fs::path exe = probeNamed(dir, "tool.bin");
    auto r = runProgram({exe.string(), "paths"}, {{"QUODRA_ROOT", root.str()}, {"HOME", "/home/x"}});
    ASSERT_EQ(0, r.status) << r.err;
    auto facts = parseFacts(r.out);
    // The extension is dropped before the names are built: tool.bin gives toolConfig.json and
    // tool.log.
    EXPECT_EQ((root.path() / "etc/Velmo/toolConfig.json").string(), facts["defCfgPath"]);
    EXPECT_EQ((root.path() / "etc/Velmo").string(), facts["sysCfgDir"]);
    EXPECT_EQ((root.path() / "var/log/Velmo/tool.log").string(), facts["logFile"]);
    // The user's own folder is not a system location.
    EXPECT_EQ("/home/x/.config/Velmo", facts["userCfgDir"]);
}

// The canonical name wins unless it is null or localhost, also in capitals. Then a host with a dot
// stands as it is, and another gets the domain if there is one: box with LOCALHOST and corp gives
// box.corp, while box.lan stays box.lan.
TEST(PlatformHost, FullHostNameRule) {
    struct Case {
        bool ok;
        const char* host;
        const char* canon;
        const char* domain;
        const char* expected;
    } cases[] = {
        {false, "", nullptr, nullptr, "[UNKNOWN HOST]"},
        {true, "box", "box.example.org", "corp", "box.example.org"},
        {true, "box", "LOCALHOST", "corp", "box.corp"},
        {true, "box", "localhost", nullptr, "box"},
        {true, "box", nullptr, "corp", "box.corp"},
        {true, "box.lan", "localhost", "corp", "box.lan"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Platform::pickFullHostName(c.ok, c.host, c.canon, c.domain)) << c.host;
}

TEST(PlatformHost, LoginNameRule) {
    EXPECT_EQ("[UNKNOWN USER]", Platform::loginNameOf(nullptr));
    struct passwd pw;
    // Zeroing the record leaves pw_name null, which is the case checked next.
    std::memset(&pw, 0, sizeof pw);
    EXPECT_EQ("[UNKNOWN USER]", Platform::loginNameOf(&pw));
    char name[] = "ann";
    pw.pw_name = name;
    EXPECT_EQ("ann", Platform::loginNameOf(&pw));
}

TEST(PlatformHost, InterfaceAddressRules) {
    // Each call below appends to one of these lists or does nothing, so the comparison at the end
    // also covers the addresses that must be ignored.
    std::vector<std::string> macs, ips;

    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&v4), macs, ips);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&v4), macs, ips);

    struct sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&v6), macs, ips);
    // A link-local address is kept, unlike the loopback one before it.
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&v6), macs, ips);

    struct sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_halen = 6;
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&ll), macs, ips);  // all zero
    // Each byte becomes two lower-case digits without separators, so 0x00 must give 00 and not 0.
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
    std::memcpy(ll.sll_addr, mac, 6);
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&ll), macs, ips);
    // The address bytes are still there and only the length is zero, so the length must be looked
    // at.
    ll.sll_halen = 0;
    Platform::addInterfaceAddr(reinterpret_cast<sockaddr*>(&ll), macs, ips);  // no address

    struct sockaddr other = {};
    other.sa_family = AF_UNIX;
    Platform::addInterfaceAddr(&other, macs, ips);
    Platform::addInterfaceAddr(nullptr, macs, ips);

    EXPECT_EQ((std::vector<std::string>{"192.0.2.7", "fe80::1"}), ips);
    EXPECT_EQ((std::vector<std::string>{"001a2bc3d4ef"}), macs);
}

TEST(PlatformHost, FactsAreLookedUpOnce) {
    Platform* p = Platform::inst();
    const std::string& user = p->osUser();
    EXPECT_FALSE(user.empty());
    // Comparing addresses, not text, shows that both calls return the same stored string.
    EXPECT_EQ(&user, &p->osUser());
    EXPECT_EQ(user + "@" + p->fullHostName(), p->userEmail());
    EXPECT_FALSE(p->fullHostName().empty());
    EXPECT_NE(std::string::npos, p->osNameWithVersion().find("Linux"));
    // The list may be empty on a host with loopback only, so just the exclusions are checked.
    for (const auto& ip : p->ipAddrs()) {
        EXPECT_NE("127.0.0.1", ip);
        EXPECT_NE("::1", ip);
    }
}

// Callers cannot count on these: pid and runningAsRoot throw, and the string conversions give an
// empty result even for plain text.
TEST(PlatformMisc, UnimplementedMembers) {
    Platform* p = Platform::inst();
    EXPECT_THROW(p->pid(), std::runtime_error);
    EXPECT_THROW(p->runningAsRoot(), std::runtime_error);
    EXPECT_TRUE(p->utf82wide("abc", 3).empty());
    EXPECT_TRUE(p->wide2utf8(L"abc", 3).empty());
    EXPECT_TRUE(p->chkCanReadPath("/"));
    EXPECT_FALSE(p->chkCanReadPath("/no/such/path/anywhere"));
    EXPECT_EQ(p->exeDir() / "licences", p->licensesDir());
}
