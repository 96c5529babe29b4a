// The registration dialog on a display: what it opens with, a registration
// through the real service relaying to the stand-in delivery server, a
// failed attempt followed by a good one, a transfer error, and a close
// while the request is in flight.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "Log.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "Platform.h"
#include "RegisterDlg.h"
#include "ScriptedService.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "WxStrings.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const char* const UNREGISTERED = R"({"AccountId":"","SpoolerId":0,"KeyId":0,"PublicKey":""})";

// Calls `step` every 50 ms on the GUI thread until it returns true.
class Repeat : public wxTimer {
public:
    explicit Repeat(std::function<bool()> step) : m_step(std::move(step)) { Start(50); }
    void Notify() override {
        if (m_step())
            Stop();
    }

private:
    std::function<bool()> m_step;
};

class RegisterDlgTest : public ClientGuiTest {
protected:
    void useService(const std::string& port) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = port;
        frame = new MainFrame();
    }

    static wxTextCtrl* field(wxDialog* dlg, int id) { return dynamic_cast<wxTextCtrl*>(dlg->FindWindow(id)); }
    static bool registerEnabled(wxDialog* dlg) { return dlg->FindWindow(RegisterDlg::ID_REGISTER)->IsEnabled(); }

    // Types the three answers into the fields found by their ids and
    // presses Register.
    static void registerWith(wxDialog* dlg, const std::string& email, const std::string& account,
                             const std::string& code) {
        field(dlg, RegisterDlg::ID_EMAIL)->SetValue(utf8ToWxS(email));
        field(dlg, RegisterDlg::ID_ACCOUNT_CODE)->SetValue(utf8ToWxS(account));
        field(dlg, RegisterDlg::ID_REG_CODE)->SetValue(utf8ToWxS(code));
        wxCommandEvent click(wxEVT_BUTTON, RegisterDlg::ID_REGISTER);
        click.SetEventObject(dlg->FindWindow(RegisterDlg::ID_REGISTER));
        dlg->FindWindow(RegisterDlg::ID_REGISTER)->GetEventHandler()->ProcessEvent(click);
    }

    std::vector<ShownBox> messageBoxes() const {
        std::vector<ShownBox> out;
        for (const ShownBox& b : ModalRecorder::inst().boxes())
            if (b.kind == "wxMessageDialog")
                out.push_back(b);
        return out;
    }

    static void expectBox(const ShownBox& b, const std::string& text, long icon) {
        EXPECT_EQ("Quodra Registration", b.title);
        EXPECT_EQ(text, b.text);
        EXPECT_EQ(wxOK | wxCENTRE, b.style & (wxOK | wxCANCEL | wxYES_NO | wxCENTRE));
        EXPECT_EQ(icon == wxICON_ERROR, (b.style & wxICON_ERROR) != 0);
    }

    // Never shown, so it ends itself once no request is pending: the
    // dialogs of these tests, which live on the stack, have no parent.
    wxWeakRef<MainFrame> frame;
};

TEST_F(RegisterDlgTest, OpensWithTheUsersAddressTheAccountAndAnEmptyMaskedCode) {
    ScriptedService svc;
    useService(svc.portText());
    auto s = std::make_unique<Settings>(json::Object());
    s->accountId = "ACC\xC3\xA9";
    RegisterDlg dlg(nullptr, std::move(s), frame.get());
    EXPECT_EQ("Quodra Registration", wxS2Str(dlg.GetTitle()));
    EXPECT_EQ(Platform::inst()->userEmail(), wxS2Str(field(&dlg, RegisterDlg::ID_EMAIL)->GetValue()));
    EXPECT_EQ("ACC\xC3\xA9", wxS2Str(field(&dlg, RegisterDlg::ID_ACCOUNT_CODE)->GetValue()));
    wxTextCtrl* code = field(&dlg, RegisterDlg::ID_REG_CODE);
    ASSERT_NE(nullptr, code);
    EXPECT_TRUE(code->GetValue().empty());
    EXPECT_TRUE(code->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(dlg.FindWindow(RegisterDlg::ID_REGISTER), dlg.GetDefaultItem());
    EXPECT_FALSE(dlg.HasFlag(wxRESIZE_BORDER));
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(RegisterDlgTest, TheRealServiceRelaysTheRegistrationAndTheDialogEndsWith4) {
    SvcProcess svc{UNREGISTERED};
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    useService(std::to_string(svc.ipcPort));
    const std::string doc = readFile(svc.settingsPath());
    RegisterDlg dlg(nullptr, std::make_unique<Settings>(json::strToObject(doc.data(), doc.size())), frame.get());
    recorder().driveNext([](wxDialog* d) { registerWith(d, "me@example.com", "TESTACCT", "Secret42"); },
                         std::chrono::seconds(40));
    recorder().answerNext(wxID_OK);
    // Traces on: the code must not show there either.
    LogMark mark;
    g_LogVerbose = true;
    EXPECT_EQ(4, dlg.ShowModal());
    g_LogVerbose = false;
    const std::string log = mark.text();
    EXPECT_TRUE(contains(log, "Registration call response with node:101, key:1; account:TESTACCT")) << log;
    EXPECT_FALSE(contains(log, "Secret42")) << log;
    const std::vector<ShownBox> boxes = messageBoxes();
    ASSERT_EQ(1u, boxes.size());
    expectBox(boxes[0], "Registration succeeded.\n", 0);
    EXPECT_EQ("TESTACCT", dlg.settings()->accountId);
    EXPECT_EQ(101, dlg.settings()->nodeId);
    EXPECT_EQ(1, dlg.settings()->keyId);
    EXPECT_FALSE(dlg.settings()->publicKey.empty());
    const std::vector<json::Object> calls = svc.server.calls("register_node");
    ASSERT_EQ(1u, calls.size());
    const json::Object params = calls[0]["json"].asObject()["params"].asObject();
    EXPECT_EQ("me@example.com", params["user"].asStringSafe());
    EXPECT_TRUE(params["prev_node_id"].isAbsent());
    EXPECT_FALSE(contains(svc.log(), "Secret42"));
}

TEST_F(RegisterDlgTest, AServerErrorShowsTheFailureBoxSetsNodeZeroAndASecondTryRegisters) {
    SvcProcess svc{UNREGISTERED};
    svc.server.script(R"({"faults": [{"match": {"rpc": "register_node"}, "times": 1,
                          "error": {"code": -32000, "message": "Unknown account"}}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    useService(std::to_string(svc.ipcPort));
    auto s = std::make_unique<Settings>(json::strToObject(readFile(svc.settingsPath()).data(),
                                                          readFile(svc.settingsPath()).size()));
    s->nodeId = 12;
    RegisterDlg dlg(nullptr, std::move(s), frame.get());
    std::unique_ptr<Repeat> second;
    int64_t nodeAfterFailure = -5;
    recorder().driveNext(
        [&](wxDialog* d) {
            registerWith(d, "me@example.com", "TESTACCT", "Secret42");
            EXPECT_FALSE(registerEnabled(&dlg));
            // Once the failure box has been answered and Register is back,
            // try again.
            second = std::make_unique<Repeat>([&, d] {
                if (messageBoxes().size() != 1 || !registerEnabled(&dlg))
                    return false;
                nodeAfterFailure = dlg.settings()->nodeId;
                registerWith(d, "me@example.com", "TESTACCT", "Secret42");
                return true;
            });
        },
        std::chrono::seconds(40));
    recorder().answerNext(wxID_OK);
    recorder().answerNext(wxID_OK);
    EXPECT_EQ(4, dlg.ShowModal());
    const std::vector<ShownBox> boxes = messageBoxes();
    ASSERT_EQ(2u, boxes.size());
    expectBox(boxes[0], "Registration failed!\n\nServer returned error. Unknown account", wxICON_ERROR);
    expectBox(boxes[1], "Registration succeeded.\n", 0);
    EXPECT_EQ(0, nodeAfterFailure);
    EXPECT_EQ(101, dlg.settings()->nodeId);
    const std::vector<json::Object> calls = svc.server.calls("register_node");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(12, calls[0]["json"].asObject()["params"].asObject()["prev_node_id"].asInt());
    EXPECT_TRUE(calls[1]["json"].asObject()["params"].asObject()["prev_node_id"].isAbsent());
}

TEST_F(RegisterDlgTest, ATransferErrorShowsTheFailureBoxAndLeavesTheDialogOpen) {
    ScriptedService svc;
    svc.script(8, {ScriptedService::close()});
    useService(svc.portText());
    RegisterDlg dlg(nullptr, std::make_unique<Settings>(json::Object()), frame.get());
    std::unique_ptr<Repeat> closer;
    recorder().driveNext([&](wxDialog* d) {
        registerWith(d, "", "", "");
        closer = std::make_unique<Repeat>([&, d] {
            if (messageBoxes().size() != 1 || !registerEnabled(&dlg))
                return false;
            d->Close();
            return true;
        });
    });
    recorder().answerNext(wxID_OK);
    EXPECT_EQ(wxID_CANCEL, dlg.ShowModal());
    const std::vector<ShownBox> boxes = messageBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].text.find("Registration failed!\n\n\"Server Call\" request failed.")) << boxes[0].text;
    EXPECT_EQ(0, dlg.settings()->nodeId);
    // Empty fields are sent as they are.
    ASSERT_EQ(1u, svc.requests().size());
}

TEST_F(RegisterDlgTest, ClosingWhileTheRequestIsInFlightEndsAtOnceAndTheLateReplyChangesNothing) {
    ScriptedService svc;
    svc.script(8, {ScriptedService::hold(R"({"result": {"node_id": 7, "key_id": 2, "key_data": "KEY"}})")});
    useService(svc.portText());
    RegisterDlg dlg(nullptr, std::make_unique<Settings>(json::Object()), frame.get());
    std::unique_ptr<Repeat> closer;
    recorder().driveNext([&](wxDialog* d) {
        registerWith(d, "me@example.com", "ACC", "code");
        closer = std::make_unique<Repeat>([&, d] {
            if (svc.heldCount() != 1)
                return false;
            d->Close();
            return true;
        });
    });
    EXPECT_EQ(wxID_CANCEL, dlg.ShowModal());
    EXPECT_FALSE(dlg.processor());
    svc.releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return !frame || frame->pendingRequests() == 0; }, std::chrono::seconds(15)));
    EXPECT_TRUE(messageBoxes().empty());
    EXPECT_EQ(0, dlg.settings()->nodeId);
    EXPECT_TRUE(dlg.settings()->publicKey.empty());
}

}  // namespace
