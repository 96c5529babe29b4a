// Who listens where a client connects: the listening sockets of the kernel's
// table that could take a connection to an address, and the verdict on them;
// which addresses are this machine's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IpTool.h"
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

TEST(TcpSocketTable, OnlyAServiceOfThisMachineIsCheckedAndARefusalSaysWhy) {
    if (!littleEndian())
        GTEST_SKIP() << "the lines below are those of a little-endian machine";
    const std::vector<TcpSocketFacts> foreign = tableOf({V4_ANY_NOBODY, V6_LOOPBACK_NOBODY});
    const std::vector<TcpSocketFacts> own = tableOf({V4_LOOPBACK_ROOT, V6_ANY_ROOT});
    const std::vector<TcpSocketFacts> empty;
    const std::string notService = "is not the upload service";
    const struct {
        const char* target;
        bool ownAddress;  // an interface of this machine has it
        const std::vector<TcpSocketFacts>& table;
        const char* refusal;  // a part of the text, or null for none
    } cases[] = {
        {"127.0.0.1", true, foreign,
         "The program on port 36057 of 127.0.0.1 is not the upload service: it belongs to "
         "another account"},
        // Loopback, though no interface has the address.
        {"127.3.4.5", false, foreign, "it belongs to another account"},
        {"::1", true, foreign, "The program on port 36057 of ::1 is not the upload service"},
        {"::ffff:127.0.0.1", false, foreign, "it belongs to another account"},
        {"127.0.0.1", true, own, nullptr},
        {"::1", true, own, nullptr},
        {"127.0.0.1", false, empty, "no listener of root or of this account was found"},
        // The machine's own network addresses are checked as loopback is.
        {"192.0.2.2", true, foreign,
         "The program on port 36057 of 192.0.2.2 is not the upload service: it belongs to "
         "another account"},
        {"::ffff:192.0.2.2", true, foreign, "it belongs to another account"},
        {"192.0.2.2", true, own, nullptr},
        {"192.0.2.2", true, empty, "no listener of root or of this account was found"},
        {"2001:db8::2", true, empty, "The program on port 36057 of 2001:db8::2 is not the upload service"},
        {"2001:db8::2", true, own, nullptr},
        // Another machine's listeners are not in this table: nothing to check.
        {"192.0.2.7", false, foreign, nullptr},
        {"2001:db8::7", false, empty, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.ownAddress ? ", own" : ", not own"));
        const std::string refusal = Ipc::SvcProxy::refusalOfListener(at(c.target), c.table, SELF, c.ownAddress);
        if (!c.refusal) {
            EXPECT_EQ("", refusal);
            continue;
        }
        EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << refusal;
        EXPECT_NE(std::string::npos, refusal.find(notService)) << refusal;
    }
}

// Made on the loopback interface of a network namespace of the test's own,
// so that the answers do not hang on this host's network.
TEST(TcpSocketTable, AnAddressIsThisMachinesWhenAnInterfaceHasIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    const struct {
        const char* address;
        bool own;
    } cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"192.0.2.2", true},
        {"::ffff:192.0.2.2", true},
        {"2001:db8::2", true},
        // 192.0.2.2 read in the wrong byte order.
        {"2.2.0.192", false},
        {"192.0.2.7", false},
        {"::ffff:192.0.2.7", false},
        {"2001:db8::7", false},
        // On the loopback interface's network, but no interface's address.
        {"127.0.0.2", false},
        {"::", false},
    };
    std::string whyNot;
    std::vector<bool> answers;
    // unshare(CLONE_NEWNET) moves the calling thread alone, and the ip tool
    // started from it.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            whyNot = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        whyNot = qdtest::runIpSteps({{"link", "set", "lo", "up"},
                                     {"addr", "add", "192.0.2.2/32", "dev", "lo"},
                                     {"-6", "addr", "add", "2001:db8::2/128", "dev", "lo", "nodad"}});
        if (!whyNot.empty())
            return;
        for (const auto& c : cases)
            answers.push_back(isThisMachineAddress(ip::make_address(c.address)));
    });
    inside.join();
    if (!whyNot.empty())
        GTEST_SKIP() << "no network namespace of the test's own: " << whyNot;
    ASSERT_EQ(std::size(cases), answers.size());
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(cases[i].own, answers[i]) << cases[i].address;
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
