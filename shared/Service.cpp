// The daemon host: command line, runs, exit signals and the crash report.

#include "Service.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <thread>

#include <boost/thread/thread.hpp>

#include "Log.h"
#include "Platform.h"

const std::string Service::TERM4SVC = "daemon";
// Matched exactly, while the other verbs are matched in either case: "-TEST" is an unrecognized
// argument.
const std::string Service::TEST_MODE_ARG = "-test";

namespace {

// A parent process sees only the low eight bits of an exit status, so -33 shows up as 223.
const int CRASH_EXIT_STATUS = -33;
const int MAX_CRASH_FRAMES = 33;
const char CRASH_HEADER[] = "-------START CRASH REPORT------\r\n";

// Built before the fault handler is installed, so that the handler itself
// only reads it.  Empty: no crash file.
char g_crashPath[2048];

// A sigset_t has to be initialised by sigemptyset before it is used; doing that in a function lets
// the global below start out valid.
sigset_t makeEmptySet() {
    sigset_t s;
    sigemptyset(&s);
    return s;
}

// The exit signals of a run; blocked on the main thread before any other
// thread exists, taken only by the signal thread.
sigset_t sigSet = makeEmptySet();

// ---- crash report: async-signal-safe calls only ------------------------------

void writeAll(int fd, const char* text, size_t len) {
    // write may take only part of the text, so the loop moves on by what was taken. An interrupted
    // call is repeated; any other error drops the rest, since a dying process has nowhere to
    // report it.
    while (len > 0) {
        ssize_t put = ::write(fd, text, len);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += put;
        len -= size_t(put);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

// Formats by hand because the printf family is not async-signal-safe. Digits are filled in from
// the end of the buffer backwards; a 32-bit int needs at most 11 characters, as in "-2147483648".
void writeInt(int fd, int value) {
    char buf[16];
    char* end = buf + sizeof buf;
    char* p = end;
    // Negating in unsigned arithmetic avoids the overflow that -value would have for the smallest
    // int: -2147483648 gives 2147483648.
    unsigned int v = value < 0 ? 0u - unsigned(value) : unsigned(value);
    // The body runs before the test so that 0 still yields one digit.
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        *--p = '-';
    writeAll(fd, p, size_t(end - p));
}

// Appends to the crash file, creating it 0644; never through a symbolic link
// (the log folder is writable by everybody).  Returns the descriptor or -1.
int openCrashFile() {
    if (!g_crashPath[0])
        return -1;
    // O_EXCL makes this succeed only when the name did not exist, not even as a dangling link, so
    // a descriptor from here belongs to a file this process has just made.
    int fd = ::open(g_crashPath, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The umask may have removed bits from the mode passed to open, hence the explicit fchmod.
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    // The log folder is open to every account: what its name holds now may
    // be a FIFO whose open would hold the dying process, or another
    // account's file that would receive the report.  Only a plain file of
    // our own with one link takes it; the report is lost otherwise, never
    // handed to someone else.  Every call here is async-signal-safe.
    fd = ::open(g_crashPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The checks look at the open descriptor, not the path, so the file examined is the very one
    // written to even if the name is replaced meanwhile.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs on the faulting thread, where the heap or a lock may be in a broken state: it works from
// stack memory and the prepared path, and ends the process instead of returning to the faulting
// instruction.
void sigFaultHandler(int signal) {
    void* frames[MAX_CRASH_FRAMES];
    int count = backtrace(frames, MAX_CRASH_FRAMES);

    // Stays empty when no crash file could be opened, so the message on standard error then shows
    // "" as the dump.
    const char* shownPath = "";
    int fd = openCrashFile();
    if (fd >= 0) {
        writeAll(fd, CRASH_HEADER, sizeof CRASH_HEADER - 1);
        // Writes the symbols straight to the descriptor; backtrace_symbols would allocate the
        // strings with malloc.
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
        shownPath = g_crashPath;
    }
    writeText(STDERR_FILENO, "Application crashed with code ");
    writeInt(STDERR_FILENO, signal);
    writeText(STDERR_FILENO, ". Check for crash dump: \"");
    writeText(STDERR_FILENO, shownPath);
    writeText(STDERR_FILENO, "\"\n");
    // Unlike exit, _exit runs no atexit handlers or static destructors, which could touch damaged
    // state.
    _exit(CRASH_EXIT_STATUS);
}

void prepareCrashPath() {
    // Cleared first, so each early return below leaves the path empty and the handler writes no
    // file.
    g_crashPath[0] = '\0';
    std::string dir = Platform::inst()->logDir().string();
    std::string exe = Platform::inst()->exeName().string();
    if (dir.empty() || exe.empty())
        return;
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    path += exe + ".crash";
    // The terminating zero must fit too: 2047 characters are accepted, 2048 are not. A path that
    // is too long is dropped whole rather than cut, as a cut one would name a different file.
    if (path.size() + 1 > sizeof g_crashPath)
        return;
    std::memcpy(g_crashPath, path.c_str(), path.size() + 1);
}

// ---- exit signals --------------------------------------------------------------

void waitForExitSignal() {
    int signal = 0;
    // sigwait takes the signal on an ordinary thread, so logging and locking are allowed
    // afterwards, which they would not be in a handler. It is called once per run: a second
    // SIGTERM stays pending while the threads keep it blocked.
    int rc = sigwait(&sigSet, &signal);
    if (rc != 0) {
        LOG_ERR("Waiting for OS termination signal failed with error code " << rc);
        // A failed wait still goes on to stop the daemon, logged as signal 0; otherwise nothing
        // would be left listening for a stop request.
        signal = 0;
    }
    LOG_INFO("Exit signal " << signal << " received. Stopping gracefully...");
    Service::inst()->signalStop();
}

bool setupExitSignalHandler() {
    prepareCrashPath();
    // The first backtrace() loads its unwinder, which allocates: do it here
    // rather than inside the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigFaultHandler;
    sigemptyset(&sa.sa_mask);
    // A fault inside the handler takes the default action instead of looping.
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGILL, SIGFPE})
        sigaction(s, &sa, nullptr);

    sigaddset(&sigSet, SIGTERM);
    sigaddset(&sigSet, SIGINT);
    // A new thread inherits its creator's mask, so blocking must come before the waiter and any
    // thread the daemon starts. An unblocked thread could receive SIGTERM with its default action,
    // killing the process without a clean stop.
    int rc = pthread_sigmask(SIG_BLOCK, &sigSet, nullptr);
    if (rc != 0) {
        LOG_ERR("OS signals initialization failed: pthread_sigmask returned " << rc);
        return false;
    }
    boost::thread waiter(waitForExitSignal);
    // Detached because the daemon may finish by itself while the waiter still sits in sigwait; a
    // join would then never return.
    waiter.detach();
    return true;
}

// Seconds after "start": decimal digits only, else 0.
unsigned long parseSeconds(const char* text) {
    if (!text || !*text)
        return 0;
    unsigned long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        unsigned long digit = unsigned(*p - '0');
        // Tests before multiplying, so the value cannot wrap. With 64 bits the largest number is
        // 18446744073709551615: a final digit 5 passes, a 6 makes the limit one smaller and the
        // result 0.
        if (value > (ULONG_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// Changes only ASCII letters, so matching a verb does not depend on the locale.
std::string upper(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return r;
}

}  // namespace

// ---- the interface's defaults ------------------------------------------------

bool Service::I::init4Upkeep() {
    return true;
}

bool Service::I::initSvc() {
    return init4Upkeep();
}

const std::string& Service::I::svcDescription() const {
    static const std::string sEmpty;
    return sEmpty;
}

const boost::filesystem::path& Service::I::fullPathToSvcExe() const {
    return Platform::inst()->exeFullPath();
}

Service::I::~I() = default;

// ---- the host ----------------------------------------------------------------

Service* Service::inst() {
    static Service instance;
    return &instance;
}

Service::Service() = default;

Service::~Service() = default;

bool Service::canSetSvcCredentials() {
    return false;
}

bool Service::installNeedsPass() {
    return false;
}

void Service::signalStop() {
    // The lock is held throughout the call, so main cannot take the implementation away and delete
    // it midway. An implementation's signalStop must therefore not call back into this method: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(implMutex);
    if (impl)
        impl->signalStop();
}

int Service::main(int argc, const char** argv, std::unique_ptr<I> newImpl) {
    std::unique_ptr<I> previous;
    {
        std::lock_guard<std::mutex> lock(implMutex);
        previous = std::move(impl);
        impl = std::move(newImpl);
    }
    // Destroyed outside the lock, so a slow destructor does not hold up the signal thread. This
    // thread alone replaces impl, which is why the code below reads it without locking.
    previous.reset();
    testMode = false;
    errorText.clear();
    infoText.clear();

    if (checkProgramArgs(argc, argv)) {
        if (!infoText.empty()) {
            LOG_INFO(infoText);
            std::cout << infoText << std::endl;
        }
        // The test-mode notice has been shown by now; clearing it keeps it from being printed
        // again after the run.
        errorText.clear();
        infoText.clear();
        LOG_INFO("Starting " << impl->svcName());
        if (testMode)
            runInConsole();
        else
            runAsService();
        LOG_INFO(impl->svcName() << " stopped.");
    }

    int result = 0;
    if (!errorText.empty()) {
        LOG_ERR(errorText);
        std::cerr << errorText << std::endl;
        result = 1;
    }
    if (!infoText.empty()) {
        LOG_INFO(infoText);
        std::cout << infoText << std::endl;
    }

    {
        std::lock_guard<std::mutex> lock(implMutex);
        // Once this block ends, a late signal finds impl null and does nothing, and a call already
        // in progress has finished.
        previous = std::move(impl);
    }
    previous.reset();
    return result;
}

bool Service::checkProgramArgs(int argc, const char** argv) {
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        LOG_TRACE("ProgramArg " << i << " : \"" << arg << "\"");
        const std::string word = upper(arg);
        if (word == "I") {
            callInstall();
            return false;
        }
        if (word == "U") {
            callUninstall();
            return false;
        }
        if (word == "START") {
            // "start 30" waits 30 seconds; a missing or malformed number, such as "30s", means no
            // wait.
            callStartOSSvc(i + 1 < argc ? parseSeconds(argv[i + 1]) : 0);
            return false;
        }
        if (word == "STOP") {
            callStopOSSvc();
            return false;
        }
        if (arg == TEST_MODE_ARG) {
            testMode = true;
            infoText = "Running " + impl->svcName() + " in test mode. Press Ctrl+C for clean stop";
            if (i == argc - 1)
                return true;
            // Words after "-test" are still examined: "-test stop" carries out the stop verb, and
            // "-test foo" ends with an error and the usage text in place of the notice.
            continue;
        }
        if (errorText.empty()) {
            errorText = "Unrecognized command arguments.";
            setUsage();
        }
        return false;
    }
    return false;
}

void Service::setUsage() {
    const std::string e = Platform::inst()->exeName().string();
    infoText = "To install run as admininstrator/root:\t\t" + e + " I [user] [pass]\n"
               "To uninstall run as admininstrator/root:\t" + e + " U\n"
               "To do a test run (no installation required):\t" + e + " " + TEST_MODE_ARG + "\n"
               "\n"
               "Argumant can be one of :\n"
               "i, I - installation. Register the " + TERM4SVC + " and start it.\n"
               "\tOptionally specify credentials as additional argumants.\n"
               "\tWhen user is not specified default credentials are used.\n"
               "\tAdditional installation arguments:\n"
               "u, U - uninstall. Stop and unregister the " + TERM4SVC + ".\n"
               "start - start stopped " + TERM4SVC + ".\n"
               "\tOptioanlly specify as additional argument number of seconds\n"
               "\tto wait before starting the " + TERM4SVC + ".\n"
               "stop - stop the " + TERM4SVC + ".\n" +
               TEST_MODE_ARG + " - run as consolle/terminal application. Send Ctrl+C for clean stop.\n"
               "\n"
               "After normal installation manage as any other " + TERM4SVC + ".";
}

void Service::callInstall() {
    if (!impl->init4Upkeep()) {
        errorText = "Installation error: Initialization failed";
        return;
    }
    if (install())
        infoText = "Installed " + TERM4SVC + " \"" + impl->svcName() + "\" to run as user \"" + accountUser + "\"";
}

void Service::callUninstall() {
    if (!impl->init4Upkeep()) {
        errorText = "Uninstallation error: Initialization failed";
        return;
    }
    if (uninstall())
        infoText = "Uninstalled " + TERM4SVC + " \"" + impl->svcName() + "\"";
}

void Service::callStartOSSvc(unsigned long seconds) {
    if (!impl->init4Upkeep()) {
        errorText = "Start " + TERM4SVC + " error: Initialization failed";
        return;
    }
    if (seconds != 0) {
        LOG_INFO("Waiting " << seconds << "secs before starting the " << TERM4SVC);
        // Blocks the main thread, and so this whole process, before the service manager is asked
        // for anything.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    if (startOSSvc())
        infoText = "Started " + TERM4SVC + " \"" + impl->svcName() + "\"";
}

void Service::callStopOSSvc() {
    if (!impl->init4Upkeep()) {
        errorText = "Stop " + TERM4SVC + " error: Initialization failed";
        return;
    }
    if (stopOSSvc())
        infoText = "Stopped " + TERM4SVC + " \"" + impl->svcName() + "\"";
}

void Service::runAsService() {
    if (!setupExitSignalHandler())
        errorText = "Initialization failed! Contact customer service for help";
    else if (impl->initSvc())
        impl->svcMain();
    else
        errorText = "Initialization failed!";
    // Also reached after svcMain returns. main emptied errorText before the run, so text found
    // here comes from this run.
    if (!errorText.empty())
        setUsage();
}

void Service::runInConsole() {
    // The signal setup comes first so that threads started by initSvc inherit the blocked signals;
    // if it fails, initSvc is not called.
    if (!setupExitSignalHandler() || !impl->initSvc())
        errorText = "Initialization failed! Contact customer service for help";
    else
        impl->svcMain();
}
