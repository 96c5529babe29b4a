// The daemon host, run as a real process: command line, usage, runs, exit
// signals and the crash report.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "LogText.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Expected on standard output even from a run whose initialization then fails, so it is printed
// before the outcome is known.
const std::string TEST_MODE_LINE = "Running quodra in test mode. Press Ctrl+C for clean stop\n";

// The position of each part in `text`, which must hold them in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        size_t found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order in:\n" << text;
        // The search goes on behind the match, so parts cannot overlap and a part listed twice
        // must occur twice. With text "ab" and parts {"ab", "b"}, at is 2 after the first part and
        // the second is reported as missing.
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

// Near misses of the accepted words, all to be turned down before anything is done. "-TEST" shows
// that the test switch is matched by case, unlike the verbs, where "START" will do. {"x", "i"}
// shows that a verb in second place does not count behind an unknown word, though it does behind
// "-test".
TEST(ServiceHost, RefusedCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {"II"}, {"install"}, {""}, {"-TEST"}, {"-test", "x"}, {"-test", ""}, {"starts"}, {"x", "i"},
    };
    for (const auto& args : cases) {
        // args[0] is read unchecked, so a row needs at least one argument; {""} is one empty
        // argument, not an empty command line, which would start a run.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        DaemonHarness h;
        ChildResult r = h.run(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ("Unrecognized command arguments.\n", r.err);
        EXPECT_EQ(testDaemonUsage(), r.out);
        // The harness records the systemctl command lines; an empty record means that not even the
        // status query was made.
        EXPECT_EQ("", h.calls());
        EXPECT_NE(std::string::npos, h.log().find("ERR:Unrecognized command arguments.\n"));
        EXPECT_EQ(std::string::npos, h.log().find("Starting quodra"));
    }
}

// Verbs are matched without regard to case, and the surplus arguments in these rows change
// nothing: "i someone secret" still reports the user as "". Whatever the spelling, the run itself
// must not begin.
TEST(ServiceHost, VerbsAndTheirSpellings) {
    struct Case {
        std::vector<std::string> args;
        const char* calls;
        const char* out;
    };
    // The order is part of the expectation: the status query comes first, installing enables
    // before it starts, and uninstalling stops before it disables. The rows below keep pointers
    // into these four strings, so the strings have to outlive the table.
    const std::string INSTALL = "systemctl status\nsystemctl enable quodra\nsystemctl start quodra\n";
    const std::string UNINSTALL = "systemctl status\nsystemctl stop quodra\nsystemctl disable quodra\n";
    const std::string START = "systemctl status\nsystemctl start quodra\n";
    const std::string STOP = "systemctl status\nsystemctl stop quodra\n";
    const Case cases[] = {
        {{"I"}, INSTALL.c_str(), "Installed daemon \"quodra\" to run as user \"\"\n"},
        {{"i", "someone", "secret"}, INSTALL.c_str(), "Installed daemon \"quodra\" to run as user \"\"\n"},
        {{"U"}, UNINSTALL.c_str(), "Uninstalled daemon \"quodra\"\n"},
        {{"u"}, UNINSTALL.c_str(), "Uninstalled daemon \"quodra\"\n"},
        {{"start"}, START.c_str(), "Started daemon \"quodra\"\n"},
        {{"START"}, START.c_str(), "Started daemon \"quodra\"\n"},
        {{"Start", "x"}, START.c_str(), "Started daemon \"quodra\"\n"},
        {{"stop"}, STOP.c_str(), "Stopped daemon \"quodra\"\n"},
        {{"sToP", "more"}, STOP.c_str(), "Stopped daemon \"quodra\"\n"},
        // A verb after "-test" is carried out instead of a run.
        {{"-test", "stop"}, STOP.c_str(), "Stopped daemon \"quodra\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        DaemonHarness h;
        ChildResult r = h.run(c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, r.out);
        // The whole record is compared, so an extra, missing or reordered systemctl call fails the
        // case, not just a wrong one.
        EXPECT_EQ(c.calls, h.calls());
        EXPECT_EQ(std::string::npos, h.log().find("Starting quodra"));
        EXPECT_FALSE(fs::exists(h.marker("ready"))) << "the daemon ran";
    }
}

// A number after "start" is a delay, whereas the "x" in the table above is ignored. The log shows
// the order, with the waiting line ahead of the started line, and the systemctl calls are the same
// as without a delay.
TEST(ServiceHost, StartWaitsTheGivenSecondsFirst) {
    DaemonHarness h;
    ChildResult r = h.run({"start", "1"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Started daemon \"quodra\"\n", r.out);
    EXPECT_TRUE(inOrder(h.log(), {"Waiting 1secs before starting the daemon\n", "Started daemon \"quodra\""}));
    EXPECT_EQ("systemctl status\nsystemctl start quodra\n", h.calls());
}

// When preparation fails, a verb must end with exit code 1 before it reaches systemctl, so even
// the leading status query is absent. Each verb words its own error, and the spelling used ("U",
// "STOP") makes no difference.
TEST(ServiceHost, VerbRefusedWhenUpkeepPreparationFails) {
    const std::pair<const char*, const char*> cases[] = {
        {"i", "Installation error: Initialization failed"},
        {"U", "Uninstallation error: Initialization failed"},
        {"start", "Start daemon error: Initialization failed"},
        {"STOP", "Stop daemon error: Initialization failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DaemonHarness h;
        h.vars["QD_TEST_DAEMON_MODE"] = "fail-upkeep";
        ChildResult r = h.run({c.first});
        EXPECT_EQ(1, r.exitCode);
        // Standard error must hold this one line and nothing else, while the log is searched for
        // the same text behind its "ERR:" mark.
        EXPECT_EQ(std::string(c.second) + "\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", h.calls());
        EXPECT_NE(std::string::npos, h.log().find(std::string("ERR:") + c.second));
    }
}

// Both signals, with and without "-test", must lead to an ordinary exit with code 0 instead of
// death by the signal. Test mode differs in its line on standard output alone.
TEST(ServiceHost, ExitSignalStopsTheRunCleanly) {
    struct Case {
        std::vector<std::string> args;
        int signal;
        std::string out;
    };
    const Case cases[] = {
        {{}, SIGTERM, ""},
        {{}, SIGINT, ""},
        {{"-test"}, SIGINT, TEST_MODE_LINE},
        {{"-test"}, SIGTERM, TEST_MODE_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.args.empty() ? "" : " -test"));
        DaemonHarness h;
        auto child = h.start(c.args);
        // The signal may go out only once the daemon has reported itself ready; sent earlier, it
        // could arrive before the host is prepared to take it. If the marker does not appear, the
        // child's error text becomes the failure message.
        ASSERT_TRUE(child->waitForFile(h.marker("ready"))) << child->finish().err;
        ASSERT_TRUE(child->signal(c.signal));
        ChildResult r = child->finish();
        EXPECT_TRUE(r.exited) << "ended by signal " << r.termSignal;
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("", r.err);
        // The exact content matters: a daemon told to stop twice would have left two lines.
        EXPECT_EQ("stop\n", readFile(h.marker("stops")));
        EXPECT_TRUE(inOrder(h.log(), {"Starting quodra\n",
                                      "Exit signal " + std::to_string(c.signal) + " received. Stopping gracefully...\n",
                                      "quodra stopped.\n"}));
    }
}

// After the first exit signal the others stay blocked: they neither end the
// process nor reach the daemon again.
TEST(ServiceHost, FurtherSignalsHaveNoEffect) {
    DaemonHarness h;
    // In this mode the daemon notes the stop request but stays alive until the "release" file
    // appears, which opens a window for sending more signals.
    h.vars["QD_TEST_DAEMON_MODE"] = "linger";
    auto child = h.start({});
    ASSERT_TRUE(child->waitForFile(h.marker("ready")));
    ASSERT_TRUE(child->signal(SIGTERM));
    // This wait proves that the first signal was taken. Without it the second SIGTERM could merge
    // with a first one still pending, as standard signals do not queue, and nothing would be
    // tested.
    ASSERT_TRUE(child->waitForFile(h.marker("stops")));
    ASSERT_TRUE(child->signal(SIGTERM));
    ASSERT_TRUE(child->signal(SIGINT));
    // Gives a signal that got through time to do its damage before the process is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(child->running());

    // Written after the check above, since from here on the daemon is free to end and running()
    // would prove nothing.
    writeFile(h.marker("release"), "");
    ChildResult r = child->finish();
    EXPECT_TRUE(r.exited) << "ended by signal " << r.termSignal;
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("stop\n", readFile(h.marker("stops")));
    // Three signals were sent, but one is logged and one stop reaches the daemon.
    EXPECT_EQ(1u, countOf(h.log(), "Exit signal "));
    EXPECT_NE(std::string::npos, h.log().find("quodra stopped.\n"));
}

// A daemon that cannot initialize ends with exit code 1 in both modes. Without "-test" the usage
// goes to standard output; with it the test mode line stands there and the error text is a longer
// one.
TEST(ServiceHost, FailedRunPreparation) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    };
    const Case cases[] = {
        {{}, "Initialization failed!\n", testDaemonUsage()},
        {{"-test"}, "Initialization failed! Contact customer service for help\n", TEST_MODE_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        DaemonHarness h;
        h.vars["QD_TEST_DAEMON_MODE"] = "fail-init";
        ChildResult r = h.run(c.args);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.out, r.out);
        EXPECT_FALSE(fs::exists(h.marker("ready")));
        // Even a failed run is logged as started and stopped, and the error follows the stopped
        // line.
        EXPECT_TRUE(inOrder(h.log(), {"Starting quodra\n", "quodra stopped.\n", "ERR:" + c.err}));
    }
}

// A fault must end in a normal exit with code 223, reached through the crash handler, and not in
// death by the signal. Standard error names the signal number and the crash file, for SIGSEGV
// "code 11" on Linux.
TEST(ServiceHost, CrashReportAccumulatesAndEndsWith223) {
    const std::pair<const char*, int> cases[] = {{"crash", SIGSEGV}, {"crash-fpe", SIGFPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DaemonHarness h;
        h.vars["QD_TEST_DAEMON_MODE"] = c.first;
        // Under a sanitizer its own handlers would report the fault and end
        // the program before the service host's could.
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* options = std::getenv(name))
                h.vars[name] = std::string(options) + ":handle_segv=0:handle_sigfpe=0";
        const std::string message = "Application crashed with code " + std::to_string(c.second) +
                                    ". Check for crash dump: \"" + h.crashFile().string() + "\"\n";
        // Both rounds use one harness and therefore one crash file, so the second report has to be
        // appended to the first.
        for (int round = 1; round <= 2; ++round) {
            ChildResult r = h.run({});
            EXPECT_TRUE(r.exited) << "ended by signal " << r.termSignal;
            EXPECT_EQ(223, r.exitCode);
            EXPECT_EQ(message, r.err);
            std::string report = readFile(h.crashFile());
            EXPECT_EQ(0u, report.find("-------START CRASH REPORT------\r\n"));
            // One header per round so far. The header's own line break is among those counted
            // next: after round 2 there must be more than 6, two of them from headers.
            EXPECT_EQ(size_t(round), countOf(report, "-------START CRASH REPORT------\r\n"));
            // Some frames follow the header, one per line.
            EXPECT_GT(countOf(report, "\n"), size_t(round) * 3);
            EXPECT_NE(std::string::npos, report.find("TestDaemon"));
        }
        EXPECT_EQ(0644, modeOf(h.crashFile()));
    }
}

// The log folder is open to every account, so the crash file's name may hold
// anything by the time the service crashes: a FIFO no one reads must not
// hold the dying process, and no entry but a plain file of the service's own
// receives the report.
TEST(ServiceHost, ACrashReportGoesIntoNoEntryPlantedAtItsName) {
    // plant gets the crash file's path as at and a path outside the log folder as aside. needsRoot
    // marks a row that gives a file to another account, which takes root.
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const fs::path& at, const fs::path& aside)> plant;
    };
    // Each row defeats a different check. Opening a FIFO for writing blocks while it has no
    // reader; a symbolic link would lead the report elsewhere; a hard link looks like a plain file
    // except for its link count; the last one is plain, single and writable by all, so its owner
    // has to give it away.
    const Case cases[] = {
        {"a FIFO no one reads", false,
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0666)); }},
        {"a link to a file elsewhere", false,
         [](const fs::path& at, const fs::path& aside) {
             writeFile(aside, "theirs\n");
             fs::create_symlink(aside, at);
         }},
        {"a second link of a file", false,
         [](const fs::path& at, const fs::path& aside) {
             writeFile(aside, "theirs\n");
             fs::create_hard_link(aside, at);
         }},
        {"another account's file", true,
         [](const fs::path& at, const fs::path&) {
             writeFile(at, "theirs\n");
             ASSERT_EQ(0, ::chown(at.c_str(), 65534, 65534));
             ASSERT_EQ(0, ::chmod(at.c_str(), 0666));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        DaemonHarness h;
        h.vars["QD_TEST_DAEMON_MODE"] = "crash";
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* options = std::getenv(name))
                h.vars[name] = std::string(options) + ":handle_segv=0:handle_sigfpe=0";
        // The service has not run yet, so the folder must be made here for the entry to be planted
        // in it.
        fs::create_directories(h.crashFile().parent_path());
        const fs::path aside = h.crashFile().parent_path().parent_path() / "elsewhere";
        c.plant(h.crashFile(), aside);
        ChildResult r = h.run({});
        // A process stuck on the FIFO shows up here as a timeout, and the checks below would then
        // say nothing useful.
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited) << "ended by signal " << r.termSignal;
        EXPECT_EQ(223, r.exitCode);
        // The empty name between the quotes tells the reader that no report was written; the exit
        // code stays 223 all the same.
        EXPECT_EQ("Application crashed with code " + std::to_string(SIGSEGV) + ". Check for crash dump: \"\"\n", r.err);
        // The guard keeps the test from blocking on the FIFO. For the symbolic link the check
        // follows the link, so the content read is that of the file aside.
        if (fs::is_regular_file(h.crashFile())) {
            EXPECT_EQ("theirs\n", readFile(h.crashFile()));
        }
        if (fs::exists(aside)) {
            EXPECT_EQ("theirs\n", readFile(aside));
        }
    }
}

}  // namespace
