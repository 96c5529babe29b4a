// The passwords the service holds and never sends: which of them a save
// from the configuration dialog would drop (a table, no window), and the
// dialog against the real service asking before such a save - cancelled,
// nothing is saved; "save without", the password goes; a password typed,
// that one is saved - while an edit that leaves the logins alone keeps
// both passwords without a question.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <boost/filesystem.hpp>

#include "ConfigDlg.h"
#include "ConfigDlgFixture.h"
#include "EventLoop.h"
#include "PasswordQuestionDlg.h"
#include "RawIpcClient.h"
#include "RawSocket.h"
#include "Screenshot.h"
#include "Settings.h"
#include "StoredPasswords.h"
#include "SvcProcess.h"
#include "TestData.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;
using CfgRules::DroppedPasswords;

namespace {

// ---- the rule ------------------------------------------------------------------

// Settings as a client reads them: both passwords held, neither sent.
Settings heldBoth() {
    Settings s(parse(R"({"SmtpHost":"smtp://mail.invalid:2525","SmtpUser":"su","SmtpEnableAuth":true,
        "SmtpRecipient":"to@x.invalid","UseProxy":true,"ProxyURI":"http://proxy.invalid:3128",
        "AuthenticateWithProxy":true,"ProxyUserName":"pu","ProxyAuthenticationMethod":"NTLM"})"));
    s.proxyPasswordHeld = true;
    s.smtpPassHeld = true;
    return s;
}

struct RuleCase {
    const char* what;
    std::function<void(Settings&)> edit;  // of the settings a save would send
    DroppedPasswords dropped;
};

const DroppedPasswords NONE{false, false};
const DroppedPasswords PROXY{true, false};
const DroppedPasswords SMTP{false, true};
const DroppedPasswords BOTH{true, true};

TEST(StoredPasswordsRule, ASaveDropsAHeldPasswordOnlyWhenItsFieldIsEmptyAndItsLoginChanged) {
    const RuleCase cases[] = {
        {"nothing changed", [](Settings&) {}, NONE},
        {"SMTP host", [](Settings& s) { s.emailCfg.smtpHost = "smtp://mail.invalid:25250"; }, SMTP},
        {"SMTP user", [](Settings& s) { s.emailCfg.smtpUser = "other"; }, SMTP},
        {"SMTP host with a password typed",
         [](Settings& s) {
             s.emailCfg.smtpHost = "smtp://elsewhere.invalid";
             s.emailCfg.smtpPass = "typed";
         },
         NONE},
        {"SMTP settings beside the login",
         [](Settings& s) {
             s.emailCfg.smtpRecipient = "other@x.invalid";
             s.emailCfg.smtpOverSSL = true;
             s.emailCfg.smtpEnableAuth = false;
             s.emailCfg.smtpUseDefaultCreds = true;
         },
         NONE},
        {"proxy address", [](Settings& s) { s.inetCfg.proxyURI = "http://proxy.invalid:3129"; }, PROXY},
        {"proxy user", [](Settings& s) { s.inetCfg.proxyUserName = "other"; }, PROXY},
        {"system default choice", [](Settings& s) { s.inetCfg.useDefaultProxy = !s.inetCfg.useDefaultProxy; }, PROXY},
        {"proxy address with a password typed",
         [](Settings& s) {
             s.inetCfg.proxyURI = "http://elsewhere.invalid:1";
             s.inetCfg.proxyPassword = "typed";
         },
         NONE},
        // As the service keeps it: the proxy turned off (and on again) goes
        // to the same proxy when it is used.
        {"proxy settings beside the login",
         [](Settings& s) {
             s.inetCfg.useProxy = false;
             s.inetCfg.authenticateWithProxy = false;
             s.inetCfg.proxyAuthenticationMethod = "Basic";
         },
         NONE},
        {"both logins",
         [](Settings& s) {
             s.emailCfg.smtpUser = "other";
             s.inetCfg.proxyUserName = "other";
         },
         BOTH},
        {"both logins, the SMTP password typed",
         [](Settings& s) {
             s.emailCfg.smtpUser = "other";
             s.emailCfg.smtpPass = "typed";
             s.inetCfg.proxyUserName = "other";
         },
         PROXY},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings stored = heldBoth();
        Settings next = heldBoth();
        // What a save sends carries no read-out flags.
        next.proxyPasswordHeld = next.smtpPassHeld = false;
        c.edit(next);
        const DroppedPasswords got = CfgRules::passwordsDroppedBySave(stored, next);
        EXPECT_EQ(c.dropped.proxy, got.proxy);
        EXPECT_EQ(c.dropped.smtp, got.smtp);

        // Nothing held, nothing to drop, whatever changed.
        Settings none = stored;
        none.proxyPasswordHeld = none.smtpPassHeld = false;
        EXPECT_FALSE(CfgRules::passwordsDroppedBySave(none, next).any());
    }

    // A password given in the stored settings themselves (as saved by this
    // client) counts as held.
    Settings typedBefore = heldBoth();
    typedBefore.proxyPasswordHeld = typedBefore.smtpPassHeld = false;
    typedBefore.emailCfg.smtpPass = "typed-before";
    Settings next = typedBefore;
    next.emailCfg.smtpPass.clear();
    next.emailCfg.smtpHost = "smtp://other.invalid";
    EXPECT_TRUE(CfgRules::passwordsDroppedBySave(typedBefore, next) == SMTP);
}

TEST(StoredPasswordsRule, WhatTheServiceHoldsAfterASave) {
    // Which passwords the service holds.
    struct Held {
        bool proxy;
        bool smtp;
    };
    const Held BOTH_HELD{true, true}, PROXY_ONLY{true, false}, SMTP_ONLY{false, true}, NEITHER{false, false};
    const struct {
        const char* what;
        Held before;
        Held after;
        std::function<void(Settings&)> edit;  // of the settings saved
    } cases[] = {
        {"same logins, fields empty: both kept", BOTH_HELD, BOTH_HELD, [](Settings&) {}},
        {"SMTP login changed, field empty: dropped", BOTH_HELD, PROXY_ONLY,
         [](Settings& s) { s.emailCfg.smtpUser = "other"; }},
        {"SMTP login changed, password typed", BOTH_HELD, BOTH_HELD,
         [](Settings& s) {
             s.emailCfg.smtpUser = "other";
             s.emailCfg.smtpPass = "typed";
         }},
        {"no SMTP password before, one typed", PROXY_ONLY, BOTH_HELD,
         [](Settings& s) { s.emailCfg.smtpPass = "typed"; }},
        {"no SMTP password before, none typed", PROXY_ONLY, PROXY_ONLY, [](Settings&) {}},
        // Saved after the user's word to save without the password.
        {"proxy user changed, field empty: dropped", BOTH_HELD, SMTP_ONLY,
         [](Settings& s) { s.inetCfg.proxyUserName = "other"; }},
        {"proxy address changed, field empty: dropped", BOTH_HELD, SMTP_ONLY,
         [](Settings& s) { s.inetCfg.proxyURI = "http://proxy.invalid:3129"; }},
        {"system default choice changed, field empty: dropped", BOTH_HELD, SMTP_ONLY,
         [](Settings& s) { s.inetCfg.useDefaultProxy = !s.inetCfg.useDefaultProxy; }},
        {"proxy settings beside the login changed: kept", BOTH_HELD, BOTH_HELD,
         [](Settings& s) {
             s.inetCfg.useProxy = false;
             s.inetCfg.proxyAuthenticationMethod = "Basic";
         }},
        {"proxy user changed, password typed", BOTH_HELD, BOTH_HELD,
         [](Settings& s) {
             s.inetCfg.proxyUserName = "other";
             s.inetCfg.proxyPassword = "typed";
         }},
        {"no proxy password before, one typed", SMTP_ONLY, BOTH_HELD,
         [](Settings& s) { s.inetCfg.proxyPassword = "typed"; }},
        {"no proxy password before, none typed", SMTP_ONLY, SMTP_ONLY, [](Settings&) {}},
        {"both logins changed, fields empty: both dropped", BOTH_HELD, NEITHER,
         [](Settings& s) {
             s.emailCfg.smtpUser = "other";
             s.inetCfg.proxyUserName = "other";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings stored = heldBoth();
        stored.proxyPasswordHeld = c.before.proxy;
        stored.smtpPassHeld = c.before.smtp;
        Settings saved = heldBoth();
        saved.proxyPasswordHeld = saved.smtpPassHeld = false;  // as rebuilt from the request
        c.edit(saved);
        CfgRules::markHeldAfterSave(stored, saved);
        EXPECT_EQ(c.after.proxy, saved.proxyPasswordHeld);
        EXPECT_EQ(c.after.smtp, saved.smtpPassHeld);
    }
}

// ---- the dialog against the real service ------------------------------------------

// Both passwords stored, each login in use, so that the fields are enabled.
const char* const STORED = R"({"SmtpEnableAuth":true,"SmtpUseDefaultCreds":false,"SmtpUser":"su",
    "SmtpPass":"stored-smtp","UseProxy":true,"UseDefaultProxy":false,"ProxyURI":"http://127.0.0.1:9",
    "AuthenticateWithProxy":true,"UseAccountCredentials":false,"ProxyUserName":"pu",
    "ProxyPassword":"stored-proxy"})";

enum class Answer { Cancel, SaveWithout, TypePassword };

struct DlgCase {
    const char* what;
    int field;             // the control edited
    std::string value;     // its new text
    const char* key;       // the settings member it shows
    const char* password;  // the password the save would drop; null: none
};

std::vector<DlgCase> dlgCases() {
    return {
        {"SMTP host changed", ConfigDlg::ID_SMTP_HOST, "smtp://127.0.0.1:25250", "SmtpHost", "SmtpPass"},
        {"SMTP user changed", ConfigDlg::ID_SMTP_USER, "other-smtp-user", "SmtpUser", "SmtpPass"},
        {"proxy address changed", ConfigDlg::ID_PROXY_URL, "http://127.0.0.1:" + std::to_string(closedPort()),
         "ProxyURI", "ProxyPassword"},
        {"proxy user changed", ConfigDlg::ID_PROXY_USER, "other-proxy-user", "ProxyUserName", "ProxyPassword"},
        {"recipient changed", ConfigDlg::ID_SMTP_RECIPIENT, "changed@test.invalid", "SmtpRecipient", nullptr},
    };
}

class ConfigDlgPasswordsTest : public ConfigDlgFixture {
protected:
    SvcProcess real{STORED};
    std::string startDoc;   // the settings file the service started on
    std::string storedDoc;  // the settings file as a case's first save left it

    void SetUp() override {
        ConfigDlgFixture::SetUp();
        real.start();
        ASSERT_TRUE(real.waitLog("Svc running"));
        startDoc = readFile(real.settingsPath());
        serviceAt(real.ipcPort);
    }

    json::Object fileDoc() const {
        const std::string t = readFile(real.settingsPath());
        return json::strToObject(t.data(), t.size());
    }

    // The service back on the stored passwords and logins, saved by a
    // connection of the test's own, and a dialog open on them whose first
    // save gave the service's own form of the file; so a later save may
    // differ only where the case edits.
    void freshStart() {
        RawIpcClient admin(real.ipcPort);
        ASSERT_EQ(R"({"ok":true})", admin.call(Ipc::SaveCfg::TAG, startDoc));
        ASSERT_TRUE(loopUntil(
            [&] {
                const json::Object doc = parse(RawIpcClient(real.ipcPort).call(Ipc::GetCfg::TAG));
                for (const char* key : {"SmtpHost", "SmtpUser", "SmtpRecipient", "ProxyURI", "ProxyUserName"})
                    if (doc[key].asStringSafe() != parse(startDoc)[key].asStringSafe())
                        return false;
                return doc[Ipc::GetCfg::SMTP_PWD_HELD].isTrue() && doc[Ipc::GetCfg::PROXY_PWD_HELD].isTrue();
            },
            std::chrono::seconds(20)));
        openDlg();
        saveAndConfirm(1);
        storedDoc = readFile(real.settingsPath());
        EXPECT_EQ("stored-smtp", fileDoc()["SmtpPass"].asStringSafe());
        EXPECT_EQ("stored-proxy", fileDoc()["ProxyPassword"].asStringSafe());
    }

    static void answerQuestion(wxDialog* d, const DlgCase& c, Answer answer, const std::string& typed) {
        int id = wxID_CANCEL;
        if (answer == Answer::SaveWithout) {
            id = wxID_NO;
        } else if (answer == Answer::TypePassword) {
            const bool smtp = std::string(c.password) == "SmtpPass";
            const int asked = smtp ? PasswordQuestionDlg::ID_SMTP_PASS : PasswordQuestionDlg::ID_PROXY_PASS;
            const int other = smtp ? PasswordQuestionDlg::ID_PROXY_PASS : PasswordQuestionDlg::ID_SMTP_PASS;
            auto* field = dynamic_cast<wxTextCtrl*>(d->FindWindow(asked));
            EXPECT_NE(nullptr, field);
            EXPECT_EQ(nullptr, d->FindWindow(other)) << "only the password at stake is asked for";
            EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled()) << "Save waits for the password";
            if (field)
                field->SetValue(wxString::FromUTF8(typed));
            EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
            id = wxID_OK;
        }
        wxWindow* button = d->FindWindow(id);
        wxCommandEvent ev(wxEVT_BUTTON, id);
        ev.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(ev);
    }

    // Edits the case's field, presses Save and answers a question, if one
    // comes, with `answer`.  Returns: whether it asked.
    bool editAndSave(const DlgCase& c, Answer answer, const std::string& typed) {
        text(c.field)->SetValue(wxString::FromUTF8(c.value));
        bool asked = false;
        bool fileUntouched = false;
        if (c.password) {
            recorder().driveNext([&](wxDialog* d) {
                asked = true;
                fileUntouched = readFile(real.settingsPath()) == storedDoc;
                static bool shot = false;
                if (!shot) {
                    shot = true;
                    saveShot(d, "config-password-question");
                }
                answerQuestion(d, c, answer, typed);
            });
        }
        const bool goesOn = !c.password || answer != Answer::Cancel;
        if (goesOn)
            recorder().answerNext(wxID_OK);  // the save's outcome
        EXPECT_EQ(goesOn, dlg->saveQuodraCfg());
        EXPECT_EQ(c.password != nullptr, asked);
        if (asked) {
            EXPECT_TRUE(fileUntouched) << "the question comes before anything is saved";
        }
        return asked;
    }

    void runCases(Answer answer) {
        int n = 0;
        for (const DlgCase& c : dlgCases()) {
            SCOPED_TRACE(c.what);
            freshStart();
            if (answer == Answer::Cancel && n == 0) {
                // The two password fields with their hint, for a look.
                auto* pages = dynamic_cast<wxNotebook*>(dlg->FindWindow(ConfigDlg::ID_NOTEBOOK));
                ASSERT_NE(nullptr, pages);
                dlg->Show();
                pages->ChangeSelection(1);
                saveShot(dlg.get(), "config-password-hint-proxy");
                pages->ChangeSelection(2);
                saveShot(dlg.get(), "config-password-hint-smtp");
                pages->ChangeSelection(0);
            }
            const json::Object before = fileDoc();
            const std::string typed = "typed-" + std::to_string(++n);
            const bool asked = editAndSave(c, answer, typed);
            const std::vector<ShownBox> boxes = recorder().boxes();
            if (asked) {
                ASSERT_LE(2u, boxes.size());
                EXPECT_EQ("Stored Password", boxes[1].title);
                EXPECT_EQ(dlg.get(), boxes[1].parent);
            }

            if (c.password && answer == Answer::Cancel) {
                loopFor(std::chrono::milliseconds(300));
                EXPECT_EQ(2u, recorder().boxes().size()) << "nothing more after the cancel";
                EXPECT_EQ(storedDoc, readFile(real.settingsPath())) << "nothing saved";
                EXPECT_TRUE(dlg->FindWindow(ConfigDlg::ID_SAVE)->IsEnabled()) << "the edit is still unsaved";
                EXPECT_EQ(c.value, text(c.field)->GetValue().utf8_string()) << "the edit stays";
                closeAll();
                continue;
            }
            expectSaved(asked ? 3 : 2);
            const json::Object after = fileDoc();
            EXPECT_EQ(c.value, after[c.key].asStringSafe());
            std::vector<std::string> want{c.key};
            if (c.password && answer == Answer::SaveWithout)
                want.push_back(std::string(c.password) + " (gone)");
            if (c.password && answer == Answer::TypePassword) {
                want.push_back(c.password);
                EXPECT_EQ(typed, after[c.password].asStringSafe());
            }
            std::vector<std::string> got = changedKeys(before, after);
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(want, got) << json::jsonToString(after, true);
            // The other password is never touched.
            for (const char* pw : {"SmtpPass", "ProxyPassword"}) {
                if (!c.password || pw != std::string(c.password)) {
                    EXPECT_EQ(before[pw], after[pw]) << pw;
                }
            }

            if (!c.password) {
                // The passwords are still held after a save that kept them:
                // a login changed next is asked about all the same.
                text(ConfigDlg::ID_SMTP_HOST)->SetValue("smtp://127.0.0.1:25250");
                bool asked = false;
                recorder().driveNext([&](wxDialog* d) {
                    asked = true;
                    answerQuestion(d, c, Answer::Cancel, "");
                });
                EXPECT_FALSE(dlg->saveQuodraCfg());
                EXPECT_TRUE(asked);
                EXPECT_EQ(json::jsonToString(after, false), json::jsonToString(fileDoc(), false)) << "nothing saved";
            } else {
                // Saved again with no further edit: the dialog knows what
                // the service holds now, asks nothing, changes no password.
                const size_t shown = recorder().boxes().size();
                saveAndConfirm(shown + 1);
                for (const char* pw : {"SmtpPass", "ProxyPassword"})
                    EXPECT_EQ(after[pw], fileDoc()[pw]) << pw;
            }
            closeAll();
        }
    }
};

TEST_F(ConfigDlgPasswordsTest, ASaveThatWouldDropAStoredPasswordAsksFirstAndCancelSavesNothing) {
    runCases(Answer::Cancel);
}

TEST_F(ConfigDlgPasswordsTest, SavingWithoutThePasswordOnTheUsersWordDropsIt) {
    runCases(Answer::SaveWithout);
}

TEST_F(ConfigDlgPasswordsTest, APasswordTypedIntoTheQuestionIsSavedForTheNewLogin) {
    runCases(Answer::TypePassword);
}

}  // namespace

namespace {

// Closing with unsaved changes: "Save changes?" answered Yes meets the
// question too; cancelled, the close is cancelled with nothing saved;
// answered "save without", the save goes and ends the dialog.
TEST_F(ConfigDlgPasswordsTest, TheCloseQuestionsSaveAsksTooAndItsCancelKeepsTheDialog) {
    const DlgCase smtpHost = dlgCases().front();
    for (const Answer a : {Answer::Cancel, Answer::SaveWithout}) {
        SCOPED_TRACE(a == Answer::Cancel ? "cancelled" : "saved without");
        freshStart();
        text(smtpHost.field)->SetValue(wxString::FromUTF8(smtpHost.value));
        recorder().answerNext(wxID_YES);  // "Save changes?"
        recorder().driveNext([&](wxDialog* d) { answerQuestion(d, smtpHost, a, ""); });
        dlg->Close();
        if (a == Answer::Cancel) {
            loopFor(std::chrono::milliseconds(300));
            ASSERT_TRUE(dlg && !dlg->hasEnded());
            EXPECT_TRUE(dlg->IsEnabled());
            EXPECT_EQ(storedDoc, readFile(real.settingsPath())) << "nothing saved";
        } else {
            ASSERT_TRUE(loopUntil([&] { return !dlg || dlg->hasEnded(); }, std::chrono::seconds(20)));
            const json::Object after = fileDoc();
            EXPECT_EQ(smtpHost.value, after["SmtpHost"].asStringSafe());
            EXPECT_TRUE(after["SmtpPass"].isAbsent());
            EXPECT_EQ("stored-proxy", after["ProxyPassword"].asStringSafe());
        }
        // The first save's message, the close's question, the password
        // question; no success message on the way out.
        ASSERT_EQ(3u, recorder().boxes().size());
        EXPECT_EQ(0u, recorder().boxes()[1].text.find("Save changes?"));
        EXPECT_EQ("Stored Password", recorder().boxes()[2].title);
        closeAll();
    }
}

}  // namespace
