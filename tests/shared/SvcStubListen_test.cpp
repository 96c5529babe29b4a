// The service stub's listener: which failures of the IPv6 listener let an
// IPv4 one stand in, which failed accepts make accepting pause, and a port
// another program holds on one loopback address is never half taken.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "IpcTestSupport.h"
#include "LogText.h"
#include "SvcStub.h"
#include "TempDir.h"

using qdtest::contains;

namespace {

// Called while the program initializes its globals, ahead of the first test.
const boost::filesystem::path& g_root = qdtest::useTempRoot();

// Wraps an errno value in the system category. An error code is a number together with its
// category, so equal numbers from different categories are different errors.
boost::system::error_code sysErr(int e) {
    return boost::system::error_code(e, boost::system::system_category());
}

// An IPv4 listener may stand in when the error says that this machine has no usable IPv6. A taken
// or forbidden port and a shortage are failures of another kind and must be reported as they are.
// The last row makes sure that the category is looked at as well as the number.
TEST(SvcStubRules, OnlyAMissingIPv6AllowsTheIPv4Fallback) {
    struct Case {
        const char* name;
        boost::system::error_code ec;
        bool allowed;
    } cases[] = {
        {"no IPv6 address family", sysErr(EAFNOSUPPORT), true},
        {"no IPv6 protocol family", sysErr(EPFNOSUPPORT), true},
        {"no IPv6 protocol", sysErr(EPROTONOSUPPORT), true},
        {"no such socket type", sysErr(ESOCKTNOSUPPORT), true},
        {"no IPv6 address to bind", sysErr(EADDRNOTAVAIL), true},
        {"port taken", sysErr(EADDRINUSE), false},
        {"port not permitted", sysErr(EACCES), false},
        {"not permitted", sysErr(EPERM), false},
        {"out of descriptors", sysErr(EMFILE), false},
        {"out of memory", sysErr(ENOBUFS), false},
        {"the same number in another category", boost::asio::error::make_error_code(boost::asio::error::eof), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, Ipc::SvcStub::ipv4FallbackAllowed(c.ec)) << c.name;
}

// A shortage of descriptors or memory lasts until something is freed, so accepting again at once
// would fail again in a busy loop. The other errors do not point to such a shortage and call for
// no pause.
TEST(SvcStubRules, OnlyAShortageOfResourcesPausesAccepting) {
    struct Case {
        int err;
        bool pauses;
    } cases[] = {
        {EMFILE, true}, {ENFILE, true},     {ENOBUFS, true}, {ENOMEM, true}, {ECONNABORTED, false},
        {EPERM, false}, {ECANCELED, false}, {EPROTO, false}, {EINTR, false}, {EAGAIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.pauses, Ipc::SvcStub::acceptShortage(sysErr(c.err))) << c.err;
    EXPECT_FALSE(Ipc::SvcStub::acceptShortage(boost::asio::error::make_error_code(boost::asio::error::eof)));
}

// A listening TCP socket of a program that came first, on one address.
class Squatter {
public:
    Squatter(int family, const char* addr) : m_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0)
            return;
        // Zeroed, so the port stays 0 and the kernel picks a free one. The storage type is large
        // enough for either address family.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, addr, &a->sin_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, addr, &a->sin6_addr);
            len = sizeof *a;
        }
        // The steps depend on this order and stop at the first failure. getsockname comes last to
        // learn the port the kernel chose; it needs the buffer's size in len and writes the real
        // size back.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            ::close(m_fd);
            // Marks the object as failed for ok() and keeps the destructor from closing the
            // descriptor a second time.
            m_fd = -1;
            return;
        }
        // The kernel hands the port over in network byte order; port() returns it in host order.
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Squatter() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns its descriptor, and a copy would close it twice.
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

private:
    // Negative when no listener could be opened.
    int m_fd;
    uint16_t m_port = 0;
};

// The stub must refuse a port that is in use on just one loopback address. Otherwise it would
// serve some clients while others, using the same port number, reached the other program. The
// first row matters most: the listener is dual-stack, but the port is taken on the IPv4 side
// alone.
TEST(SvcStubListen, APortTakenOnOneLoopbackAddressIsNeverHalfTaken) {
    struct Case {
        const char* name;
        int family;
        const char* addr;
        bool forceIPv4;
    } cases[] = {
        {"IPv4 loopback, dual-stack listener", AF_INET, "127.0.0.1", false},
        {"IPv4 loopback, IPv4 listener", AF_INET, "127.0.0.1", true},
        {"IPv6 loopback, dual-stack listener", AF_INET6, "::1", false},
    };
    auto listener = std::make_shared<qdtest::TestListener>();
    qdtest::TestFactory factory(listener);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Squatter squat(c.family, c.addr);
        // Counts as a failure rather than a skipped row, and the remaining rows still run.
        if (!squat.ok()) {
            ADD_FAILURE() << "no listener could be opened on " << c.addr;
            continue;
        }
        // The log keeps growing from row to row, so its length is noted here and only the text
        // behind it is searched.
        const std::string before = qdtest::logText();
        // Stays empty if the constructor does not throw, and then the search for the port below
        // fails. That is how a stub that wrongly started is caught.
        std::string what;
        try {
            Ipc::SvcStub stub(squat.port(), c.forceIPv4, factory.factory(), 600);
        } catch (const boost::system::system_error& e) {
            what = e.what();
            // The exception's text is extended with the port, but its code must still be the
            // original error.
            EXPECT_EQ(EADDRINUSE, e.code().value());
        }
        EXPECT_TRUE(contains(what, "IPC port " + std::to_string(squat.port()))) << what;
        const std::string added = qdtest::logText().substr(before.size());
        EXPECT_TRUE(contains(added, "IpcStub failed to setup listener: ")) << added;
        EXPECT_TRUE(contains(added, "IPC port " + std::to_string(squat.port()))) << added;
        // EADDRINUSE does not allow the fallback, so the log must not show one being tried.
        EXPECT_FALSE(contains(added, "falling back to IPv4")) << added;
    }
}

}  // namespace
