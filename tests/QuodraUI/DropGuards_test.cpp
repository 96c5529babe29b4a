// The drop-only run of the client against programs that are not the upload
// service, or not a sound one: a port taken by another account on loopback
// or on one of this machine's network addresses, a program
// that answers before a drop has arrived or answers twice, and a file
// written to while it is sent.  In move mode the file must stay each time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ChildProcess.h"
#include "GuiEnv.h"
#include "LogText.h"
#include "RawFakeService.h"
#include "TempDir.h"
#include "TiedChild.h"
#include "WindowManager.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const char* const UNASKED = "IPC service sent a reply that no request sent whole asked for";

// What the fake answers besides drops: a registered node's settings to the
// settings request, the plain answers to the rest.
void answerOthers(int fd, const RawFakeService::Request& r) {
    if (r.tag == 4)
        RawFakeService::writeAll(
            fd, RawFakeService::jsonHalf(R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                                         R"("SrvFileExts":["pdf"]})"));
    else
        RawFakeService::answerPlainly(fd, r);
}

class DropGuardsTest : public ::testing::Test {
protected:
    static std::string exe() { return std::string(QUODRA_BIN_DIR) + "/QuodraUI"; }

    // The client's settings: the service at `host`:`port`.
    void serviceAt(const std::string& host, uint16_t port) {
        const fs::path cfg = root.path() / "etc/Velmo";
        fs::create_directories(cfg);
        writeFile(cfg / "QuodraUIConfig.json",
                  R"({"svcHost":")" + host + R"(","svcPort":")" + std::to_string(port) + R"(","preInitTrace":true})");
    }

    std::unique_ptr<ChildProcess> startClient(const std::vector<std::string>& args) {
        std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "HOME=" + home.str(),
                                     "QUODRA_ROOT=" + root.str(),
                                     "LC_ALL=C.UTF-8",
                                     "NO_AT_BRIDGE=1",
                                     "GDK_BACKEND=x11",
                                     "GSETTINGS_BACKEND=memory",
                                     "XDG_RUNTIME_DIR=" + home.str(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string(),
                                     "DISPLAY=" + GuiEnv::current->display()};
        std::vector<std::string> argv{exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env);
    }

    // Moves `file` with the drop-only run and waits until the run ends.
    ChildResult moveWithoutWindows(const fs::path& file) {
        return startClient({"-m", "-noui", file.string()})->finish(std::chrono::seconds(90));
    }

    std::string clientLog() const { return readFile(root.path() / "var/log/Velmo/QuodraUI.log"); }

    // The client's log from `start` (an earlier size of it) on: the lines of
    // one case alone, as the cases of a test share the client's log.
    std::string clientLogFrom(size_t start) const {
        const std::string all = clientLog();
        return all.size() > start ? all.substr(start) : std::string();
    }

    void expectSquatterGetsNothing(const std::string& host, const std::string& fileName);

    // The line of the failed drop of `file`, with its reason.
    std::string failureOf(const fs::path& file, const std::string& reason) const {
        return "Ipc \"Drop File\" request failed for \"" + file.string() + "\". \"Drop File\" request failed. " +
               reason;
    }

    WindowManager wm;
    TempDir root;
    TempDir home;
    TempDir files;
};

// A listener of the account `nobody` on `address` (IPv4 or IPv6, written as
// inet_pton(3) reads it), in a child process that counts the bytes any
// client sends it.
class NobodyListener {
public:
    explicit NobodyListener(const std::string& address) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = forkTied();
        if (m_pid == 0) {
            ::close(fds[0]);
            ::alarm(90);
            serve(address, fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        m_pipe = fds[0];
        const std::string port = readUpTo('\n', 10);
        m_port = port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
    }

    ~NobodyListener() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_pipe);
    }

    // 0 when the child could not listen as `nobody`.
    uint16_t port() const { return m_port; }

    // The bytes the first client connection sent before it ended ("" when
    // no client came within the limit).
    std::string bytesReceived() { return readUpTo('\n', 40); }

private:
    static void serve(const std::string& address, int out) {
        auto say = [out](const std::string& s) { (void)!::write(out, s.data(), s.size()); };
        sockaddr_storage a{};
        socklen_t len = sizeof(sockaddr_in);
        auto& in4 = reinterpret_cast<sockaddr_in&>(a);
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
        if (::inet_pton(AF_INET, address.c_str(), &in4.sin_addr) == 1) {
            in4.sin_family = AF_INET;
        } else if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            len = sizeof in6;
        } else {
            say("0\n");
            return;
        }
        const int family = a.ss_family;
        const gid_t none[1] = {0};
        if (::setgroups(0, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            say("0\n");
            return;
        }
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            say("0\n");
            return;
        }
        say(std::to_string(ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                                   : reinterpret_cast<sockaddr_in6&>(a).sin6_port)) +
            "\n");
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        size_t total = 0;
        char buf[4096];
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        say(std::to_string(total) + "\n");
    }

    std::string readUpTo(char end, int limitSecs) {
        std::string out;
        char c;
        for (;;) {
            pollfd p{m_pipe, POLLIN, 0};
            if (::poll(&p, 1, limitSecs * 1000) <= 0 || ::read(m_pipe, &c, 1) != 1 || c == end)
                return out;
            out += c;
        }
    }

    pid_t m_pid = -1;
    int m_pipe = -1;
    uint16_t m_port = 0;
};

// The first address of each family that an interface of this machine has
// up, other than loopback and link-local ones (which need a scope to be
// reached): IPv4 first.
std::vector<std::string> networkAddressesOfThisMachine() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return {};
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
    std::string v4, v6;
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (i->ifa_addr->sa_family == AF_INET && v4.empty()) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if ((ntohl(a->sin_addr.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text))
                v4 = text;
        } else if (i->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) &&
                ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text))
                v6 = text;
        }
    }
    std::vector<std::string> found;
    for (const std::string& a : {v4, v6})
        if (!a.empty())
            found.push_back(a);
    return found;
}

}  // namespace

// `nobody` listens on `host` while the service is down; the client's move of
// a file there must not hand it over.
void DropGuardsTest::expectSquatterGetsNothing(const std::string& host, const std::string& fileName) {
    NobodyListener squatter(host);
    ASSERT_NE(0, squatter.port()) << "no listener as nobody";
    serviceAt(host, squatter.port());
    const fs::path file = files.path() / fileName;
    writeFile(file, "%PDF-1.4 contract");
    const ChildResult r = moveWithoutWindows(file);
    EXPECT_FALSE(r.timedOut) << r.err;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ("%PDF-1.4 contract", readFile(file));
    EXPECT_TRUE(contains(clientLog(), "The program on port " + std::to_string(squatter.port()) + " of " + host +
                                          " is not the upload service: it belongs to another account"))
        << clientLog();
    EXPECT_EQ("0", squatter.bytesReceived());
}

TEST_F(DropGuardsTest, APortTakenByAnotherAccountGetsNothingAndTheFileStays) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another account";
    const struct {
        const char* host;
        const char* file;
    } cases[] = {{"127.0.0.1", "contract-4.pdf"}, {"::1", "contract-6.pdf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        expectSquatterGetsNothing(c.host, c.file);
    }
}

// Not loopback, yet this machine: the kernel's table shows who listens
// there just the same.
TEST_F(DropGuardsTest, APortTakenByAnotherAccountOnThisMachinesNetworkAddressGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another account";
    const std::vector<std::string> addresses = networkAddressesOfThisMachine();
    if (addresses.empty())
        GTEST_SKIP() << "no interface of this machine has an address up other than loopback and link-local ones";
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        expectSquatterGetsNothing(addresses[i], "contract-own-" + std::to_string(i) + ".pdf");
    }
}

TEST_F(DropGuardsTest, AnAnswerBeforeTheDropArrivedOrATwofoldAnswerIsNoConfirmation) {
    const struct {
        const char* what;
        size_t size;
        std::function<void(int fd, uint64_t bytes)> answerDrop;
    } cases[] = {
        // Larger than the connection buffers hold: the client is still
        // writing when the answer is already there.
        {"answered before reading the bytes", size_t(40) << 20,
         [](int fd, uint64_t bytes) {
             RawFakeService::writeAll(fd, RawFakeService::jsonHalf(R"({"ok":true})"));
             RawFakeService::drain(fd, bytes);
         }},
        {"answered twice", 4096,
         [](int fd, uint64_t bytes) {
             RawFakeService::drain(fd, bytes);
             const std::string ok = RawFakeService::jsonHalf(R"({"ok":true})");
             RawFakeService::writeAll(fd, ok + ok);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is judged on its own drop: a file and log lines of its own.
        const size_t logStart = clientLog().size();
        std::atomic<bool> dropArrived{false};
        RawFakeService fake(AF_INET, [&c, &dropArrived](int fd) {
            for (;;) {
                const RawFakeService::Request r = RawFakeService::readRequest(fd);
                if (r.tag == 10) {
                    dropArrived = true;
                    c.answerDrop(fd, r.dropBytes());
                } else {
                    answerOthers(fd, r);
                }
            }
        });
        serviceAt("127.0.0.1", fake.port());
        const fs::path file = files.path() / ("doc-" + std::to_string(++n) + ".pdf");
        writeFile(file, "%PDF-1.4 " + std::string(c.size, 'x'));
        const ChildResult r = moveWithoutWindows(file);
        EXPECT_FALSE(r.timedOut) << r.err;
        EXPECT_TRUE(dropArrived) << "the drop never reached the service";
        EXPECT_TRUE(fs::exists(file));
        const std::string log = clientLogFrom(logStart);
        EXPECT_TRUE(contains(log, failureOf(file, UNASKED))) << log;
        fs::remove(file);
    }
}

TEST_F(DropGuardsTest, AFileWrittenToWhileItIsSentIsNeverConfirmed) {
    const size_t SIZE = size_t(40) << 20;
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
        uint64_t sizeAfter;
    } cases[] = {
        {"appended", [](const fs::path& p) { std::ofstream(p.string(), std::ios::app) << "more"; }, SIZE + 4},
        {"rewritten at the same size, its modification time put back",
         [](const fs::path& p) {
             struct stat st;
             ASSERT_EQ(0, ::stat(p.c_str(), &st));
             {
                 std::fstream f(p.string(), std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(static_cast<std::streamoff>(SIZE - 100));
                 f << "rewritten";
             }
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0));
         },
         SIZE},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 100); }, 100},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is judged on its own drop: a file and log lines of its
        // own, and what the service received of it.
        const size_t logStart = clientLog().size();
        // Pauses after the first MiB of the drop's bytes until let go; a
        // drop read whole is confirmed.
        std::mutex m;
        std::condition_variable cv;
        bool paused = false, goOn = false;
        std::atomic<bool> readWhole{false}, confirmed{false};
        RawFakeService fake(AF_INET, [&](int fd) {
            for (;;) {
                const RawFakeService::Request r = RawFakeService::readRequest(fd);
                if (r.tag != 10) {
                    answerOthers(fd, r);
                    continue;
                }
                RawFakeService::drain(fd, 1 << 20);
                std::unique_lock<std::mutex> lock(m);
                paused = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return goOn; });
                lock.unlock();
                RawFakeService::drain(fd, r.dropBytes() - (1 << 20));
                readWhole = true;
                RawFakeService::writeAll(fd, RawFakeService::jsonHalf(R"({"ok":true})"));
                confirmed = true;
            }
        });
        serviceAt("127.0.0.1", fake.port());
        const fs::path file = files.path() / ("growing-" + std::to_string(++n) + ".pdf");
        writeFile(file, std::string(SIZE, 'x'));
        std::unique_ptr<ChildProcess> client = startClient({"-m", "-noui", file.string()});
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return paused; }));
        }
        c.change(file);
        {
            std::lock_guard<std::mutex> lock(m);
            goOn = true;
            cv.notify_all();
        }
        const ChildResult r = client->finish(std::chrono::seconds(90));
        EXPECT_FALSE(r.timedOut) << r.err;
        EXPECT_FALSE(readWhole) << "the client sent the changed file whole";
        EXPECT_FALSE(confirmed);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(c.sizeAfter, fs::file_size(file));
        const std::string log = clientLogFrom(logStart);
        EXPECT_TRUE(contains(log, failureOf(file, "\"" + file.string() +
                                                      "\" changed while it was being sent; it was not "
                                                      "handed over")))
            << log;
        fs::remove(file);
    }
}
