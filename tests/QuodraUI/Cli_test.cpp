// The QuodraUI program's command line, run as a program of its own: from a
// terminal help and bad switches print the usage on standard error and end
// with status 255 whether or not there is a display; without a terminal the
// application parses the command line in the window run.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FileFacts.h"
#include "GuiEnv.h"
#include "Log.h"
#include "LogText.h"
#include "ScriptedService.h"
#include "TakenLogNames.h"
#include "TempDir.h"
#include "TerminalRun.h"
#include "WaitUntil.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

// Expected word for word at the very start of standard error, followed by the description below.
const std::string USAGE_LINE = "Usage: QuodraUI [-h] [-r] [-noui] [-m] [file/folder...]";
const std::string USAGE_TEXT = "Velmo Client app for configuring and sending files to Quodra daemon";
// Switches and descriptions are separate items, so the padding between the two columns is not part
// of the check.
const char* const SWITCH_LINES[] = {
    "-h, --help", "Show this description",
    "-r, --register", "Register daemon in console/terminal (ignored in GUI)",
    "-noui, --no_windows", "Hide all app windows",
    "-m, --move", "Move file(s) instead of copy (default is copy)",
};

// Runs the built program as a child. Every test has a root and a home of its own, so logs and
// settings of one test are not seen by another.
class CliTest : public ::testing::Test {
protected:
    static std::string exe() { return std::string(QUODRA_BIN_DIR) + "/QuodraUI"; }

    // The client's environment: a root and a home of its own, and the
    // display only when asked.
    std::vector<std::string> env(bool display, const std::string& locale = "C.UTF-8") const {
        // A complete list and not an addition to the test's own environment: a variable the client
        // needs must be named here. The root variable places the log and the settings read below
        // under the temporary root.
        std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + home.str(), "QUODRA_ROOT=" + root.str(),
                                   "LC_ALL=" + locale, "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                   "GSETTINGS_BACKEND=memory", "XDG_RUNTIME_DIR=" + home.str()};
        if (display)
            e.push_back("DISPLAY=" + GuiEnv::current->display());
        return e;
    }

    // Runs within one test append to the same file. Tests that start the client repeatedly
    // remember the text before a run and look only at what follows it.
    std::string log() const { return readFile(root.path() / "var/log/Velmo/QuodraUI.log"); }

    TempDir root;
    TempDir home;
};

struct UsageCase {
    std::vector<std::string> args;
    const char* error;  // the parser's error line, or null for help
};

// Every case runs once without and once with a display, since the usage must not depend on one.
TEST_F(CliTest, HelpAndBadSwitchesInATerminalPrintTheUsageOnStandardErrorAndEndWith255) {
    const UsageCase cases[] = {
        {{"-h"}, nullptr},
        {{"--help"}, nullptr},
        {{"-x"}, "Unknown option 'x'"},
        {{"--bogus", "a.pdf"}, "Unknown long option 'bogus'"},
    };
    for (bool display : {false, true}) {
        for (const UsageCase& c : cases) {
            SCOPED_TRACE(std::string(display ? "with" : "without") + " a display: " + c.args[0]);
            std::vector<std::string> argv{exe()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const ChildResult r = runWithTerminal(argv, env(display));
            ASSERT_TRUE(r.exited) << r.err;
            EXPECT_EQ(255, r.exitCode);
            EXPECT_EQ("", r.out);
            // Position 0 means the usage comes first, so the parser's error line can only follow
            // it.
            EXPECT_EQ(0u, r.err.find(USAGE_LINE + "\n" + USAGE_TEXT + "\n")) << r.err;
            for (const char* line : SWITCH_LINES)
                EXPECT_TRUE(contains(r.err, line)) << line;
            if (c.error) {
                EXPECT_TRUE(contains(r.err, c.error)) << r.err;
            }
            // A message from the toolkit would show that the program had tried to start its
            // windows.
            EXPECT_FALSE(contains(r.err, "Gtk")) << r.err;
        }
    }
    const std::string l = log();
    // Two, for the runs without and with a display; "--help" is logged under its own spelling and
    // not counted here.
    EXPECT_EQ(2u, countOf(l, "Started in console with 1 argument(s): \"-h\"\n"));
    EXPECT_EQ(2u, countOf(l, "Started in console with 2 argument(s): \"--bogus\", \"a.pdf\"\n"));
    // The window run closes with this line, so its absence shows that the program ended before it.
    EXPECT_FALSE(contains(l, "Exiting the instance"));
}

// The outcome of the registration is left open; the exit code only must not be that of the usage.
// The file name checks that "-r" does not go on to send files.
TEST_F(CliTest, RegisterSwitchInATerminalNeverStartsTheWindowRun) {
    const ChildResult r = runWithTerminal({exe(), "-r", "a.pdf"}, env(false));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(255, r.exitCode);
    const std::string l = log();
    EXPECT_TRUE(contains(l, "Started in console with 2 argument(s): \"-r\", \"a.pdf\"\n"));
    EXPECT_FALSE(contains(l, "App started to drop file"));
    EXPECT_FALSE(contains(l, "Exiting the instance"));
}

// Started without a terminal, so the same "-r" that stays in the console above now goes through
// the application.
TEST_F(CliTest, WithoutATerminalTheApplicationParsesTheCommandLineInTheWindowRun) {
    ChildProcess proc({exe(), "-noui", "-r"}, env(true));
    const ChildResult r = proc.finish(std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string l = log();
    const std::vector<std::string> lines{
        "Started with 2 argument(s): \"-noui\", \"-r\"\n", "QuodraUI started after installation\n",
        "QuodraUI started without showing any UI\n", "Exiting the instance\n"};
    size_t at = 0;
    for (const std::string& line : lines) {
        // Each search starts at the previous match, so the lines must appear in this order. Once a
        // line is missing the position is npos, and the searches after it fail as well.
        at = l.find(line, at);
        EXPECT_NE(std::string::npos, at) << line << " in\n" << l;
    }
}

// Under the plain "C" locale a conversion through the locale could not carry these characters, so
// the log must show the very bytes of the argument in both runs.
TEST_F(CliTest, NonAsciiPathsReachTheRunAsTheirBytesUnderEveryLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const std::string before = log();
        ChildProcess proc({exe(), "-noui", "-m", "caf\xC3\xA9 \xE2\x82\xAC.pdf", "b.pdf"}, env(true, locale));
        const ChildResult r = proc.finish(std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(0, r.exitCode) << r.err;
        // Cuts off the first locale's lines, which would otherwise satisfy the second run.
        const std::string l = log().substr(before.size());
        const size_t first = l.find("App started to drop file: caf\xC3\xA9 \xE2\x82\xAC.pdf\n");
        EXPECT_NE(std::string::npos, first) << l;
        EXPECT_LT(first, l.find("App started to drop file: b.pdf\n"));
    }
}

TEST_F(CliTest, AnExistingPathThatIsNotUtf8IsRefusedAsUnsendableAndNothingIsHandedOver) {
    TempDir docs;
    // A lone byte E9 followed by a dot is not valid UTF-8, though the file system accepts it as a
    // name.
    const fs::path bad = docs.path() / "caf\xE9.pdf";
    const fs::path good = docs.path() / "good.pdf";
    writeFile(bad, "a document");
    writeFile(good, "another");
    // The message shows the byte as the four characters \xe9, so the user can recognise the file.
    const std::string message = "Nothing was sent. These names are not valid UTF-8 text and cannot be sent:\n\"" +
                                docs.str() + "/caf\\xe9.pdf\"\nPlease rename them and try again.";
    {
        SCOPED_TRACE("from a terminal");
        // The valid file comes first on purpose: one bad name must stop everything before the good
        // one is handed over.
        const ChildResult r = runWithTerminal({exe(), good.string(), bad.string()}, env(true));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(1, r.exitCode);
        EXPECT_TRUE(contains(r.err, message)) << r.err;
        // These three bytes are the replacement character, which would show that the name had been
        // converted with loss.
        EXPECT_FALSE(contains(r.err, "\xEF\xBF\xBD")) << r.err;
    }
    {
        SCOPED_TRACE("without a terminal and without windows");
        // With "-m" a wrongly accepted file could be moved away, which is why both files are
        // looked for at the end.
        ChildProcess proc({exe(), "-noui", "-m", good.string(), bad.string()}, env(true, "C"));
        const ChildResult r = proc.finish(std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_NE(0, r.exitCode);
    }
    const std::string l = log();
    // One entry for each run. The message has line breaks of its own, so it is searched in the
    // escaped form the log uses.
    EXPECT_EQ(2u, countOf(l, "ERR:" + Log::escaped(message) + "\n")) << l;
    EXPECT_FALSE(contains(l, "App started to drop file")) << l;
    EXPECT_FALSE(contains(l, "is empty or not accessible")) << l;
    // Nothing was moved away.
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_TRUE(fs::exists(good));
}

TEST_F(CliTest, ClientSettingsAreReadFromTheRootedConfigFolderElseFromTheUsersHome) {
    // A value of the wrong type makes the reading visible in the log.
    const std::string bad = R"({"svcPort": 45654})";
    const fs::path standard = root.path() / "etc/Velmo/QuodraUIConfig.json";
    const fs::path perUser = home.path() / ".config/Velmo/ClientConfig.json";
    fs::create_directories(perUser.parent_path());
    writeFile(perUser, bad);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "per-user file only" : "standard file");
        const std::string before = log();
        ChildProcess proc({exe(), "-noui"}, env(true));
        const ChildResult r = proc.finish(std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << r.err;
        const std::string l = log().substr(before.size());
        EXPECT_EQ(1u, countOf(l, "WARNING:Client settings file holds a value of the wrong type")) << l;
        // Prepares the second run by taking the per-user file away before the standard one is
        // written. The warning can then come only from the file under the root.
        fs::remove(perUser);
        fs::create_directories(standard.parent_path());
        writeFile(standard, bad);
    }
}

// The log names the user's documents: a file another account planted at
// its name, open to all, gets none of it; the client logs into a file of
// its own that only its account may read.
TEST_F(CliTest, ThePlantedLogOfAnotherAccountGetsNothingAndTheOwnLogIsPrivate) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another account's file needs root";
    const fs::path dir = root.path() / "var/log/Velmo";
    const fs::path planted = dir / "QuodraUI.log";
    fs::create_directories(dir);
    // Everyone may create files here, but with the sticky bit only the owner of a file, the
    // folder's owner or root may remove or rename it.
    fs::permissions(dir, fs::all_all | fs::sticky_bit);
    writeFile(planted, "planted\n");
    ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
    // Set after the file was written and given away. With writing open to all, permissions alone
    // would not keep the client from using it.
    fs::permissions(planted, static_cast<fs::perms>(0666));
    struct stat plantedSt;
    ASSERT_EQ(0, ::lstat(planted.c_str(), &plantedSt));

    // Help ends at once, yet the arguments are logged first, so the document's name must turn up
    // in some log.
    const ChildResult r = runWithTerminal({exe(), "-h", "payslip.pdf"}, env(false));
    ASSERT_TRUE(r.exited) << r.err;

    int withLine = 0;
    bool plantedKept = false;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
        // The planted file is recognised by its inode and not by its name, since it may have been
        // renamed by now.
        if (st.st_ino == plantedSt.st_ino) {
            plantedKept = true;
            EXPECT_EQ("planted\n", readFile(e.path()));
        } else if (contains(readFile(e.path()), "\"payslip.pdf\"")) {
            ++withLine;
            EXPECT_EQ(0u, st.st_uid);
            // The mask covers the special bits too, so the mode must be exactly read and write for
            // the owner.
            EXPECT_EQ(0600u, st.st_mode & 07777) << e.path();
            EXPECT_TRUE(contains(readFile(e.path()), "WARNING:The log file \"" + planted.string() + "\""));
        }
    }
    EXPECT_TRUE(plantedKept);
    // The name must be in one file only: none would mean the log was lost, two that it was written
    // twice.
    EXPECT_EQ(1, withLine);
}

// Another account took every name the client's log may fall back to, and
// the log's name itself either before the start or in the moment a
// rotation had freed it (here: while the client waits for the service's
// first reply, its file moved away past the size limit): the client, run
// by an ordinary account, still logs into a private file of its own and
// says where, in that file and on standard error.
TEST_F(CliTest, EveryNameTheLogMayTakeBeingTakenStillLeavesTheClientALog) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as other accounts needs root";
    // An ordinary account; it needs no entry in the account database.
    const uid_t user = 4242;
    const fs::path dir = root.path() / "var/log/Velmo";
    // Lies outside the log folder; the helpers that take the names get it, and the final check
    // gets it again.
    const fs::path victim = root.path() / "victim";
    writeFile(victim, "precious\n");
    // The client runs under another account here and must be able to pass through the root to
    // reach its log and settings; its home is given to it next.
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_EQ(0, ::chown(home.path().c_str(), user, user));
    for (const auto& moment : LOG_TAKE_MOMENTS) {
        SCOPED_TRACE(moment.what);
        // The second moment must not find the names taken for the first.
        fs::remove_all(root.path() / "var");
        fs::create_directories(dir);
        // Modes are set outright, because those of newly created folders depend on the umask of
        // the test.
        fs::permissions(root.path() / "var", fs::perms(0755));
        fs::permissions(root.path() / "var/log", fs::perms(0755));
        fs::permissions(dir, fs::all_all | fs::sticky_bit);
        ScriptedService svc;
        // The first ping is left unanswered until released, which holds the client at a known
        // point after its start.
        svc.script(Ipc::PingPong::TAG, {ScriptedService::Answer{ScriptedService::Answer::HOLD, "\x01"}});
        fs::create_directories(root.path() / "etc/Velmo");
        fs::permissions(root.path() / "etc", fs::perms(0755));
        fs::permissions(root.path() / "etc/Velmo", fs::perms(0755));
        writeFile(root.path() / "etc/Velmo/QuodraUIConfig.json",
                  R"({"svcHost": "127.0.0.1", "svcPort": ")" + svc.portText() + "\"}");
        fs::permissions(root.path() / "etc/Velmo/QuodraUIConfig.json", fs::perms(0644));
        // For the rotation the log's own name is left free at first, so that the client opens its
        // log there and loses the name later.
        ASSERT_EQ("", takeLogNames(dir, "QuodraUI", user, true, moment.atRotation ? fs::path() : dir / "QuodraUI.log",
                                   victim));

        const std::string as = std::to_string(user);
        // setpriv replaces itself with the client after changing user and group and dropping the
        // extra groups, so the child's exit status is the client's own.
        ChildProcess proc({"/usr/bin/setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups", exe(), "-noui"},
                          env(true));
        // Bounded generously: the client's start on a loaded machine.
        ASSERT_TRUE(waitUntil([&] { return !svc.requests().empty(); }, std::chrono::seconds(60)));
        if (moment.atRotation) {
            // Makes sure the client is already writing under the normal name; otherwise there
            // would be nothing to rotate.
            ASSERT_TRUE(contains(readFile(dir / "QuodraUI.log"), "QuodraUI started without showing any UI"));
            ASSERT_EQ("", takeLogNameInPlace(dir, "QuodraUI", victim, root.path() / "moved.log", Log::SIZE_LIMIT));
        }
        // Only now may the client go on: its next log lines meet the taken names.
        svc.releaseHeld();
        const ChildResult r = proc.finish(std::chrono::seconds(60));
        ASSERT_TRUE(r.exited) << r.err;

        const fs::path log = expectUnforeseenLog(dir, "QuodraUI", user, victim, r.err);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(0600, modeOf(log));
        const std::string text = readFile(log);
        // After a rotation the start line stays in the file moved away, so the new log is known by
        // a line written after the release. When the name was taken from the beginning, the start
        // line itself must be there.
        EXPECT_TRUE(contains(text, moment.atRotation ? "ERR:UI is disabled but service is not registered"
                                                     : "QuodraUI started without showing any UI"))
            << text;
        // The closing line shows that the client kept its log until it ended.
        EXPECT_TRUE(contains(text, "Exiting the instance")) << text;
    }
}

}  // namespace
