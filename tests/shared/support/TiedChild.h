#pragma once

// Every process a test starts goes through forkTied, so that none
// outlives the test process, however that ends: at its normal exit, in a
// crash, or killed with SIGKILL at ctest's time limit (which runs no
// destructor).  Two ties hold a child:
//  - the kernel sends it SIGKILL when the thread that forked it ends
//    (PR_SET_PDEATHSIG); set only for a child forked on the main thread,
//    which lives as long as the process (a child forked on a worker thread
//    would die with that thread);
//  - it joins the test process's own process group, led by a keeper process
//    forked once per test process.  The keeper waits on a pipe only the test
//    process writes to; when the test process is gone the pipe ends and the
//    keeper kills the whole group, with whatever the child started in turn
//    (a shell's commands, a program's helpers) unless they left the group.
// A child that makes a session of its own (a program on a terminal) leaves
// the group; it still has the first tie when forked on the main thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qdtest {

namespace tiedChild {

// The keeper of this test process: the process group tied children join,
// and this process's end of the pipe the keeper waits on.
struct Keeper {
    pid_t group = 0;
    int pipeEnd = -1;
};

inline Keeper startKeeper() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process may have
        // threads.  The keeper holds nothing of the test's but its pipe, so
        // that no other pipe's end waits for it.
        setpgid(0, 0);
        const int rd = fds[0];
        if (rd > 0)
            close_range(0, unsigned(rd - 1), 0);
        close_range(unsigned(rd + 1), ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char c;
        for (;;) {
            const ssize_t n = read(rd, &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        kill(0, SIGKILL);  // its own group, itself included
        _exit(0);
    }
    // Both sides set the group, so that it exists before any child joins it.
    setpgid(pid, pid);
    close(fds[0]);
    return Keeper{pid, fds[1]};
}

// Made on first use and kept until the process ends (its end of the pipe is
// never closed by this process: the process's end closes it).
inline Keeper g_keeper;
inline std::mutex g_keeperLock;

inline Keeper keeper() {
    std::lock_guard<std::mutex> lock(g_keeperLock);
    if (g_keeper.group == 0)
        g_keeper = startKeeper();
    return g_keeper;
}

}  // namespace tiedChild

// fork(2) for a test: returns 0 in the child, which is tied to this test
// process, the child's process id in this process (which waits for it), or
// -1 (errno set) when no child can be made.  When the test process has
// threads the child may make only async-signal-safe calls if it is to exec.
// Any thread.
inline pid_t forkTied();

namespace tiedChild {

// Held by this process's threads around a fork of theirs (and, for a
// program started, until their end of the exec report is closed), so that
// no other thread's child takes that end along and holds it open.  The
// child's copy is held by the same thread, which lets it go as it returns.
inline std::mutex g_forkLock;

// forkTied with g_forkLock held.
inline pid_t forkLocked(const Keeper& k) {
    const pid_t parent = getpid();
    const bool onMainThread = pid_t(syscall(SYS_gettid)) == parent;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, k.group);
        // Only the test process holds it; a child that forks in turn must
        // not close that number again.
        close(k.pipeEnd);
        g_keeper.pipeEnd = -1;
        if (onMainThread) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have ended before the tie was set.
            if (getppid() != parent)
                _exit(127);
        }
    } else if (pid > 0) {
        setpgid(pid, k.group);  // fails harmlessly once the child has exec'd
    }
    return pid;
}

}  // namespace tiedChild

inline pid_t forkTied() {
    tiedChild::Keeper k;
    try {
        k = tiedChild::keeper();
    } catch (const std::exception&) {
        errno = EAGAIN;
        return -1;
    }
    std::lock_guard<std::mutex> lock(tiedChild::g_forkLock);
    return tiedChild::forkLocked(k);
}

// What execTied does with a standard descriptor.
constexpr int KEEP_FD = -2;      // keeps this process's own
constexpr int DEV_NULL_FD = -1;  // /dev/null

// In a tied child: makes `in`, `out` and `err` (a descriptor, KEEP_FD or
// DEV_NULL_FD) its standard input, output and error, starts it with every
// signal unblocked and at its default handling, and runs `path` with the
// null-ended `args` and `envp`.  Async-signal-safe.  Never returns: a
// failed exec writes its errno to `failReport` (when >= 0) and ends the
// child with 127.
[[noreturn]] inline void execTied(int in, int out, int err, const char* path, char* const* args, char* const* envp,
                                  int failReport = -1) {
    const int devNull = open("/dev/null", O_RDWR);
    const int wanted[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        if (wanted[fd] == KEEP_FD)
            continue;
        const int from = wanted[fd] == DEV_NULL_FD ? devNull : wanted[fd];
        if (from == fd)
            fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        else
            dup2(from, fd);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, args, envp);
    const int e = errno;
    if (failReport >= 0)
        (void)!write(failReport, &e, sizeof e);
    _exit(127);
}

// Starts `path` (with the null-ended `args` and `envp`) as a tied child
// whose standard input, output and error are `in`, `out` and `err` (as for
// execTied).  Returns: its process id once the program runs.  Throws
// std::runtime_error when it cannot be started (a program that cannot be run
// included; that child is collected).  Any thread.
inline pid_t spawnTied(int in, int out, int err, const char* path, char* const* args, char* const* envp) {
    // The child reports a failed exec on this pipe; a successful one closes
    // it unwritten.
    const tiedChild::Keeper k = tiedChild::keeper();
    int report[2];
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(tiedChild::g_forkLock);
        if (pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid = tiedChild::forkLocked(k);
        if (pid == 0) {
            close(report[0]);
            execTied(in, out, err, path, args, envp, report[1]);
        }
        close(report[1]);
    }
    if (pid < 0) {
        close(report[0]);
        throw std::runtime_error(std::string("cannot start ") + path + ": no child process");
    }
    int e = 0;
    ssize_t n;
    while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(std::string("cannot start ") + path + ": " + std::strerror(e));
    }
    return pid;
}

// Returns: the full path of `name` along PATH (or `name` itself when it
// holds a slash).  Throws std::runtime_error when it is not found.
inline std::string findOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    throw std::runtime_error(name + " not found on PATH");
}

}  // namespace qdtest
