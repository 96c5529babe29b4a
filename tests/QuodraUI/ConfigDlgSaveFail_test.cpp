// A save of the service configuration dialog that does not succeed saves
// nothing, so the edits must stay unsaved: Save is offered again, a close
// asks "Save changes?", and a later save still carries them.  Against a
// scripted service (a dropped connection, a refusal, a reply of the wrong
// shape) and against the real service stopped under the dialog.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/textctrl.h>
#include <boost/filesystem.hpp>

#include "ConfigDlg.h"
#include "ConfigDlgFixture.h"
#include "EventLoop.h"
#include "ScriptedService.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "TestData.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string OK_REPLY = R"({"ok":true,"msg":"done"})";
const std::string SAVE_Q = "Save changes?\n\n ";

class ConfigDlgSaveFailTest : public ConfigDlgFixture {
protected:
    std::string shown(int id) const { return text(id)->GetValue().utf8_string(); }

    // Waits until the test has seen `n` boxes.
    bool waitBoxes(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return loopUntil([&] { return recorder().boxes().size() >= n; }, limit);
    }

    TempDir root;
};

// Registered settings whose folders lie in `dir` and do not exist yet, so
// that the folder checks before a save ask nothing.
std::string settingsIn(const fs::path& dir) {
    Settings s{json::Object()};
    s.accountId = "ACCT-7";
    s.nodeId = 4711;
    s.keyId = 33;
    s.inetCfg.srvURL = "https://primary.example.invalid/x";
    s.inetCfg.srvURL2 = "https://secondary.example.invalid/y";
    s.receiveFolder = dir / "in";
    s.spoolFolder = dir / "out";
    s.backupFolder = dir / "bk";
    s.fix();
    return json::jsonToString(s.serialize(), false);
}

struct FailedSaveCase {
    const char* what;
    ScriptedService::Answer answer;  // to the first save
    bool fromClose;                  // the save is the answer Yes to "Save changes?"
    std::string boxHead;             // the failure box's text starts so
};

std::vector<FailedSaveCase> failedSaveCases() {
    const std::string refused = R"({"msg":"Not allowed for this user"})";
    return {
        {"connection dropped", ScriptedService::close(), false, "Service communication failure\n\n"},
        {"refused", ScriptedService::reply(refused), false, "Failed to save configuration!\n\nNot allowed"},
        {"connection dropped while closing", ScriptedService::close(), true, "Failed to save configuration!\n\n"},
    };
}

TEST_F(ConfigDlgSaveFailTest, AfterAFailedSaveTheEditsStayUnsavedAndACloseSavesThem) {
    const std::string edited = (root.path() / "edited-backup").string();
    for (const FailedSaveCase& c : failedSaveCases()) {
        SCOPED_TRACE(c.what);
        {
            ScriptedService svc;  // outlives the windows that talk to it
            svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(settingsIn(root.path()))});
            svc.script(Ipc::IsRunning::TAG, {ScriptedService::reply(R"({"resp":true})")});
            svc.script(Ipc::SaveCfg::TAG, {c.answer, ScriptedService::reply(OK_REPLY)});
            openDlgOn(svc.port());
            text(ConfigDlg::ID_BACKUP_FOLDER)->SetValue(edited);
            ASSERT_TRUE(enabled(ConfigDlg::ID_SAVE));

            if (c.fromClose) {
                recorder().answerNext(wxID_YES);  // "Save changes?"
                recorder().answerNext(wxID_OK);   // the failure
                dlg->Close();
                ASSERT_TRUE(waitBoxes(2));
                EXPECT_EQ(SAVE_Q, recorder().boxes()[0].text);
                ASSERT_FALSE(ended()) << "a close whose save failed is cancelled";
                EXPECT_TRUE(dlg->IsEnabled());
            } else {
                recorder().answerNext(wxID_OK);
                press(ConfigDlg::ID_SAVE);
                ASSERT_TRUE(waitBoxes(1));
            }
            const ShownBox& failure = recorder().boxes().back();
            EXPECT_EQ(0u, failure.text.find(c.boxHead)) << failure.text;
            EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE)) << "the edits are still unsaved";
            EXPECT_EQ(edited, shown(ConfigDlg::ID_BACKUP_FOLDER));

            // The close asks, and Yes saves the edits after all.
            const size_t before = recorder().boxes().size();
            recorder().answerNext(wxID_YES);
            dlg->Close();
            ASSERT_TRUE(waitBoxes(before + 1));
            EXPECT_EQ(SAVE_Q, recorder().boxes()[before].text);
            ASSERT_TRUE(loopUntil([&] { return ended(); }));
            EXPECT_EQ(before + 1, recorder().boxes().size()) << "a save while closing ends without a message";

            std::vector<std::string> saves;
            for (const std::string& line : svc.requests())
                if (parse(line)["tag"].asInt() == Ipc::SaveCfg::TAG)
                    saves.push_back(line);
            ASSERT_EQ(2u, saves.size());
            EXPECT_EQ(edited, parse(saves[1])["body"].asObject()["BackupFolder"].asStringSafe());
            recorder().expectAllUsed();
            closeAll();
        }
    }
}

// The user's own story: an edit, the service stopped, Save; the box; then a
// close, which asks, and once the service runs again saves the edit into
// its settings file.
TEST_F(ConfigDlgSaveFailTest, ServiceStoppedUnderTheDialogKeepsTheEditForTheClose) {
    SvcProcess real;
    real.start();
    ASSERT_TRUE(real.waitLog("Svc running"));
    openDlgOn(real.ipcPort);
    const std::string edited = (real.root.path() / "edited-backup").string();
    text(ConfigDlg::ID_BACKUP_FOLDER)->SetValue(edited);

    real.stop();
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_SAVE);
    ASSERT_TRUE(waitBoxes(1));
    EXPECT_EQ(0u, recorder().boxes()[0].text.find("Service communication failure\n\n")) << recorder().boxes()[0].text;
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
    EXPECT_EQ(edited, shown(ConfigDlg::ID_BACKUP_FOLDER));

    // Cancel first: the dialog stays, the edit with it.
    recorder().answerNext(wxID_CANCEL);
    dlg->Close();
    ASSERT_TRUE(waitBoxes(2));
    EXPECT_EQ(SAVE_Q, recorder().boxes()[1].text);
    ASSERT_FALSE(ended());
    EXPECT_TRUE(dlg->IsEnabled());
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));

    real.start();
    ASSERT_TRUE(real.waitLog("Svc running", 2));
    recorder().answerNext(wxID_YES);
    dlg->Close();
    ASSERT_TRUE(waitBoxes(3));
    EXPECT_EQ(SAVE_Q, recorder().boxes()[2].text);
    ASSERT_TRUE(loopUntil([&] { return ended(); }, std::chrono::seconds(20)));
    const std::string file = readFile(real.settingsPath());
    EXPECT_EQ(edited, json::strToObject(file.data(), file.size())["BackupFolder"].asStringSafe()) << file;
}

}  // namespace
