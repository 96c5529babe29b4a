#pragma once

// Runs the test daemon program as a real process inside a system root of its
// own (QUODRA_ROOT), with PATH holding only recording stand-ins of the
// service manager's commands: no real service manager command ever runs.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ChildProcess.h"
#include "FileFacts.h"
#include "TempDir.h"

namespace qdtest {

class DaemonHarness {
public:
    static std::string daemonExe() { return std::string(QUODRA_BIN_DIR) + "/TestDaemon"; }

    // The stand-ins: each appends "<name> <args>" to the file "calls", then
    // takes its behaviour from the first of "<name>.<arg1>.<arg2>" and
    // "<name>.<arg1>" for which a file with the extension .out (printed on
    // standard output), .err (printed on standard error), .rc (exit status)
    // or .hang (writes its process id into .pid and sleeps instead) exists; without one it prints nothing and
    // exits with 0.
    DaemonHarness() {
        namespace fs = boost::filesystem;
        fs::create_directories(unitDir());
        fs::create_directories(initDir());
        const std::string script =
            "#!/bin/sh\n"
            "d='" + stubs.str() + "'\n"
            "n=${0##*/}\n"
            "printf '%s\\n' \"$n $*\" >> \"$d/calls\"\n"
            "for k in \"$d/$n.$1.$2\" \"$d/$n.$1\"; do\n"
            "  if [ -e \"$k.rc\" ] || [ -e \"$k.out\" ] || [ -e \"$k.err\" ] || [ -e \"$k.hang\" ]; then\n"
            "    [ -e \"$k.hang\" ] && echo $$ > \"$k.pid\" && exec /bin/sleep 30\n"
            "    [ -e \"$k.out\" ] && /bin/cat \"$k.out\"\n"
            "    [ -e \"$k.err\" ] && /bin/cat \"$k.err\" >&2\n"
            "    [ -e \"$k.rc\" ] && exit \"$(/bin/cat \"$k.rc\")\"\n"
            "    exit 0\n"
            "  fi\n"
            "done\n"
            "exit 0\n";
        for (const char* name : {"systemctl", "chkconfig", "update-rc.d", "service", "killall"}) {
            fs::path p = stubs.path() / name;
            writeFile(p, script);
            fs::permissions(p, static_cast<fs::perms>(0755));
        }
    }

    // Sets a stand-in's behaviour: key "systemctl.enable", ext "rc".
    void standIn(const std::string& key, const std::string& ext, const std::string& text) {
        writeFile(stubs.path() / (key + "." + ext), text);
    }
    // Standard output, error and exit status of a stand-in at once.
    void standInFails(const std::string& key, const std::string& out, const std::string& err, int rc = 1) {
        standIn(key, "out", out);
        standIn(key, "err", err);
        standIn(key, "rc", std::to_string(rc));
    }
    // The init.d branch: "systemctl status" fails.
    void noSystemd() { standIn("systemctl.status", "rc", "3"); }
    // "chkconfig --list" fails.
    void noChkconfig() { standIn("chkconfig.--list", "rc", "1"); }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"QUODRA_ROOT=" + root.str(), "PATH=" + stubs.str(),
                                      "QD_TEST_DAEMON_DIR=" + work.str()};
        for (const auto& kv : vars)
            e.push_back(kv.first + "=" + kv.second);
        return e;
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {daemonExe()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::unique_ptr<ChildProcess>(new ChildProcess(argv, env()));
    }

    ChildResult run(const std::vector<std::string>& args) const { return start(args)->finish(); }

    boost::filesystem::path logFile() const { return root.path() / "var/log/Velmo/TestDaemon.log"; }
    boost::filesystem::path crashFile() const { return root.path() / "var/log/Velmo/TestDaemon.crash"; }
    boost::filesystem::path unitDir() const { return root.path() / "etc/systemd/system"; }
    boost::filesystem::path unitFile() const { return unitDir() / "quodra.service"; }
    boost::filesystem::path initDir() const { return root.path() / "etc/init.d"; }
    boost::filesystem::path initScript() const { return initDir() / "quodra"; }
    boost::filesystem::path marker(const char* name) const { return work.path() / name; }

    std::string log() const { return readFile(logFile()); }
    std::string calls() const { return readFile(stubs.path() / "calls"); }

    TempDir root;
    TempDir stubs;
    TempDir work;
    std::map<std::string, std::string> vars;  // more environment for the daemon
};

// The usage text of the test daemon, as printed (with its line end).
inline std::string testDaemonUsage() {
    return "To install run as admininstrator/root:\t\tTestDaemon I [user] [pass]\n"
           "To uninstall run as admininstrator/root:\tTestDaemon U\n"
           "To do a test run (no installation required):\tTestDaemon -test\n"
           "\n"
           "Argumant can be one of :\n"
           "i, I - installation. Register the daemon and start it.\n"
           "\tOptionally specify credentials as additional argumants.\n"
           "\tWhen user is not specified default credentials are used.\n"
           "\tAdditional installation arguments:\n"
           "u, U - uninstall. Stop and unregister the daemon.\n"
           "start - start stopped daemon.\n"
           "\tOptioanlly specify as additional argument number of seconds\n"
           "\tto wait before starting the daemon.\n"
           "stop - stop the daemon.\n"
           "-test - run as consolle/terminal application. Send Ctrl+C for clean stop.\n"
           "\n"
           "After normal installation manage as any other daemon.\n";
}

}  // namespace qdtest
