#pragma once

// Runs a program on a terminal of its own, as a user at a terminal would:
// its standard input and output are a new pseudo-terminal (also its
// controlling terminal, with the terminal's own echo), its standard error a
// pipe of its own.  The test reads what the terminal shows, types answers
// and keys (Ctrl+C as "\x03") and collects the end, always within a time
// limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CStrings.h"
#include "Pty.h"
#include "SanitizerEnv.h"
#include "TiedChild.h"

namespace qdtest {

class PtySession {
public:
    // Takes: the program's path and arguments and its whole environment.
    PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        std::string slaveName;
        m_master = openPty(&slaveName);
        int errP[2];
        if (pipe2(errP, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::vector<std::string> childEnv = withSanitizerOptions(env);
        std::vector<char*> args = nullEnded(argv), envp = nullEnded(childEnv);
        m_pid = forkTied();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0)
            execOnTerminal(slaveName, -1, errP[1], args.data(), envp.data());
        close(errP[1]);
        m_err = errP[0];
        // Keeps the terminal open after the child's end, so that its
        // settings can still be read and late output is not lost.
        m_slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    ~PtySession() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_master, m_slave, m_err})
            if (fd >= 0)
                close(fd);
    }

    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Reads until what the terminal showed (carriage returns left out)
    // holds `text` after what earlier waits consumed.  Returns: whether it
    // did within `limit`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t at = m_shown.find(text, m_mark);
            if (at != std::string::npos) {
                m_mark = at + text.size();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count())))
                return m_shown.find(text, m_mark) != std::string::npos;
        }
    }

    // Types `text` on the terminal.
    void type(const std::string& text) {
        if (write(m_master, text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("typing failed");
    }

    // Reads until the program has ended (killed at `limit`).  Returns: how
    // it ended; `out` is everything the terminal showed, `err` its standard
    // error.
    ChildResult finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        ChildResult r;
        int status = 0;
        for (;;) {
            const pid_t w = waitpid(m_pid, &status, WNOHANG);
            if (w == m_pid)
                break;
            if (std::chrono::steady_clock::now() >= end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                r.timedOut = true;
                break;
            }
            readSome(50);
        }
        m_reaped = true;
        while (readSome(50)) {
        }
        char buf[4096];
        ssize_t n;
        fcntl(m_err, F_SETFL, O_NONBLOCK);
        while ((n = read(m_err, buf, sizeof buf)) > 0)
            r.err.append(buf, size_t(n));
        r.exited = !r.timedOut && WIFEXITED(status);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        r.out = m_shown;
        return r;
    }

    // Everything the terminal showed so far.
    const std::string& shown() const { return m_shown; }

    // Returns: the terminal's current settings.
    struct termios termSettings() const {
        struct termios t = {};
        tcgetattr(m_slave, &t);
        return t;
    }

private:
    // Returns: whether anything was read within `ms`.
    bool readSome(int ms) {
        struct pollfd fd = {m_master, POLLIN, 0};
        if (poll(&fd, 1, ms) <= 0 || !(fd.revents & POLLIN))
            return false;
        char buf[4096];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\r')
                m_shown += buf[i];
        return true;
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_master = -1;
    int m_slave = -1;
    int m_err = -1;
    std::string m_shown;
    size_t m_mark = 0;
};

}  // namespace qdtest
