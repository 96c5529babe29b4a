#pragma once

// Runs a program as a terminal user would start it: its standard input is a
// terminal (a new pseudo-terminal, also its controlling terminal), while its
// standard output and error are collected apart, so a test can tell which
// of the two a text went to.  Always within a time limit.

#include <fcntl.h>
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
    collectOutputs(outP[0], errP[0], std::chrono::steady_clock::now() + limit, r);
    close(outP[0]);
    close(errP[0]);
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
