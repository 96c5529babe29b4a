// The configuration test window (its rules, which need no display, are in
// TestDlgRules_test): the run against a scripted service (colours,
// announcements, the refusal, transfer failures, Stop, Test Again, closing)
// and full runs against the real service.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "CfgTestCmd.h"
#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "EndWindows.h"
#include "EventLoop.h"
#include "Log.h"
#include "MainFrame.h"
#include "MsgsUItoSvc.h"
#include "QuodraUIApp.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "TestDlg.h"
#include "WaitUntil.h"
#include "WindowManager.h"
#include "WxStrings.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;
using Kind = TestDlg::LineKind;

namespace {

// Compared whole with a box's title in expectFailureBox(), so a title with anything added to it
// fails the check.
const std::string TITLE = "Quodra";  // the main window's
// The refusal arrives as a bare line without a leading mark; the tests expect the window to show
// it with "- " in front and to count it as an error.
const std::string REFUSAL = "Invalid configuration! No tests executed";
// One of the three verdicts that waitVerdict() looks for at the very end of the output. Text or a
// newline after the verdict would keep that wait from ending before its limit.
const std::string FAILED = "Configuration test failed!";
const std::string WARNINGS = "Configuration test passed with warnings!";
const std::string SUCCESS = "Configuration test successful.";
const std::string UI_ANNOUNCE = "  Testing log folder UI access ...";
const std::string UI_PASS = "+ Passed log folder UI access test.";

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// The service's stream: each line framed, then the end.
std::string stream(const std::vector<std::string>& lines) {
    // An empty `lines` still yields the closing frame, which is how the "an empty stream" case
    // gets a well-formed reply that holds no results.
    std::string bytes;
    for (const std::string& l : lines)
        bytes += ScriptedService::jsonHalf(l);
    return bytes + ScriptedService::jsonHalf("");
}

// The result has at least one element, so back() can be called on it. Text that ends in a newline
// gives an empty last element: "a\nb\n" becomes {"a", "b", ""}, and "" becomes {""}. The expected
// lists below count on that.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t b = 0;
    // `b` moves past each newline found, so two newlines in a row give an empty line between them,
    // as before the verdict.
    for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
        lines.push_back(text.substr(b, e - b));
    lines.push_back(text.substr(b));
    return lines;
}

// ---- the window against a scripted service ----------------------------------------------

class TestDlgTest : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        // The window's own test needs the client's log folder (only ever
        // inside a test root).
        bool isFolder = false;
        if (std::getenv("QUODRA_ROOT"))
            fs::create_directories(Log::inst()->logLocation(&isFolder));
    }

    void TearDown() override {
        // The window and its processor end before the main window, which
        // counts the processor as a pending request.
        endBoth();
        ClientGuiTest::TearDown();
    }

    // Opens the window (shown, not modal) on a new main window whose proxy
    // points at `port`.
    TestDlg* open(const std::string& port, const Settings& s) {
        // The address, port and time-outs are written before the main window is built. A test that
        // wants other time-outs has to change `timeouts` before it calls open().
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = port;
        ClientSettings::inst().timeouts = timeouts;
        frame = new MainFrame();
        // The weak references keep nothing alive, and a second open() overwrites them. A loop that
        // opens a window for every case therefore calls endBoth() first, or the earlier windows
        // could no longer be reached.
        dlg = new TestDlg(s, nullptr, frame.get());
        dlg->Show();
        return dlg.get();
    }

    // Destroys the window, then, once its processor has ended, the main
    // window.
    void endBoth() {
        // Some tests call this at the end of a case and TearDown() then calls it again, so it has
        // to cope with references that have already become null.
        endWindowThenFrame(dlg, frame);
    }

    // Uses `dlg` without a check, so it needs a living window; text() and label() test `dlg`
    // first. The cast gives null if the control with that id is not a text control.
    wxTextCtrl* out() const { return dynamic_cast<wxTextCtrl*>(dlg->FindWindow(TestDlg::ID_TXT_OUT)); }
    // Empty once the window is gone, so a condition polled by the event loop can still be
    // evaluated after the window has been destroyed.
    std::string text() const { return dlg ? wxS2Str(out()->GetValue()) : std::string(); }
    std::string label() const { return dlg ? wxS2Str(dlg->FindWindow(TestDlg::ID_BTN)->GetLabel()) : std::string(); }

    // Waits until the output ends with a verdict.
    bool waitVerdict(std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Reads the output afresh on every poll. The result is false when the limit passes without
        // a verdict, and callers assert on it before they look at single lines.
        return loopUntil(
            [&] {
                const std::string t = text();
                // The length is compared first because the subtraction is unsigned: with text
                // shorter than the verdict it would wrap round, and compare() would throw for a
                // position past the end.
                for (const std::string& v : {FAILED, WARNINGS, SUCCESS})
                    if (t.size() >= v.size() && t.compare(t.size() - v.size(), v.size(), v) == 0)
                        return true;
                return false;
            },
            limit);
    }

    // The background colour of the output line `n` (0-based).
    wxColour background(size_t n) const {
        const std::vector<std::string> lines = splitLines(text());
        long pos = 0;
        for (size_t i = 0; i < n; ++i)
            pos += long(wxString::FromUTF8(lines[i]).length()) + 1;
        wxTextAttr attr;
        // Asks one character into the line, clear of the boundary with the line before it.
        out()->GetStyle(pos + 1, attr);
        // A null colour stands for "no background set", which the check of the description line
        // accepts.
        return attr.HasBackgroundColour() ? attr.GetBackgroundColour() : wxNullColour;
    }

    // `head` is the start of the detail that follows the fixed sentence. The text only has to
    // begin with both, so an empty `head` checks the fixed sentence alone and leaves the detail
    // open.
    static void expectFailureBox(const ShownBox& box, const std::string& head, wxWindow* parent) {
        EXPECT_EQ("wxMessageDialog", box.kind);
        EXPECT_EQ(TITLE, box.title);
        EXPECT_EQ(0u, box.text.find("Service communication failure.\n\n" + head)) << box.text;
        EXPECT_EQ(parent, box.parent);
        // The mask names the bits that matter: an OK button alone, the error icon, centred and on
        // top. A Cancel or Yes/No button would fail the comparison, while style bits outside the
        // mask are ignored.
        EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP),
                  box.style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE | wxSTAY_ON_TOP));
    }

    // The account code is looked up again in the request the service receives, which shows that
    // these settings are the ones sent.
    Settings settings{parse(R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1})")};
    // Short, so that a silent service fails soon.
    Ipc::Timeouts timeouts{3, 3, 3, 3, 3};
    // wxWidgets can delete a window later than the call that asks for it. The weak references turn
    // null at that moment, so tests can poll them for the end of the window.
    wxWeakRef<MainFrame> frame;
    wxWeakRef<TestDlg> dlg;
};

TEST_F(TestDlgTest, LinesAreColouredByKindAnnouncementsGiveWayAndTheVerdictFollowsTheOwnTest) {
    ScriptedService svc;
    // Three announcements, one pass, one warning and its description. The first two announcements
    // give way to their results, and the third to the result of the window's own test. With a
    // warning and no error, the verdict is the one with warnings.
    const std::vector<std::string> lines = {
        "  Testing log folder access ...", "+ Passed log folder access test.",
        "  Testing connection ...",        "* Failed connection test to first site",
        "    -> Error: refused",           "  Testing mail ...",
    };
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::rawReply(stream(lines))});
    open(svc.portText(), settings);
    EXPECT_EQ("Quodra Configuration Test", wxS2Str(dlg->GetTitle()));
    // Checked straight after open(), before the test waits in the event loop: the run starts with
    // the window, not with a click.
    EXPECT_EQ("Stop", label());
    EXPECT_TRUE(wxIsBusy());
    ASSERT_TRUE(waitVerdict());

    const std::vector<std::string> expected = {
        "+ Passed log folder access test.", "* Failed connection test to first site", "    -> Error: refused",
        UI_PASS, "", WARNINGS};
    EXPECT_EQ(expected, splitLines(text()));
    EXPECT_EQ(*wxGREEN, background(0));
    EXPECT_EQ(*wxYELLOW, background(1));
    // A description has no colour of its own. The control may report that as no background or as
    // its own background, and both pass.
    EXPECT_FALSE(background(2).IsOk() && background(2) != out()->GetBackgroundColour()) << "description";
    EXPECT_EQ(*wxGREEN, background(3));
    wxTextAttr attr;
    // The position comes from a byte count, which equals the character count here because this
    // output is plain ASCII. Two before the end lies inside the verdict, whose font is being
    // checked.
    ASSERT_TRUE(out()->GetStyle(long(text().size()) - 2, attr));
    EXPECT_EQ(wxFONTWEIGHT_BOLD, attr.GetFontWeight());
    EXPECT_EQ(12, attr.GetFontSize());

    EXPECT_EQ("Test Again", label());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_FALSE(dlg->running());
    EXPECT_TRUE(recorder().boxes().empty());
    // One run makes one request, and its body carries the settings handed to the window.
    ASSERT_EQ(1u, svc.requests().size());
    EXPECT_EQ(9, parse(svc.requests()[0])["tag"].asInt());
    EXPECT_EQ("TESTACCT", parse(svc.requests()[0])["body"].asObject()["AccountId"].asStringSafe());
}

TEST_F(TestDlgTest, AnAnnouncementIsShownWhileItIsTheNewestLine) {
    ScriptedService svc;
    // The service never answers, so the lines in the output are those the test adds itself.
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::silence()});
    open(svc.portText(), settings);
    for (const char* l : {"  Testing A ...", "+ Passed A.", "  Testing B ..."})
        dlg->addResLine(l);
    // The result of A has taken the place of its announcement, while B's stays because nothing has
    // followed it yet. The empty last element comes from the newline after the last line.
    EXPECT_EQ((std::vector<std::string>{"+ Passed A.", "  Testing B ...", ""}), splitLines(text()));
    dlg->addResLine("- Failed B");
    EXPECT_EQ((std::vector<std::string>{"+ Passed A.", "- Failed B", ""}), splitLines(text()));
    EXPECT_EQ(*wxRED, background(1));
    // Ends the run while the scripted service still exists: `svc` goes at the end of this body,
    // before TearDown() destroys the window.
    dlg->stop();
}

TEST_F(TestDlgTest, ATestTheServiceRefusesIsAnErrorAndFails) {
    // Both replies are complete streams without a single marked result. The window turns either
    // into one red error line, and that outweighs the pass of its own test in the verdict.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string shown;
    } cases[] = {
        {"the refusal", {REFUSAL}, "- " + REFUSAL},
        {"an empty stream", {}, "- No tests executed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService svc;
        svc.script(Ipc::TestCfg::TAG, {ScriptedService::rawReply(stream(c.lines))});
        open(svc.portText(), settings);
        ASSERT_TRUE(waitVerdict());
        EXPECT_EQ((std::vector<std::string>{c.shown, UI_PASS, "", FAILED}), splitLines(text()));
        EXPECT_EQ(*wxRED, background(0));
        // A refusal is a result that arrived properly, not a broken transfer, so it shows in the
        // output and raises no box.
        EXPECT_TRUE(recorder().boxes().empty());
        // Ends the windows before this case's service goes out of scope and before the next open()
        // overwrites the references.
        endBoth();
    }
}

TEST_F(TestDlgTest, ATransferFailureShowsTheBoxAndTheRunWaitsForStop) {
    const struct {
        const char* name;
        ScriptedService::Answer answer;
        std::chrono::seconds wait;
    } cases[] = {
        {"a dropped connection", ScriptedService::close(), std::chrono::seconds(10)},
        {"a silent service", ScriptedService::silence(), std::chrono::seconds(20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the boxes of the case before, so that boxes()[0] and the count of one below belong
        // to this case.
        recorder().reset();
        ScriptedService svc;
        svc.script(Ipc::TestCfg::TAG, {c.answer});
        // The answer is queued before the window opens, because the box comes up while the event
        // loop runs and there is no chance to answer it by hand.
        recorder().answerNext(wxID_OK);
        open(svc.portText(), settings);
        ASSERT_TRUE(loopUntil([&] { return !recorder().boxes().empty(); }, c.wait));
        expectFailureBox(recorder().boxes()[0], "", dlg.get());
        // Answering the box does not end the run: the button, the busy cursor and running() stay
        // as they were until Stop is pressed.
        EXPECT_EQ("Stop", label());
        EXPECT_TRUE(wxIsBusy());
        EXPECT_TRUE(dlg->running());

        wxCommandEvent click(wxEVT_BUTTON, TestDlg::ID_BTN);
        // The handler runs inside this call. The short loop after it gives a late second box time
        // to appear, which the count below would catch.
        dlg->GetEventHandler()->ProcessEvent(click);
        loopFor(std::chrono::milliseconds(300));
        EXPECT_EQ("Test Again", label());
        EXPECT_FALSE(wxIsBusy());
        EXPECT_EQ(1u, recorder().boxes().size());
        endBoth();
    }
}

TEST_F(TestDlgTest, StopEndsTheRunQuietlyAndTestAgainRunsOnANewConnection) {
    ScriptedService svc;
    // One answer per run, in order: the first run hangs until it is stopped, and the second loses
    // its connection.
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::silence(), ScriptedService::close()});
    open(svc.portText(), settings);
    // Waits until the request has arrived, so that Stop hits a run that is under way and not one
    // still connecting.
    ASSERT_TRUE(svc.waitRequests(1));
    dlg->addResLine("+ Passed A.");

    wxCommandEvent click(wxEVT_BUTTON, TestDlg::ID_BTN);
    dlg->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ("Test Again", label());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_FALSE(dlg->running());
    // Past the time-out a silent service would have run into.
    loopFor(std::chrono::milliseconds(4000));
    EXPECT_TRUE(recorder().boxes().empty()) << "the forced disconnect is no failure";
    EXPECT_EQ("+ Passed A.\n", text()) << "the output stays, without a verdict";

    // The second run fails: that failure is reported again.
    recorder().answerNext(wxID_OK);
    // The same button and the same event start the next run. Its old output is cleared at once,
    // before any reply.
    dlg->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ("Stop", label());
    EXPECT_EQ("", text());
    ASSERT_TRUE(loopUntil([&] { return !recorder().boxes().empty(); }, std::chrono::seconds(10)));
    expectFailureBox(recorder().boxes()[0], "", dlg.get());
    EXPECT_EQ(2u, svc.requests().size());
    dlg->stop();
}

TEST_F(TestDlgTest, ClosingDuringARunEndsItWithoutABox) {
    ScriptedService svc;
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::silence()});
    open(svc.portText(), settings);
    ASSERT_TRUE(svc.waitRequests(1));
    // True means that the window did not veto the close although a run was going on.
    EXPECT_TRUE(dlg->Close());
    EXPECT_FALSE(dlg->processor());
    EXPECT_FALSE(wxIsBusy());
    // The window still exists after Close(), as the two checks before this line use it. Destroy()
    // may put the deletion off until the event loop runs, hence the polling of the weak reference.
    dlg->Destroy();
    // The processor (and its proxy) is gone once the main window no longer
    // counts it.
    EXPECT_TRUE(loopUntil([&] { return !dlg; }, std::chrono::seconds(5)));
    EXPECT_TRUE(loopUntil([&] { return !frame || frame->pendingRequests() == 0; }, std::chrono::seconds(5)));
    loopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(TestDlgTest, AFailedOwnTestIsAWarningWithItsNote) {
    ScriptedService svc;
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::silence()});
    open(svc.portText(), settings);
    dlg->addResLine("+ Passed A.");
    // Reports the failure directly, with no broken folder needed. It adds three lines: a warning,
    // its error text and a note.
    dlg->reportChkLogDirError("/nowhere/log", "Folder \"/nowhere/log\" does not exist.");
    // Writes the empty line and the verdict. The failed own test counts as a warning, so the
    // configuration does not fail because of it.
    dlg->refreshResult(true);
    EXPECT_EQ((std::vector<std::string>{
                  "+ Passed A.", "* Failed log folder UI access test (\"/nowhere/log\"):",
                  "    -> Error: Folder \"/nowhere/log\" does not exist.",
                  "    -> Note: User interface will not be able use the log, the daemon is tested independently.",
                  "", WARNINGS}),
              splitLines(text()));
    EXPECT_EQ(*wxYELLOW, background(1));
    dlg->stop();
}

// ---- full runs against the real service ---------------------------------------------------

class TestDlgRealTest : public TestDlgTest {
protected:
    void SetUp() override {
        TestDlgTest::SetUp();
        // Puts the default time-outs in place of the short ones meant for a silent service. open()
        // copies them, so this has to come before it.
        timeouts = Ipc::Timeouts();
    }

    // The service's own settings with `extra` members over them.
    Settings settingsWith(const std::string& extra) {
        // A member of `extra` replaces the whole member of the same name, nested content included;
        // "{}" leaves the service's settings as they are.
        json::Object doc = parse(readFile(svc.settingsPath()));
        json::Object more = parse(extra);
        for (const std::string& k : more.keys())
            doc.setAt(k, more[k]);
        return Settings(doc);
    }

    // A member, unlike the scripted services local to a test, so it outlives TearDown() and the
    // windows end before the service does.
    SvcProcess svc;
};

TEST_F(TestDlgRealTest, AGoodConfigurationIsSuccessfulAndAFailingStepFailsIt) {
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    // The broken cases point at port 1 of the local machine, where a connection is expected to be
    // refused. A mail host that can't be reached is a warning; with both server sites unreachable
    // the test fails.
    const struct {
        const char* name;
        std::string extra;
        std::string verdict;
        Kind worst;  // the worst kind of line shown
    } cases[] = {
        {"good", "{}", SUCCESS, Kind::pass},
        {"unreachable mail host", R"({"SmtpHost":"smtp://127.0.0.1:1"})", WARNINGS, Kind::warning},
        {"both server sites unreachable", R"({"SrvURL":"http://127.0.0.1:1/","SrvURL2":"http://127.0.0.1:1/"})",
         FAILED, Kind::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = settingsWith(c.extra);
        open(std::to_string(svc.ipcPort), s);
        ASSERT_TRUE(waitVerdict(std::chrono::seconds(60))) << text();
        const std::vector<std::string> lines = splitLines(text());
        EXPECT_EQ(c.verdict, lines.back()) << text();
        // The output ends with the own test's line, an empty line and the verdict, so the own test
        // is third from the end.
        EXPECT_EQ(UI_PASS, lines[lines.size() - 3]);
        bool sawError = false, sawWarning = false;
        // Stops short of the empty line and the verdict: with eight lines, the indexes 0 to 5 are
        // checked.
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            const Kind k = TestDlg::lineKind(lines[i]);
            EXPECT_NE(Kind::other, k) << "announcements are hidden once their results are in";
            if (k == Kind::error) {
                sawError = true;
                EXPECT_EQ(*wxRED, background(i));
            } else if (k == Kind::warning) {
                sawWarning = true;
                EXPECT_EQ(*wxYELLOW, background(i));
            } else if (k == Kind::pass) {
                EXPECT_EQ(*wxGREEN, background(i));
            }
        }
        EXPECT_EQ(c.worst == Kind::error, sawError) << text();
        // A failing run may show warnings beside its error, so their presence is checked just for
        // the other two cases. The good case must show neither.
        if (c.worst != Kind::error) {
            EXPECT_EQ(c.worst == Kind::warning, sawWarning) << text();
        }
        // Turned into a string because comparing two `const char*` would compare addresses, not
        // text.
        if (std::string(c.name) == "good")
            saveShot(dlg.get(), "config-test");
        EXPECT_TRUE(recorder().boxes().empty());
        endBoth();
    }
}

// A TCP port on 127.0.0.1 that takes connections and never says a word.
class MuteListener {
public:
    MuteListener() {
        // Nothing calls accept(): the kernel completes connections from the listen queue by
        // itself. A client therefore connects successfully and then waits for a greeting that
        // doesn't come.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so bind() picks a free one and getsockname() reads it back. The
        // calls have to run in this order, and the first failure skips the rest. A constructor
        // can't use the ASSERT macros, which return a value-less `return`, so a failure is
        // recorded without stopping.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port = ntohs(a.sin_port);
    }
    ~MuteListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST_F(TestDlgRealTest, StopMidRunAndTestAgainRunsTheWholeTestAgain) {
    // Ending the window's proxy waits for the deadline of the line being
    // read: kept short here.
    timeouts = Ipc::Timeouts(7, 5, 17, 8, 71);
    MuteListener mute;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const Settings s = settingsWith(R"({"SmtpHost":"smtp://127.0.0.1:)" + std::to_string(mute.port) + R"("})");
    open(std::to_string(svc.ipcPort), s);
    // True while the mail announcement is the newest line, which means that the service is held up
    // by the mute listener. The newline after it makes it the last but one element, and the size
    // test keeps the index from wrapping.
    const auto mailCheckRuns = [&] {
        const std::vector<std::string> lines = splitLines(text());
        return lines.size() >= 2 && lines[lines.size() - 2] == "  Testing email notification ...";
    };
    ASSERT_TRUE(loopUntil(mailCheckRuns, std::chrono::seconds(30))) << text();
    // Serves twice: Stop must leave this text unchanged, and the second run must arrive at exactly
    // the same text.
    const std::string before = text();
    EXPECT_EQ("Stop", label());
    wxCommandEvent click(wxEVT_BUTTON, TestDlg::ID_BTN);
    const auto pressed = std::chrono::steady_clock::now();
    // The click is handled within this call, so the time measured covers the whole shutdown of the
    // connection.
    dlg->GetEventHandler()->ProcessEvent(click);
    // The window's proxy ends at once, not at the line's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(2));
    EXPECT_EQ("Test Again", label());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_FALSE(dlg->running());
    loopFor(std::chrono::milliseconds(1000));
    EXPECT_TRUE(recorder().boxes().empty());
    EXPECT_EQ(before, text()) << "the output stays, without a verdict";

    dlg->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ("Stop", label());
    EXPECT_TRUE(wxIsBusy());
    ASSERT_TRUE(loopUntil(mailCheckRuns, std::chrono::seconds(30))) << text();
    EXPECT_EQ(before, text()) << "the whole test ran again";
    // Stops the second run as well, while the mute listener still holds the mail check.
    dlg->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ("Test Again", label());
    EXPECT_TRUE(recorder().boxes().empty());
}

}  // namespace
