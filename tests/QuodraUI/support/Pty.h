#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qdtest {

// Opens a new pseudo-terminal.  Returns: its master end (close-on-exec, not
// this process's controlling terminal); *slaveName is the path of its other
// end.  Throws std::runtime_error when none can be had.
inline int openPty(std::string* slaveName) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal");
    *slaveName = name;
    return master;
}

// In a freshly forked child (forkTied): makes the terminal `slaveName`
// its controlling terminal and standard input, `outFd` and `errFd` its
// standard output and error, unblocks every signal and runs `args` with the
// environment `envp` (both null-ended).  The child leaves the test's process
// group with the new session: only the death signal ties it.  Never
// returns: a failed exec ends the child with 127.
[[noreturn]] inline void execOnTerminal(const std::string& slaveName, int outFd, int errFd, char* const* args,
                                        char* const* envp) {
    setsid();
    const int slave = open(slaveName.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(outFd < 0 ? slave : outFd, 1);
    dup2(errFd, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args, envp);
    _exit(127);
}

}  // namespace qdtest
