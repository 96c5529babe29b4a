// The GUI test harness itself, as later tests rely on it: a wx assert and
// an unexpected box fail the test instead of hanging it, scripted answers
// come back, a window manager lets windows iconize, web addresses and
// desktop notifications are recorded instead of reaching a desktop, and the
// environment is set before the window framework starts, never after.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "GuiEnv.h"
#include "GuiTest.h"
#include "NotificationRecorder.h"
#include "Platform.h"
#include "WindowManager.h"
#include "XdgOpenRecorder.h"

using namespace qdtest;

namespace {

using GuiHarnessTest = GuiTest;

// Keeps an unset variable apart from an empty one, and avoids building a string from a null
// pointer.
std::string envOf(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}

// Handed to the harness before main, as a program whose tests all need one
// value does.
const GuiEnv::ForProgram programVariable("QD_HARNESS_PROGRAM_VARIABLE", "set before main");

TEST_F(GuiHarnessTest, RunsOnADisplayOfItsOwnWithAHomeOfItsOwn) {
    ASSERT_NE(nullptr, GuiEnv::current);
    EXPECT_EQ(GuiEnv::current->display(), std::string(std::getenv("DISPLAY")));
    EXPECT_EQ(GuiEnv::current->home().string(), std::string(std::getenv("HOME")));
    // A bus of its own or none, never the user's.
    EXPECT_EQ(GuiEnv::current->sessionBus(), envOf("DBUS_SESSION_BUS_ADDRESS"));
    // A result of 0 means the address starts with this text, so the bus socket must lie under the
    // harness's own home.
    EXPECT_EQ(0u, GuiEnv::current->sessionBus().find("unix:path=" + GuiEnv::current->home().string() + "/"))
        << GuiEnv::current->sessionBus();
    // rfind with position 0 can match only at the start, which makes this a prefix check: the
    // configuration path must lie under QUODRA_ROOT.
    EXPECT_EQ(0u, Platform::inst()->defCfgPath().string().rfind(std::getenv("QUODRA_ROOT"), 0));
}

// The environment is the harness's to set before the window framework
// starts; a test that changes it later fails.
TEST_F(GuiHarnessTest, TheEnvironmentIsSetBeforeTheFrameworkStartsAndAnyLaterChangeIsNamed) {
    EXPECT_EQ("set before main", envOf("QD_HARNESS_PROGRAM_VARIABLE"));
    // The framework is already running inside a test, so the constructor must throw, and it must
    // do so before it sets anything, as the next check shows.
    EXPECT_THROW(GuiEnv::ForProgram("QD_HARNESS_TOO_LATE", "1"), std::logic_error);
    EXPECT_EQ("(unset)", envOf("QD_HARNESS_TOO_LATE"));
    EXPECT_EQ(std::vector<std::string>(), GuiEnv::current->changedSinceKept());

    // The values cover the awkward forms: "B" has a second equals sign inside its value, and "C"
    // is set but empty.
    const std::vector<std::string> before{"A=1", "B=x=y", "C=", "D=4"};
    struct Case {
        const char* what;
        std::vector<std::string> now;
        std::vector<std::string> changed;
    } cases[] = {
        {"the same in another order", {"D=4", "C=", "B=x=y", "A=1"}, {}},
        {"one set", {"A=1", "B=x=y", "C=", "D=4", "E=5"}, {"E"}},
        {"one changed after its first =", {"A=1", "B=x=z", "C=", "D=4"}, {"B"}},
        {"an empty one given a value", {"A=1", "B=x=y", "C=3", "D=4"}, {"C"}},
        {"one removed", {"A=1", "B=x=y", "C="}, {"D"}},
        {"all at once", {"A=2", "C=", "E="}, {"A", "B", "D", "E"}},
    };
    // The result holds names only, in alphabetical order, whatever the order of the input. In the
    // last case "A" has a new value, "B" and "D" are gone and "E" is new, which counts although
    // its value is empty; "C" is unchanged and left out.
    for (const Case& c : cases)
        EXPECT_EQ(c.changed, GuiEnv::changedSince(before, c.now)) << c.what;
}

// The macro takes the failure raised by its statement and passes only if there is exactly one,
// non-fatal, with the given text in it. A harness that ignored the assert would therefore fail
// here.
TEST_F(GuiHarnessTest, WxAssertFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("checked by the harness"), "checked by the harness");
}

TEST_F(GuiHarnessTest, UnexpectedBoxFailsTheTestAndIsAnsweredSoTheTestGoesOn) {
    int answer = 0;
    // The non-fatal form of the macro can use local variables, so the box's answer is still
    // available after the failure has been caught.
    EXPECT_NONFATAL_FAILURE(answer = wxMessageBox("Nobody expects this", "Caption", wxOK | wxICON_ERROR),
                            "unexpected modal");
    EXPECT_EQ(wxOK, answer);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ("Caption", recorder().boxes()[0].title);
    EXPECT_EQ("Nobody expects this", recorder().boxes()[0].text);
    EXPECT_TRUE(recorder().boxes()[0].style & wxICON_ERROR);
}

TEST_F(GuiHarnessTest, ScriptedAnswersComeBackInOrderAndAnUnusedOneFails) {
    recorder().answerNext(wxID_NO);
    recorder().answerNext(wxID_YES);
    // Answers are scripted as dialog ids, while wxMessageBox returns its own flags: wxID_NO comes
    // back as wxNO. The first answer queued is the first one given.
    EXPECT_EQ(wxNO, wxMessageBox("First?", "Q", wxYES_NO));
    EXPECT_EQ(wxYES, wxMessageBox("Second?", "Q", wxYES_NO));
    recorder().answerNext(wxID_OK);
    // The wxID_OK queued above has no box to take it, so the check for leftovers must report it.
    EXPECT_NONFATAL_FAILURE(recorder().expectAllUsed(), "was not used");
}

// Both dialogs are locals of the loop body, so the second normally takes the address of the first.
// A recorder that still knew the driven dialog by its address would let the second run for real
// instead of giving it wxID_CANCEL.
TEST_F(GuiHarnessTest, ADialogMadeWhereADrivenOneWasGetsItsOwnScriptedAnswer) {
    const void* where[2] = {};
    int results[2] = {};
    for (int round = 0; round < 2; ++round) {
        wxDialog dlg(nullptr, wxID_ANY, "Round");
        where[round] = &dlg;
        if (round == 0)
            recorder().driveNext([](wxDialog* d) { d->EndModal(wxID_OK); });
        else
            recorder().answerNext(wxID_CANCEL);
        // Ends a dialog the recorder wrongly lets run for real.
        wxTimer guard;
        // wxID_ABORT is neither of the expected results, so a dialog ended by the guard fails the
        // checks below instead of hanging the test. EndModal is valid only while the dialog is
        // modal, hence the test before it. The timer is declared after the dialog and so destroyed
        // first, which keeps the captured reference valid.
        guard.Bind(wxEVT_TIMER, [&dlg](wxTimerEvent&) {
            if (dlg.IsModal())
                dlg.EndModal(wxID_ABORT);
        });
        guard.StartOnce(5000);
        results[round] = dlg.ShowModal();
    }
    // With different addresses the test would prove nothing, so it stops here.
    ASSERT_EQ(where[0], where[1]) << "the second dialog was not made where the first was";
    EXPECT_EQ(wxID_OK, results[0]);
    EXPECT_EQ(wxID_CANCEL, results[1]);
    EXPECT_EQ(2u, recorder().boxes().size());
}

TEST_F(GuiHarnessTest, WindowManagerLetsAWindowIconize) {
    WindowManager wm;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Iconize me");
    frame->Show();
    frame->Iconize();
    // Iconizing is a request that the window manager carries out later, so events have to be
    // handled until the state changes.
    EXPECT_TRUE(pumpUntil([&] { return frame->IsIconized(); }, std::chrono::seconds(10)));
}

TEST_F(GuiHarnessTest, WebAddressesGoToTheRecordingXdgOpen) {
    XdgOpenRecorder xdg;
    EXPECT_TRUE(wxLaunchDefaultBrowser("https://help.example.invalid/quodra?a=1&b=2"));
    const boost::filesystem::path folder = useTempRoot();
    EXPECT_TRUE(Platform::inst()->shellOpenExec(folder, std::string(), false));
    ASSERT_TRUE(xdg.waitCount(2));
    // Both start without waiting: either may be recorded first.
    std::vector<std::string> opened = xdg.opened();
    // Sorted, the folder comes first, since its leading slash sorts before the "h" of the web
    // address.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ((std::vector<std::string>{folder.string(), "https://help.example.invalid/quodra?a=1&b=2"}), opened);
}

// Splits a colon-separated variable into its folders, in order. An unset or empty variable gives
// one empty entry, not an empty list.
std::vector<std::string> folderList(const char* name) {
    const char* set = std::getenv(name);
    std::vector<std::string> folders;
    boost::algorithm::split(folders, std::string(set ? set : ""), [](char c) { return c == ':'; });
    return folders;
}

// The window framework's threads read the environment at any time, so the
// recorder changes only its folder; the desktop stays hidden meanwhile.
TEST_F(GuiHarnessTest, XdgOpenRecorderLeavesTheEnvironmentAndNoOtherXdgOpenOrHandlerIsReachable) {
    namespace fs = boost::filesystem;
    // Takes a snapshot of the three search variables, to be compared before, during and after the
    // recorders' lives.
    const auto environment = [] {
        std::vector<std::string> values;
        for (const char* name : {"PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            const char* v = std::getenv(name);
            values.push_back(std::string(name) + "=" + (v ? v : "(unset)"));
        }
        return values;
    };
    const std::vector<std::string> before = environment();

    const std::vector<std::string> path = folderList("PATH");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(GuiEnv::current->programs().string(), path[0]);
    // The first entry is the harness's own programs folder, checked above, so the search starts at
    // the second. symlink_status does not follow links, so even a dangling xdg-open link is found.
    for (size_t i = 1; i < path.size(); ++i)
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(path[i]) / "xdg-open"))) << path[i];
    const std::vector<std::string> data = folderList("XDG_DATA_DIRS");
    // Desktop entries, which name the programs that can open a file or address, live in
    // "applications" under these folders.
    for (const std::string& dir : data)
        EXPECT_FALSE(fs::exists(fs::path(dir) / "applications")) << dir;
    // GTK still finds its schemas and images.
    EXPECT_TRUE(std::any_of(data.begin(), data.end(),
                            [](const std::string& d) { return fs::is_directory(fs::path(d) / "glib-2.0/schemas"); }));
    EXPECT_TRUE(std::any_of(data.begin(), data.end(),
                            [](const std::string& d) { return fs::is_directory(fs::path(d) / "icons"); }));
    for (const std::string& dir : folderList("XDG_CONFIG_DIRS")) {
        // Iterating over a folder that does not exist would throw.
        if (!fs::is_directory(dir))
            continue;
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            // Matching the end of the name also finds the lists made for one desktop, such as
            // gnome-mimeapps.list.
            EXPECT_FALSE(boost::algorithm::ends_with(e.path().filename().string(), "mimeapps.list")) << e.path();
        }
    }

    {
        XdgOpenRecorder xdg;
        EXPECT_EQ(before, environment());
        {
            // While this inner recorder lives it takes the outer one's place, and launching an
            // address fails.
            XdgOpenRecorder none(false);
            EXPECT_EQ(before, environment());
            // wx logs an error when the launch fails; this keeps it quiet until the end of the
            // scope.
            wxLogNull quiet;
            EXPECT_FALSE(wxLaunchDefaultBrowser("https://none.example.invalid/"));
        }
        // The outer one is back.
        EXPECT_TRUE(wxLaunchDefaultBrowser("https://outer.example.invalid/"));
        ASSERT_TRUE(xdg.waitCount(1));
        // Only the outer address is listed: the launch that failed under the inner recorder left
        // no record here.
        EXPECT_EQ(std::vector<std::string>{"https://outer.example.invalid/"}, xdg.opened());
    }
    // With the last recorder gone its xdg-open is gone too, so the launch below finds none and
    // fails.
    EXPECT_FALSE(fs::exists(GuiEnv::current->programs() / "xdg-open"));
    {
        wxLogNull quiet;
        EXPECT_FALSE(wxLaunchDefaultBrowser("https://after.example.invalid/"));
    }
    EXPECT_EQ(before, environment());
}

TEST_F(GuiHarnessTest, DesktopNotificationsAreRecordedOnAPrivateBus) {
    // Read before the recorder is made, so that the comparison below shows that making it leaves
    // the address alone.
    const std::string bus = envOf("DBUS_SESSION_BUS_ADDRESS");
    NotificationRecorder notes;
    // The bus listens where the process has looked from its start.
    EXPECT_EQ(bus, envOf("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_EQ(GuiEnv::current->sessionBus(), bus);
    wxNotificationMessage note("Quodra 7.0.1", "2 item(s) sent");
    EXPECT_TRUE(note.Show());
    // The notification travels over the bus, so it may arrive after Show has returned; wait for it
    // before reading the first entry.
    ASSERT_TRUE(notes.waitCount(1));
    const json::Object n = notes.notifications().at(0);
    EXPECT_EQ("Quodra 7.0.1", n["summary"].asStringSafe());
    EXPECT_EQ("2 item(s) sent", n["body"].asStringSafe());
}

}  // namespace
