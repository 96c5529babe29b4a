#pragma once

// A program answering on a loopback port the way a test scripts it, with
// plain sockets and none of the project's IPC code, so that it can answer
// what the real service never would: before a request has arrived, twice,
// or after pausing in the middle of a drop's bytes.  Every connection is
// served on a thread of its own by the test's function; every read waits
// at most 30 seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

// Fills `a` with the loopback address of `family` (AF_INET: 127.0.0.1,
// AF_INET6: ::1), port 0.  Returns: its length.
inline socklen_t loopbackAddress(int family, sockaddr_storage& a) {
    a = sockaddr_storage{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(a);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    return sizeof in6;
}

class RawFakeService {
public:
    typedef std::function<void(int fd)> Serve;

    // Listens on 127.0.0.1 (AF_INET) or ::1 (AF_INET6), port chosen by the
    // system.  Throws std::runtime_error when it cannot.
    RawFakeService(int family, Serve serve) : m_serve(std::move(serve)) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_storage a{};
        socklen_t len = loopbackAddress(family, a);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(m_fd);
            throw std::runtime_error("listen failed");
        }
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                         : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~RawFakeService() {
        m_stop = true;
        m_acceptor.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            conns.swap(m_conns);
        }
        for (std::thread& t : conns)
            t.join();
        ::close(m_fd);
    }

    RawFakeService(const RawFakeService&) = delete;
    RawFakeService& operator=(const RawFakeService&) = delete;

    uint16_t port() const { return m_port; }

    // Reads exactly `n` bytes; throws std::runtime_error on the end of the
    // connection, an error or 30 seconds without a byte.
    static std::string readExact(int fd, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                throw std::runtime_error("nothing arrived");
            const ssize_t r = ::read(fd, &out[got], n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                throw std::runtime_error("connection ended");
            got += static_cast<size_t>(r);
        }
        return out;
    }

    static void writeAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }

    // `text` behind its 8-byte length in host order.
    static std::string jsonHalf(const std::string& text) {
        const uint64_t len = text.size();
        return std::string(reinterpret_cast<const char*>(&len), sizeof len) + text;
    }

    // One command's tag and, for the commands that have one (5, 7, 8, 9,
    // 10), its JSON request text.
    struct Request {
        uint8_t tag = 0;
        std::string json;
        // A drop's listed sizes added up: the raw bytes that follow.
        uint64_t dropBytes() const {
            uint64_t total = 0;
            static const std::regex size("\"size\":([0-9]+)");
            for (std::sregex_iterator it(json.begin(), json.end(), size), end; it != end; ++it)
                total += std::stoull((*it)[1]);
            return total;
        }
    };

    static Request readRequest(int fd) {
        Request r;
        r.tag = static_cast<uint8_t>(readExact(fd, 1)[0]);
        if (r.tag == 5 || (r.tag >= 7 && r.tag <= 10)) {
            uint64_t len;
            const std::string lenBytes = readExact(fd, sizeof len);
            std::memcpy(&len, lenBytes.data(), sizeof len);
            r.json = readExact(fd, static_cast<size_t>(len));
        }
        return r;
    }

    // What the service answers a command other than a drop: the ping's byte,
    // else an empty object.
    static void answerPlainly(int fd, const Request& r) {
        writeAll(fd, r.tag == 1 ? std::string(1, '\x01') : jsonHalf("{}"));
    }

    // Reads and drops `n` bytes.
    static void drain(int fd, uint64_t n) {
        while (n > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, 1 << 20));
            readExact(fd, piece);
            n -= piece;
        }
    }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_conns.emplace_back([this, conn] {
                try {
                    m_serve(conn);
                } catch (const std::exception&) {
                    // The client went, or said nothing more: the connection ends.
                }
                ::close(conn);
            });
        }
    }

    Serve m_serve;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::thread> m_conns;
    std::thread m_acceptor;
};

}  // namespace qdtest
