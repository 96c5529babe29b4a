// The personal drop folder with a fake scripting tool (a shell script that
// records its arguments and answers from files): the three calls with their
// arguments and time limits, the answers, the repeat of a run that printed
// something, the failure boxes; and the configuration dialog offers no
// control for it.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "ClientSettings.h"
#include "ConfigDlg.h"
#include "EventLoop.h"
#include "IpcCmdsQuodra.h"
#include "GuiTest.h"
#include "LogMark.h"
#include "MainFrame.h"
#include "PersonalDropDir.h"
#include "Platform.h"
#include "QuodraUIApp.h"
#include "ScriptedService.h"
#include "TempDir.h"
#include "WaitUntil.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A last line without a newline still counts, a final newline adds no empty entry, and empty lines
// in between are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a". The tests count
// tool runs by these entries.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t b = 0;
    for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
        lines.push_back(text.substr(b, e - b));
    if (b < text.size())
        lines.push_back(text.substr(b));
    return lines;
}

TEST(PersonalDropDirRulesTest, FolderTextsAndPaths) {
    EXPECT_EQ(fs::path("/home/u/Drop"), PersonalDropDir::folderActDirToPth("/home/u/Drop\nsecond line\n"));
    EXPECT_EQ(fs::path("/home/u/Drop"), PersonalDropDir::folderActDirToPth("/home/u/Drop"));
    // An empty first line means no folder; the second line is not taken in its place.
    EXPECT_EQ(fs::path(), PersonalDropDir::folderActDirToPth("\n/x"));
    EXPECT_EQ("/home/u/Drop", PersonalDropDir::pthToFolderActDir("/home/u/Drop/"));
    EXPECT_EQ("/home/u/Drop", PersonalDropDir::pthToFolderActDir("/home/u/Drop"));
    // Just one trailing slash is dropped, so two leave one behind.
    EXPECT_EQ("/home/u/Drop/", PersonalDropDir::pthToFolderActDir("/home/u/Drop//"));
}

// The fake tool: each call appends "<script name>|<argument>" to "calls";
// "<script name>.out" and ".err" are printed on every run, ".once" on the
// next run only.
class PersonalDropDirTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The failure tests count and read the recorded boxes, so the application must not be in
        // its mode without windows.
        wxGetApp().noUI = false;
        tool = dir.path() / "osascript";
        // The script cuts its first argument down to the file name, which picks the answer files,
        // and logs it with the second argument, which is empty when none is passed. A ".once" file
        // is deleted after it is printed, so a repeated run is silent. The script ends with status
        // 0 whatever it printed, so a failure in these tests can show itself only through output.
        writeFile(tool, "#!/bin/sh\n"
                        "d='" + dir.path().string() + "'\n"
                        "n=${1##*/}\n"
                        "printf '%s|%s\\n' \"$n\" \"$2\" >> \"$d/calls\"\n"
                        "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
                        "[ -f \"$d/$n.err\" ] && cat \"$d/$n.err\" >&2\n"
                        "if [ -f \"$d/$n.once\" ]; then cat \"$d/$n.once\"; rm -f \"$d/$n.once\"; fi\n"
                        "exit 0\n");
        ::chmod(tool.c_str(), 0755);
    }

    // A drop folder object on the fake tool whose runner records each
    // call's script path and time limit before running it for real.
    std::unique_ptr<PersonalDropDir> make() {
        // The runner captures the fixture, so the object must not outlive the test. Each call is
        // noted before it is executed, and the output and result come from the real platform call.
        return std::make_unique<PersonalDropDir>(
            tool, fs::path(), [this](const char** argv, unsigned long ms, std::string* out, std::string* err) {
                // argv[0] is the tool itself; the script's full path comes next.
                scripts.push_back(argv[1]);
                limits.push_back(ms);
                return Platform::inst()->exec(argv, ms, out, err);
            });
    }

    // The kind is "out", "err" or "once". An "out" or "err" answer stays in force until its file
    // is removed, so tests that loop over cases delete these files themselves.
    void answer(const std::string& script, const std::string& kind, const std::string& text) {
        writeFile(dir.path() / (script + "." + kind), text);
    }

    // The tool creates the file with its first call, so a missing file means that nothing has run.
    std::vector<std::string> calls() const {
        return fs::exists(dir.path() / "calls") ? linesOf(readFile(dir.path() / "calls")) : std::vector<std::string>();
    }

    TempDir dir;
    fs::path tool;
    // Grows in step with limits: the same index in both belongs to the same call. Neither is
    // emptied by removing the "calls" file.
    std::vector<std::string> scripts;
    std::vector<unsigned long> limits;
};

TEST_F(PersonalDropDirTest, TheDefaultToolIsTheSystemScriptingTool) {
    EXPECT_STREQ("/usr/bin/osascript", PersonalDropDir::DEFAULT_TOOL);
    PersonalDropDir d;
    d.init();
    EXPECT_TRUE(d.pthUserDir().empty());
}

TEST_F(PersonalDropDirTest, TheCurrentFolderIsAskedWithinThreeSecondsAndReadFromTheAnswer) {
    const struct {
        const char* name;
        std::string out, err;
        // "/before" is only a marker here; the loop turns it into the folder "before" in the
        // temporary directory.
        std::string stored;  // after a start at "/before"
        std::string logged;  // part of the error line, or empty
    } cases[] = {
        {"none set", "NONE\n", "", "", ""},
        {"a folder", "/home/u/Drop\nignored\n", "", "/home/u/Drop", ""},
        {"a folder with warnings on the error output", "/home/u/Drop\n", "warn\n", "/home/u/Drop", ""},
        {"error output only", "", "execution error\nline 2\n", "/before",
         "Failed to check for user drop dir! cmd out: !execution error; cmd err our: execution error"},
        {"no output at all", "", "", "/before",
         "Failed to check for user drop dir! cmd out: !Contact customer service for help; cmd err our: "},
        {"an answer that starts with !", "!no access\n", "", "/before", "cmd out: !no access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the last case's calls and answers would otherwise leak
        // into this one.
        fs::remove(dir.path() / "calls");
        fs::remove(dir.path() / "GetUserDropDir.scpt.out");
        fs::remove(dir.path() / "GetUserDropDir.scpt.err");
        if (!c.out.empty())
            answer("GetUserDropDir.scpt", "out", c.out);
        if (!c.err.empty())
            answer("GetUserDropDir.scpt", "err", c.err);
        scripts.clear();
        limits.clear();
        auto d = make();
        // Starting from a known folder tells an answer of "NONE", which clears it, from a failed
        // query, which must leave it as it was.
        d->setupAt(dir.path() / "before");  // silent tool: stored
        ASSERT_EQ(dir.path() / "before", d->pthUserDir());
        // Taken after the setup, so that the text checked comes from the query alone.
        LogMark mark;
        d->initPthUserDir();
        const std::string expected = c.stored == "/before" ? (dir.path() / "before").string() : c.stored;
        EXPECT_EQ(expected, d->pthUserDir().string());
        // One call is the setup and the other the query. A query that printed something is thus
        // not run again, unlike a setup or a removal.
        ASSERT_EQ(2u, calls().size());
        EXPECT_EQ("GetUserDropDir.scpt|", calls()[1]);
        EXPECT_EQ((Platform::inst()->exeDir() / "GetUserDropDir.scpt").string(), scripts.back());
        EXPECT_EQ(3333u, limits.back());
        if (!c.logged.empty())
            EXPECT_TRUE(contains(mark.text(), c.logged)) << mark.text();
        else
            EXPECT_FALSE(contains(mark.text(), "Failed to check")) << mark.text();
    }
    // A failed query is only logged; it never interrupts the user with a box.
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(PersonalDropDirTest, SetupCreatesTheFolderAndRemoveStopsTheWatchWithinThirtyThreeSeconds) {
    auto d = make();
    // The parent "a" does not exist either, so setup has to create both levels.
    const fs::path folder = dir.path() / "a" / "Drop";
    // The trailing slash must be gone from the argument the script receives.
    d->setupAt(fs::path(folder.string() + "/"));
    EXPECT_TRUE(fs::is_directory(folder));
    // A single entry also shows that a silent run counts as success and is not repeated.
    EXPECT_EQ((std::vector<std::string>{"SetupUserDropDir.scpt|" + folder.string()}), calls());
    EXPECT_EQ((std::vector<unsigned long>{33333}), limits);
    EXPECT_EQ((Platform::inst()->exeDir() / "SetupUserDropDir.scpt").string(), scripts[0]);
    EXPECT_FALSE(d->pthUserDir().empty());

    // No folder is passed in: the argument checked next has to come from the one setup stored.
    d->remove();
    EXPECT_EQ("StopUserDirWatch.scpt|" + folder.string(), calls().back());
    EXPECT_EQ(33333u, limits.back());
    EXPECT_EQ((Platform::inst()->exeDir() / "StopUserDirWatch.scpt").string(), scripts.back());
    EXPECT_TRUE(d->pthUserDir().empty());
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(PersonalDropDirTest, ARunThatPrintedIsRepeatedOnceAndASecondPrintingRunFails) {
    const fs::path folder = dir.path() / "Drop";
    const struct {
        const char* name;
        bool remove;
        std::string kind, text;  // printed on every run, or once
        size_t runs;
        // The box joins standard output, a newline and error output. "busy\n" on output alone
        // therefore ends in a blank line, while "denied\n" on errors alone has the blank line
        // before it.
        std::string box;  // empty: none
    } cases[] = {
        {"setup printed once", false, "once", "busy\n", 2, ""},
        {"setup printed twice", false, "out", "busy\n", 2,
         "Failed to set monitored folder \"" + folder.string() + "\"\n\nError:\nbusy\n\n"},
        {"setup printed errors twice", false, "err", "denied\n", 2,
         "Failed to set monitored folder \"" + folder.string() + "\"\n\nError:\n\ndenied\n"},
        {"remove printed once", true, "once", "busy\n", 2, ""},
        {"remove printed twice", true, "err", "denied\n", 2,
         "Failed to stop monitoring folder \"" + folder.string() + "\"\n\nError:\n\ndenied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        // Removing a file that is not there is no error, so the whole list can be cleared for each
        // case.
        for (const char* f : {"calls", "SetupUserDropDir.scpt.out", "SetupUserDropDir.scpt.err",
                              "SetupUserDropDir.scpt.once", "StopUserDirWatch.scpt.out", "StopUserDirWatch.scpt.err",
                              "StopUserDirWatch.scpt.once"})
            fs::remove(dir.path() / f);
        auto d = make();
        // A removal needs a stored folder. This setup must come before the answer is planted,
        // while the tool is still silent.
        if (c.remove)
            d->setupAt(folder);
        // Drops the preparing setup from the count, leaving only the runs of the operation under
        // test.
        fs::remove(dir.path() / "calls");
        const std::string script = c.remove ? "StopUserDirWatch.scpt" : "SetupUserDropDir.scpt";
        answer(script, c.kind, c.text);
        // The answer has to be queued before the call, which shows its box before it returns.
        if (!c.box.empty())
            recorder().answerNext(wxID_OK);
        LogMark mark;
        c.remove ? d->remove() : d->setupAt(folder);
        // With "once" the first run prints and the second is silent, which is a success; with
        // "out" or "err" both print, and there is no third try.
        EXPECT_EQ(c.runs, calls().size());
        if (c.box.empty()) {
            EXPECT_TRUE(recorder().boxes().empty());
            EXPECT_EQ(c.remove ? fs::path() : folder, d->pthUserDir());
            continue;
        }
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_EQ("Quodra Configuration", recorder().boxes()[0].title);
        EXPECT_EQ(c.box, recorder().boxes()[0].text);
        // A failed removal keeps the folder; a failed setup leaves the new object without one.
        EXPECT_EQ(c.remove ? folder : fs::path(), d->pthUserDir()) << "a failure changes nothing";
        EXPECT_TRUE(contains(mark.text(), c.remove ? "Failed to stop monitoring user drop dir! Child pid: "
                                                   : "Failed to set user drop dir! Child pid: "))
            << mark.text();
    }
}

TEST_F(PersonalDropDirTest, AToolThatCannotBeStartedFails) {
    // Built without the recording runner, so the object's own way of starting a tool is what fails
    // here.
    PersonalDropDir d(dir.path() / "missing-tool");
    recorder().answerNext(wxID_OK);
    LogMark mark;
    d.setupAt(dir.path() / "Drop");
    ASSERT_EQ(1u, recorder().boxes().size());
    // Position 0 means that the text starts with this message; the rest is left open.
    EXPECT_EQ(0u, recorder().boxes()[0].text.find("Failed to set monitored folder")) << recorder().boxes()[0].text;
    EXPECT_TRUE(contains(mark.text(), "Failed to set user drop dir! Child pid: 0, cmd out : ")) << mark.text();
    EXPECT_TRUE(d.pthUserDir().empty());
}

TEST_F(PersonalDropDirTest, TheConfigurationDialogOffersNoControlForIt) {
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1})")});
    // The settings are shared by the whole process, so they are reset before the test and again at
    // its end.
    ClientSettings::inst() = ClientSettings();
    ClientSettings::inst().svcHost = "127.0.0.1";
    ClientSettings::inst().svcPort = svc.portText();
    // The weak references turn null when the windows are destroyed, so later checks never touch a
    // dead window.
    wxWeakRef<MainFrame> frame = new MainFrame();
    wxWeakRef<ConfigDlg> cfg = new ConfigDlg(frame.get());
    // Gives the dialog time to handle the scripted configuration reply before its controls are
    // looked up.
    loopFor(std::chrono::milliseconds(500));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(nullptr, cfg->FindWindow(6010));
    cfg->Destroy();
    // wxWidgets deletes a destroyed dialog later, from the event loop, so the loop has to run
    // until the reference clears. It also waits for the frame's open requests to finish, unless
    // the frame has already gone.
    loopUntil([&] { return !cfg && (!frame || frame->pendingRequests() == 0); }, std::chrono::seconds(10));
    if (frame)
        frame->Destroy();
    ClientSettings::inst() = ClientSettings();
    EXPECT_TRUE(calls().empty()) << "opening the dialog runs no script";
}

}  // namespace
