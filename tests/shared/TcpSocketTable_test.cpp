// Who listens where a client connects: the listening sockets of the kernel's
// table that could take a connection to an address, and the verdict on them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SvcProxy.h"
#include "TcpSocketTable.h"
#include "UniqueFd.h"

namespace ip = boost::asio::ip;
using ip::tcp;

namespace {

const uint32_t SELF = 1000;

bool littleEndian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Table lines as a little-endian kernel writes them; port 8CD9 is 36057.
const char* const V4_LOOPBACK_ROOT = "0: 0100007F:8CD9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11";
const char* const V4_LOOPBACK_SELF =
    "1: 0100007F:8CD9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 12";
const char* const V4_ANY_NOBODY = "2: 00000000:8CD9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 13";
const char* const V4_OTHER_LOOPBACK_NOBODY =
    "3: 0200007F:8CD9 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 14";
const char* const V4_OTHER_PORT_NOBODY =
    "4: 0100007F:8CDA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534 0 15";
const char* const V4_CONNECTED_NOBODY =
    "5: 0100007F:8CD9 0100007F:A1B4 01 00000000:00000000 00:00000000 00000000 65534 0 16";
const char* const V6_LOOPBACK_NOBODY =
    "6: 00000000000000000000000001000000:8CD9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534 0 17";
const char* const V6_ANY_ROOT =
    "7: 00000000000000000000000000000000:8CD9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 0 0 18";
const char* const V6_MAPPED_NOBODY =
    "8: 0000000000000000FFFF00000100007F:8CD9 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000 65534 0 19";

std::vector<TcpSocketFacts> tableOf(const std::vector<const char*>& lines) {
    std::vector<TcpSocketFacts> table;
    for (const char* line : lines) {
        const std::optional<TcpSocketFacts> s = parseProcNetTcpLine(line);
        EXPECT_TRUE(s.has_value()) << line;
        if (s)
            table.push_back(*s);
    }
    return table;
}

tcp::endpoint at(const char* address, unsigned short port = 36057) {
    return tcp::endpoint(ip::make_address(address), port);
}

}  // namespace

TEST(TcpSocketTable, TheListenersThatCouldTakeAConnectionDecide) {
    if (!littleEndian())
        GTEST_SKIP() << "the lines below are those of a little-endian machine";
    const struct {
        const char* name;
        std::vector<const char*> lines;
        const char* target;
        size_t listeners;
        ListenerVerdict verdict;
    } cases[] = {
        {"root on the address", {V4_LOOPBACK_ROOT}, "127.0.0.1", 1, ListenerVerdict::trusted},
        {"the client's own account", {V4_LOOPBACK_SELF}, "127.0.0.1", 1, ListenerVerdict::trusted},
        {"another account on the IPv4 wildcard", {V4_ANY_NOBODY}, "127.0.0.1", 1, ListenerVerdict::foreign},
        {"root and another account sharing the port, every one counts",
         {V4_LOOPBACK_ROOT, V4_ANY_NOBODY},
         "127.0.0.1",
         2,
         ListenerVerdict::foreign},
        {"another account on ::1", {V6_LOOPBACK_NOBODY}, "::1", 1, ListenerVerdict::foreign},
        {"::1 takes no IPv4 connection", {V6_LOOPBACK_NOBODY}, "127.0.0.1", 0, ListenerVerdict::none},
        {"an IPv4 wildcard takes no IPv6 connection", {V4_ANY_NOBODY}, "::1", 0, ListenerVerdict::none},
        {"root on the IPv6 wildcard, asked for IPv4", {V6_ANY_ROOT}, "127.0.0.1", 1, ListenerVerdict::trusted},
        {"root on the IPv6 wildcard, asked for ::1", {V6_ANY_ROOT}, "::1", 1, ListenerVerdict::trusted},
        {"another account on the IPv4-mapped address", {V6_MAPPED_NOBODY}, "127.0.0.1", 1, ListenerVerdict::foreign},
        {"the target written IPv4-mapped",
         {V4_ANY_NOBODY, V6_MAPPED_NOBODY},
         "::ffff:127.0.0.1",
         2,
         ListenerVerdict::foreign},
        {"other addresses, other ports and connected sockets do not count",
         {V4_OTHER_LOOPBACK_NOBODY, V4_OTHER_PORT_NOBODY, V4_CONNECTED_NOBODY, V4_LOOPBACK_ROOT},
         "127.0.0.1",
         1,
         ListenerVerdict::trusted},
        {"nobody listens", {}, "127.0.0.1", 0, ListenerVerdict::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TcpSocketFacts> found = listenersFor(tableOf(c.lines), at(c.target));
        EXPECT_EQ(c.listeners, found.size());
        EXPECT_EQ(c.verdict, judgeListeners(found, SELF));
    }
}

TEST(TcpSocketTable, OnlyALoopbackServiceIsCheckedAndARefusalSaysWhy) {
    if (!littleEndian())
        GTEST_SKIP() << "the lines below are those of a little-endian machine";
    const std::vector<TcpSocketFacts> foreign = tableOf({V4_ANY_NOBODY, V6_LOOPBACK_NOBODY});
    const std::vector<TcpSocketFacts> own = tableOf({V4_LOOPBACK_ROOT, V6_ANY_ROOT});
    const std::vector<TcpSocketFacts> empty;
    const std::string notService = "is not the upload service";
    const struct {
        const char* target;
        const std::vector<TcpSocketFacts>& table;
        const char* refusal;  // a part of the text, or null for none
    } cases[] = {
        {"127.0.0.1", foreign,
         "The program on port 36057 of 127.0.0.1 is not the upload service: it belongs to "
         "another account"},
        {"127.3.4.5", foreign, "it belongs to another account"},
        {"::1", foreign, "The program on port 36057 of ::1 is not the upload service"},
        {"::ffff:127.0.0.1", foreign, "it belongs to another account"},
        {"127.0.0.1", own, nullptr},
        {"::1", own, nullptr},
        {"127.0.0.1", empty, "no listener of root or of this account was found"},
        // Another machine's listeners are not in this table: nothing to check.
        {"192.0.2.7", foreign, nullptr},
        {"2001:db8::7", empty, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string refusal = Ipc::SvcProxy::refusalOfListener(at(c.target), c.table, SELF);
        if (!c.refusal) {
            EXPECT_EQ("", refusal);
            continue;
        }
        EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << refusal;
        EXPECT_NE(std::string::npos, refusal.find(notService)) << refusal;
    }
}

TEST(TcpSocketTable, TheLiveTableShowsThisProcessAsTheOwnerOfItsListener) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(fd.get(), 1));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len));
    const tcp::endpoint target(ip::address_v4::loopback(), ntohs(a.sin_port));

    const std::vector<TcpSocketFacts> found = listenersFor(readTcpTable(), target);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(::geteuid(), found[0].uid);
    EXPECT_EQ(ListenerVerdict::trusted, judgeListeners(found, ::geteuid()));
}
