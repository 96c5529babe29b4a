// Installing, uninstalling, starting and stopping the system service, with
// recording stand-ins of systemctl, chkconfig, update-rc.d and service.

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "DaemonHarness.h"
#include "RunProgram.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Holds only letters and slashes, so the unit file shows it without quotes. Tests that need
// special characters set their own path.
const std::string EXE = "/opt/velmo/QuodraSvc";

// execStart is the word as it must stand in the file, with quotes and escapes already applied.
// Tests compare the whole file, so blank lines and the final newline count.
std::string unitFor(const std::string& execStart) {
    return "[Unit]\n"
           "Description=quodra\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + execStart + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Both words arrive already quoted for the shell. exeWord is the full path and starts the program;
// fileWord is the bare file name, by which killall and ps find the process. Restart needs both,
// because it sends SIGINT first and then starts the program again.
std::string scriptFor(const std::string& exeWord, const std::string& fileWord) {
    return "#!/bin/sh\n"
           "### BEGIN INIT INFO\n"
           "# Provides:          quodra\n"
           "# Required-Start:    $all\n"
           "# Required-Stop:     $syslog $local_fs $network $named\n"
           "# Default-Start:     3 5\n"
           "# Default-Stop:      0 1 2 4 6\n"
           "# Short-Description: Uploads documents to Harrow for delivery via post, email, sms or fax.\n"
           "# Description:       Quodra is used for uploading document files to Harrow for delivery via post, "
           "email, sms or fax.\n"
           "### END INIT INFO\n"
           "case \"$1\" in\n"
           "\tstart)\n"
           "\t\t\t" + exeWord + " &\n"
           "\t\t\t;;\n"
           "\tstop)\n"
           "\t\t\tkillall -s SIGINT " + fileWord + "\n"
           "\t\t\t;;\n"
           "\trestart|reload|force-reload)\n"
           "\t\t\tkillall -s SIGINT " + fileWord + "\n"
           "\t\t\t" + exeWord + " &\n"
           "\t\t\t;;\n"
           "\tstatus)\n"
           "\t\t\tps -C " + fileWord + "\n"
           "\t\t\t;;\n"
           "\t*)\n"
           "\t\t\t# echo \"Usage: $0 start|stop|restart\" >&2\n"
           "\t\t\t# exit 3\n"
           "\t\t\t;;\n"
           "\tesac\n";
}

// One verb against prepared stand-ins: its outcome and the commands run.
struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
    std::string calls;
};

// A path the test has put into vars before the call is kept; otherwise EXE is used. An abnormal
// end is reported but does not stop the helper, so the caller's own checks still run and show the
// output.
Outcome runVerb(DaemonHarness& h, const std::string& verb) {
    h.vars["QD_TEST_DAEMON_EXE"] = h.vars.count("QD_TEST_DAEMON_EXE") ? h.vars["QD_TEST_DAEMON_EXE"] : EXE;
    ChildResult r = h.run({verb});
    EXPECT_TRUE(r.exited);
    return Outcome{r.exitCode, r.out, r.err, h.calls()};
}

// The contract of a failed verb: exit code 1, the message and one newline on the error stream,
// nothing on standard output. A text that already ends in a newline, such as "Job failed.\n", is
// therefore followed by a second one.
void expectFailure(const Outcome& o, const std::string& text) {
    EXPECT_EQ(1, o.exitCode);
    EXPECT_EQ(text + "\n", o.err);
    EXPECT_EQ("", o.out);
}

// ---- systemd -------------------------------------------------------------------

TEST(ServiceInstall, SystemdUnitIsWrittenEnabledAndStarted) {
    DaemonHarness h;
    Outcome o = runVerb(h, "i");
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("Installed daemon \"quodra\" to run as user \"\"\n", o.out);
    // The status call is the probe that selects systemd, so it comes first for each verb. The unit
    // is enabled before it is started.
    EXPECT_EQ("systemctl status\nsystemctl enable quodra\nsystemctl start quodra\n", o.calls);
    EXPECT_EQ(unitFor(EXE), readFile(h.unitFile()));
    EXPECT_NE(std::string::npos, h.log().find("Installed daemon \"quodra\" to run as user \"\""));
}

// A path that systemd would split or expand is written as one quoted word.
TEST(ServiceInstall, SystemdExecStartOfAnUnusualPath) {
    // The first path has dots, dashes, an underscore and a plus sign and needs no quotes. A space
    // forces double quotes. In the third, the percent sign is doubled because systemd expands it
    // even inside quotes, and the quote and the backslash each get a backslash in front.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/Velmo_1.2/bin-x/Quodra+Svc", "/opt/Velmo_1.2/bin-x/Quodra+Svc"},
        {"/opt/Velmo Quodra/QuodraSvc", "\"/opt/Velmo Quodra/QuodraSvc\""},
        {"/opt/100%/a\"b\\c", "\"/opt/100%%/a\\\"b\\\\c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DaemonHarness h;
        h.vars["QD_TEST_DAEMON_EXE"] = c.first;
        EXPECT_EQ(0, runVerb(h, "I").exitCode);
        EXPECT_EQ(unitFor(c.second), readFile(h.unitFile()));
    }
}

TEST(ServiceInstall, SystemdInstallFailures) {
    {
        SCOPED_TRACE("no unit folder (no root rights)");
        DaemonHarness h;
        // A missing folder makes the write fail for root as well, whom permission bits would not
        // stop. The list of calls then shows that nothing was enabled.
        fs::remove_all(h.unitDir());
        Outcome o = runVerb(h, "I");
        expectFailure(o, "Installation failed: Can not create daemon description file. Root priviledges are "
                         "required for installation.");
        EXPECT_EQ("systemctl status\n", o.calls);
        EXPECT_EQ(std::string::npos, h.log().find("Installed"));
    }
    {
        SCOPED_TRACE("enable fails");
        DaemonHarness h;
        h.standInFails("systemctl.enable", "enable out", "enable err");
        Outcome o = runVerb(h, "I");
        expectFailure(o, "systemctl failed to enable daemon! systemctl output: enable out. Error output: enable err");
        EXPECT_EQ("systemctl status\nsystemctl enable quodra\n", o.calls);
    }
    {
        SCOPED_TRACE("start fails");
        DaemonHarness h;
        h.standInFails("systemctl.start", "", "Job failed.\n");
        Outcome o = runVerb(h, "I");
        expectFailure(o, "systemctl failed to start daemon! systemctl output: . Error output: Job failed.\n");
        // A failed start is not rolled back: the unit file written before it stays in place.
        EXPECT_EQ(unitFor(EXE), readFile(h.unitFile()));
    }
}

TEST(ServiceInstall, SystemdUninstall) {
    struct Case {
        const char* name;
        bool stopFails, disableFails;
        const char* error;  // null: success
    };
    // A failed stop alone is forgiven, since the service may not be running, and disable is tried
    // either way. Once disable fails, the message is the stop text, a newline and the disable
    // text. With a successful stop the first part is empty, which is why the third case begins
    // with a newline.
    const Case cases[] = {
        {"both succeed", false, false, nullptr},
        {"not running", true, false, nullptr},
        {"disable fails", false, true,
         "\nsystemctl failed to disable daemon! systemctl output: do. Error output: de"},
        {"both fail", true, true,
         "Failed to stop daemon! systemctl output: so. Error output: se\n"
         "systemctl failed to disable daemon! systemctl output: do. Error output: de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        writeFile(h.unitFile(), unitFor(EXE));
        if (c.stopFails)
            h.standInFails("systemctl.stop", "so", "se", 5);
        if (c.disableFails)
            h.standInFails("systemctl.disable", "do", "de");
        Outcome o = runVerb(h, "u");
        EXPECT_EQ("systemctl status\nsystemctl stop quodra\nsystemctl disable quodra\n", o.calls);
        if (c.error) {
            expectFailure(o, c.error);
            // The unit file is removed only after a successful disable, so a failed uninstall
            // leaves it there.
            EXPECT_TRUE(fs::exists(h.unitFile()));
        } else {
            EXPECT_EQ(0, o.exitCode);
            EXPECT_EQ("Uninstalled daemon \"quodra\"\n", o.out);
            EXPECT_EQ("", o.err);
            EXPECT_FALSE(fs::exists(h.unitFile()));
        }
    }
}

TEST(ServiceInstall, UnitThatCannotBeRemovedOnlyWarns) {
    DaemonHarness h;
    // A non-empty folder in place of the unit file cannot be removed.
    fs::create_directories(h.unitFile() / "inside");
    // By now both systemctl steps can succeed, and only removing the file fails. That reaches the
    // log as a warning, while the exit code and the output are those of a full success.
    Outcome o = runVerb(h, "U");
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("Uninstalled daemon \"quodra\"\n", o.out);
    EXPECT_NE(std::string::npos, h.log().find("WARNING:Failed to remove \"" + h.unitFile().string() +
                                              "\". Error: system:" + std::to_string(ENOTEMPTY)))
        << h.log();
}

TEST(ServiceInstall, SystemdStartAndStopFailures) {
    DaemonHarness h;
    h.standInFails("systemctl.start", "a", "b");
    h.standInFails("systemctl.stop", "c", "d");
    expectFailure(runVerb(h, "start"), "systemctl failed to start daemon! systemctl output: a. Error output: b");
    // For the plain stop verb a failed stop is an error, although uninstall lets the same failure
    // pass.
    expectFailure(runVerb(h, "stop"), "Failed to stop daemon! systemctl output: c. Error output: d");
}

// A "systemctl status" that does not answer in time counts as no systemd,
// and the stand-in is not left running.
TEST(ServiceInstall, HangingSystemctlStatusSelectsInitD) {
    DaemonHarness h;
    h.standIn("systemctl.status", "hang", "");
    // With the status call unanswered, the verb must go through the service command instead of
    // systemctl, as the calls below show.
    Outcome o = runVerb(h, "stop");
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("systemctl status\nservice quodra stop\n", o.calls);
    // Searched in two parts because the value logged between them is not part of the check.
    EXPECT_TRUE(h.log().find("ERR:Execution of systemctl returned ") != std::string::npos &&
                h.log().find(", wait res 0, Exit status 333333") != std::string::npos)
        << h.log();
    std::string pid = readFile(h.stubs.path() / "systemctl.status.pid");
    // std::stoi throws on an empty string, so a missing pid has to end the test here.
    ASSERT_FALSE(pid.empty());
    // Signal 0 sends nothing and only asks whether the process exists; ESRCH means it does not. A
    // process that was killed but not yet reaped would still be found, so the check covers both
    // steps.
    EXPECT_TRUE(kill(std::stoi(pid), 0) != 0 && errno == ESRCH) << "stand-in " << pid << " still running";
}

// ---- init.d --------------------------------------------------------------------

TEST(ServiceInstall, InitDScriptIsWrittenRegisteredAndStarted) {
    // The flag says whether chkconfig is available. Its --list call is the probe: when it fails,
    // update-rc.d registers the script instead, and service starts the daemon in both cases.
    const std::pair<bool, const char*> cases[] = {
        {true, "systemctl status\nchkconfig --list\nchkconfig --add quodra\nservice quodra start\n"},
        {false, "systemctl status\nchkconfig --list\nupdate-rc.d quodra defaults\nservice quodra start\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first ? "chkconfig" : "update-rc.d");
        DaemonHarness h;
        h.noSystemd();
        if (!c.first)
            h.noChkconfig();
        Outcome o = runVerb(h, "I");
        EXPECT_EQ(0, o.exitCode);
        EXPECT_EQ("Installed daemon \"quodra\" to run as user \"\"\n", o.out);
        EXPECT_EQ(c.second, o.calls);
        EXPECT_EQ(scriptFor("\"/opt/velmo/QuodraSvc\"", "\"QuodraSvc\""), readFile(h.initScript()));
        // The script is run as a program, so it needs its execute bits.
        EXPECT_EQ(0755, modeOf(h.initScript()));
        EXPECT_FALSE(fs::exists(h.unitFile()));
    }
}

// A path the shell would expand stays literal in the script.
TEST(ServiceInstall, InitDScriptQuotesAnUnusualPath) {
    DaemonHarness h;
    h.noSystemd();
    h.vars["QD_TEST_DAEMON_EXE"] = "/opt/it's $(here)/Svc`x`";
    EXPECT_EQ(0, runVerb(h, "I").exitCode);
    // Inside double quotes the shell would still expand $(here) and the backticks, so this path is
    // put in single quotes. The apostrophe in it's closes the quotes, stands escaped by a
    // backslash, and opens them again. The file name after the last slash is quoted on its own.
    EXPECT_EQ(scriptFor("'/opt/it'\\''s $(here)/Svc`x`'", "'Svc`x`'"), readFile(h.initScript()));
}

// The service manager runs the script as a program, so its first line names
// the interpreter; without it exec refuses the file.
TEST(ServiceInstall, InitDScriptStartsWithItsShellLine) {
    DaemonHarness h;
    h.noSystemd();
    // Without an installed script the rest has nothing to read or run, so the test ends here.
    ASSERT_EQ(0, runVerb(h, "I").exitCode);
    const std::string script = readFile(h.initScript());
    EXPECT_EQ("#!/bin/sh", script.substr(0, script.find('\n')));
    // An action it does not know: it does nothing and ends well.
    const ProgramResult r = runProgram({h.initScript().string(), "no-such-action"});
    // The catch-all branch holds only comments, so the case statement ends with status 0.
    EXPECT_EQ(0, r.status) << r.err;
}

TEST(ServiceInstall, InitDInstallFailures) {
    {
        SCOPED_TRACE("no init.d folder");
        DaemonHarness h;
        h.noSystemd();
        fs::remove_all(h.initDir());
        Outcome o = runVerb(h, "I");
        expectFailure(o, "Installation failed: Can not create daemon init.d script file. Root priviledges are "
                         "required for installation.");
        // The script is written before chkconfig is probed, so a failed write leaves the systemd
        // probe as the only call.
        EXPECT_EQ("systemctl status\n", o.calls);
    }
    {
        SCOPED_TRACE("chkconfig --add fails");
        DaemonHarness h;
        h.noSystemd();
        h.standInFails("chkconfig.--add", "X", "Y");
        Outcome o = runVerb(h, "I");
        expectFailure(o, "chkconfig failed to run with \"--add\" and \"quodra\"! cmd output: X. Error output: Y");
        // When registration fails, the service is not started.
        EXPECT_EQ("systemctl status\nchkconfig --list\nchkconfig --add quodra\n", o.calls);
    }
    {
        SCOPED_TRACE("update-rc.d fails");
        DaemonHarness h;
        h.noSystemd();
        h.noChkconfig();
        // The key is the program name, which has a dot of its own, followed by its first argument.
        h.standInFails("update-rc.d.quodra", "", "no");
        Outcome o = runVerb(h, "I");
        expectFailure(o, "update-rc.d failed to run with \"quodra\" and \"defaults\"! cmd output: . Error output: no");
    }
    {
        SCOPED_TRACE("service start fails");
        DaemonHarness h;
        h.noSystemd();
        // Registration has already succeeded at this point; only the last step of the installation
        // fails.
        h.standInFails("service.quodra.start", "S", "T");
        Outcome o = runVerb(h, "I");
        expectFailure(o, "service failed to run with \"quodra\" and \"start\"! cmd output: S. Error output: T");
    }
}

TEST(ServiceInstall, InitDUninstall) {
    struct Case {
        const char* name;
        bool chkconfig, stopFails, removeFails;
        const char* calls;
        const char* error;
    };
    // Stop runs before the chkconfig probe, and removal follows even if stop failed. As with
    // systemd, a failed stop counts only when removal fails too. The two messages are then joined
    // by a newline, but here a removal failure alone has no newline in front.
    const Case cases[] = {
        {"chkconfig", true, false, false,
         "systemctl status\nservice quodra stop\nchkconfig --list\nchkconfig --del quodra\n", nullptr},
        {"update-rc.d", false, false, false,
         "systemctl status\nservice quodra stop\nchkconfig --list\nupdate-rc.d quodra remove\n", nullptr},
        {"not running", true, true, false,
         "systemctl status\nservice quodra stop\nchkconfig --list\nchkconfig --del quodra\n", nullptr},
        {"removal fails", true, false, true,
         "systemctl status\nservice quodra stop\nchkconfig --list\nchkconfig --del quodra\n",
         "chkconfig failed to run with \"--del\" and \"quodra\"! cmd output: r. Error output: q"},
        {"both fail", true, true, true,
         "systemctl status\nservice quodra stop\nchkconfig --list\nchkconfig --del quodra\n",
         "service failed to run with \"quodra\" and \"stop\"! cmd output: s. Error output: t\n"
         "chkconfig failed to run with \"--del\" and \"quodra\"! cmd output: r. Error output: q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness h;
        h.noSystemd();
        if (!c.chkconfig)
            h.noChkconfig();
        if (c.stopFails)
            h.standInFails("service.quodra.stop", "s", "t");
        if (c.removeFails)
            h.standInFails("chkconfig.--del", "r", "q");
        // A marker text instead of a real script, so the check at the end shows that uninstalling
        // neither deletes nor rewrites the file.
        writeFile(h.initScript(), "script");
        Outcome o = runVerb(h, "U");
        EXPECT_EQ(c.calls, o.calls);
        if (c.error) {
            expectFailure(o, c.error);
        } else {
            EXPECT_EQ(0, o.exitCode);
            EXPECT_EQ("Uninstalled daemon \"quodra\"\n", o.out);
        }
        // The script itself stays.
        EXPECT_EQ("script", readFile(h.initScript()));
    }
}

TEST(ServiceInstall, InitDStartAndStop) {
    DaemonHarness h;
    h.noSystemd();
    Outcome o = runVerb(h, "start");
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("Started daemon \"quodra\"\n", o.out);
    // Starting needs no chkconfig probe, because the service command is the same whichever tool
    // registered the script.
    EXPECT_EQ("systemctl status\nservice quodra start\n", o.calls);

    // Set only after the start has run, so the same harness serves one successful verb and one
    // failing verb.
    h.standInFails("service.quodra.stop", "o", "e");
    expectFailure(runVerb(h, "stop"), "service failed to run with \"quodra\" and \"stop\"! cmd output: o. Error output: e");
}

}  // namespace
