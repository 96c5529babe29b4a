// Running external commands through Platform::exec.

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Log.h"
#include "Platform.h"
#include "FileFacts.h"
#include "LogMark.h"
#include "LogText.h"
#include "TempDir.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Before anything asks Platform for a path (fixture members do): this
// process logs and saves under a temporary root.
const fs::path& g_root = useTempRoot();

// Fixture for tests that start real child processes. Its helpers turn a hanging call into a failed
// test and tell a reaped child from a zombie, on which kill with signal 0 still succeeds.
class PlatformExec : public ::testing::Test {
protected:
    void SetUp() override {
        useTempRoot();
        // TraceLines switches this on, and a failing ASSERT there returns before it is switched
        // off again. Resetting it here keeps trace output out of the next test.
        g_LogVerbose = false;
    }

    // Runs exec on its own thread and gives up after `limit`, so that a call
    // that never returns fails the test instead of hanging it.
    static bool execBounded(const std::vector<const char*>& cmd, unsigned long timeoutMs, std::string* out,
                            std::string* err, pid_t& result, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The detached thread and this frame share ownership of the promise. After a time-out this
        // function returns while the thread may still be inside exec, so a promise on the stack
        // would be gone when set_value runs.
        auto done = std::make_shared<std::promise<pid_t>>();
        std::future<pid_t> f = done->get_future();
        std::vector<const char*> argv = cmd;
        argv.push_back(nullptr);
        // The lambda holds its own copy of argv, null-terminated as exec needs it, so the array
        // outlives this frame. The copy is const inside the lambda, hence the const_cast.
        std::thread([=] { done->set_value(Platform::inst()->exec(const_cast<const char**>(argv.data()), timeoutMs, out, err)); })
            .detach();
        if (f.wait_for(limit) != std::future_status::ready)
            return false;
        result = f.get();
        return true;
    }

    // True when no process (not even a zombie) has the id any more.
    static bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }
};

// One shell script with its expected outcome. A null out marks the case whose output is too long
// to spell out; then only the sizes are checked and err is not read.
struct CaptureCase {
    const char* script;
    bool succeeds;
    const char* out;
    const char* err;
};

TEST_F(PlatformExec, CapturesBothStreamsAndJudgesTheExitCode) {
    const CaptureCase cases[] = {
        {"echo hello", true, "hello\n", ""},
        {"echo out; echo err >&2", true, "out\n", "err\n"},
        {"echo partial; exit 3", false, "partial\n", ""},
        // Standard output closes long before the command ends; the error
        // stream is still read to its end.
        {"exec 1>&-; sleep 0.3; echo late >&2", true, "", "late\n"},
        // More than a pipe holds: both streams are drained while waiting.
        {"i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; echo e >&2; i=$((i+1)); done",
         true, nullptr, nullptr},
        // The command gets an empty environment.
        {"echo \"[$HOME$QUODRA_ROOT]\"", true, "[]\n", ""},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.script);
        std::string out, err;
        pid_t pid = -1;
        ASSERT_TRUE(execBounded({"sh", "-c", c.script}, 10000, &out, &err, pid));
        // exec gives the child's id for exit code 0 and 0 for another code, so the script with
        // exit 3 must give 0 while its partial output is still captured.
        EXPECT_EQ(c.succeeds, pid > 0);
        if (c.out) {
            EXPECT_EQ(c.out, out);
            EXPECT_EQ(c.err, err);
        } else {
            // Each line is 40 digits and a newline, 41 bytes, so standard output brings 3000 * 41
            // = 123000 bytes, well over the 64 KiB a Linux pipe holds by default. Left unread, it
            // would block the child before it could exit.
            EXPECT_EQ(3000u * 41, out.size());
            EXPECT_EQ(3000u * 2, err.size());
        }
        // A result of 0 must not reach gone(): kill(0, 0) asks about the caller's own process
        // group.
        if (pid > 0) {
            EXPECT_TRUE(gone(pid)) << "the child was not reaped";
        }
    }
}

TEST_F(PlatformExec, OneCaptureIsEnoughAndTheOtherStreamIsDrained) {
    std::string out;
    pid_t pid = -1;
    ASSERT_TRUE(execBounded({"sh", "-c", "echo o; echo e >&2"}, 10000, &out, nullptr, pid));
    EXPECT_GT(pid, 0);
    EXPECT_EQ("o\n", out);

    std::string err;
    ASSERT_TRUE(execBounded({"sh", "-c", "echo o; echo e >&2"}, 10000, nullptr, &err, pid));
    EXPECT_GT(pid, 0);
    EXPECT_EQ("e\n", err);
}

TEST_F(PlatformExec, ReportsAFailedExitCodeInTheLog) {
    LogMark mark;
    std::string out, err;
    pid_t pid = -1;
    ASSERT_TRUE(execBounded({"sh", "-c", "exit 3"}, 10000, &out, &err, pid));
    EXPECT_EQ(0, pid);
    std::string log = mark.text();
    // The log shows the decoded exit code and the raw wait status. The status carries the code in
    // its second byte, so 3 becomes 3 * 256 = 768.
    EXPECT_NE(std::string::npos, log.find("ERR:Execution of sh returned 3. Child pid ")) << log;
    EXPECT_NE(std::string::npos, log.find(", Exit status 768, last OS error : ")) << log;
}

TEST_F(PlatformExec, WaitsWithoutCaptureForTheExitCode) {
    pid_t pid = -1;
    // With no stream to read, the non-zero time-out alone makes exec wait; the next test passes 0
    // and gets the id of a running child.
    ASSERT_TRUE(execBounded({"true"}, 10000, nullptr, nullptr, pid));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
    ASSERT_TRUE(execBounded({"false"}, 10000, nullptr, nullptr, pid));
    EXPECT_EQ(0, pid);
}

TEST_F(PlatformExec, WithoutCaptureOrTimeOutReturnsAtOnce) {
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = Platform::inst()->exec(argv, 0, nullptr, nullptr);
    ASSERT_GT(pid, 0);
    // Still running: the call did not wait for it.
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended. Had exec waited and reaped it,
    // waitpid would return -1.
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

TEST_F(PlatformExec, CommandNotFound) {
    LogMark mark;
    const char* argv[] = {"qd-no-such-command-here", nullptr};
    std::string out, err;
    EXPECT_EQ(0, Platform::inst()->exec(argv, 1000, &out, &err));
    EXPECT_EQ(0, Platform::inst()->exec(argv, 1000, nullptr, nullptr));
    std::string log = mark.text();
    const std::string line = std::string("ERR:Failed sys call posix_spawnp. Return code: ") + std::to_string(ENOENT) +
                             "; error code: ";
    EXPECT_EQ(2u, countOf(log, line)) << log;
    EXPECT_NE(std::string::npos, log.find(std::string("; error: ") + std::strerror(ENOENT))) << log;
}

// A command past its time-out is killed and reaped, with or without capture.
TEST_F(PlatformExec, TimeOutKillsAndReapsTheChild) {
    TempDir dir;
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "with capture" : "without capture");
        const std::string pidFile = (dir.path() / (capture ? "cap" : "nocap")).string();
        // The shell's exec replaces it with sleep under the same id, so the id written by echo $$
        // is that of the very process that must be killed. A plain sleep would be a second
        // process.
        const std::string script = "echo $$ > " + pidFile + "; exec sleep 30";
        LogMark mark;
        std::string out, err;
        pid_t pid = -1;
        ASSERT_TRUE(execBounded({"sh", "-c", script.c_str()}, 400, capture ? &out : nullptr,
                                capture ? &err : nullptr, pid));
        EXPECT_EQ(0, pid);
        std::string childPid = readFile(pidFile);
        ASSERT_FALSE(childPid.empty());
        EXPECT_TRUE(gone(std::stoi(childPid))) << "child " << childPid << " left behind";
        std::string log = mark.text();
        EXPECT_NE(std::string::npos, log.find(", wait res 0, Exit status 333333")) << log;
    }
}

// The time-out bounds the whole call, also for a command that keeps
// writing a little all the time.
TEST_F(PlatformExec, TimeOutIsOneDeadlineForTheWholeCall) {
    std::string out, err;
    pid_t pid = -1;
    // A tick arrives about every 50 ms, so a 500 ms time-out that started anew with each read
    // would never run out, and the 20 second limit would fail the test.
    ASSERT_TRUE(execBounded({"sh", "-c", "while :; do echo tick; sleep 0.05; done"}, 500, &out, &err, pid,
                            std::chrono::seconds(20)))
        << "exec did not return after its time-out";
    EXPECT_EQ(0, pid);
    EXPECT_NE(std::string::npos, out.find("tick"));
}

TEST_F(PlatformExec, TraceLines) {
    g_LogVerbose = true;
    LogMark mark;
    std::string out, err;
    pid_t pid = -1;
    // The command writes to standard error too, but err is not passed, so the trace must show null
    // for it.
    ASSERT_TRUE(execBounded({"sh", "-c", "echo a; echo b >&2"}, 5000, &out, nullptr, pid));
    g_LogVerbose = false;
    std::string log = mark.text();
    EXPECT_NE(std::string::npos, log.find("TRACE:Executing cmd: \"sh\" and waiting 5000msecs")) << log;
    EXPECT_NE(std::string::npos, log.find("TRACE:Cmd: \"sh\" read from redirected output cout: \"a\\n\"; cerr: \"null\""))
        << log;
    EXPECT_NE(std::string::npos, log.find("TRACE:Cmd: \"sh\" waitpid res:" + std::to_string(pid) + ", exit code:0"))
        << log;
}

// 0 is success and logs nothing. A positive value is taken as the error number itself, while -1
// sends the lookup to errno, which is why errno is set right before that call.
TEST(FailedSysCall, ReportsOnlyFailures) {
    useTempRoot();
    LogMark mark;
    EXPECT_FALSE(failedSysCall("quiet", 0));
    EXPECT_TRUE(failedSysCall("direct", EACCES));
    errno = ENOENT;
    EXPECT_TRUE(failedSysCall("viaErrno", -1));
    std::string log = mark.text();
    EXPECT_EQ(std::string::npos, log.find("quiet"));
    EXPECT_NE(std::string::npos, log.find("ERR:Failed sys call direct. Return code: " + std::to_string(EACCES) +
                                          "; error code: "))
        << log;
    EXPECT_NE(std::string::npos, log.find(std::string("; error: ") + std::strerror(EACCES)));
    EXPECT_NE(std::string::npos,
              log.find("ERR:Failed sys call viaErrno. Return code: -1; error code: " + std::to_string(ENOENT) +
                       "; error: " + std::strerror(ENOENT)))
        << log;
}

}  // namespace
