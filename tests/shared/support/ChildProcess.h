#pragma once

// Runs a program as a child process with a chosen environment, collecting
// its standard output and error and its exit status, always within a time
// limit (a child past the limit is killed).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "CStrings.h"
#include "SanitizerEnv.h"
#include "TiedChild.h"

namespace qdtest {

struct ChildResult {
    bool exited = false;     // ended by exit (not by a signal, not killed by us)
    int exitCode = -1;       // its exit status when `exited`
    int termSignal = 0;      // the signal that ended it otherwise
    bool timedOut = false;   // killed at the time limit
    std::string out;
    std::string err;

    // Takes the raw wait status of the child's end.
    void noteEnd(int status) {
        if (!timedOut && WIFEXITED(status)) {
            exited = true;
            exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            termSignal = WTERMSIG(status);
        }
    }
};

// Reads `outFd` into r.out and `errFd` into r.err until both end (at the
// end of the file or a read error) or `end` has come, which sets
// r.timedOut.  Closes neither descriptor.
inline void collectOutputs(int outFd, int errFd, std::chrono::steady_clock::time_point end, ChildResult& r) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            break;
        }
        const int n = poll(fds, 2, int(left.count()));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, size_t(got));
            else if (got == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
    }
}

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int outP[2], errP[2];
        if (pipe2(outP, O_CLOEXEC) != 0 || pipe2(errP, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::vector<std::string> childEnv = withSanitizerOptions(env);
        std::vector<char*> args = nullEnded(argv), envp = nullEnded(childEnv);
        // Tests send signals to this child: it starts with default handling
        // and nothing blocked, whatever this process has set.
        try {
            m_pid = spawnTied(DEV_NULL_FD, outP[1], errP[1], args[0], args.data(), envp.data());
        } catch (const std::exception&) {
            m_pid = 0;
        }
        close(outP[1]);
        close(errP[1]);
        m_out = outP[0];
        m_err = errP[0];
        if (m_pid == 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }

    ~ChildProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int st;
            waitpid(m_pid, &st, 0);
        }
        closeFds();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // True once `marker` exists; false when the child ended or the limit
    // passed first.
    bool waitForFile(const boost::filesystem::path& marker, std::chrono::seconds limit = std::chrono::seconds(15)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (boost::filesystem::exists(marker))
                return true;
            int st;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -m_pid;  // reaped; finish() will not see it again
                m_reapedStatus = st;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }

    // True while the child has not ended.
    bool running() {
        if (m_pid <= 0)
            return false;
        int st;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_reapedStatus = st;
            m_pid = -m_pid;
            return false;
        }
        return true;
    }

    // Collects the outputs until both pipes end, then the exit status.
    ChildResult finish(std::chrono::seconds limit = std::chrono::seconds(20)) {
        ChildResult r;
        collectOutputs(m_out, m_err, std::chrono::steady_clock::now() + limit, r);
        int st = m_reapedStatus;
        if (m_pid > 0) {
            if (r.timedOut)
                kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
            }
            m_pid = 0;
        }
        closeFds();
        r.noteEnd(st);
        return r;
    }

private:
    void closeFds() {
        if (m_out >= 0)
            close(m_out);
        if (m_err >= 0)
            close(m_err);
        m_out = m_err = -1;
    }

    pid_t m_pid = 0;
    int m_out = -1;
    int m_err = -1;
    int m_reapedStatus = 0;
};

}  // namespace qdtest
