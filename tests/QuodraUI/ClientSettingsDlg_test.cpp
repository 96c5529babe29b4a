// The client connection settings dialog under a real X server: its compact
// and advanced layouts in both modes, values in and out of the controls,
// Reset All, saving, the close question (also through Escape), and retry
// mode handing the main window a proxy for the new host and port.

#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "ClientSettingsDlg.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "Modal.h"
#include "Platform.h"
#include "RawSocket.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "SvcCmdProcessor.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

// Controls are looked up by window id, so a lookup still works after a label changes, as that of
// the Advanced button does on a click.
const int ID_HOST = ClientSettingsDlg::ID_HOST, ID_PORT = ClientSettingsDlg::ID_PORT,
          ID_ADVANCED = ClientSettingsDlg::ID_ADVANCED, ID_TRACE = ClientSettingsDlg::ID_TRACE,
          ID_CONNECT = ClientSettingsDlg::ID_CONNECT, ID_PING = ClientSettingsDlg::ID_PING,
          ID_DEFAULT = ClientSettingsDlg::ID_DEFAULT, ID_WEB = ClientSettingsDlg::ID_WEB,
          ID_FILE = ClientSettingsDlg::ID_FILE, ID_RESET = ClientSettingsDlg::ID_RESET;
// This order is shared with fields() and DEFAULT_FIELDS: connect, ping, default, web, file stand
// for 7, 5, 17, 61, 71. Reordering one means reordering the others.
const int TIMEOUT_IDS[] = {ID_CONNECT, ID_PING, ID_DEFAULT, ID_WEB, ID_FILE};

const std::string TITLE = "Quodra Client Settings";
const std::string SAVED = "Client settings saved. Please restart the UI to use the new configuration.";
const std::string CANNOT_SAVE = "Cannot save changes!\n\nPlease contact customer service for help.";
const std::string RETRY_SAVE_FAILED = "Failed to save the new values!\n\nPlease contact customer service for help.";
// Box texts are compared whole, so the two line breaks and the trailing space count.
const std::string APPLY = "Apply changes?\n\n ";

// Files are compared as parsed objects, which keeps spacing and line breaks in the saved text out
// of the comparison.
json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// Escape leaves the dialog the way its close box does, in either mode.
struct EscapeCase {
    const char* name;
    const char* port;          // typed into the port field; null: nothing edited
    std::vector<int> answers;  // to the boxes that follow
    int result;                // of the modal loop
    std::vector<std::string> boxes;
    const char* file;  // the settings file afterwards; null: none
};

// Base for the dialog tests. A test builds a dialog from ClientSettings::inst(), queues answers in
// the recorder, drives the controls inside runModal(), and then checks the result code, the
// recorded boxes and the settings file. No settings file exists when a test starts.
class ClientSettingsDlgTest : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        // remove_all copes with a file, a folder or nothing at this path; the tests of failing
        // saves leave a folder there.
        fs::remove_all(stdFile());
    }

    void TearDown() override {
        fs::remove_all(stdFile());
        ClientGuiTest::TearDown();
    }

    static fs::path stdFile() { return Platform::inst()->defCfgPath(); }

    // Yields null when the id is absent or belongs to another kind of control. value() and type()
    // dereference the result at once, so they need the id of a text field.
    static wxTextCtrl* text(wxWindow* dlg, int id) { return dynamic_cast<wxTextCtrl*>(dlg->FindWindow(id)); }
    static wxButton* button(wxWindow* dlg, int id) { return dynamic_cast<wxButton*>(dlg->FindWindow(id)); }
    static std::string value(wxWindow* dlg, int id) { return text(dlg, id)->GetValue().utf8_string(); }
    // ChangeValue sends no text event, unlike SetValue. The dialog therefore has to notice an edit
    // by reading its controls when it saves or closes.
    static void type(wxWindow* dlg, int id, const std::string& v) {
        text(dlg, id)->ChangeValue(wxString::FromUTF8(v));
    }

    // Puts the whole form into one vector of eight strings (host, port, five time-outs, trace as
    // words), so a single comparison covers it and a failure prints all the values.
    static std::vector<std::string> fields(wxWindow* dlg) {
        std::vector<std::string> v{value(dlg, ID_HOST), value(dlg, ID_PORT)};
        for (int id : TIMEOUT_IDS)
            v.push_back(value(dlg, id));
        v.push_back(dynamic_cast<wxCheckBox*>(dlg->FindWindow(ID_TRACE))->GetValue() ? "trace" : "no trace");
        return v;
    }

    // Where a control stands, in dialog units relative to its parent.
    static wxPoint du(wxWindow* w) { return w->GetParent()->ConvertPixelsToDialog(w->GetPosition()); }

    // Types the case's port (if any), presses Escape, answers the boxes that
    // follow as the case says, and checks the dialog's result and its boxes.
    void escapeAsIn(const EscapeCase& c, ClientSettingsDlg& dlg) {
        // The answers must be queued before the modal loop starts, because runModal() does not
        // return until the dialog has ended and the boxes come up in between.
        for (int a : c.answers)
            recorder().answerNext(a);
        const int rc = runModal(dlg, [&] {
            if (c.port)
                type(&dlg, ID_PORT, c.port);
            pressEscape(&dlg);
        });
        EXPECT_EQ(c.result, rc);
        std::vector<std::string> texts;
        for (const ShownBox& box : recorder().boxes())
            texts.push_back(box.text);
        // Comparing the full list catches a missing box, an extra one and a wrong order alike.
        EXPECT_EQ(c.boxes, texts);
    }

    // The conversion depends on the dialog's font, so the expected growth is computed per dialog
    // instead of being a fixed number of pixels.
    static int advHeight(wxWindow* dlg) { return dlg->ConvertDialogToPixels(wxSize(0, 190)).y; }
};

// In the order of fields(): host, port, the five time-outs, trace.
const std::vector<std::string> DEFAULT_FIELDS{"localhost", "45654", "7", "5", "17", "61", "71", "no trace"};

TEST_F(ClientSettingsDlgTest, OpensCompactWithTheCurrentValuesAndAdvancedGrowsItBy190DialogUnits) {
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry mode" : "normal mode");
        // The address of this holder is what selects retry mode; the holder itself may be empty.
        // It is declared before the dialog and so outlives it.
        std::unique_ptr<Ipc::SvcProxy> holder;
        ClientSettingsDlg dlg(nullptr, retry ? &holder : nullptr);
        EXPECT_EQ(TITLE, dlg.GetTitle().utf8_string());
        EXPECT_EQ(DEFAULT_FIELDS, fields(&dlg));

        wxButton* adv = button(&dlg, ID_ADVANCED);
        wxButton* ok = button(&dlg, wxID_OK);
        EXPECT_EQ("Advanced", adv->GetLabel().utf8_string());
        EXPECT_EQ(retry ? "Try Again" : "Save", ok->GetLabel().utf8_string());
        // Compact: the confirming button sits in the row of "Advanced" (to a
        // pixel: 250 - 190 and 60 dialog units round apart).
        EXPECT_NEAR(adv->GetPosition().y, ok->GetPosition().y, 1);
        EXPECT_GT(ok->GetPosition().x, adv->GetRect().GetRight());
        // Retry mode moves the controls down by 20 dialog units to make room for its notice: the
        // host field goes from y = 10 to y = 30, the Advanced button from 60 to 80.
        const int dy = retry ? 20 : 0;
        EXPECT_EQ(wxPoint(60, 10 + dy), du(text(&dlg, ID_HOST)));
        EXPECT_EQ(wxPoint(60, 30 + dy), du(text(&dlg, ID_PORT)));
        EXPECT_EQ(wxPoint(10, 60 + dy), du(adv));
        // The advanced part lies below the dialog's lower edge.
        EXPECT_GT(dlg.FindWindow(ID_TRACE)->GetPosition().y, dlg.GetClientSize().y);

        // Taken before the first click, as the reference for both the grown and the folded layout.
        const wxSize compact = dlg.GetSize();
        const int okY = ok->GetPosition().y;

        click(&dlg, ID_ADVANCED);
        EXPECT_EQ("Hide Advanced", adv->GetLabel().utf8_string());
        EXPECT_EQ(compact.y + advHeight(&dlg), dlg.GetSize().y);
        EXPECT_EQ(compact.x, dlg.GetSize().x);
        // The confirming button moves down by exactly the amount the dialog grows, so it keeps its
        // distance from the lower edge.
        EXPECT_EQ(okY + advHeight(&dlg), ok->GetPosition().y);
        EXPECT_EQ(wxPoint(110, 250 + dy), du(ok));
        EXPECT_EQ(wxPoint(10, 250 + dy), du(button(&dlg, ID_RESET)));
        // "Hide Advanced" is longer than "Advanced", so the button has to be resized along with
        // its label or the text would be cut.
        EXPECT_EQ(adv->GetBestSize(), adv->GetSize());
        EXPECT_LT(button(&dlg, ID_RESET)->GetRect().GetBottom(), dlg.GetClientSize().y);

        click(&dlg, ID_ADVANCED);
        EXPECT_EQ("Advanced", adv->GetLabel().utf8_string());
        // Folding must give back the exact starting size; a rounding difference would otherwise
        // add up over repeated clicks.
        EXPECT_EQ(compact, dlg.GetSize());
        EXPECT_EQ(okY, ok->GetPosition().y);
    }
}

TEST_F(ClientSettingsDlgTest, ShownInFullEveryTextFitsItsControlAndTheDialog) {
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry mode" : "normal mode");
        std::unique_ptr<Ipc::SvcProxy> holder;
        ClientSettingsDlg dlg(nullptr, retry ? &holder : nullptr);
        // The advanced part has to be open here: in the compact layout its controls lie below the
        // client area and the containment check would fail.
        click(&dlg, ID_ADVANCED);
        const wxRect client(wxPoint(0, 0), dlg.GetClientSize());
        for (wxWindow* w : dlg.GetChildren()) {
            SCOPED_TRACE(w->GetLabel().utf8_string());
            EXPECT_TRUE(client.Contains(w->GetRect())) << "outside the dialog";
            if (dynamic_cast<wxStaticText*>(w)) {
                // The extent is measured in the control's own font, so the larger bold notice of
                // retry mode is judged by its real width.
                EXPECT_GE(w->GetSize().x, w->GetTextExtent(w->GetLabel()).x) << "text cut off";
            }
        }
        // A look at the layouts, with QUODRA_UI_SHOTS set.
        dlg.Move(0, 0);
        dlg.Show();
        saveShot(&dlg, std::string("ClientSettingsDlg-") + (retry ? "retry" : "normal") + "-advanced");
        // A second click folds the dialog again for the compact picture.
        click(&dlg, ID_ADVANCED);
        saveShot(&dlg, std::string("ClientSettingsDlg-") + (retry ? "retry" : "normal") + "-compact");
    }
}

TEST_F(ClientSettingsDlgTest, RetryModeShowsTheRedNoticeAboveEverythingElse) {
    std::unique_ptr<Ipc::SvcProxy> holder;
    ClientSettingsDlg retry(nullptr, &holder);
    ClientSettingsDlg normal(nullptr, nullptr);
    wxStaticText* notice = nullptr;
    for (wxWindow* w : retry.GetChildren()) {
        auto* t = dynamic_cast<wxStaticText*>(w);
        // The notice is found by its exact label, trailing space included. The assertion after the
        // loop stops the test before a null pointer is used.
        if (t && t->GetLabel() == "Client cannot connect to service! ")
            notice = t;
    }
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ(wxPoint(25, 10), du(notice));
    EXPECT_EQ(*wxRED, notice->GetForegroundColour());
    EXPECT_EQ(wxFONTWEIGHT_BOLD, notice->GetFont().GetWeight());
    // The size is relative to the dialog's font, so the check holds whatever font the system
    // supplies.
    EXPECT_EQ(retry.GetFont().GetPointSize() + 2, notice->GetFont().GetPointSize());
    for (wxWindow* w : normal.GetChildren()) {
        if (auto* t = dynamic_cast<wxStaticText*>(w)) {
            EXPECT_NE("Client cannot connect to service! ", t->GetLabel());
        }
    }
}

TEST_F(ClientSettingsDlgTest, FieldsShowTheCurrentSettingsAndResetAllShowsDefaultsWithoutSaving) {
    // The shared settings are altered before the dialog is built, because the fields are expected
    // to show them right after construction.
    ClientSettings& cs = ClientSettings::inst();
    cs.svcHost = "svc.example";
    cs.svcPort = "1234";
    cs.preInitTrace = true;
    // The arguments run connect, ping, default, web, file, as in TIMEOUT_IDS.
    cs.timeouts = Ipc::Timeouts(8, 9, 10, 120, 300);
    ClientSettingsDlg dlg(nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"svc.example", "1234", "8", "9", "10", "120", "300", "trace"}), fields(&dlg));
    click(&dlg, ID_RESET);
    EXPECT_EQ(DEFAULT_FIELDS, fields(&dlg));
    // Reset All touches the controls alone: no file appears, and the shared settings keep the host
    // set above.
    EXPECT_FALSE(fs::exists(stdFile()));
    EXPECT_EQ("svc.example", ClientSettings::inst().svcHost);
}

TEST_F(ClientSettingsDlgTest, SaveWritesOnlyTheChangedValuesAndLeavesTheRunningSettingsAlone) {
    // Taken before the dialog runs, so that the message can be counted in the log at the end.
    LogMark mark;
    ClientSettingsDlg dlg(nullptr, nullptr);
    recorder().answerNext(wxID_OK);
    const int rc = runModal(dlg, [&] {
        type(&dlg, ID_HOST, "svc.example");
        type(&dlg, ID_WEB, "120");
        // Empty text reads as 0, which stands for the default, so "ping" is missing from the file
        // expected below.
        type(&dlg, ID_PING, "");  // an empty field is that value's default
        click(&dlg, wxID_OK);
    });
    // The modal result is wxOK or wxCLOSE, not one of the ids wxID_OK or wxID_CANCEL that the
    // buttons and box answers use.
    EXPECT_EQ(wxOK, rc);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(TITLE, recorder().boxes()[0].title);
    EXPECT_EQ(SAVED, recorder().boxes()[0].text);
    EXPECT_TRUE(recorder().boxes()[0].style & wxICON_WARNING);
    EXPECT_EQ(parse(R"({"svcHost": "svc.example", "timeouts": {"web": 120}})"), parse(readFile(stdFile())));
    // In normal mode the saved values wait for a restart, so the shared settings must still equal
    // the defaults.
    EXPECT_EQ(ClientSettings(), ClientSettings::inst());
    EXPECT_EQ(1u, countOf(mark.text(), "Showing msg box \"" + TITLE + "\" with text: \"" + SAVED + "\""));
}

TEST_F(ClientSettingsDlgTest, SaveThatFailsSaysSoAndClosesWithoutOk) {
    // A file cannot be opened for writing where a folder stands, even by a privileged user, so the
    // failure does not depend on permissions.
    fs::create_directories(stdFile());  // a folder where the file should be
    ClientSettingsDlg dlg(nullptr, nullptr);
    recorder().answerNext(wxID_OK);
    const int rc = runModal(dlg, [&] {
        type(&dlg, ID_PORT, "1234");
        click(&dlg, wxID_OK);
    });
    // The dialog closes although nothing was saved; wxCLOSE instead of wxOK is how the caller can
    // tell.
    EXPECT_EQ(wxCLOSE, rc);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(CANNOT_SAVE, recorder().boxes()[0].text);
    EXPECT_TRUE(recorder().boxes()[0].style & wxICON_WARNING);
}

TEST_F(ClientSettingsDlgTest, ClosingWithoutChangesAsksNothing) {
    ClientSettingsDlg dlg(nullptr, nullptr);
    const int rc = runModal(dlg, [&] {
        // A change is judged by value, not by whether a field was touched: 7 typed over the
        // default 7 raises no question.
        type(&dlg, ID_CONNECT, "7");  // the same value typed again
        dlg.Close();
    });
    EXPECT_EQ(wxCLOSE, rc);
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(ClientSettingsDlgTest, ClosingWithChangesAsksAndCancelKeepsTheDialogOpen) {
    ClientSettingsDlg dlg(nullptr, nullptr);
    bool openAfterCancel = false;
    // The first close is answered with Cancel and must leave the dialog running; the second is
    // answered with No and must end it without saving.
    recorder().answerNext(wxID_CANCEL);
    recorder().answerNext(wxID_NO);
    const int rc = runModal(dlg, [&] {
        type(&dlg, ID_PORT, "1234");
        dlg.Close();
        // Recorded inside the modal loop, since the dialog is no longer modal once runModal() has
        // returned.
        openAfterCancel = dlg.IsModal() && dlg.IsShown();
        dlg.Close();
    });
    EXPECT_TRUE(openAfterCancel);
    EXPECT_EQ(wxCLOSE, rc);
    ASSERT_EQ(2u, recorder().boxes().size());
    for (const ShownBox& box : recorder().boxes()) {
        EXPECT_EQ(APPLY, box.text);
        EXPECT_EQ(TITLE, box.title);
        // Masking with the same flags and comparing for equality demands all three buttons; a
        // plain truth test would pass with one.
        EXPECT_EQ(wxYES_NO | wxCANCEL, box.style & (wxYES_NO | wxCANCEL));
        EXPECT_TRUE(box.style & wxICON_WARNING);
    }
    EXPECT_FALSE(fs::exists(stdFile()));
}

TEST_F(ClientSettingsDlgTest, AnsweringYesToTheCloseQuestionSaves) {
    ClientSettingsDlg dlg(nullptr, nullptr);
    recorder().answerNext(wxID_YES);
    // This answers the second box, the message that the settings were saved, which follows the
    // Yes.
    recorder().answerNext(wxID_OK);
    const int rc = runModal(dlg, [&] {
        click(&dlg, ID_ADVANCED);
        dynamic_cast<wxCheckBox*>(dlg.FindWindow(ID_TRACE))->SetValue(true);
        dlg.Close();
    });
    // Yes takes the same path as the Save button, so the result is wxOK and not wxCLOSE.
    EXPECT_EQ(wxOK, rc);
    ASSERT_EQ(2u, recorder().boxes().size());
    EXPECT_EQ(SAVED, recorder().boxes()[1].text);
    EXPECT_EQ(parse(R"({"preInitTrace": true})"), parse(readFile(stdFile())));
}


// The number of answers matches the number of boxes in a row. Applying takes two, the question and
// then the saved message, while an unchanged dialog shows none.
const std::vector<EscapeCase> NORMAL_ESCAPES{
    {"unchanged", nullptr, {}, wxCLOSE, {}, nullptr},
    {"changed, not applied", "1234", {wxID_NO}, wxCLOSE, {APPLY}, nullptr},
    {"changed, applied", "1234", {wxID_YES, wxID_OK}, wxOK, {APPLY, SAVED}, R"({"svcPort": "1234"})"},
};

TEST_F(ClientSettingsDlgTest, EscapeAsksWhatTheCloseBoxAsksAndSavesOnlyOnYes) {
    WindowManager wm;
    for (const EscapeCase& c : NORMAL_ESCAPES) {
        SCOPED_TRACE(c.name);
        // The cases share one test, so the boxes and the file of the previous case must be cleared
        // or they would be counted in this one.
        recorder().reset();
        fs::remove_all(stdFile());
        ClientSettingsDlg dlg(nullptr, nullptr);
        escapeAsIn(c, dlg);
        if (c.file) {
            EXPECT_EQ(parse(c.file), parse(readFile(stdFile())));
        } else {
            EXPECT_FALSE(fs::exists(stdFile()));
        }
        // This holds for the applied case too: saving in normal mode changes the file, not the
        // settings in use.
        EXPECT_EQ(ClientSettings(), ClientSettings::inst());
    }
}

// Starts the main window with a proxy for a port where nothing listens. Tests pass
// frame->proxyHolder() to the dialog, which puts it into retry mode and lets it replace that
// proxy.
class RetryModeTest : public ClientSettingsDlgTest {
protected:
    void SetUp() override {
        ClientSettingsDlgTest::SetUp();
        frame = new MainFrame();
        frame->Show();
        // The main window's proxy to a service that is not there.
        ClientSettings::inst().svcPort = std::to_string(closedPort());
        // Called after the closed port has become current. The result is dropped; the call is made
        // so that a proxy exists before the test body compares against it.
        frame->svcProxy();
    }

    MainFrame* frame = nullptr;
};

// Records the pings it gets back.
class PingProc : public SvcCmdProcessor {
public:
    PingProc(MainFrame* mf, std::vector<int>* bytes) : SvcCmdProcessor(mf), bytes(bytes) {}
    // The reply arrives here as a visit. The byte goes into the test's own vector, which
    // pumpUntil() watches to learn that the answer is in.
    void visit(Ipc::PingPong& cmd) override { bytes->push_back(cmd.respByte); }
    // Not owned. The vector must outlive the processor, so the test declares it first.
    std::vector<int>* bytes;
};

TEST_F(RetryModeTest, TryAgainMakesTheNewValuesCurrentAndGivesTheMainWindowAProxyForThem) {
    ScriptedService svc;
    // Kept as an address to compare with. The dialog may have replaced and destroyed this proxy by
    // then, so it must not be dereferenced after the modal loop.
    const Ipc::SvcProxy* old = frame->svcProxy();
    ClientSettingsDlg dlg(frame, frame->proxyHolder());
    const int rc = runModal(dlg, [&] {
        // Differs as text from the default "localhost", so the host is written to the file as
        // well.
        type(&dlg, ID_HOST, "127.0.0.1");
        type(&dlg, ID_PORT, svc.portText());
        type(&dlg, ID_DEFAULT, "30");
        click(&dlg, wxID_OK);
    });
    EXPECT_EQ(wxOK, rc);
    // A successful retry shows no message, whereas a normal save reports that a restart is needed.
    EXPECT_TRUE(recorder().boxes().empty());

    Ipc::SvcProxy* now = frame->svcProxy();
    EXPECT_NE(old, now);
    EXPECT_EQ("127.0.0.1", now->hostPort.host);
    EXPECT_EQ(svc.portText(), now->hostPort.port);
    // 30 replaces the default 17 in the new proxy, which shows that the time-outs are handed over
    // along with host and port.
    EXPECT_EQ(30u, now->timeouts.defaultSecs);
    EXPECT_EQ("127.0.0.1", ClientSettings::inst().svcHost);
    EXPECT_EQ(svc.portText(), ClientSettings::inst().svcPort);
    EXPECT_EQ(parse("{\"svcHost\": \"127.0.0.1\", \"svcPort\": \"" + svc.portText() +
                    "\", \"timeouts\": {\"default\": 30}}"),
              parse(readFile(stdFile())));

    // The main window's next ping goes to the new service at once.
    std::vector<int> bytes;
    auto proc = SvcCmdProcessor::create<PingProc>(frame, &bytes);
    proc->sendCmd(std::make_shared<Ipc::PingPong>(proc));
    // Drops the test's own reference; from here on the command that was sent has to keep the
    // processor alive until the reply.
    proc.reset();
    ASSERT_TRUE(pumpUntil([&] { return !bytes.empty(); }));
    EXPECT_EQ(std::vector<int>{1}, bytes);
    ASSERT_TRUE(svc.waitRequests(1));
    // The scripted service received the ping itself, so the new proxy really connected to the new
    // port.
    EXPECT_EQ(R"({"tag":1,"body":null})", svc.requests()[0]);
}

TEST_F(RetryModeTest, FailedSaveIsReportedAndTheNewValuesStillApply) {
    fs::create_directories(stdFile());  // a folder where the file should be
    ScriptedService svc;
    ClientSettingsDlg dlg(frame, frame->proxyHolder());
    recorder().answerNext(wxID_OK);
    const int rc = runModal(dlg, [&] {
        type(&dlg, ID_HOST, "127.0.0.1");
        type(&dlg, ID_PORT, svc.portText());
        click(&dlg, wxID_OK);
    });
    // Unlike normal mode, a failed save still ends with wxOK, because the new values are in use
    // for this run.
    EXPECT_EQ(wxOK, rc);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ(RETRY_SAVE_FAILED, recorder().boxes()[0].text);
    // wxICON_NONE is a flag of its own and not zero, so the box must ask for no icon explicitly;
    // leaving the icon out would fail here.
    EXPECT_EQ(wxICON_NONE, recorder().boxes()[0].style & wxICON_MASK);
    EXPECT_EQ(svc.portText(), frame->svcProxy()->hostPort.port);
    EXPECT_EQ(svc.portText(), ClientSettings::inst().svcPort);
}

TEST_F(RetryModeTest, ClosingWithoutChangesLeavesTheProxyAlone) {
    const Ipc::SvcProxy* old = frame->svcProxy();
    ClientSettingsDlg dlg(frame, frame->proxyHolder());
    EXPECT_EQ(wxCLOSE, runModal(dlg, [&] { dlg.Close(); }));
    // The same address shows that closing neither replaced nor dropped the proxy.
    EXPECT_EQ(old, frame->svcProxy());
}

TEST_F(RetryModeTest, EscapeNeverTriesAgainAndAsksWhenValuesChanged) {
    WindowManager wm;
    // A copy is needed because SetUp has already put a closed port into the shared settings, so
    // they no longer equal the defaults.
    const ClientSettings before = ClientSettings::inst();
    const EscapeCase cases[] = {
        {"unchanged", nullptr, {}, wxCLOSE, {}, nullptr},
        {"changed, not applied", "1234", {wxID_NO}, wxCLOSE, {APPLY}, nullptr},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        // Read again for each case, before the dialog that could replace it is built.
        const Ipc::SvcProxy* old = frame->svcProxy();
        ClientSettingsDlg dlg(frame, frame->proxyHolder());
        escapeAsIn(c, dlg);
        EXPECT_EQ(old, frame->svcProxy());
        EXPECT_EQ(before, ClientSettings::inst());
        EXPECT_FALSE(fs::exists(stdFile()));
    }
}

struct NumberCase {
    const wchar_t* text;
    unsigned value;
};

TEST(ClientSettingsDlgNumbers, TimeOutFieldsReadLeadingDigitsOnly) {
    // Leading blanks are skipped and reading stops at the first other character: "12abc" gives 12,
    // "-5" gives 0. 4294967295 is the largest 32-bit value; one more gives 0 instead of wrapping
    // or being capped. The last text holds digits of another script, which do not count.
    const NumberCase cases[] = {
        {L"", 0},        {L"17", 17},      {L"  42", 42},         {L"12abc", 12},
        {L"abc", 0},     {L"0", 0},        {L"65535", 65535},     {L"4294967295", 4294967295u},
        {L"4294967296", 0}, {L"-5", 0},    {L"99999999999999999999", 0}, {L"\u0661\u0662", 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(wxString(c.text).utf8_string());
        EXPECT_EQ(c.value, ClientSettingsDlg::wxS2UInt(c.text));
    }
    // Zero is written as "0", not as empty text, and large numbers carry no grouping marks.
    EXPECT_EQ("0", ClientSettingsDlg::uInt2wxS(0).utf8_string());
    EXPECT_EQ("65535", ClientSettingsDlg::uInt2wxS(65535).utf8_string());
    EXPECT_EQ("4294967295", ClientSettingsDlg::uInt2wxS(4294967295u).utf8_string());
}

}  // namespace
