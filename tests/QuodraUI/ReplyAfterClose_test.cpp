// A reply that arrives after its window has ended reaches nothing: not a
// dialog closed, ended modally, destroyed or deleted while its request was
// out, nor the drop window ended while the service held its answer.  The
// replies are handed over while a destroyed window still waits for its
// deferred deletion, so that only the processor's own check keeps them away.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/weakref.h>
#include <boost/filesystem.hpp>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "IpcCmdsQuodra.h"
#include "MainFrame.h"
#include "Modal.h"
#include "NotificationRecorder.h"
#include "QuodraUIApp.h"
#include "ScriptedService.h"
#include "SvcCmdProcessor.h"
#include "TempDir.h"
#include "WxStrings.h"
#include "wxDialogExtra.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string SETTINGS = R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                             R"("SrvFileExts":["pdf"]})";

// Handles the events queued for the GUI thread (the replies' hand-overs and
// the processors' ends) but no idle work, so a window scheduled for
// destruction stays in being, until `pred` holds or `limit` has passed.
// Returns: the last value of `pred`.
template <class Pred>
bool handleQueuedOnly(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What the probe's processor saw; outlives dialog and processor.
struct Seen {
    int answers = 0;  // replies and failures that arrived
    int reached = 0;  // of those, the ones that found the dialog
};

// The smallest dialog with a reply processor of its own.
class ProbeDlg : public wxDialogExtra {
public:
    class Proc : public WindowCmdProcessor<ProbeDlg> {
    public:
        Proc(MainFrame* mainFrame, ProbeDlg* dlg, std::shared_ptr<Seen> seen)
            : WindowCmdProcessor<ProbeDlg>(mainFrame, dlg), m_seen(std::move(seen)) {}

        void visit(Ipc::Resume&) override { arrived(); }

        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI>, const std::string&) override {
            arrived();
            return false;
        }

    private:
        void arrived() {
            ++m_seen->answers;
            if (ProbeDlg* dlg = window())
                dlg->answered();
        }

        std::shared_ptr<Seen> m_seen;
    };

    ProbeDlg(MainFrame* mainFrame, std::shared_ptr<Seen> seen)
        : wxDialogExtra(mainFrame, wxID_ANY, "Probe"), m_mainFrame(mainFrame), m_seen(std::move(seen)) {}

    // Sends one request whose reply the service holds; only the request
    // keeps the processor.
    void ask() {
        auto proc = SvcCmdProcessor::create<Proc>(m_mainFrame, this, m_seen);
        proc->sendCmd(std::make_shared<Ipc::Resume>(proc));
    }

    void answered() { ++m_seen->reached; }

private:
    MainFrame* const m_mainFrame;
    std::shared_ptr<Seen> m_seen;
};

class ReplyAfterCloseTest : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = svc.portText();
        frame = new MainFrame();
        // A shown main window stays when its last request ends.
        frame->Show();
    }

    bool waitHeld() {
        return pumpUntil([&] { return svc.heldCount() == 1; });
    }

    ScriptedService svc;
    wxWeakRef<MainFrame> frame;
};

struct DialogEndCase {
    const char* name;
    bool modal;                          // runs modally, on the opener's stack
    std::function<void(ProbeDlg*)> end;  // with the reply held; null: stays open
    bool stillThere;                     // the dialog object when the reply comes
    int reached;
};

TEST_F(ReplyAfterCloseTest, AReplyAfterItsDialogEndedReachesNothingAndItsRequestEnds) {
    const DialogEndCase cases[] = {
        {"open, the control", false, nullptr, true, 1},
        {"closeDialog of a modeless dialog", false, [](ProbeDlg* d) { d->closeDialog(wxID_CANCEL); }, true, 0},
        {"EndModal of a modal run", true, [](ProbeDlg* d) { d->EndModal(wxID_CANCEL); }, true, 0},
        {"Destroy, its deletion still deferred", false, [](ProbeDlg* d) { d->Destroy(); }, true, 0},
        {"delete", false, [](ProbeDlg* d) { delete d; }, false, 0},
    };
    svc.script(Ipc::Resume::TAG, {ScriptedService::hold(R"({"ok":true})")});
    for (const DialogEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        const auto askAndEnd = [&](ProbeDlg* dlg) {
            dlg->ask();
            ASSERT_TRUE(waitHeld());
            if (c.end)
                c.end(dlg);
        };
        wxWeakRef<ProbeDlg> ref;
        // Releases the reply and handles it while the dialog object is as
        // its end left it.
        const auto late = [&] {
            EXPECT_EQ(1, frame->pendingRequests());
            svc.releaseHeld();
            EXPECT_TRUE(handleQueuedOnly([&] { return seen->answers == 1 && frame->pendingRequests() == 0; }));
            EXPECT_EQ(c.stillThere, bool(ref));
        };
        if (c.modal) {
            // The opener still holds the dialog when the reply comes.
            ProbeDlg dlg(frame.get(), seen);
            ref = &dlg;
            EXPECT_EQ(wxID_CANCEL, runModal(dlg, [&] { askAndEnd(&dlg); }));
            late();
        } else {
            auto* dlg = new ProbeDlg(frame.get(), seen);  // a top-level window: the framework's
            ref = dlg;
            dlg->Show();
            askAndEnd(dlg);
            late();
        }
        EXPECT_EQ(1, seen->answers);
        EXPECT_EQ(c.reached, seen->reached);
        EXPECT_EQ(0, frame->pendingRequests());
        if (ref)
            ref->Destroy();
        pumpUntil([&] { return !ref; });
    }
    EXPECT_TRUE(recorder().boxes().empty());
}

struct DropEndCase {
    const char* name;
    std::vector<ScriptedService::Answer> settings;
    std::vector<ScriptedService::Answer> drops;
    std::vector<int> tags;  // the requests the service received
};

TEST_F(ReplyAfterCloseTest, AReplyAfterTheDropWindowEndedChangesNothing) {
    const DropEndCase cases[] = {
        {"the settings reply held", {ScriptedService::hold(SETTINGS)}, {ScriptedService::reply(R"({"ok":true})")}, {4}},
        {"the file drop's reply held",
         {ScriptedService::reply(SETTINGS)},
         {ScriptedService::hold(R"({"ok":true})")},
         {4, 10}},
    };
    NotificationRecorder notes;
    for (const DropEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService dropSvc;
        dropSvc.script(4, c.settings);
        dropSvc.script(10, c.drops);
        ClientSettings::inst().svcPort = dropSvc.portText();
        auto* f = new MainFrame();
        wxWeakRef<MainFrame> mainFrame = f;
        f->Show();
        TempDir dir;
        const fs::path item = dir.path() / "a.pdf";
        writeFile(item, "content");
        wxArrayString paths;
        paths.Add(path2wxS(item));
        wxWeakRef<DropFilesDlg> dlg = new DropFilesDlg(f, paths, DropFilesDlg::DropHow::move);
        ASSERT_TRUE(pumpUntil([&] { return dropSvc.heldCount() == 1; }));
        std::weak_ptr<DropFilesDlg::SvcReplyProc> proc = dlg->replyProc();
        dlg->done();
        dropSvc.releaseHeld();
        EXPECT_TRUE(handleQueuedOnly([&] { return proc.expired() && mainFrame->pendingRequests() == 0; }));
        EXPECT_TRUE(dlg) << "deleted before the reply came";

        pumpFor(std::chrono::milliseconds(300));
        EXPECT_FALSE(dlg);
        EXPECT_EQ(0, mainFrame->pendingRequests());
        EXPECT_TRUE(fs::exists(item)) << "a move that ended removes nothing";
        std::vector<int> tags;
        for (const std::string& line : dropSvc.requests()) {
            const json::Object req = json::strToObject(line.data(), line.size());
            tags.push_back(int(req["tag"].asInt()));
        }
        EXPECT_EQ(c.tags, tags) << "nothing sent after the window ended";
        f->Destroy();
        pumpUntil([&] { return !mainFrame; });
    }
    EXPECT_TRUE(recorder().boxes().empty());
    EXPECT_TRUE(notes.notifications().empty());
}

}  // namespace
