// The QuodraUI program started with a path against a node that is not
// registered, run as a program of its own on a display with a window
// manager, and driven with the keyboard as a user would: every box that
// waits for an answer is the topmost window with the focus while it waits,
// alone on screen but for the dialog it belongs to, and answering it leads
// on to the next.  Registering lets the drop go out; leaving the
// registration ends the drop with its own refusal.  No progress window ever
// shows beside a box.

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>
#include <boost/filesystem.hpp>

#include "ChildProcess.h"
#include "GuiEnv.h"
#include "GuiTest.h"
#include "LogText.h"
#include "Screenshot.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "XDesktop.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const char* const UNREGISTERED = R"({"AccountId":"","SpoolerId":0,"KeyId":0,"PublicKey":""})";

const char* const REGISTRATION = "Quodra Registration";  // the dialog and its own boxes
const char* const MAIN_CAPTION = "Quodra";               // the start sequence's boxes
const char* const DROP_CAPTION = "Quodra Upload";        // the drop's boxes

class UnregisteredDropTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        svc.start();
        ASSERT_TRUE(svc.waitLog("This node is not registered"));
        fs::create_directories(root.path() / "etc/Velmo");
        writeFile(root.path() / "etc/Velmo/QuodraUIConfig.json",
                  R"({"svcHost": "127.0.0.1", "svcPort": ")" + std::to_string(svc.ipcPort) + "\"}");
        doc = docs.path() / "a.pdf";
        writeFile(doc, "%PDF-1.4 a document");
    }

    // Starts `QuodraUI <doc>` on this display.
    void startClient() {
        client = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(QUODRA_BIN_DIR) + "/QuodraUI", doc.string()},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.str(), "QUODRA_ROOT=" + root.str(),
                                     "LC_ALL=C.UTF-8", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory",
                                     "XDG_RUNTIME_DIR=" + home.str(), "DISPLAY=" + GuiEnv::current->display()});
    }

    static std::vector<std::string> titles(const std::vector<XDesktop::Win>& wins) {
        std::vector<std::string> out;
        for (const XDesktop::Win& w : wins)
            out.push_back(w.title);
        return out;
    }

    // Notes every moment at which a window without a title (the borderless
    // progress window) is on screen together with a box.
    void watchForProgressBesideABox(const std::vector<XDesktop::Win>& wins) {
        bool untitled = false, titled = false;
        for (const XDesktop::Win& w : wins)
            (w.title.empty() ? untitled : titled) = true;
        if (untitled && titled)
            progressBesideBox.push_back(titles(wins));
    }

    // Waits until a window not seen before, titled `title`, is the topmost
    // window on screen and has the focus, and the windows on screen are
    // `onScreen` from bottom to top.  Returns: that window (id 0 when it
    // never came; the test has then failed).
    XDesktop::Win waitForTurn(const std::string& title, const std::vector<std::string>& onScreen,
                              const std::string& shot) {
        SCOPED_TRACE("waiting for \"" + title + "\" (" + shot + ")");
        std::vector<XDesktop::Win> wins;
        unsigned long active = 0;
        const bool came = pumpUntil(
            [&] {
                wins = desk.shown();
                active = desk.active();
                watchForProgressBesideABox(wins);
                if (wins.empty() || !client->running())
                    return false;
                const XDesktop::Win& top = wins.back();
                return !seen.count(top.id) && top.title == title && active == top.id && titles(wins) == onScreen;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(came) << "on screen, bottom to top: " << ::testing::PrintToString(titles(wins))
                          << "; the top one has the focus: "
                          << (!wins.empty() && active == wins.back().id ? "yes" : "no")
                          << "; the client runs: " << (client->running() ? "yes" : "no");
        if (!came)
            return XDesktop::Win();
        const XDesktop::Win top = wins.back();
        seen.insert(top.id);
        saveShot(wxRect(0, 0, 1024, 768), "UnregisteredDrop-" + shot, std::chrono::milliseconds(300));
        return top;
    }

    // Keys go wherever the focus is, as a user's would.
    void key(int code) {
        sim.Char(code);
        pumpFor(std::chrono::milliseconds(50));
    }

    void type(const std::string& text) {
        sim.Text(text.c_str());
        pumpFor(std::chrono::milliseconds(50));
    }

    // Waits until `w` has left the screen, at most `limit`.
    bool gone(const XDesktop::Win& w, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return pumpUntil(
            [&] {
                const std::vector<XDesktop::Win> wins = desk.shown();
                watchForProgressBesideABox(wins);
                for (const XDesktop::Win& x : wins)
                    if (x.id == w.id)
                        return false;
                return true;
            },
            limit);
    }

    std::string clientLog() const { return readFile(root.path() / "var/log/Velmo/QuodraUI.log"); }

    WindowManager wm;
    SvcProcess svc{UNREGISTERED};
    TempDir root, home, docs;
    fs::path doc;
    std::unique_ptr<ChildProcess> client;
    XDesktop desk;
    wxUIActionSimulator sim;
    std::set<unsigned long> seen;
    std::vector<std::vector<std::string>> progressBesideBox;
};

TEST_F(UnregisteredDropTest, EachBoxWaitsOnTopInTurnAndTheDropGoesOutOnceTheNodeIsRegistered) {
    startClient();

    const XDesktop::Win dlg = waitForTurn(REGISTRATION, {REGISTRATION}, "1-registration");
    ASSERT_NE(0u, dlg.id);
    key(WXK_TAB);  // from the address to the account code
    type("TESTACCT");
    key(WXK_TAB);
    type("Secret42");
    key(WXK_RETURN);  // Register, the default button

    const XDesktop::Win succeeded = waitForTurn(REGISTRATION, {REGISTRATION, REGISTRATION}, "2-registered");
    ASSERT_NE(0u, succeeded.id);
    key(WXK_RETURN);
    EXPECT_TRUE(gone(succeeded));

    const XDesktop::Win welcome = waitForTurn(MAIN_CAPTION, {MAIN_CAPTION}, "3-welcome");
    ASSERT_NE(0u, welcome.id);
    key(WXK_RETURN);

    // The drop goes out with the registered node and the client ends by
    // itself.
    const ChildResult r = client->finish(std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(progressBesideBox.empty()) << ::testing::PrintToString(progressBesideBox);

    const std::string settings = readFile(svc.settingsPath());
    const json::Object saved = json::strToObject(settings.data(), settings.size());
    EXPECT_EQ(101, saved["SpoolerId"].asInt());
    EXPECT_EQ("TESTACCT", saved["AccountId"].asStringSafe());
    const std::string log = clientLog();
    EXPECT_TRUE(contains(log, "Registration call response with node:101")) << log;
    EXPECT_TRUE(contains(log, "Dropped path " + doc.string())) << log;
    EXPECT_FALSE(contains(log, "Drop operation failed")) << log;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const json::Object& s : svc.keptSessions())
                if (SvcProcess::fileNames(s) == std::vector<std::string>{"a.pdf"})
                    return true;
            return false;
        },
        std::chrono::seconds(60)))
        << svc.log();
    EXPECT_TRUE(fs::exists(doc)) << "copied, not moved";
}

TEST_F(UnregisteredDropTest, LeavingTheRegistrationGivesItsMessageThenTheDropsRefusalEachOnTopInTurn) {
    startClient();

    const XDesktop::Win dlg = waitForTurn(REGISTRATION, {REGISTRATION}, "4-registration");
    ASSERT_NE(0u, dlg.id);
    // Closed as through its close box (the window manager's Alt+F4).  A
    // loaded machine now and then loses the synthetic key on its way through
    // the X server and the window manager, so it is pressed again while the
    // dialog is still there; a dialog that ignored the close would stay
    // through every press.
    bool closed = false;
    for (int press = 0; press < 3 && !closed; ++press) {
        sim.Char(WXK_F4, wxMOD_ALT);
        closed = gone(dlg, std::chrono::seconds(5));
    }
    ASSERT_TRUE(closed) << "the registration dialog stayed through three closes";

    const XDesktop::Win left = waitForTurn(MAIN_CAPTION, {MAIN_CAPTION}, "5-not-registered");
    ASSERT_NE(0u, left.id);
    key(WXK_RETURN);

    const XDesktop::Win refused = waitForTurn(DROP_CAPTION, {DROP_CAPTION}, "6-drop-refused");
    ASSERT_NE(0u, refused.id);
    key(WXK_RETURN);

    const ChildResult r = client->finish(std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(progressBesideBox.empty()) << ::testing::PrintToString(progressBesideBox);
    const std::string log = clientLog();
    EXPECT_EQ(1u, countOf(log, "WARNING:Drop operation failed - not registered\n")) << log;
    EXPECT_TRUE(svc.server.calls("register_node").empty());
    EXPECT_TRUE(fs::exists(doc));
}

}  // namespace
