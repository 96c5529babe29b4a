#pragma once

// A client of the service's IPC port written from the protocol alone, with
// none of the system's own IPC code: per command a tag byte, then (for the
// commands that have one) a request half of an 8-byte length in host byte
// order and compact JSON; the reply is such a half, one byte for the ping,
// or for the configuration test a run of length-prefixed lines ended by a
// zero length.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RawSocket.h"
#include "TiedChild.h"

namespace qdtest {

class RawIpcClient {
public:
    explicit RawIpcClient(uint16_t port) : m_conn(new RawConn(port)) {}
    explicit RawIpcClient(std::unique_ptr<RawConn> conn) : m_conn(std::move(conn)) {}

    // The 8 length bytes of `n`.
    static std::string lengthBytes(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

    // A request half.
    static std::string half(const std::string& json) { return lengthBytes(json.size()) + json; }

    // A tag byte alone, or with its request half.
    static std::string request(uint8_t tag) { return std::string(1, static_cast<char>(tag)); }
    static std::string request(uint8_t tag, const std::string& json) { return request(tag) + half(json); }

    bool send(const std::string& bytes) { return m_conn->send(bytes); }

    // One response half's text; "<cut>" when the connection ends first.
    std::string readHalf(int ms = 20000) {
        std::string len = m_conn->recv(8, ms);
        if (len.size() != 8)
            return "<cut>";
        uint64_t n = 0;
        std::memcpy(&n, len.data(), 8);
        std::string text = m_conn->recv(static_cast<size_t>(n), ms);
        return text.size() == n ? text : "<cut>";
    }

    // A command without request bytes, and its reply.
    std::string call(uint8_t tag) { return send(request(tag)) ? readHalf() : "<cut>"; }
    // A command with its request half, and its reply.
    std::string call(uint8_t tag, const std::string& json) {
        return send(request(tag, json)) ? readHalf() : "<cut>";
    }

    // The ping's answer byte; -1 when none came.
    int ping() {
        if (!send(request(1)))
            return -1;
        std::string b = m_conn->recv(1);
        return b.size() == 1 ? static_cast<unsigned char>(b[0]) : -1;
    }

    // The configuration test of `settingsJson`: every line up to the zero
    // length; a last line "<cut>" when the stream broke off.
    std::vector<std::string> testLines(const std::string& settingsJson, int ms = 30000) {
        std::vector<std::string> lines;
        if (!send(request(9, settingsJson)))
            return {"<cut>"};
        for (;;) {
            std::string len = m_conn->recv(8, ms);
            if (len.size() != 8) {
                lines.push_back("<cut>");
                return lines;
            }
            uint64_t n = 0;
            std::memcpy(&n, len.data(), 8);
            if (n == 0)
                return lines;
            std::string line = m_conn->recv(static_cast<size_t>(n), ms);
            if (line.size() != n) {
                lines.push_back("<cut>");
                return lines;
            }
            lines.push_back(line);
        }
    }

    // A file drop: the list {"files": [{"name", "size"}, ...]} and the bytes
    // of each file, and its reply.
    std::string drop(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string list = "{\"files\":[";
        std::string bytes;
        for (size_t i = 0; i < files.size(); ++i) {
            if (i)
                list += ",";
            list += "{\"name\":\"" + files[i].first + "\",\"size\":" + std::to_string(files[i].second.size()) + "}";
            bytes += files[i].second;
        }
        list += "]}";
        return send(request(10, list) + bytes) ? readHalf() : "<cut>";
    }

    RawConn& conn() { return *m_conn; }

private:
    std::unique_ptr<RawConn> m_conn;
};

// The is-running answer of the service on 127.0.0.1:port, on a connection
// of its own: 1 a run is active, 0 none is, -1 no answer.
inline int isRunningAt(uint16_t port) {
    try {
        RawIpcClient c(port);
        const std::string reply = c.call(3);
        if (reply == "{\"resp\":true}")
            return 1;
        if (reply == "{}")
            return 0;
    } catch (const std::exception&) {
    }
    return -1;
}

// Runs `talk` with a client of 127.0.0.1:port in a child process that has
// become the account nobody (uid and gid 65534, no supplementary groups)
// before it connects, so that the kernel's socket table names nobody as the
// owner of the connection.  Needs root.
// Returns: what `talk` returned; "<not nobody>" when the child could not
// switch, "<no connection>" when it could not connect, "<no answer>" when it
// ended without an answer or ran past `limitSecs` (it is killed then).
inline std::string asNobody(uint16_t port, const std::function<std::string(RawIpcClient&)>& talk,
                            int limitSecs = 60) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "<no answer>";
    const pid_t pid = forkTied();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(static_cast<unsigned>(limitSecs));
        std::string out;
        const gid_t none[1] = {0};
        if (::setgroups(0, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::getuid() != 65534 ||
            ::getgid() != 65534) {
            out = "<not nobody>";
        } else {
            try {
                RawIpcClient c(port);
                out = talk(c);
            } catch (const std::exception&) {
                out = "<no connection>";
            }
        }
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "<no answer>";
    }
    std::string out;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitSecs);
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    ::close(fds[0]);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
        return "<no answer>";
    return out;
}

}  // namespace qdtest
