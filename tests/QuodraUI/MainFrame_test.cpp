// The main window under a real X server: its look by screen size, the start
// sequence against the real service (and the scripted one for the replies
// the real service never gives from loopback), ending with requests pending,
// browsing, the drop zone, the web links and the dialogs of its menus.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/splash.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "ChildProcess.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "GuiEnv.h"
#include "GuiTest.h"
#include "IpcCmdsQuodra.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "Modal.h"
#include "ProductLinks.h"
#include "QuodraUIApp.h"
#include "RawSocket.h"
#include "ScriptedService.h"
#include "Screenshot.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "XdgOpenRecorder.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string REGISTERED = R"({"AccountId":"ACC","SpoolerId":7,"PublicKey":"KEY"})";
// The empty texts and the zero id are what make a node unregistered. The remote peer test inserts
// a further key just before the last character, so the text has to end with its closing brace.
const std::string UNREGISTERED = R"({"AccountId":"","SpoolerId":0,"PublicKey":""})";

const char* const REGISTRATION_TITLE = "Quodra Registration";
const char* const CLIENT_SETTINGS_TITLE = "Quodra Client Settings";
const char* const NOT_REGISTERED = "Quodra instance not registered!\nContact customer service for help.";
const char* const INIT_FAILED = "Initialization failed.\n\nContact customer service for help.";

// Masking a box's style with this leaves its buttons, icon, centring and stay-on-top bit. Other
// style bits then cannot make a comparison fail, and wxICON_MASK lets a wrong icon show up.
const long BOX_KIND = wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE | wxSTAY_ON_TOP;

// A main window that notes what reaches its drop dialog instead of opening
// one.
class WatchedFrame : public MainFrame {
public:
    using MainFrame::MainFrame;

    // Each call adds one inner list, so two drops of one file stay distinct from one drop of two
    // files. The paths are turned into UTF-8 so that tests can compare them with plain literals.
    void openDropDlg(const wxArrayString& paths) override {
        std::vector<std::string> drop;
        for (const wxString& p : paths)
            drop.push_back(p.utf8_string());
        drops.push_back(drop);
    }

    std::vector<std::vector<std::string>> drops;
};

// The client settings, the flags of the application object and g_LogVerbose belong to the process
// and would carry over from one test to the next, so the fixture puts them back. frameRef follows
// the window under test: start() sets it, and a test that builds its window itself has to set it
// before it calls waitIdle() or waitGone().
class MainFrameTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The list of image handlers lives as long as the process while SetUp runs before each
        // test, so the handler is added only when none is there yet.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);  // the framework's list owns it
        // This is a copy taken before useService() or a settings dialog changes the host and port;
        // TearDown writes it back.
        saved = ClientSettings::inst();
        resetApp();
    }

    // The base class goes first, so that what it does still sees the test's own settings and
    // flags. g_LogVerbose is cleared here because a settings reply from the service can switch it
    // on.
    void TearDown() override {
        GuiTest::TearDown();
        ClientSettings::inst() = saved;
        resetApp();
        g_LogVerbose = false;
    }

    static QuodraUIApp& app() { return wxGetApp(); }

    // The window pointer is only forgotten, not deleted: windows end themselves, and a pointer
    // kept from an earlier test could lead to one that is gone.
    static void resetApp() {
        app().dropOnly = app().noUI = app().move = false;
        app().files.clear();
        app().mainFrame = nullptr;
    }

    // This has to run before the start sequence, which connects to the address held in the
    // settings.
    static void useService(const std::string& port) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = port;
    }

    // A main window for the service at `port`, its start sequence begun.
    WatchedFrame* start(const std::string& port) {
        useService(port);
        auto* f = new WatchedFrame();  // a top-level window: it ends itself
        // The weak reference empties itself when the window is destroyed. The raw pointer that is
        // returned does not, so a test may use it only while it knows the window is still there.
        frameRef = f;
        f->delayShow();
        return f;
    }

    // Waits until the start sequence (or whatever was asked) has ended.
    bool waitIdle() {
        // A window that is gone counts as idle, and the reference has to be tested before the
        // count is read through it. A test that goes on using the window therefore relies on it
        // having stayed.
        return pumpUntil([&] { return !frameRef || frameRef->pendingRequests() == 0; });
    }

    bool waitGone() {
        // Destroying a top-level window only queues its deletion, which is carried out while
        // events are handled. The loop has to be pumped before the reference empties, and a window
        // that is merely hidden does not satisfy this.
        return pumpUntil([&] { return !frameRef; });
    }

    static bool menuEnabled(MainFrame* f, int id) {
        // This sends the update events for the menu items now rather than at the next idle moment,
        // so that the state read on the next line is current.
        f->UpdateWindowUI();
        return f->GetMenuBar()->IsEnabled(id);
    }

    // The menu items of the settings reply, in the order 6001, 6002, 6003.
    static std::vector<bool> settingsMenus(MainFrame* f) {
        return {menuEnabled(f, MainFrame::ID_MENU_BROWSE), menuEnabled(f, MainFrame::ID_MENU_UPLOADED),
                menuEnabled(f, MainFrame::ID_MENU_CONFIG)};
    }

    // It looks through the framework's list of open top-level windows, so it gives null both
    // before the splash is made and after it has closed itself.
    static wxSplashScreen* splash() {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* s = dynamic_cast<wxSplashScreen*>(w))
                return s;
        return nullptr;
    }

    // The event goes straight to the window's handler, within this call. A modal dialog therefore
    // opens and ends before menu() returns, and its answer must be queued with the recorder
    // beforehand. The item's enabled state is not consulted, which lets a test open the service
    // configuration of a window that has no settings yet.
    static void menu(MainFrame* f, int id) {
        wxCommandEvent ev(wxEVT_MENU, id);
        ev.SetEventObject(f);
        f->ProcessWindowEvent(ev);
    }

    ClientSettings saved;
    wxWeakRef<MainFrame> frameRef;
};

// ---- look ---------------------------------------------------------------------

struct LookCase {
    // The constructor takes this in place of the real screen's size, so a single X server is
    // enough for all the cases.
    wxSize screen;
    wxSize image;  // of the image chosen for it
};

TEST_F(MainFrameTest, BackgroundIsChosenByScreenSizeAndTheWindowFitsAroundIt) {
    // The sizes of the images the build draws: small, middle, big.
    const LookCase cases[] = {
        {wxSize(1920, 1080), wxSize(380, 330)},
        {wxSize(1280, 1024), wxSize(380, 330)},
        {wxSize(1024, 768), wxSize(320, 280)},
        {wxSize(2560, 1440), wxSize(460, 400)},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen.x) + "x" + std::to_string(c.screen.y));
        // A new mark in each pass limits the count to the lines of this one window. The line break
        // in the searched text keeps a longer number, such as 3300 for 330, from matching.
        LogMark mark;
        auto* f = new MainFrame(c.screen);
        EXPECT_EQ(1u, countOf(mark.text(), "Wnd bckgrnd img sz:" + std::to_string(c.image.x) + "X" +
                                                std::to_string(c.image.y) + "\n"));
        EXPECT_EQ(c.image, f->GetClientSize());
        EXPECT_EQ(c.image, f->dropZone()->GetSize());
        auto* browse = dynamic_cast<wxButton*>(f->dropZone()->FindWindow(MainFrame::ID_BROWSE_BTN));
        ASSERT_NE(nullptr, browse);
        EXPECT_EQ("Browse", browse->GetLabel().utf8_string());
        // The expected place is computed from the button's actual size, so the check holds
        // whatever font or theme decides how large the button is.
        EXPECT_EQ(MainFrame::browseBtnPos(c.image, browse->GetSize()), browse->GetPosition());
        f->Destroy();
    }
}

TEST_F(MainFrameTest, BuiltHiddenWithTheSettingsMenusAndTheDropZoneDisabled) {
    auto* f = new MainFrame();
    EXPECT_FALSE(f->IsShown());
    EXPECT_EQ("Quodra", f->GetTitle().utf8_string());
    EXPECT_FALSE(f->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(f->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_TRUE(f->HasFlag(wxMINIMIZE_BOX) && f->HasFlag(wxCLOSE_BOX));
    EXPECT_FALSE(f->dropZone()->IsEnabled());
    EXPECT_EQ(nullptr, f->dropZone()->GetDropTarget());
    EXPECT_EQ(std::vector<bool>({false, false, false}), settingsMenus(f));

    wxMenuBar* bar = f->GetMenuBar();
    ASSERT_EQ(2u, bar->GetMenuCount());
    EXPECT_EQ("File", bar->GetMenuLabelText(0).utf8_string());
    EXPECT_EQ("Help", bar->GetMenuLabelText(1).utf8_string());
    // The ids are written as numbers rather than through the constants of MainFrame, so that a
    // renumbered constant fails here. 5006 is the framework's own wxID_EXIT. GetLabel keeps the
    // ampersand of the shortcut letter, which is why the texts here contain it and the menu titles
    // above do not.
    const std::pair<int, const char*> items[] = {
        {6001, "Br&owse for Files to Upload ..."}, {6002, "&Recent Uploads ..."},
        {6003, "Service &Configuration ..."},      {6004, "Client Settings ..."},
        {5006, "E&xit"},                           {6005, "Help Topics ..."},
        {6006, "Harrow Technologies website ..."}, {6007, "Live Help ..."},
        {6008, "About ..."},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.first);
        ASSERT_NE(nullptr, bar->FindItem(item.first));
        EXPECT_EQ(item.second, bar->GetLabel(item.first).utf8_string());
        // This picks 6004 to 6008 and Exit, which need no settings from the service. 6001 to 6003
        // were found disabled above.
        if (item.first > 6003 || item.first == 5006) {
            EXPECT_TRUE(menuEnabled(f, item.first));
        }
    }
    f->Destroy();
}

TEST_F(MainFrameTest, MissingImagesGiveA350WindowWithoutBackgroundAndNoSplash) {
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(REGISTERED)});
    TempDir noImages;
    useService(svc.portText());
    LogMark mark;
    // The empty directory is handed over as the place of the images, so none can be loaded.
    // start() cannot pass it on, so the test does the steps of start() itself.
    auto* f = new MainFrame(wxDefaultSize, noImages.path());
    frameRef = f;
    EXPECT_EQ(wxSize(350, 350), f->GetClientSize());
    f->delayShow();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(nullptr, splash());
    EXPECT_FALSE(contains(mark.text(), "Wnd bckgrnd img sz:"));
    EXPECT_TRUE(recorder().boxes().empty());
}

// ---- the start sequence ---------------------------------------------------------

TEST_F(MainFrameTest, RegisteredNodeGivesAShownWindowWithSplashAndItsMenusAfterTheSettingsReply) {
    WindowManager wm;
    SvcProcess svc;
    svc.start();
    // Without this wait the client could try to connect before the service listens, and the start
    // would end in the retry dialog.
    ASSERT_TRUE(svc.waitLog("Svc running"));
    LogMark mark;
    MainFrame* f = start(std::to_string(svc.ipcPort));
    EXPECT_TRUE(pumpUntil([&] { return f->IsShown(); }));
    // The splash has to be looked for now, as it closes itself after a while.
    EXPECT_NE(nullptr, splash());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(f->IsShown());
    EXPECT_FALSE(f->isMinimized());
    EXPECT_EQ(std::vector<bool>({true, true, true}), settingsMenus(f));
    EXPECT_TRUE(f->dropZone()->IsEnabled());
    EXPECT_NE(nullptr, dynamic_cast<MainFrame::FileDropTarg*>(f->dropZone()->GetDropTarget()));
    EXPECT_TRUE(g_LogVerbose);  // the service's EnableLogging
    EXPECT_TRUE(recorder().boxes().empty());
    const std::string log = mark.text();
    EXPECT_EQ(1u, countOf(log, "Showing main window\n"));
    // The line comes once for the whole sequence, although that sends a ping as well as the
    // settings request.
    EXPECT_EQ(1u, countOf(log, "TRACE:asyncReqFinished - checking if main window should close"));
    // The splash closes itself, the window stays.
    EXPECT_TRUE(pumpUntil([&] { return splash() == nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(frameRef);
    f->Move(0, 0);
    saveShot(f, "main-window");
}

// Centred once when it is made, the splash sat where the window was before
// the window manager placed it (at the screen's corner); it must end up on
// the window wherever that is.
TEST_F(MainFrameTest, SplashIsCentredOnTheWindowWhereTheWindowManagerPlacedIt) {
    WindowManager wm;
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(REGISTERED)});
    MainFrame* f = start(svc.portText());
    ASSERT_TRUE(pumpUntil([&] { return splash() != nullptr; }));
    // The splash destroys itself when its time is up. The weak reference shows that moment, and
    // the loop below ends on it.
    wxWeakRef<wxSplashScreen> s = splash();

    // A window 380 wide at x 100 has its centre at 290. Whole-number halves can be a pixel out for
    // odd sizes, which the tolerance of 3 pixels below takes up.
    const auto centre = [](wxWindow* w) {
        const wxRect r = w->GetScreenRect();
        return wxPoint(r.x + r.width / 2, r.y + r.height / 2);
    };
    // Every look until the splash closes itself: its last ones count, when
    // the window manager has long placed both windows.
    int looks = 0;
    wxPoint offBy, framePos;
    bool shot = false;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!s)
                return true;
            if (!s->IsShownOnScreen())
                return false;
            ++looks;
            // Both values are overwritten at each look, so after the loop they hold what was seen
            // last before the splash went away.
            offBy = centre(s) - centre(f);
            framePos = f->GetScreenPosition();
            // Only one picture is taken, at the first look that finds the splash centred and the
            // window moved away from the corner.
            if (!shot && std::abs(offBy.x) <= 3 && std::abs(offBy.y) <= 3 && framePos != wxPoint(0, 0)) {
                shot = true;
                saveShot(s->GetScreenRect().Union(f->GetScreenRect()), "splash-on-main-window",
                         std::chrono::milliseconds(100));
            }
            return false;
        },
        std::chrono::seconds(5)));
    // offBy starts at (0, 0), so if the splash had never been visible the centring checks would
    // pass with nothing measured.
    ASSERT_GT(looks, 0);
    // With the window still at the corner, a splash centred only once when it was made would pass
    // as well, so the test proves something only if the window was moved.
    EXPECT_NE(wxPoint(0, 0), framePos) << "the window manager never moved the window";
    EXPECT_LE(std::abs(offBy.x), 3) << "splash centre off the window's by " << offBy.x << "," << offBy.y;
    EXPECT_LE(std::abs(offBy.y), 3) << "splash centre off the window's by " << offBy.x << "," << offBy.y;
    EXPECT_TRUE(frameRef);
}

// Types the service's address into the client settings dialog of retry
// mode and confirms it.
void tryAgainWith(wxDialog* dlg, const std::string& port) {
    // These numbers must match the ids of the dialog's two text fields, since FindWindow gives
    // null for an id it does not find. ChangeValue sets the text without sending a text event.
    const int ID_HOST = 6068, ID_PORT = 6069;
    dynamic_cast<wxTextCtrl*>(dlg->FindWindow(ID_HOST))->ChangeValue("127.0.0.1");
    dynamic_cast<wxTextCtrl*>(dlg->FindWindow(ID_PORT))->ChangeValue(port);
    click(dlg, wxID_OK);
}

TEST_F(MainFrameTest, StoppedServiceGivesTheRetryDialogAndTheCorrectedPortStartsTheSequenceOver) {
    WindowManager wm;
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const std::string port = std::to_string(svc.ipcPort);
    // The function runs later, inside the modal loop of the retry dialog, so it takes its own copy
    // of the port. The service is already listening by then; only the first attempt goes to a
    // closed port.
    recorder().driveNext([port](wxDialog* dlg) { tryAgainWith(dlg, port); });
    MainFrame* f = start(std::to_string(closedPort()));
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(CLIENT_SETTINGS_TITLE, recorder().boxes()[0].title);
    EXPECT_EQ(f, recorder().boxes()[0].parent);
    // The port has to arrive in both places: in the proxy that the repeated sequence connects
    // through, and in the client's settings.
    EXPECT_EQ(port, f->svcProxy()->hostPort.port);
    EXPECT_EQ(port, ClientSettings::inst().svcPort);
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(std::vector<bool>({true, true, true}), settingsMenus(f));
}

TEST_F(MainFrameTest, RetryDialogLeftWithoutTryingAgainHidesTheWindowAndTheClientEnds) {
    recorder().answerNext(wxID_CANCEL);
    // The returned pointer is not kept, because this window is expected to end by itself.
    start(std::to_string(closedPort()));
    EXPECT_TRUE(waitGone());
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(CLIENT_SETTINGS_TITLE, recorder().boxes()[0].title);
}

TEST_F(MainFrameTest, EscapeInTheRetryDialogHidesTheWindowWithoutConnectingAgain) {
    WindowManager wm;
    ScriptedService svc;
    // Not ready; a second ping, which must not come, would find the service
    // ready and show the window (rather than a new retry dialog after each).
    svc.script(Ipc::PingPong::TAG, {ScriptedService::rawReply(std::string(1, '\0')), ScriptedService::rawReply("\x01")});
    // A real key press is sent instead of a ready answer, so that the dialog's own handling of
    // Escape decides how it ends.
    recorder().driveNext([](wxDialog* dlg) { pressEscape(dlg); });
    start(svc.portText());
    EXPECT_TRUE(waitGone());
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(CLIENT_SETTINGS_TITLE, recorder().boxes()[0].title);
    // This is a single ping and nothing more: neither a second attempt nor a settings request to a
    // service that said it was not ready.
    EXPECT_EQ(std::vector<std::string>{R"({"tag":1,"body":null})"}, svc.requests());
}

TEST_F(MainFrameTest, UnregisteredNodeWithConfiguringAllowedOpensTheRegistrationDialog) {
    SvcProcess svc(UNREGISTERED);
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    recorder().answerNext(wxID_CANCEL);  // the registration dialog
    recorder().answerNext(wxID_OK);      // the error that follows
    MainFrame* f = start(std::to_string(svc.ipcPort));
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(2u, recorder().boxes().size());
    EXPECT_EQ(REGISTRATION_TITLE, recorder().boxes()[0].title);
    EXPECT_EQ(f, recorder().boxes()[0].parent);
    const ShownBox& left = recorder().boxes()[1];
    // The error box comes after the registration dialog was left, and the window still stays open
    // afterwards: leaving without registering does not end the client.
    EXPECT_EQ(std::string("You have exited without registering.\nNeed help? Contact ") + ProductLinks::SUPPORT_PHONE +
                  ".",
              left.text);
    EXPECT_EQ("Quodra", left.title);
    EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE), left.style & BOX_KIND);
    EXPECT_EQ(f, left.parent);
    EXPECT_TRUE(f->IsShown());
}

struct PeerCase {
    const char* name;
    bool loopback;
    bool allowRemote;
    // It is expected both of the configuration menu and of the registration dialog. In the three
    // cases it equals loopback || allowRemote.
    bool configEnabled;
};

TEST_F(MainFrameTest, UnregisteredNodeOfARemotePeerIsRegisteredOnlyWithRemoteConfiguration) {
    const PeerCase cases[] = {
        {"loopback, no remote configuration", true, false, true},
        {"remote, no remote configuration", false, false, false},
        {"remote, remote configuration", false, true, true},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        ScriptedService svc;
        std::string doc = UNREGISTERED;
        // size() - 1 is the position of the closing brace, so the text ending in "PublicKey":""}
        // becomes one ending in "PublicKey":"","AllowRemoteConfig":true}. Inserting the empty text
        // leaves the document as it was.
        doc.insert(doc.size() - 1, c.allowRemote ? R"(,"AllowRemoteConfig":true)" : "");
        // The reply is held back so that the test can change what the proxy says about its peer
        // after the connection is made but before the client acts on the settings.
        svc.script(Ipc::GetCfg::TAG, {ScriptedService::hold(doc)});
        MainFrame* f = start(svc.portText());
        ASSERT_TRUE(pumpUntil([&] { return svc.heldCount() == 1; }));
        // Seen from the client, the connection came from elsewhere.
        f->svcProxy()->peerIsLoopback = c.loopback;
        const bool registers = c.configEnabled;
        if (registers)
            recorder().answerNext(wxID_CANCEL);
        // Answers are used in the order they are queued: where the registration dialog opens it
        // takes the cancel first, and this one is left for the message box.
        recorder().answerNext(wxID_OK);
        svc.releaseHeld();
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(std::vector<bool>({true, true, c.configEnabled}), settingsMenus(f));
        ASSERT_EQ(registers ? 2u : 1u, recorder().boxes().size());
        if (registers) {
            EXPECT_EQ(REGISTRATION_TITLE, recorder().boxes()[0].title);
        } else {
            EXPECT_EQ(NOT_REGISTERED, recorder().boxes()[0].text);
            EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE), recorder().boxes()[0].style & BOX_KIND);
            EXPECT_EQ(f, recorder().boxes()[0].parent);
        }
        recorder().expectAllUsed();
        f->Destroy();
        // The next pass points frameRef at a new window and this pass's service goes out of scope,
        // so the old window has to be gone first.
        ASSERT_TRUE(waitGone());
    }
}

// An empty save or resume list means that the request is not scripted and, by the tags, not
// expected either. The tags show how far a row gets: {1, 4} stops at the settings request, {1, 4,
// 5} at saving, and {1, 4, 5, 6} reaches the resume request.
struct SequenceCase {
    const char* name;
    std::vector<ScriptedService::Answer> getCfg;
    int registration;  // the registration dialog's answer, 0: not opened
    std::vector<ScriptedService::Answer> save;
    std::vector<ScriptedService::Answer> resume;
    std::string lastText;  // the text of the last box (a prefix for a transfer failure)
    long lastKind;
    std::vector<int> tags;  // the requests, in order
};

TEST_F(MainFrameTest, StartSequenceEndsWithItsOwnMessage) {
    using S = ScriptedService;
    const long error = wxOK | wxICON_ERROR | wxCENTRE;
    const std::string welcome = std::string("To upload your documents to Harrow, simply drag and drop files or folders "
                                            "to the Quodra icon or the drop zone. For more information visit ") +
                                ProductLinks::HELP_SITE_URL;
    const SequenceCase cases[] = {
        {"settings transfer fails", {S::close()}, 0, {}, {}, "Service communication failure.\n\n\"Get Configuration\" "
         "request failed. ", error, {1, 4}},
        {"registration done, save refused", {S::reply(UNREGISTERED)}, wxOK, {S::reply(R"({"msg":"disk full"})")}, {},
         "Failed to save registration information!\ndisk full", error, {1, 4, 5}},
        {"saved, resume refused", {S::reply(UNREGISTERED)}, wxOK, {S::reply(R"({"ok":true})")},
         {S::reply(R"({"msg":"still paused"})")}, "Failed to start service after registration!\nstill paused", error,
         {1, 4, 5, 6}},
        {"saved and resumed", {S::reply(UNREGISTERED)}, wxOK, {S::reply(R"({"ok":true})")},
         {S::reply(R"({"ok":true})")}, welcome, wxOK | wxICON_INFORMATION | wxCENTRE, {1, 4, 5, 6}},
        {"resume fails in transfer", {S::reply(UNREGISTERED)}, wxOK, {S::reply(R"({"ok":true})")}, {S::close()},
         "Service communication failure.\n\nResume request failed. ", error, {1, 4, 5, 6}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        ScriptedService svc;
        svc.script(Ipc::GetCfg::TAG, c.getCfg);
        if (!c.save.empty())
            svc.script(Ipc::SaveCfg::TAG, c.save);
        if (!c.resume.empty())
            svc.script(Ipc::Resume::TAG, c.resume);
        // Zero stands for a start that never opens the registration dialog. No answer may be
        // queued then, or the message box would take the one meant for the dialog.
        if (c.registration)
            recorder().answerNext(c.registration);
        recorder().answerNext(wxID_OK);
        MainFrame* f = start(svc.portText());
        ASSERT_TRUE(waitIdle());
        ASSERT_EQ(c.registration ? 2u : 1u, recorder().boxes().size());
        const ShownBox& last = recorder().boxes().back();
        // rfind with position 0 can match only at the very start, so it gives 0 when the box's
        // text begins with the expected one and npos otherwise.
        EXPECT_EQ(0u, last.text.rfind(c.lastText, 0)) << last.text;
        EXPECT_EQ("Quodra", last.title);
        EXPECT_EQ(c.lastKind, last.style & BOX_KIND);
        EXPECT_EQ(f, last.parent);
        std::vector<int> tags;
        for (const std::string& r : svc.requests())
            tags.push_back(int(json::strToObject(r.data(), r.size())["tag"].asInt()));
        EXPECT_EQ(c.tags, tags);
        if (c.save.size()) {
            // The settings the registration dialog holds go back to the service.
            const std::string saveReq = svc.requests().at(2);
            const json::Object body = json::strToObject(saveReq.data(), saveReq.size())["body"].asObject();
            // The scripted settings reply had no SrvFileExts, so finding the list here shows that
            // the client sends its whole settings and does not just echo what it received.
            EXPECT_TRUE(body["SrvFileExts"].isArray()) << saveReq;
        }
        EXPECT_TRUE(f->IsShown());
        f->Destroy();
        ASSERT_TRUE(waitGone());
    }
}

TEST_F(MainFrameTest, InvalidSettingsGiveInitializationFailedAndTheHiddenWindowEnds) {
    // A drop-only run's main window is iconized: its boxes have no parent.
    for (bool dropOnly : {false, true}) {
        SCOPED_TRACE(dropOnly ? "drop-only run" : "normal run");
        recorder().reset();
        app().dropOnly = dropOnly;
        ScriptedService svc;
        svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(R"({"SpoolerId":-1})")});
        LogMark mark;
        recorder().answerNext(wxID_OK);
        MainFrame* f = start(svc.portText());
        ASSERT_TRUE(pumpUntil([&] { return !recorder().boxes().empty(); }));
        // The box is copied, so the checks do not depend on the recorder's list while the window
        // goes on to end.
        const ShownBox box = recorder().boxes()[0];
        EXPECT_EQ(INIT_FAILED, box.text);
        EXPECT_EQ("Quodra", box.title);
        EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE), box.style & BOX_KIND);
        // The window may already be on its way out, so f is only compared here and not followed.
        EXPECT_EQ(dropOnly ? nullptr : f, box.parent);
        EXPECT_TRUE(waitGone());
        EXPECT_EQ(1u, countOf(mark.text(), "ERR:Ipc \"Get Configuration\" request with invalid configuration data\n"));
    }
}

// ---- ending -----------------------------------------------------------------------

TEST_F(MainFrameTest, ClosingWithARequestPendingIconizesAndThatRequestsEndEndsTheClient) {
    // The window counts as iconized only once a window manager reports it, so the wait for
    // IsIconized() below needs one running.
    WindowManager wm;
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::hold(REGISTERED)});
    MainFrame* f = start(svc.portText());
    ASSERT_TRUE(pumpUntil([&] { return svc.heldCount() == 1; }));
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(1, f->pendingRequests());
    f->Close();
    EXPECT_TRUE(pumpUntil([&] { return f->IsIconized(); }, std::chrono::seconds(10)));
    // This gives a window that wrongly ended on Close() time to disappear, so that the next check
    // can notice it.
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(frameRef);
    svc.releaseHeld();
    EXPECT_TRUE(waitGone());
}

TEST_F(MainFrameTest, WithoutAWindowManagerAClosedWindowStillEndsWithItsLastRequest) {
    // Nobody ever reports the window iconized.
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::hold(REGISTERED)});
    MainFrame* f = start(svc.portText());
    ASSERT_TRUE(pumpUntil([&] { return svc.heldCount() == 1; }));
    menu(f, wxID_EXIT);
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(frameRef);
    // isMinimized() is true here although no window manager reported anything, so it does not
    // depend on such a report as the test above does with IsIconized().
    EXPECT_TRUE(f->isMinimized());
    svc.releaseHeld();
    EXPECT_TRUE(waitGone());
}

TEST_F(MainFrameTest, CloseAndExitWithoutRequestsEndTheWindowAtOnce) {
    for (bool viaMenu : {false, true}) {
        SCOPED_TRACE(viaMenu ? "Exit" : "close box");
        auto* f = new MainFrame();
        frameRef = f;
        f->Show();
        if (viaMenu)
            menu(f, wxID_EXIT);
        else
            f->Close();
        EXPECT_TRUE(waitGone());
    }
}

TEST_F(MainFrameTest, RequestEndingOffTheGuiThreadActsOnTheGuiThread) {
    auto* f = new MainFrame();  // hidden: it ends with its last request
    frameRef = f;
    // A living AsyncReq counts as one pending request and its destruction ends it. The unique_ptr
    // lets the test choose the thread in which that happens.
    auto req = std::make_unique<MainFrame::AsyncReq>(f);
    EXPECT_EQ(1, f->pendingRequests());
    // After join() the destructor has run to its end, yet no events were handled on this thread.
    // The unchanged count below thus shows that the work was handed over to the GUI thread.
    std::thread([&] { req.reset(); }).join();
    EXPECT_EQ(1, f->pendingRequests());  // not yet: the GUI thread counts
    EXPECT_TRUE(frameRef);
    EXPECT_TRUE(waitGone());

    auto* g = new MainFrame();
    frameRef = g;
    // The exit check itself is also called from another thread here; the window goes only when the
    // GUI thread handles events again.
    std::thread([&] { g->checkToExit(); }).join();
    EXPECT_TRUE(frameRef);
    EXPECT_TRUE(waitGone());
}

TEST_F(MainFrameTest, DropOnlyStartStaysIconizedUntilItsRequestsEnd) {
    WindowManager wm;
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::hold(REGISTERED)});
    app().dropOnly = true;
    LogMark mark;
    MainFrame* f = start(svc.portText());
    ASSERT_TRUE(pumpUntil([&] { return svc.heldCount() == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return f->IsIconized(); }, std::chrono::seconds(10)));
    // An iconized window still counts as shown for the framework, so both checks hold at once.
    EXPECT_TRUE(f->IsShown());
    EXPECT_EQ(nullptr, splash());
    EXPECT_NE(nullptr, dynamic_cast<MainFrame::FileDropTarg*>(f->dropZone()->GetDropTarget()));
    // Nobody closes this window: in a drop-only run the end of the last request is enough to end
    // it.
    svc.releaseHeld();
    EXPECT_TRUE(waitGone());
    const std::string log = mark.text();
    EXPECT_EQ(1u, countOf(log, "Main wnd minimized on delay show\n"));
    EXPECT_FALSE(contains(log, "Showing main window"));
}

TEST_F(MainFrameTest, StartWithPathsAgainstTheRealServiceEndsByItself) {
    WindowManager wm;
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    useService(std::to_string(svc.ipcPort));
    TempDir files;
    writeFile(files.path() / "a.pdf", "%PDF-1.4 x");
    const std::string path = (files.path() / "a.pdf").string();
    std::vector<std::wstring> wide{L"QuodraUI", wxString::FromUTF8(path).ToStdWstring()};
    // The entries point into the strings of `wide`, which must stay alive and unchanged as long as
    // they are used. The closing null is not counted, hence the 2 below.
    std::vector<wchar_t*> argv{&wide[0][0], &wide[1][0], nullptr};
    app().argc = 2;
    app().argv.Init(2, argv.data());
    // The qualified name calls this class's own OnInit even if the running application object
    // overrides it.
    ASSERT_TRUE(app().QuodraUIApp::OnInit());
    frameRef = app().mainFrame;
    // The window is gone when the wait ends, so its state is noted at each look during the wait.
    // One look that finds it shown and not minimized is enough to fail the test.
    bool everShownNormally = false;
    EXPECT_TRUE(pumpUntil([&] {
        if (frameRef && frameRef->IsShown() && !frameRef->isMinimized())
            everShownNormally = true;
        return !frameRef;
    }, std::chrono::seconds(30)));
    EXPECT_FALSE(everShownNormally);
}

TEST_F(MainFrameTest, NoWindowsStartWithAnUnregisteredNodeShowsNothingWritesOneLineAndEnds) {
    SvcProcess svc(UNREGISTERED);
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    TempDir root, home;
    fs::create_directories(root.path() / "etc/Velmo");
    writeFile(root.path() / "etc/Velmo/QuodraUIConfig.json",
              R"({"svcHost": "127.0.0.1", "svcPort": ")" + std::to_string(svc.ipcPort) + "\"}");
    // A separate process is used because the exit code and the log file are what is checked. Its
    // environment is spelled out, and the settings it reads and the log it writes both lie under
    // the temporary root.
    ChildProcess proc({std::string(QUODRA_BIN_DIR) + "/QuodraUI", "-noui"},
                      {"PATH=/usr/bin:/bin", "HOME=" + home.str(), "QUODRA_ROOT=" + root.str(), "LC_ALL=C.UTF-8",
                       "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory",
                       "XDG_RUNTIME_DIR=" + home.str(), "DISPLAY=" + GuiEnv::current->display()});
    // A box would wait for an answer that never comes.
    const ChildResult r = proc.finish(std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string log = readFile(root.path() / "var/log/Velmo/QuodraUI.log");
    EXPECT_EQ(1u, countOf(log, "ERR:UI is disabled but service is not registered. Exitting prematurely\n")) << log;
    // Together with the line above this means that the expected error is the only one in the log.
    EXPECT_EQ(1u, countOf(log, "ERR:"));
    EXPECT_FALSE(contains(log, "Showing main window"));
    EXPECT_TRUE(contains(log, "Exiting the instance"));
}

// ---- browse and drop ------------------------------------------------------------------

TEST_F(MainFrameTest, BrowseAsksForTheSettingsAndOffersEveryFileUnderTheAcceptedTypes) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    WatchedFrame* f = start(std::to_string(svc.ipcPort));
    ASSERT_TRUE(waitIdle());

    // The button: the user cancels.
    recorder().answerNext(wxID_CANCEL);
    click(f->dropZone(), MainFrame::ID_BROWSE_BTN);
    // Zero pending requests alone would not show that the dialog had been opened, so the wait asks
    // for the recorded box too.
    ASSERT_TRUE(pumpUntil([&] { return !recorder().boxes().empty() && f->pendingRequests() == 0; }));
    const ShownBox box = recorder().boxes()[0];
    EXPECT_EQ("wxFileDialog", box.kind);
    EXPECT_EQ("Select files to upload", box.text);
    // The part before the bar is only the text shown to the user. The pattern after it is a bare
    // star, so files of other types can be chosen as well.
    EXPECT_EQ("Accepted Files (*.pdf;*.ps;*.xps;*.oxps;*.xml;*.json;*.js;*.csv;*.xls;*.xlsx;*.ods;*.zip;*.tar;"
              "*.qdj;*.qdk)|*",
              box.wildcard);
    EXPECT_EQ(long(wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST),
              box.style & (wxFD_OPEN | wxFD_SAVE | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST));
    EXPECT_EQ(f, box.parent);
    EXPECT_TRUE(f->drops.empty());

    // The menu: the user picks a file.
    TempDir files;
    const fs::path chosen = files.path() / "chosen.pdf";
    writeFile(chosen, "%PDF-1.4 x");
    // This runs while the dialog's modal loop is active, so it may pump events until the dialog
    // reports the path. Ending the dialog earlier could return no selection.
    recorder().driveNext([chosen](wxDialog* dlg) {
        auto* fd = dynamic_cast<wxFileDialog*>(dlg);
        fd->SetPath(chosen.string());
        // The native dialog takes the path in its own time.
        EXPECT_TRUE(pumpUntil(
            [&] {
                wxArrayString paths;
                fd->GetPaths(paths);
                return paths.size() == 1 && paths[0] == chosen.string();
            },
            std::chrono::seconds(5)));
        fd->EndModal(wxID_OK);
    });
    menu(f, MainFrame::ID_MENU_BROWSE);
    ASSERT_TRUE(pumpUntil([&] { return !f->drops.empty() && f->pendingRequests() == 0; }));
    EXPECT_EQ(std::vector<std::vector<std::string>>{{chosen.string()}}, f->drops);
}

struct BrowseFaultCase {
    const char* name;
    ScriptedService::Answer settings;
    std::string text;  // a prefix of the box's text, or empty: the file dialog
    std::string wildcard;
};

TEST_F(MainFrameTest, BrowseWithSettingsThatAreInvalidFailOrHoldBadTypesNeverEndsTheClient) {
    using S = ScriptedService;
    const BrowseFaultCase cases[] = {
        {"invalid settings", S::reply(R"({"SpoolerId":-1})"),
         "Invalid configuration. Contact customer service for help.", ""},
        {"transfer failure", S::close(), "Service communication failure.\n\n\"Get Configuration\" request failed. ",
         ""},
        {"a type that is no text", S::reply(R"({"AccountId":"ACC","SpoolerId":7,"PublicKey":"K",)"
                                            R"("SrvFileExts":["pdf",7,"a|b"]})"),
         "", "Accepted Files (*.pdf)|*"},
    };
    for (const BrowseFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        ScriptedService svc;
        // The first reply serves the start sequence, which must succeed so that the window is
        // usable. The second is the one that the browse command gets.
        svc.script(Ipc::GetCfg::TAG, {S::reply(REGISTERED), c.settings});
        WatchedFrame* f = start(svc.portText());
        ASSERT_TRUE(waitIdle());
        recorder().answerNext(c.text.empty() ? wxID_CANCEL : wxID_OK);
        menu(f, MainFrame::ID_MENU_BROWSE);
        ASSERT_TRUE(pumpUntil([&] { return !recorder().boxes().empty() && f->pendingRequests() == 0; }));
        const ShownBox& box = recorder().boxes()[0];
        // In the last case the number 7 is no text and "a|b" contains the bar that separates the
        // parts of a wildcard. Both are left out, and only *.pdf remains in the list.
        if (c.text.empty()) {
            EXPECT_EQ("wxFileDialog", box.kind);
            EXPECT_EQ(c.wildcard, box.wildcard);
        } else {
            EXPECT_EQ(0u, box.text.rfind(c.text, 0)) << box.text;
            EXPECT_EQ("Quodra", box.title);
            EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP), box.style & BOX_KIND);
            EXPECT_EQ(f, box.parent);
        }
        EXPECT_TRUE(frameRef);
        f->Destroy();
        ASSERT_TRUE(waitGone());
    }
}

TEST_F(MainFrameTest, DropZoneTakesFilesWithTheCopyCursorAndOpensADropDialogForThem) {
    auto* watched = new WatchedFrame();
    // The target is called directly and not given to a window, which would take ownership of it;
    // it can therefore live on the stack.
    MainFrame::FileDropTarg target(watched);
    for (wxDragResult asked : {wxDragMove, wxDragCopy, wxDragLink, wxDragNone})
        EXPECT_EQ(wxDragCopy, target.OnDragOver(10, 10, asked));
    wxArrayString paths;
    paths.Add("/tmp/a.pdf");
    paths.Add(wxString::FromUTF8("/tmp/caf\xC3\xA9 b"));
    EXPECT_TRUE(target.OnDropFiles(10, 10, paths));
    // The second path has a two-byte UTF-8 letter and a blank in it, and both must come through
    // unchanged and within the same drop.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/tmp/a.pdf", "/tmp/caf\xC3\xA9 b"}}), watched->drops);
    watched->Destroy();

    // The window's own: a drop dialog of its own, in copy manner.  What the
    // dialog then does is its own business; here it says nothing and ends
    // on a service that knows no node.
    ScriptedService svc;
    useService(svc.portText());
    app().noUI = true;
    auto* f = new MainFrame();
    frameRef = f;
    f->Show();
    MainFrame::FileDropTarg real(f);
    EXPECT_TRUE(real.OnDropFiles(10, 10, paths));
    // The dialog is looked up afresh each time among the window's children, because it ends itself
    // and a kept pointer would outlive it.
    auto dropDlg = [f]() -> DropFilesDlg* {
        for (wxWindow* w : f->GetChildren())
            if (auto* d = dynamic_cast<DropFilesDlg*>(w))
                return d;
        return nullptr;
    };
    ASSERT_NE(nullptr, dropDlg());
    EXPECT_EQ(DropFilesDlg::DropHow::copy, dropDlg()->dropHow());
    EXPECT_TRUE(pumpUntil([&] { return f->pendingRequests() == 0 && !dropDlg(); }));
    f->Destroy();
    EXPECT_TRUE(waitGone());
}

// ---- menus ---------------------------------------------------------------------------

TEST_F(MainFrameTest, HelpMenuOpensItsAddressesThroughTheRecordingXdgOpen) {
    XdgOpenRecorder xdg;
    auto* f = new MainFrame();
    f->Show();
    menu(f, MainFrame::ID_MENU_HELP);
    // Each address is awaited before the next is asked for, so that the order in the recorded list
    // is certain.
    ASSERT_TRUE(xdg.waitCount(1));
    menu(f, MainFrame::ID_MENU_WEBSITE);
    ASSERT_TRUE(xdg.waitCount(2));
    // The first question is declined and must open nothing; only the second adds the third
    // address.
    recorder().answerNext(wxID_CANCEL);
    menu(f, MainFrame::ID_MENU_LIVE_HELP);
    recorder().answerNext(wxID_OK);
    menu(f, MainFrame::ID_MENU_LIVE_HELP);
    ASSERT_TRUE(xdg.waitCount(3));
    // An address opened in spite of the cancel could still arrive late. It would show up as a
    // fourth entry in the list checked next.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ((std::vector<std::string>{ProductLinks::HELP_PAGE_URL, ProductLinks::WEBSITE_URL,
                                        ProductLinks::LIVE_HELP_URL}),
              xdg.opened());
    ASSERT_EQ(2u, recorder().boxes().size());
    for (const ShownBox& box : recorder().boxes()) {
        EXPECT_EQ("Do you want to download Velmo Live Help?", box.text);
        EXPECT_EQ("Quodra", box.title);
        EXPECT_EQ(long(wxOK | wxCANCEL | wxICON_QUESTION | wxCENTRE), box.style & BOX_KIND);
        EXPECT_EQ(nullptr, box.parent);
    }
    f->Destroy();
}

TEST_F(MainFrameTest, BrowserThatFailsGivesTheClientsOwnMessageOnly) {
    XdgOpenRecorder xdg(false);
    auto* f = new MainFrame();
    f->Show();
    recorder().answerNext(wxID_OK);
    menu(f, MainFrame::ID_MENU_HELP);
    pumpFor(std::chrono::milliseconds(300));  // a box of the framework's own would come now
    ASSERT_EQ(1u, recorder().boxes().size());
    const ShownBox& box = recorder().boxes()[0];
    EXPECT_EQ(std::string("Failed to open default browser for ") + ProductLinks::HELP_PAGE_URL, box.text);
    EXPECT_EQ("Quodra", box.title);
    EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE), box.style & BOX_KIND);
    EXPECT_EQ(nullptr, box.parent);
    f->Destroy();
}

TEST_F(MainFrameTest, MenusOpenTheirDialogsAndAboutTwiceShowsOneBox) {
    auto* f = new MainFrame();
    f->Show();
    const std::pair<int, const char*> dialogs[] = {
        {MainFrame::ID_MENU_UPLOADED, "Quodra Recent Uploads"},
        {MainFrame::ID_MENU_CONFIG, "Quodra Service Configuration"},
        {MainFrame::ID_MENU_CONFIG_CLIENT, CLIENT_SETTINGS_TITLE},
    };
    for (const auto& d : dialogs) {
        // The dialogs are modal and end inside menu(), so each answer has to be queued before its
        // command is sent.
        recorder().answerNext(wxID_CANCEL);
        menu(f, d.first);
    }
    ASSERT_EQ(3u, recorder().boxes().size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dialogs[i].second, recorder().boxes()[i].title);
        EXPECT_EQ(f, recorder().boxes()[i].parent);
    }

    auto aboutBoxes = [] {
        std::vector<AboutDlg*> boxes;
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* a = dynamic_cast<AboutDlg*>(w))
                boxes.push_back(a);
        return boxes;
    };
    menu(f, MainFrame::ID_MENU_ABOUT);
    ASSERT_EQ(1u, aboutBoxes().size());
    AboutDlg* first = aboutBoxes()[0];
    EXPECT_TRUE(first->IsShown());
    EXPECT_FALSE(first->IsModal());
    EXPECT_EQ(f, first->GetParent());
    menu(f, MainFrame::ID_MENU_ABOUT);
    // The old box is replaced, not raised: a different object must remain. The wait is needed
    // because the old one may still be listed until its deletion is carried out.
    ASSERT_TRUE(pumpUntil([&] { return aboutBoxes().size() == 1 && aboutBoxes()[0] != first; }));
    EXPECT_TRUE(aboutBoxes()[0]->IsShown());
    // Closed by the user it is only hidden; About shows a new one.
    aboutBoxes()[0]->Close();
    menu(f, MainFrame::ID_MENU_ABOUT);
    // A hidden box is still in the list of top-level windows, so the count alone would be met by
    // the one just closed; the remaining box must also be shown.
    ASSERT_TRUE(pumpUntil([&] { return aboutBoxes().size() == 1 && aboutBoxes()[0]->IsShown(); }));
    f->Destroy();
    // The About box is a child of the main window and has to go with it, leaving no top-level
    // window behind.
    EXPECT_TRUE(pumpUntil([] { return wxTopLevelWindows.empty(); }));
}

}  // namespace
