#pragma once

// Runs a program as a terminal user would start it: its standard input is a
// terminal (a new pseudo-terminal, also its controlling terminal), while its
// standard output and error are collected apart, so a test can tell which
// of the two a text went to.  Always within a time limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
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

// Takes: the program's path and arguments, its whole environment
// ("NAME=value") and the time limit.  Returns: its outputs and how it ended
// (killed and timedOut at the limit).
inline ChildResult runWithTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string slaveName;
    const int master = openPty(&slaveName);
    int outP[2], errP[2];
    if (pipe2(outP, O_CLOEXEC) != 0 || pipe2(errP, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::vector<std::string> childEnv = withSanitizerOptions(env);
    std::vector<char*> args = nullEnded(argv), envp = nullEnded(childEnv);

    const pid_t pid = forkTied();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        execOnTerminal(slaveName, outP[1], errP[1], args.data(), envp.data());
    close(outP[1]);
    close(errP[1]);

    ChildResult r;
    const auto end = std::chrono::steady_clock::now() + limit;
    struct pollfd fds[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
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
            if (got > 0) {
                sinks[i]->append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    if (r.timedOut)
        kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close(master);
    r.noteEnd(st);
    return r;
}

}  // namespace qdtest
