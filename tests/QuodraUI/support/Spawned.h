#pragma once

// A helper program of the GUI tests (X server, window manager, session bus,
// notification recorder) running beside the test process: its standard
// output can be read line by line, its standard input may be kept open (a
// helper that ends when it closes), its error output is dropped, and it
// dies with the test process even when the test crashes or is killed (a
// tied child, TiedChild.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "TiedChild.h"

extern char** environ;

namespace qdtest {

class Spawned {
public:
    // Takes: the program (looked up along PATH) and its arguments.  Starts it
    // with this process's environment.  Throws std::runtime_error when the
    // program cannot be found or started.
    explicit Spawned(const std::vector<std::string>& argv, bool keepStdin = false) {
        const std::string exe = findProgram(argv.at(0));
        int outP[2], inP[2] = {-1, -1};
        if (pipe2(outP, O_CLOEXEC) != 0 || (keepStdin && pipe2(inP, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        try {
            m_pid =
                spawnTied(keepStdin ? inP[0] : DEV_NULL_FD, outP[1], DEV_NULL_FD, exe.c_str(), args.data(), environ);
        } catch (...) {
            for (int fd : {outP[0], outP[1], inP[0], inP[1]})
                if (fd >= 0)
                    close(fd);
            throw;
        }
        close(outP[1]);
        m_out = outP[0];
        if (keepStdin) {
            close(inP[0]);
            m_in = inP[1];
        }
    }

    ~Spawned() {
        closeStdin();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st;
            while (waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        if (m_out >= 0)
            close(m_out);
    }

    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return m_pid; }

    // Reads one line of the program's output (without its line end).
    // Returns: false when the output ended or `limit` passed first.
    bool readLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd pfd = {m_out, POLLIN, 0};
            const int n = poll(&pfd, 1, int(left.count()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            char buf[512];
            const ssize_t got = read(m_out, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_buf.append(buf, size_t(got));
        }
    }

    // Lets the program run on when this object goes; it still ends with
    // the test process.
    void detach() {
        closeStdin();
        m_pid = 0;
    }

    // Closes the program's standard input (kept open only when asked).
    void closeStdin() {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

    // Returns: true while the program has not ended.
    bool running() {
        if (m_pid <= 0)
            return false;
        int st;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = 0;
            return false;
        }
        return true;
    }

    // Returns: the full path of `name` along PATH (or `name` itself when it
    // holds a slash).  Throws std::runtime_error when it is not found.
    static std::string findProgram(const std::string& name) { return findOnPath(name); }

private:
    pid_t m_pid = 0;
    int m_out = -1;
    int m_in = -1;
    std::string m_buf;
};

}  // namespace qdtest
