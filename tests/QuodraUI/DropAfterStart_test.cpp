// A drop asked for while the main window's start sequence is under way (the
// paths of the command line, or files dropped on the window meanwhile)
// waits until that sequence has ended: it then checks the node as the
// sequence left it and goes to the service the sequence reached, also when
// the client settings dialog of retry mode, alone on screen with the focus
// meanwhile, corrected the address.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#include <boost/filesystem.hpp>

#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "EventLoop.h"
#include "GuiTest.h"
#include "IpcCmds.h"
#include "IpcCmdsQuodra.h"
#include "LogText.h"
#include "MainFrame.h"
#include "Modal.h"
#include "QuodraUIApp.h"
#include "RawSocket.h"
#include "ScriptedService.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "WxStrings.h"
#include "XDesktop.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string REGISTERED =
    R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY","SrvFileExts":["pdf"]})";
const std::string OK_REPLY = R"({"ok":true})";

class DropAfterStartTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        saved = ClientSettings::inst();
        resetApp();
        writeFile(dir.path() / "a.pdf", "%PDF-1.4 a");
        writeFile(dir.path() / "b.pdf", "%PDF-1.4 b");
    }

    void TearDown() override {
        GuiTest::TearDown();
        ClientSettings::inst() = saved;
        resetApp();
    }

    static QuodraUIApp& app() { return wxGetApp(); }

    static void resetApp() {
        app().dropOnly = app().noUI = app().move = false;
        app().files.clear();
        app().mainFrame = nullptr;
    }

    // Runs the application's start as `QuodraUI <path>` against the service
    // at `port`.
    void startWithPath(const std::string& port, const fs::path& path) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = port;
        wide = {L"QuodraUI", path2wxS(path).ToStdWstring()};
        argv = {&wide[0][0], &wide[1][0], nullptr};
        app().argc = 2;
        app().argv.Init(2, argv.data());
        ASSERT_TRUE(app().QuodraUIApp::OnInit());
        frame = app().mainFrame;
    }

    int dropDialogs() const {
        int n = 0;
        if (frame)
            for (wxWindow* w : frame->GetChildren())
                if (dynamic_cast<DropFilesDlg*>(w))
                    ++n;
        return n;
    }

    static std::vector<int> tags(ScriptedService& svc) {
        std::vector<int> t;
        for (const std::string& line : svc.requests())
            t.push_back(int(json::strToObject(line.data(), line.size())["tag"].asInt()));
        return t;
    }

    static std::vector<std::string> droppedNames(ScriptedService& svc) {
        std::vector<std::string> names;
        for (const std::string& line : svc.requests()) {
            const json::Object req = json::strToObject(line.data(), line.size());
            if (req["tag"].asInt() != Ipc::FileDrop::TAG)
                continue;
            json::Value files = req["body"].asObject()["files"];
            for (size_t i = 0; i < files.size(); ++i)
                names.push_back(files.asArray().at(i).asObject()["name"].asStringSafe());
        }
        return names;
    }

    ClientSettings saved;
    TempDir dir;
    std::vector<std::wstring> wide;
    std::vector<wchar_t*> argv;
    wxWeakRef<MainFrame> frame;
};

TEST_F(DropAfterStartTest, DropsAskedForDuringTheStartSequenceOpenOnlyOnceItHasEnded) {
    WindowManager wm;
    ScriptedService svc;
    // The sequence's settings reply is held; the drops' own come at once.
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::hold(REGISTERED), ScriptedService::reply(REGISTERED)});
    svc.script(Ipc::FileDrop::TAG, {ScriptedService::reply(OK_REPLY)});
    startWithPath(svc.portText(), dir.path() / "a.pdf");
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
    // Files dropped on the window meanwhile wait as well.
    wxArrayString dropped;
    dropped.Add(path2wxS(dir.path() / "b.pdf"));
    MainFrame::FileDropTarg(frame.get()).OnDropFiles(5, 5, dropped);
    loopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(0, dropDialogs());
    const std::vector<int> before = tags(svc);
    EXPECT_EQ(1, std::count(before.begin(), before.end(), Ipc::GetCfg::TAG));
    EXPECT_EQ(0, std::count(before.begin(), before.end(), Ipc::FileDrop::TAG));
    // The sequence and the two held drops.
    EXPECT_EQ(3, frame->pendingRequests());

    svc.releaseHeld();
    // Both drops go out, and the drop-only run then ends by itself.
    ASSERT_TRUE(loopUntil([&] { return !frame; }, std::chrono::seconds(20)));
    std::vector<std::string> names = droppedNames(svc);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.pdf"}), names);
    const std::vector<int> t = tags(svc);
    EXPECT_EQ(3, std::count(t.begin(), t.end(), Ipc::GetCfg::TAG));
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(DropAfterStartTest, ADropFromTheCommandLineGoesToTheServiceTheRetryDialogCorrected) {
    WindowManager wm;
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(REGISTERED)});
    svc.script(Ipc::FileDrop::TAG, {ScriptedService::reply(OK_REPLY)});
    const std::string port = svc.portText();
    // Asked for alone on screen, with the focus, while the main window is
    // iconized.
    XDesktop desk;
    std::vector<std::string> seen;
    bool alone = false;
    recorder().driveNext([&, port](wxDialog* dlg) {
        alone = loopUntil(
            [&] {
                const std::vector<XDesktop::Win> wins = desk.shown();
                seen.clear();
                for (const XDesktop::Win& w : wins)
                    seen.push_back(w.title);
                return wins.size() == 1 && wins[0].title == "Quodra Client Settings" && desk.active() == wins[0].id;
            },
            std::chrono::seconds(10));
        const int ID_HOST = 6068, ID_PORT = 6069;
        auto* host = dynamic_cast<wxTextCtrl*>(dlg->FindWindow(ID_HOST));
        auto* portCtrl = dynamic_cast<wxTextCtrl*>(dlg->FindWindow(ID_PORT));
        if (!host || !portCtrl) {
            // A box of a drop that went to the old address: answered as a
            // user would, once it is up.
            ADD_FAILURE() << "not the client settings dialog: " << dlg->GetTitle().utf8_string();
            loopFor(std::chrono::milliseconds(1000));
            wxUIActionSimulator().Char(WXK_RETURN);
            return;
        }
        host->ChangeValue("127.0.0.1");
        portCtrl->ChangeValue(port);
        // The confirming button, by its label.
        for (wxWindow* w : dlg->GetChildren())
            if (dynamic_cast<wxButton*>(w) && w->GetLabel() == "Try Again")
                click(dlg, w->GetId());
    });
    startWithPath(std::to_string(closedPort()), dir.path() / "a.pdf");
    ASSERT_TRUE(loopUntil([&] { return !frame; }, std::chrono::seconds(20)));
    EXPECT_TRUE(alone) << "on screen: " << ::testing::PrintToString(seen);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ("Quodra Client Settings", recorder().boxes()[0].title);
    EXPECT_EQ((std::vector<std::string>{"a.pdf"}), droppedNames(svc));
}

}  // namespace
