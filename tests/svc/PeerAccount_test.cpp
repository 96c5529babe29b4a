// The local account behind a loopback connection, read from the kernel's
// socket table (sock_diag and /proc/net/tcp*), and group membership.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PeerAccount.h"
#include "TempDir.h"
#include "TiedChild.h"
#include "UniqueFd.h"
#include "WaitUntil.h"

using namespace qdtest;
namespace ip = boost::asio::ip;
using ip::tcp;

namespace {

const uint32_t NOBODY = 65534;

bool littleEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

std::string text(const tcp::endpoint& e) {
    return e.address().to_string() + " port " + std::to_string(e.port());
}

tcp::endpoint endpointOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        return tcp::endpoint(ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return tcp::endpoint(ip::address_v6(b), ntohs(in6.sin6_port));
}

sockaddr_storage sockaddrOf(int family, const char* address, uint16_t port, socklen_t& len) {
    sockaddr_storage a{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &in.sin_addr);
        len = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        len = sizeof in6;
    }
    return a;
}

tcp::endpoint ownEnd(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return endpointOf(a);
}

tcp::endpoint otherEnd(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return endpointOf(a);
}

// One loopback connection made by this test: a listener standing in for the
// service, the client's socket and the accepted one.  Run as root, the
// client's socket is made with nobody's file-system uid (a thread's own
// setting), so its owner differs from the listener's and a lookup of the
// wrong end shows.
class LoopbackConnection {
public:
    // Takes: the listener's family and address (an IPv6 "::" listener is
    // dual-stack), the client's family and the address it connects to.
    // Sets `whyNot` when the system cannot make such a connection.
    LoopbackConnection(int listenFamily, const char* listenAddress, int clientFamily, const char* connectTo,
                       std::string& whyNot) {
        m_listener.reset(::socket(listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int off = 0;
        if (listenFamily == AF_INET6)
            ::setsockopt(m_listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        socklen_t len;
        sockaddr_storage a = sockaddrOf(listenFamily, listenAddress, 0, len);
        if (!m_listener.valid() || ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(m_listener.get(), 4) != 0) {
            whyNot = std::string("no listener on ") + listenAddress + ": " + std::strerror(errno);
            return;
        }
        const uint16_t port = ownEnd(m_listener.get()).port();

        clientUid = static_cast<uint32_t>(::geteuid()) == 0 ? NOBODY : static_cast<uint32_t>(::geteuid());
        std::thread maker([&] {
            if (clientUid == NOBODY)
                ::setfsuid(NOBODY);
            m_client.reset(::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (clientUid == NOBODY)
                ::setfsuid(0);
        });
        maker.join();
        sockaddr_storage to = sockaddrOf(clientFamily, connectTo, port, len);
        if (!m_client.valid() || ::connect(m_client.get(), reinterpret_cast<sockaddr*>(&to), len) != 0) {
            whyNot = std::string("no connection to ") + connectTo + ": " + std::strerror(errno);
            return;
        }
        m_accepted.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!m_accepted.valid()) {
            whyNot = std::string("accept failed: ") + std::strerror(errno);
            return;
        }
        svcEnd = ownEnd(m_accepted.get());
        peerEnd = otherEnd(m_accepted.get());
        clientOwnEnd = ownEnd(m_client.get());
        clientRemoteEnd = otherEnd(m_client.get());
    }

    // Closes the client's end; the accepted one stays open.
    void closeClient() { m_client.reset(); }

    uint32_t clientUid = 0;
    // The connection as the listener's side sees it.
    tcp::endpoint svcEnd, peerEnd;
    // The same connection as the client's socket has it, in its family.
    tcp::endpoint clientOwnEnd, clientRemoteEnd;

private:
    UniqueFd m_listener, m_client, m_accepted;
};

struct ConnectionCase {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    int clientFamily;
    const char* connectTo;
    // The peer's address as the listener's side sees it.
    const char* seenPeer;
};

const ConnectionCase CONNECTIONS[] = {
    {"IPv4 client, IPv4 listener", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
    {"IPv4 client, dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
    {"IPv6 client to a mapped address, dual-stack listener", AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1",
     "::ffff:127.0.0.1"},
    {"IPv6 client to a mapped address, IPv4 listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1",
     "127.0.0.1"},
    {"IPv6 client, dual-stack listener", AF_INET6, "::", AF_INET6, "::1", "::1"},
};

}  // namespace

// Lines as the kernel writes them on a little-endian machine.
TEST(PeerAccount, ProcNetTcpLinesReadAsTheKernelWritesThem) {
    if (!littleEndian())
        GTEST_SKIP() << "the lines below are those of a little-endian machine";
    const struct {
        const char* name;
        const char* line;
        const char* local;
        const char* remote;
        int state;
        uint32_t uid;
        uint64_t inode;
    } cases[] = {
        {"IPv4, established",
         "   3: 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000  1000        0 38480 1 "
         "0000000000000000 20 4 30 10 -1",
         "127.0.0.1 port 41396", "127.0.0.1 port 36057", TCP_ESTABLISHED, 1000, 38480},
        {"IPv4, byte order of another address",
         "  12: 0F02000A:0016 0202000A:D431 01 00000000:00000000 02:0000A1E2 00000000 65534        0 77 2 "
         "0000000000000000 20 4 1 10 -1",
         "10.0.2.15 port 22", "10.0.2.2 port 54321", TCP_ESTABLISHED, 65534, 77},
        {"IPv4, time-wait entry of a closed client",
         "  14: 0100007F:A1B4 0100007F:8CD9 05 00000000:00000000 03:0000175C 00000000     0        0 0 3 "
         "00000000866a1ad9",
         "127.0.0.1 port 41396", "127.0.0.1 port 36057", TCP_FIN_WAIT2, 0, 0},
        {"IPv6, listening",
         "   0: 00000000000000000000000000000000:8CD9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 38470 1 00000000fe489b71 100 0 0 10 0",
         ":: port 36057", ":: port 0", TCP_LISTEN, 0, 38470},
        {"IPv6, loopback",
         "   2: 00000000000000000000000001000000:E0E2 00000000000000000000000001000000:8CD9 01 00000000:00000000 "
         "00:00000000 00000000   104        0 38473 2 00000000035c94b9 20 0 0 10 -1",
         "::1 port 57570", "::1 port 36057", TCP_ESTABLISHED, 104, 38473},
        {"IPv6, IPv4-mapped",
         "   3: 0000000000000000FFFF00000100007F:8CD9 0000000000000000FFFF00000100007F:A1B4 08 00000000:00000001 "
         "00:00000000 00000000     0        0 38472 1 000000002a719007 20 4 0 10 -1",
         "::ffff:127.0.0.1 port 36057", "::ffff:127.0.0.1 port 41396", TCP_CLOSE_WAIT, 0, 38472},
        {"IPv6, global address",
         "   4: B80D0120000000000000000001000000:01BB B80D0120000000000000000002000000:C000 01 00000000:00000000 "
         "00:00000000 00000000  4000        0 99 1 0000000000000000 20 4 0 10 -1",
         "2001:db8::1 port 443", "2001:db8::2 port 49152", TCP_ESTABLISHED, 4000, 99},
        {"lower-case digits, columns after the inode missing",
         "0: 0100007f:a1b4 0100007f:8cd9 0a 00000000:00000000 00:00000000 00000000 1 0 5", "127.0.0.1 port 41396",
         "127.0.0.1 port 36057", TCP_LISTEN, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TcpSocketFacts> s = parseProcNetTcpLine(c.line);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(c.local, text(s->local));
        EXPECT_EQ(c.remote, text(s->remote));
        EXPECT_EQ(c.state, s->state);
        EXPECT_EQ(c.uid, s->uid);
        EXPECT_EQ(c.inode, s->inode);
    }
}

TEST(PeerAccount, ProcNetTcpLinesThatAreNoSocketDoNotRead) {
    const struct {
        const char* name;
        const char* line;
    } cases[] = {
        {"IPv4 heading",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"},
        {"IPv6 heading",
         "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
         "tm->when retrnsmt   uid  timeout inode"},
        {"empty", ""},
        {"blank", "   \t "},
        {"no inode", "   3: 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000  1000        0"},
        {"slot without colon", "   3 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"address of 7 digits", "3: 100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"address of 9 digits", "3: 00100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"not hexadecimal", "3: 0100007G:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"port of 3 digits", "3: 0100007F:1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"port of 5 digits", "3: 0100007F:A1B40 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"end without port", "3: 0100007F 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"ends of two families",
         "3: 0100007F:A1B4 0000000000000000FFFF00000100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"state of 3 digits", "3: 0100007F:A1B4 0100007F:8CD9 001 00000000:00000000 00:00000000 00000000 1 0 5"},
        {"negative uid", "3: 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 -1 0 5"},
        {"uid past 32 bits",
         "3: 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 4294967296 0 5"},
        {"inode not a number", "3: 0100007F:A1B4 0100007F:8CD9 01 00000000:00000000 00:00000000 00000000 1 0 x5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseProcNetTcpLine(c.line).has_value());
    }
}

// A socket's uid names the account behind a connection only while a process
// holds it and it is connected.
TEST(PeerAccount, OnlyAHeldConnectedSocketVouchesForItsOwner) {
    const struct {
        int state;
        uint64_t inode;
        bool vouched;
    } cases[] = {
        {TCP_ESTABLISHED, 38474, true},   {TCP_FIN_WAIT1, 38474, true}, {TCP_FIN_WAIT2, 38474, true},
        {TCP_CLOSE_WAIT, 38474, true},    {TCP_CLOSING, 38474, true},   {TCP_LAST_ACK, 38474, true},
        {TCP_SYN_SENT, 38474, false},     {TCP_SYN_RECV, 38474, false}, {TCP_TIME_WAIT, 38474, false},
        {TCP_CLOSE, 38474, false},        {TCP_LISTEN, 38474, false},   {0, 38474, false},
        {12, 38474, false},  // a request socket
        // No process holds it: an orphan, or a time-wait entry keeping the
        // state it closed in.
        {TCP_ESTABLISHED, 0, false},      {TCP_FIN_WAIT2, 0, false},    {TCP_FIN_WAIT1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + ", inode " + std::to_string(c.inode));
        TcpSocketFacts s;
        s.state = c.state;
        s.inode = c.inode;
        s.uid = 1000;
        EXPECT_EQ(c.vouched, ownerVouchedFor(s));
    }
}

// Each way of the table finds the client's socket from its own ends; the
// lookup from the listener's view finds the client's account, whatever
// families the two sockets have.
TEST(PeerAccount, FindsTheClientsAccountOfALoopbackConnection) {
    for (const ConnectionCase& c : CONNECTIONS) {
        SCOPED_TRACE(c.name);
        std::string whyNot;
        LoopbackConnection conn(c.listenFamily, c.listenAddress, c.clientFamily, c.connectTo, whyNot);
        if (!whyNot.empty()) {
            ADD_FAILURE() << whyNot;  // the other cases still run
            continue;
        }
        EXPECT_EQ(c.seenPeer, conn.peerEnd.address().to_string());

        // From the client's own ends, through each way of the table.
        for (const auto& found : {findTcpSocketByDiag(conn.clientOwnEnd, conn.clientRemoteEnd),
                                  findTcpSocketInProcNet(conn.clientOwnEnd, conn.clientRemoteEnd)}) {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(conn.clientUid, found->uid);
            EXPECT_EQ(TCP_ESTABLISHED, found->state);
            EXPECT_NE(0u, found->inode);
            EXPECT_EQ(conn.clientOwnEnd.port(), found->local.port());
        }
        // From the listener's view, through each way alone, then together.
        for (TcpSocketFinder find : {&findTcpSocketByDiag, &findTcpSocketInProcNet}) {
            const std::optional<TcpSocketFacts> found = findPeerSocket(conn.svcEnd, conn.peerEnd, find);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(conn.clientUid, found->uid);
        }
        EXPECT_EQ(std::optional<uint32_t>(conn.clientUid), localPeerUid(conn.svcEnd, conn.peerEnd));
    }
}

TEST(PeerAccount, NoAccountForAClosedClientOrAnUnknownConnection) {
    std::string whyNot;
    LoopbackConnection conn(AF_INET6, "::", AF_INET, "127.0.0.1", whyNot);
    ASSERT_EQ("", whyNot);
    ASSERT_TRUE(localPeerUid(conn.svcEnd, conn.peerEnd).has_value());

    // The client's table entry stays a while after it has closed, with uid
    // 0 once it is a time-wait entry: that must not pass for root.
    conn.closeClient();
    EXPECT_FALSE(localPeerUid(conn.svcEnd, conn.peerEnd).has_value());

    // The kernel's lookup of ends that no connection has falls back to a
    // listener of the port: that is no answer.
    const tcp::endpoint listening(ip::make_address("127.0.0.1"), conn.svcEnd.port());
    const tcp::endpoint nowhere(ip::make_address("127.0.0.1"), 1);
    EXPECT_FALSE(findTcpSocketByDiag(listening, nowhere).has_value());
    EXPECT_FALSE(findTcpSocketInProcNet(listening, nowhere).has_value());
    EXPECT_FALSE(localPeerUid(nowhere, listening).has_value());

    // Ends not known.
    EXPECT_FALSE(localPeerUid(conn.svcEnd, tcp::endpoint(conn.peerEnd.address(), 0)).has_value());
    EXPECT_FALSE(localPeerUid(tcp::endpoint(ip::address_v6::any(), 0), conn.peerEnd).has_value());
}

TEST(PeerAccount, GroupMembershipByPrimaryGroup) {
    const struct {
        uint32_t uid;
        const char* group;
        bool member;
    } cases[] = {
        {0, "root", true},
        {NOBODY, "nogroup", true},
        {NOBODY, "root", false},
        {0, "nogroup", false},
        {0, "no-such-group-of-quodra", false},
        {0, "", false},
        {3999999, "root", false},  // no such account
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " in " + c.group);
        EXPECT_EQ(c.member, isGroupMember(c.uid, c.group));
    }
}

// Supplementary groups come from the group database, which this test swaps
// for one of its own in a private mount namespace of a child process; the
// machine's own file stays as it is.
TEST(PeerAccount, GroupMembershipBySupplementaryGroups) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    TempDir dir;
    const boost::filesystem::path groups = dir.path() / "group";
    writeFile(groups,
              "root:x:0:\nnogroup:x:65534:\nqdadmins:x:4242:daemon,nobody\nqdothers:x:4243:root\nqdempty:x:4244:\n");
    const struct {
        uint32_t uid;
        const char* group;
    } checks[] = {{NOBODY, "qdadmins"}, {0, "qdadmins"}, {0, "qdothers"}, {NOBODY, "qdempty"}};
    const int expectedBits = 0b0101;  // nobody in qdadmins, root in qdothers

    const pid_t pid = forkTied();
    if (pid == 0) {
        ::alarm(20);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(100);
        int bits = 0;
        for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i)
            if (isGroupMember(checks[i].uid, checks[i].group))
                bits |= 1 << i;
        ::_exit(bits);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(expectedBits, WEXITSTATUS(status));
}
