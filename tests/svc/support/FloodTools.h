#pragma once

// The attacker's side of the floods of the service's IPC port, and what the
// tests read of the service meanwhile: its resident memory, time since a
// moment, the end of its log.  The attacks run in a child that has become
// another account (HeldChild); each sends on many connections at once, as
// fast as the service takes the bytes, for a bounded time.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RawIpcClient.h"
#include "RawSocket.h"
#include "WaitUntil.h"

namespace qdtest {

// The resident memory of a process in KiB (VmRSS); -1 when it cannot be
// read.
inline long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

inline long msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// The end of a log, for a failure's message.
inline std::string tail(const std::string& log) {
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

// For `secs`: the ping and the running state of the service on
// 127.0.0.1:port, asked by this process (root), each on a connection of its
// own, are answered within a second each time (expected, not asserted).
// Returns: the largest size of the service's process `pid` meanwhile, in
// KiB.
inline long watchRootAnswered(pid_t pid, uint16_t port, int secs) {
    long peak = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, rssKiB(pid));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(1, RawIpcClient(port).ping());
        EXPECT_LT(msSince(t0), 1000) << "ping";
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(R"({"resp":true})", RawIpcClient(port).call(3));
        EXPECT_LT(msSince(t0), 1000) << "running state";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::max(peak, rssKiB(pid));
}

// Waits (ten seconds at most) until the process `pid` is back within
// `keptKiB` of `startKiB`; `afterKiB` is its last size.  Returns: whether it
// came back.
inline bool givenBack(pid_t pid, long startKiB, long keptKiB, long& afterKiB) {
    return waitUntil(
        [&] {
            afterKiB = rssKiB(pid);
            return afterKiB <= startKiB + keptKiB;
        },
        std::chrono::seconds(10));
}

// What one attack did.
struct FloodReport {
    // Connections made.
    size_t conns = 0;
    // Bytes sent and read over all of them.
    uint64_t sent = 0;
    uint64_t got = 0;
    // Connections that sent all they had to send.
    size_t whole = 0;
    // Whether the service ended any of them.
    bool cut = false;

    std::string text() const {
        return "conns " + std::to_string(conns) + " sent " + std::to_string(sent) + " read " + std::to_string(got) +
               " whole " + std::to_string(whole) + (cut ? " cut" : "");
    }

    // Reads a report's text back; false when it is not one.
    bool parse(const std::string& s) {
        char cutWord[8] = "";
        unsigned long long c = 0, sn = 0, g = 0, w = 0;
        const int n = std::sscanf(s.c_str(), "conns %llu sent %llu read %llu whole %llu %7s", &c, &sn, &g, &w, cutWord);
        if (n < 4)
            return false;
        conns = c;
        sent = sn;
        got = g;
        whole = w;
        cut = std::string(cutWord) == "cut";
        return true;
    }
};

// Takes: the port on 127.0.0.1; how many connections; the bytes each sends
// (once, or over and over when `repeat`); whether what arrives is read as it
// comes (else never); for how long.  Every connection has a 4 KiB receive
// buffer, so that replies not read stay with the service.  Each sends as
// much as the service takes, without ever waiting for a reply.  The
// connections stay open afterwards (never closed here: the child holds them
// until it is killed).
// Returns: what was done.
inline FloodReport flood(uint16_t port, size_t conns, const std::string& bytes, bool repeat, bool reads, int secs) {
    struct Conn {
        int fd;
        size_t at = 0;
        bool done = false;
        bool cut = false;
    };
    std::vector<Conn> cs;
    FloodReport r;
    const int small = 4096;
    for (size_t i = 0; i < conns; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            break;
        cs.push_back(Conn{fd});
    }
    r.conns = cs.size();
    std::string batch = bytes;
    if (repeat)
        while (batch.size() < 65536)
            batch += bytes;
    std::vector<pollfd> ps(cs.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < cs.size(); ++i)
            // A connection the service ended is looked at no more.
            ps[i] = pollfd{cs[i].cut ? -1 : cs[i].fd,
                           static_cast<short>((cs[i].done ? 0 : POLLOUT) | (reads ? POLLIN : 0)), 0};
        if (::poll(ps.data(), ps.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < cs.size(); ++i) {
            Conn& c = cs[i];
            if (ps[i].revents & (POLLERR | POLLHUP))
                c.cut = true;
            if (ps[i].revents & POLLIN) {
                char buf[65536];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0)
                    r.got += static_cast<uint64_t>(n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    c.cut = true;
            }
            if ((ps[i].revents & POLLOUT) && !c.done) {
                const ssize_t n = ::send(c.fd, batch.data() + c.at, batch.size() - c.at, MSG_NOSIGNAL);
                if (n > 0) {
                    r.sent += static_cast<uint64_t>(n);
                    c.at += static_cast<size_t>(n);
                    if (c.at == batch.size()) {
                        if (repeat)
                            c.at = 0;
                        else
                            c.done = true;
                    }
                } else if (errno != EAGAIN && errno != EINTR) {
                    c.cut = true;
                }
            }
        }
    }
    for (const Conn& c : cs) {
        r.whole += c.done ? 1 : 0;
        r.cut = r.cut || c.cut;
    }
    return r;
}

}  // namespace qdtest
