// The drop's progress window shows only while something is being sent: on
// a display with a window manager, a drop whose progress window is already
// up ends with a box (a refusal once the slow settings reply came, a first
// item that cannot be sent) and the box waits alone, with no progress
// window beside it; a later item that cannot be sent keeps the progress
// window only while the items sent before it await their answers.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#include <boost/filesystem.hpp>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "EventLoop.h"
#include "LogText.h"
#include "MainFrame.h"
#include "QuodraUIApp.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "WxStrings.h"
#include "XDesktop.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string CAPTION = "Quodra Upload";
const uint8_t GET_CFG = 4;
const uint8_t FILE_DROP = 10;

// A registered node's settings, with `extra` members set over them.
std::string settingsDoc(const std::string& extra = "{}") {
    const std::string base = R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                             R"("SrvFileExts":["pdf"],"IgnoredExtension":["tmp"]})";
    json::Object doc = json::strToObject(base.data(), base.size());
    json::Object more = json::strToObject(extra.data(), extra.size());
    for (const std::string& k : more.keys())
        doc.setAt(k, more[k]);
    return json::jsonToString(doc, false);
}

class DropProgressTest : public ClientGuiTest {
protected:
    // Starts a drop of `items` on an iconized main window (as in a drop-only
    // run) whose proxy points at `svc`.
    void drop(ScriptedService& svc, const std::vector<fs::path>& items) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = svc.portText();
        frame = new MainFrame();
        frame->ShowWithoutActivating();
        frame->Iconize();
        ASSERT_TRUE(loopUntil([&] { return frame->IsIconized(); }, std::chrono::seconds(10)));
        wxArrayString paths;
        for (const fs::path& p : items)
            paths.Add(path2wxS(p));
        dlg = new DropFilesDlg(frame.get(), paths, DropFilesDlg::DropHow::copy);
    }

    // The titles of the windows on screen, bottom to top; the progress
    // window has none.
    std::vector<std::string> onScreen() {
        std::vector<std::string> out;
        for (const XDesktop::Win& w : desk.shown())
            out.push_back(w.title);
        return out;
    }

    // Whether the drop's box is on screen, alone, with the focus.
    bool boxWaitsAlone() {
        const std::vector<XDesktop::Win> wins = desk.shown();
        return wins.size() == 1 && wins[0].title == CAPTION && desk.active() == wins[0].id;
    }

    // The next box of the drop runs for real: `whileOpen` runs once it is
    // on screen with the focus, then Return answers it, as a user would.
    void answerBoxWhenShown(std::function<void()> whileOpen) {
        recorder().driveNext(
            [this, whileOpen](wxDialog*) {
                const bool shown = loopUntil([&] {
                    for (const XDesktop::Win& w : desk.shown())
                        if (w.title == CAPTION && desk.active() == w.id)
                            return true;
                    return false;
                });
                EXPECT_TRUE(shown) << ::testing::PrintToString(onScreen());
                whileOpen();
                sim.Char(WXK_RETURN);
            },
            std::chrono::seconds(40));
    }

    bool runToEnd() {
        return loopUntil([&] { return !dlg && (!frame || frame->pendingRequests() == 0); }, std::chrono::seconds(20));
    }

    WindowManager wm;
    XDesktop desk;
    wxUIActionSimulator sim;
    TempDir dir;
    wxWeakRef<MainFrame> frame;
    wxWeakRef<DropFilesDlg> dlg;
};

struct RefusalCase {
    const char* name;
    std::string settings;  // the held settings reply
    std::vector<std::string> files;
    std::string emptyFolder;  // also dropped, after the files, when set
    std::string text;         // the start of the box's text
};

TEST_F(DropProgressTest, ABoxThatEndsTheDropWaitsWithoutTheProgressWindow) {
    const RefusalCase cases[] = {
        {"unregistered",
         settingsDoc(R"({"AccountId":""})"),
         {"a.pdf"},
         "",
         "Drop operation failed!\n\nYou cannot use unregistered service."},
        {"unacceptable type", settingsDoc(), {"a.pdf", "b.exe"}, "", "Drop operation failed.\n\nCan not send"},
        {"all ignorable", settingsDoc(), {"a.tmp"}, "", "Drop operation failed.\n\nAll items ignorable."},
        {"settings of the wrong shape",
         settingsDoc(R"({"IgnoredExtension":["tmp",5]})"),
         {"a.pdf"},
         "",
         "Drop files operation aborted - service communication failure."},
        {"first item cannot be sent", settingsDoc(), {}, "empty", "Drop operation failed.\n\n\""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        ScriptedService svc;
        svc.script(GET_CFG, {ScriptedService::hold(c.settings)});
        std::vector<fs::path> items;
        for (const std::string& f : c.files) {
            writeFile(dir.path() / f, "content");
            items.push_back(dir.path() / f);
        }
        if (!c.emptyFolder.empty()) {
            fs::create_directories(dir.path() / c.emptyFolder);
            items.push_back(dir.path() / c.emptyFolder);
        }
        drop(svc, items);
        // The settings reply is slow: the progress window comes up first.
        ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1 && dlg && dlg->IsShown(); }, std::chrono::seconds(5)));
        bool alone = false;
        std::vector<std::string> seen;
        answerBoxWhenShown([&] {
            alone = loopUntil([&] { return boxWaitsAlone(); }, std::chrono::seconds(5));
            seen = onScreen();
            std::string shot = std::string("DropProgress-refused-") + c.name;
            std::replace(shot.begin(), shot.end(), ' ', '-');
            saveShot(wxRect(0, 0, 1024, 768), shot, std::chrono::milliseconds(300));
        });
        svc.releaseHeld();
        ASSERT_TRUE(runToEnd());
        EXPECT_TRUE(alone) << "on screen while the box waited: " << ::testing::PrintToString(seen);
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_EQ(0u, recorder().boxes()[0].text.find(c.text)) << recorder().boxes()[0].text;
        for (const std::string& line : svc.requests())
            EXPECT_FALSE(contains(line, "\"tag\":10")) << "nothing is sent: " << line;
        if (frame)
            frame->Destroy();
        ASSERT_TRUE(loopUntil([&] { return !frame; }));
        fs::remove_all(dir.path() / c.emptyFolder);
    }
}

TEST_F(DropProgressTest, ALaterItemThatCannotBeSentKeepsTheProgressOnlyWhileTheItemsSentAwaitTheirAnswers) {
    ScriptedService svc;
    svc.script(GET_CFG, {ScriptedService::reply(settingsDoc())});
    svc.script(FILE_DROP, {ScriptedService::hold(R"({"ok":true})")});
    writeFile(dir.path() / "a.pdf", "content");
    fs::create_directories(dir.path() / "empty");
    bool progressWhileSending = false, goneOnceAnswered = false;
    std::vector<std::string> seen;
    answerBoxWhenShown([&] {
        // "a.pdf" is being sent while the box about the empty folder waits.
        progressWhileSending =
            loopUntil([&] { return svc.heldCount() == 1 && dlg && dlg->IsShown(); }, std::chrono::seconds(5));
        saveShot(wxRect(0, 0, 1024, 768), "DropProgress-later-item-sending", std::chrono::milliseconds(300));
        svc.releaseHeld();
        goneOnceAnswered =
            loopUntil([&] { return dlg && !dlg->IsShown() && boxWaitsAlone(); }, std::chrono::seconds(5));
        seen = onScreen();
    });
    drop(svc, {dir.path() / "a.pdf", dir.path() / "empty"});
    ASSERT_TRUE(runToEnd());
    EXPECT_TRUE(progressWhileSending);
    EXPECT_TRUE(goneOnceAnswered) << "on screen once answered: " << ::testing::PrintToString(seen);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_TRUE(contains(recorder().boxes()[0].text, "\n\nOther items may have already been sent!"));
}

}  // namespace
