#pragma once

// Plain POSIX socket code for the IPC tests: a client that writes and reads
// the protocol's bytes itself, a listener that never answers, one that
// accepts only when asked, and a port on which nothing listens.  Everything
// stays on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace qdtest {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The 8 length bytes of n as the protocol has them: host order, which is
// little-endian on the hosts of this system, spelt out that way.
inline std::string le64(uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// One client connection to 127.0.0.1:port.
class RawConn {
public:
    explicit RawConn(uint16_t port) : RawConn(loopback(port)) {}

    // One client connection to `to` (the socket is made in the calling
    // thread's network namespace); with `rcvBuf`, a receive buffer of that
    // size, so that the service's replies stay with it until read.
    explicit RawConn(const sockaddr_in& to, int rcvBuf = 0) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0)
            throw std::runtime_error("socket failed");
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rcvBuf > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        sockaddr_in a = to;
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            throw std::runtime_error("connect failed");
        }
    }
    // Takes over an accepted connection's descriptor.
    static std::unique_ptr<RawConn> adopt(int fd) { return std::unique_ptr<RawConn>(new RawConn(fd, Adopted{})); }

    ~RawConn() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    // Writes all bytes; false when the connection refuses them.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Writes every byte with a write of its own.
    bool sendByteByByte(const std::string& bytes) {
        for (char c : bytes)
            if (!send(std::string(1, c)))
                return false;
        return true;
    }

    // Reads exactly n bytes, waiting at most `ms` for each piece.  Returns
    // fewer bytes when the peer closes or nothing arrives in time.
    std::string recv(size_t n, int ms = 10000) {
        std::string out;
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            char buf[65536];
            ssize_t got = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

    // True when the peer has closed the connection (end of stream or reset)
    // within `ms`; bytes that arrive first are skipped.
    bool closedByPeer(int ms = 10000) {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buf[4096];
            ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return true;
        }
    }

    // True when something (bytes or the end) is waiting to be read now.
    bool readableNow() {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    struct Adopted {};
    RawConn(int fd, Adopted) : m_fd(fd) {}

    int m_fd;
};

// A listener on 127.0.0.1 that never accepts: connects succeed (the system
// completes them into its backlog), and nothing is ever answered.
class SilentListener {
public:
    SilentListener() : SilentListener(16) {}
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return m_port; }

protected:
    explicit SilentListener(int backlog) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, backlog) != 0)
            throw std::runtime_error("test listener failed");
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }

    int m_fd;
    uint16_t m_port = 0;
};

// A listener on 127.0.0.1 that accepts only when asked.  Its backlog is 0:
// the system completes one connection into its queue, and a further
// connect stays pending (its SYN dropped and sent again a second later)
// until that one is accepted.
class AcceptingListener : public SilentListener {
public:
    AcceptingListener() : SilentListener(0) {}

    // The next connection, waiting at most `ms` for it; null when none came.
    std::unique_ptr<RawConn> accept(int ms = 10000) {
        pollfd p{m_fd, POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            return nullptr;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : RawConn::adopt(fd);
    }
};

// A port of 127.0.0.1 on which nothing listens: the system's choice for a
// socket bound to port 0, closed again (so it was free a moment ago).
// Throws std::runtime_error when no socket can be bound.
inline uint16_t closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace qdtest
