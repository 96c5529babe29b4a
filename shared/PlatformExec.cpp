// Running external commands: Platform::exec and its helpers.

#include "Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Log.h"
#include "UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// A capturing call without a time-out still ends some day.
const unsigned long CAPTURE_DEFAULT_TIMEOUT_MS = 3600000;
// The status reported when the child was not seen to end.
const int NOT_WAITED_STATUS = 333333;

// The returned text is turned into a std::string before buf goes out of scope, so the result stays
// valid whether or not strerror_r used the buffer.
std::string sysText(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which need not be in buf.
    return strerror_r(code, buf, sizeof buf);
}

// Both ends close on exec: a command started meanwhile on another thread
// must not inherit them, or it would hold this call's pipe open.
struct Pipe {
    UniqueFd read;
    UniqueFd write;

    // On failure errno still holds the reason from pipe2; exec passes -1 to failedSysCall so that
    // it is read from there.
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Owns one set of spawn file actions. Only a set whose init succeeded is destroyed, and copying is
// barred because two destructors would destroy the same set.
class SpawnActions {
public:
    SpawnActions() = default;
    ~SpawnActions() {
        if (m_ready)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int init() {
        int rc = posix_spawn_file_actions_init(&m_actions);
        m_ready = rc == 0;
        return rc;
    }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ready = false;
};

// Rounds down to whole milliseconds, so with 0.9 ms to go it returns 0, which drain and waitUntil
// both take as the deadline having passed.
long msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : left;
}

// Reads both pipes until each has reached its end or the deadline passes.
// A pipe that has ended is no longer polled.
void drain(int outFd, int errFd, std::string* out, std::string* err, Clock::time_point deadline) {
    struct pollfd fds[2];
    fds[0].fd = outFd;
    fds[0].events = POLLIN;
    fds[1].fd = errFd;
    fds[1].events = POLLIN;
    // Indexed like fds. A null sink's pipe is still read and its data dropped, else a child
    // writing much to it would block on a full pipe.
    std::string* sinks[2] = {out, err};

    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        long left = msLeft(deadline);
        if (left == 0)
            break;
        // The cap keeps the value within int, so a longer wait is made of several polls and a
        // result of 0 need not mean that the deadline has passed.
        int n = poll(fds, 2, int(std::min<long>(left, 60000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            continue;  // the loop head checks the deadline
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed write end may show only as
            // POLLHUP, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                if (sinks[i])
                    sinks[i]->append(buf, size_t(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A negative descriptor makes poll skip the entry and lets the loop end once both
                // are negative. The descriptor itself stays open, owned by the Pipe in exec.
                fds[i].fd = -1;
            }
        }
    }
}

// Waits without blocking for the child's end until the deadline.  Returns the
// wait result (the id, 0 when the deadline passed, -1 on error).
pid_t waitUntil(pid_t pid, int& status, Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended is still
        // collected when reading its output used up all the time.
        pid_t res = waitpid(pid, &status, WNOHANG);
        if (res != 0) {
            if (res < 0 && errno == EINTR)
                continue;
            return res;
        }
        long left = msLeft(deadline);
        if (left == 0)
            return 0;
        // Pauses grow 1, 2, 4, 8, 16, then 25 ms: short commands are noticed quickly, long ones
        // cost few wake-ups, and the last sleep never aims past the deadline.
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

// Only for a child not yet waited for, since a reaped id may already belong to another process.
// The blocking wait is short because SIGKILL cannot be caught, and it leaves no zombie.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Serves two conventions: -1 means the reason is in errno, any other non-zero rc is itself the
// error number, as the posix_spawn family returns it. Returning true on failure lets exec chain
// calls with ||, stopping at the first that fails.
bool failedSysCall(const char* name, int rc) {
    if (rc == 0)
        return false;
    // Saved first, because the logging below may change errno.
    int code = errno;
    LOG_ERR("Failed sys call " << name << ". Return code: " << rc << "; error code: " << code
                               << "; error: " << sysText(rc == -1 ? code : rc));
    return true;
}

// Returns the child's id on success and 0 on any failure, including a non-zero exit, death by
// signal or time-out. argv must end with a null pointer. Output is appended to out and err, and
// what was read before a failure stays there.
pid_t Platform::exec(const char** argv, unsigned long timeoutMs, std::string* out, std::string* err) const {
    if (!argv || !argv[0]) {
        LOG_ERR("Executing cmd: no command given");
        return 0;
    }
    const char* cmd = argv[0];
    LOG_TRACE("Executing cmd: \"" << cmd << "\" and waiting " << timeoutMs << "msecs");

    // The child starts with an empty environment; it inherits none of this process's variables.
    char* const noEnv[] = {nullptr};
    char* const* args = const_cast<char* const*>(argv);
    const bool capture = out || err;
    pid_t pid = 0;
    Clock::time_point deadline;

    if (!capture) {
        int rc = posix_spawnp(&pid, cmd, nullptr, nullptr, args, noEnv);
        if (failedSysCall("posix_spawnp", rc))
            return 0;
        // Without capture, 0 means not waiting at all: the id only says that the command was
        // started, not how it ended.
        if (timeoutMs == 0)
            return pid;
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    } else {
        Pipe outPipe, errPipe;
        if (!outPipe.open() || !errPipe.open()) {
            failedSysCall("Platform::exec-pipe", -1);
            return 0;
        }
        SpawnActions actions;
        if (failedSysCall("posix_spawn_file_actions_init", actions.init()))
            return 0;
        posix_spawn_file_actions_t* fa = actions.get();
        // Order matters: the write ends are duplicated onto stdout and stderr before the originals
        // are closed. The duplicates lack the close-on-exec flag, so they survive into the
        // command.
        if (failedSysCall("posix_spawn_file_actions_addclose",
                          posix_spawn_file_actions_addclose(fa, outPipe.read.get())) ||
            failedSysCall("posix_spawn_file_actions_addclose",
                          posix_spawn_file_actions_addclose(fa, errPipe.read.get())) ||
            failedSysCall("posix_spawn_file_actions_adddup2",
                          posix_spawn_file_actions_adddup2(fa, outPipe.write.get(), STDOUT_FILENO)) ||
            failedSysCall("posix_spawn_file_actions_adddup2",
                          posix_spawn_file_actions_adddup2(fa, errPipe.write.get(), STDERR_FILENO)) ||
            failedSysCall("posix_spawn_file_actions_addclose",
                          posix_spawn_file_actions_addclose(fa, outPipe.write.get())) ||
            failedSysCall("posix_spawn_file_actions_addclose",
                          posix_spawn_file_actions_addclose(fa, errPipe.write.get())))
            return 0;
        int rc = posix_spawnp(&pid, cmd, fa, nullptr, args, noEnv);
        if (failedSysCall("posix_spawnp", rc))
            return 0;
        // While this process held a write end, the pipes would never report their end and drain
        // would run until the deadline.
        outPipe.write.reset();
        errPipe.write.reset();

        // One deadline covers reading and waiting: with 5000 ms, of which reading took 4800,
        // waitUntil gets about 200.
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs ? timeoutMs : CAPTURE_DEFAULT_TIMEOUT_MS);
        drain(outPipe.read.get(), errPipe.read.get(), out, err, deadline);
        LOG_TRACE("Cmd: \"" << cmd << "\" read from redirected output cout: \"" << (out ? *out : "null")
                            << "\"; cerr: \"" << (err ? *err : "null") << "\"");
    }

    int status = NOT_WAITED_STATUS;
    pid_t res = waitUntil(pid, status, deadline);
    LOG_TRACE("Cmd: \"" << cmd << "\" waitpid res:" << res << ", exit code:" << status);

    if (res == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return pid;

    int osError = errno;
    // An exit code of 3 gives status 768 and prints as 3; death by signal 9 gives status 9 and
    // prints as 0, so the raw status is logged too.
    LOG_ERR("Execution of " << cmd << " returned " << ((status >> 8) & 0xff) << ". Child pid " << pid
                            << ", wait res " << res << ", Exit status " << status
                            << ", last OS error : " << sysText(osError));
    // Only 0 means the child is still running; after any other result there is nothing left to
    // kill under this id.
    if (res == 0) {
        // Past the deadline: no child of ours outlives the call.
        killAndReap(pid);
        LOG_WARN("Killed " << cmd << " (pid " << pid << ") after its time-out");
    }
    return 0;
}

// True means only that xdg-open was started, as exec neither captures nor waits here. The last two
// parameters are ignored.
bool Platform::shellOpenExec(const boost::filesystem::path& target, const std::string&, bool) const {
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    return exec(argv, 0, nullptr, nullptr) != 0;
}
