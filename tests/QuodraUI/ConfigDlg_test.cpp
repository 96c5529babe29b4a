// The service configuration dialog under a real X server, fed by a scripted
// service: the settings and running state at open, every shown field in
// and out of the controls with the hidden settings kept, and the enable
// rules after each handler.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <boost/filesystem.hpp>

#include "CfgTestCmd.h"
#include "ConfigDlg.h"
#include "ConfigDlgFixture.h"
#include "EventLoop.h"
#include "Log.h"
#include "LogMark.h"
#include "LogText.h"
#include "PersonalDropDir.h"
#include "RawIpcClient.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "TestData.h"
#include "WxStrings.h"
#include "XdgOpenRecorder.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

// Settings with every field away from its default, the five the dialog does
// not show included.
Settings richSettings(const fs::path& root) {
    // The object starts from an empty document, and the assignments below then move it away from
    // its defaults. The tests compare whole Settings objects, so a field left at its default here
    // could be dropped on its way through the dialog without any test noticing. A new setting
    // therefore needs a line here too.
    Settings s{json::Object()};
    s.accountId = "ACCT-7";
    s.nodeId = 4711;
    s.keyId = 33;
    s.publicKey = "PUBKEY";
    // The second argument is the length of the text in characters and must follow every edit of
    // the literal. Here 1 for the bracket, 6 for "noqd" with its quotes, 1, 5, 1, 5 and the
    // closing bracket give 20; the next line gives 13 in the same way.
    s.ignoredExts = json::strToArray(R"(["noqd","tmp","Bak"])", 20);
    s.srvFileExts = json::strToArray(R"(["pdf","csv"])", 13);
    s.receiveFolder = root / "in";
    s.spoolFolder = root / "out";
    s.backupFolder = root / "bk";
    s.inetCfg.srvURL = "https://primary.example.invalid/x";
    s.inetCfg.srvURL2 = "https://secondary.example.invalid/y";
    s.inetCfg.useProxy = true;
    s.inetCfg.useDefaultProxy = false;
    s.inetCfg.proxyURI = "http://proxy.invalid:3128";
    s.inetCfg.authenticateWithProxy = true;
    s.inetCfg.useAccountCredentials = false;
    s.inetCfg.proxyAuthenticationMethod = "NTLM";
    s.inetCfg.proxyUserName = "puser";
    s.inetCfg.proxyPassword = "ppass";
    // 30 days of 86400 seconds, a retention the dialog's own table holds. The open test finds it
    // as "30 days", and showing it adds no extra choice to the list.
    s.backupExpireSecs = 2592000;
    s.enableLogging = true;
    s.allowRemoteConfig = true;
    s.minFilesToZip = 17;
    s.useDirName = true;
    s.emailCfg.smtpHost = "smtp://mail.invalid";
    s.emailCfg.smtpRecipient = "to@example.invalid";
    s.emailCfg.smtpSender = "from@example.invalid";
    s.emailCfg.smtpOverSSL = true;
    s.emailCfg.smtpEnableAuth = true;
    s.emailCfg.smtpUseDefaultCreds = false;
    s.emailCfg.smtpUser = "suser";
    s.emailCfg.smtpPass = "spass";
    // This value and the four ipc, idle and curl fields below are the ones without a control. The
    // round-trip test expects exactly these to come from the service's reply, whatever else is
    // shown in the dialog.
    s.concurrentUploads = 5;
    s.ipcPort = 47001;
    s.ipcForceIP4 = true;
    s.maxConnIdleSecs = 77;
    s.enableCurlDbgLog = true;
    // Going through the document once puts the result in the form that a dialog gets by parsing
    // the service's reply. Without that, the equality checks could fail on a difference in form
    // where no value was lost.
    return Settings(s.serialize());
}

// The settings as the service would send them: completed and normalised
// through their document.
Settings normal(const Settings& s) {
    return Settings(s.serialize());
}

// Both settings' documents, for a failure message.
std::string docs(const Settings& a, const Settings& b) {
    return json::jsonToString(a.serialize(), true) + "\n---\n" + json::jsonToString(b.serialize(), true);
}

// Gives the body for a scripted reply to the settings request, tag 4. Passwords set in the object
// go into it as well, which the real service does not do, so a test that depends on missing
// passwords has to clear them first.
std::string docOf(const Settings& s) {
    return json::jsonToString(s.serialize(), false);
}

// Adds a temporary folder to the dialog fixture for the settings' folders. Google Test builds a
// new fixture object for each test, so the folders one test creates are not found by the next.
class ConfigDlgTest : public ConfigDlgFixture {
protected:
    TempDir root;
};

// Follows the opening of the dialog in its two steps: the settings reply (tag 4) fills the
// controls and enables the notebook, and the running-state reply (tag 3) then decides between
// Pause and Resume. The first checks run before the event loop is entered here, to catch the
// dialog while it still waits.
TEST_F(ConfigDlgTest, OpenShowsTheServicesSettingsAndState) {
    const Settings s = richSettings(root.path());
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(s))});
    svc.script(3, {ScriptedService::reply(R"({"resp":true})")});
    serviceAt(svc.portText());
    makeDlg();
    auto* nb = win<wxNotebook>(ConfigDlg::ID_NOTEBOOK);
    ASSERT_NE(nullptr, nb);
    EXPECT_FALSE(nb->IsEnabled()) << "nothing is usable before the settings arrive";
    const std::vector<std::string> titles = {"Actions", "Proxy", "Notifications", "Diagnostic", "System"};
    ASSERT_EQ(titles.size(), nb->GetPageCount());
    for (size_t i = 0; i < titles.size(); ++i)
        EXPECT_EQ(titles[i], nb->GetPageText(i).utf8_string());
    EXPECT_EQ(0, nb->GetSelection());

    // Pause is enabled by the second reply, so once it is, both replies have been handled. Waiting
    // for the notebook alone could end between the two, and the checks of the buttons and the
    // request count below would then depend on timing.
    ASSERT_TRUE(loopUntil([&] { return button(ConfigDlg::ID_PAUSE)->IsEnabled(); }));
    EXPECT_TRUE(nb->IsEnabled());
    EXPECT_FALSE(enabled(ConfigDlg::ID_RESUME));
    EXPECT_FALSE(enabled(ConfigDlg::ID_SAVE)) << "unchanged settings";
    ASSERT_NE(nullptr, dlg->savedSettings());
    // The scripted reply carried every field, hidden ones and passwords included, so the settings
    // the dialog keeps as its saved state must equal the original in full, not only in what the
    // controls show.
    EXPECT_EQ(s, *dlg->savedSettings()) << docs(s, *dlg->savedSettings());
    EXPECT_EQ("4711", win<wxStaticText>(ConfigDlg::ID_REG_ID)->GetLabel().utf8_string());
    EXPECT_EQ((root.path() / "in").string(), text(ConfigDlg::ID_INCOMING)->GetValue().utf8_string());
    EXPECT_EQ("30 days", win<wxChoice>(ConfigDlg::ID_BACKUP_EXPIRE)->GetStringSelection().utf8_string());
    EXPECT_EQ("NTLM", win<wxChoice>(ConfigDlg::ID_PROXY_AUTH_METHOD)->GetStringSelection().utf8_string());
    EXPECT_EQ(2u, svc.requests().size()) << "the settings, then the running state";

    // The README's picture (only when QUODRA_UI_SHOTS names a folder).
    dlg->Show();
    saveShot(dlg.get(), "config-dialog");
}

// Checks that uiSettings() builds its result from two sources: the controls for what is shown, and
// the settings received from the service for what is not. The first half cannot tell the sources
// apart, as all values are the same; the second half shows different settings and separates them.
TEST_F(ConfigDlgTest, ShownFieldsRoundTripAndHiddenOnesKeepTheServicesValues) {
    const Settings fromSvc = richSettings(root.path());
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(fromSvc))});
    svc.script(3, {ScriptedService::reply(R"({"resp":false})")});
    openDlgOn(svc.portText());
    EXPECT_TRUE(enabled(ConfigDlg::ID_RESUME));
    EXPECT_FALSE(enabled(ConfigDlg::ID_PAUSE));

    std::unique_ptr<Settings> out = dlg->uiSettings();
    EXPECT_EQ(fromSvc, *out) << docs(fromSvc, *out);

    // Other shown values: every one comes back; the hidden five stay the
    // service's, not these nor the defaults.
    Settings other = richSettings(root.path() / "elsewhere");
    other.accountId = "ACCT-8";
    other.nodeId = 12;
    other.keyId = 44;
    other.publicKey = "PUB2";
    other.ignoredExts = json::strToArray(R"(["noqd","x"])", 12);
    other.srvFileExts = json::strToArray(R"(["doc"])", 7);
    other.inetCfg.srvURL = "https://p2.example.invalid/";
    other.inetCfg.useDefaultProxy = true;
    other.inetCfg.proxyURI = "";
    other.inetCfg.useAccountCredentials = true;
    other.inetCfg.proxyAuthenticationMethod = "Basic";
    other.backupExpireSecs = 86400;
    other.enableLogging = false;
    other.allowRemoteConfig = false;
    other.minFilesToZip = 0;
    other.useDirName = false;
    other.emailCfg.smtpOverSSL = false;
    other.emailCfg.smtpUseDefaultCreds = true;
    other.concurrentUploads = 9;
    other.ipcPort = 50000;
    other.ipcForceIP4 = false;
    other.maxConnIdleSecs = 1;
    other.enableCurlDbgLog = false;
    // The assignments above were made after richSettings() had normalised its result, so the
    // object has to go through its document again before it can be compared with settings read
    // back from the dialog.
    other = normal(other);
    dlg->setUIFromConfig(other);
    out = dlg->uiSettings();
    Settings expected = other;
    // Showing other settings must not change where the hidden values come from. The upload count
    // is expected as 5 from the service and not 9, and the port as 47001 and not 50000, although
    // setUIFromConfig() was given the latter.
    expected.concurrentUploads = fromSvc.concurrentUploads;
    expected.ipcPort = fromSvc.ipcPort;
    expected.ipcForceIP4 = fromSvc.ipcForceIP4;
    expected.maxConnIdleSecs = fromSvc.maxConnIdleSecs;
    expected.enableCurlDbgLog = fromSvc.enableCurlDbgLog;
    EXPECT_EQ(expected, *out) << docs(expected, *out);
}

// Covers stored values that a control can only show in a changed or reduced form. As long as the
// user leaves the control alone, uiSettings() must give back the stored value and not what the
// control would translate to; after a change, the control's value counts.
TEST_F(ConfigDlgTest, ValuesTheControlsCannotShowAreSavedAsStoredUntilTheControlChanges) {
    const Settings base = richSettings(root.path());
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(base))});
    svc.script(3, {ScriptedService::reply(R"({"resp":true})")});
    openDlgOn(svc.portText());

    // One stored peculiarity: "stored" puts it into a copy of the base settings, and "check" looks
    // at what uiSettings() returns after that copy was shown.
    struct Case {
        const char* what;
        std::function<void(Settings&)> stored;
        std::function<void(const Settings&)> check;
    };
    const Case cases[] = {
        {"two days of backup stay two days", [](Settings& s) { s.backupExpireSecs = 172800; },
         [](const Settings& o) { EXPECT_EQ(172800u, o.backupExpireSecs); }},
        {"above a year is not forever", [](Settings& s) { s.backupExpireSecs = 31536001; },
         [](const Settings& o) { EXPECT_EQ(31536001u, o.backupExpireSecs); }},
        {"no backup stays", [](Settings& s) { s.backupExpireSecs = 0; },
         [](const Settings& o) { EXPECT_EQ(0u, o.backupExpireSecs); }},
        {"no proxy keeps the system default flag",
         [](Settings& s) {
             // No proxy, system default and a URL are three radio buttons of one group, so with
             // "No Proxy" selected the system default flag is not visible anywhere. It has to
             // survive from the stored settings, or a save would quietly clear it.
             s.inetCfg.useProxy = false;
             s.inetCfg.useDefaultProxy = true;
         },
         [](const Settings& o) {
             EXPECT_FALSE(o.inetCfg.useProxy);
             EXPECT_TRUE(o.inetCfg.useDefaultProxy);
         }},
        {"no proxy authentication keeps the account credentials flag",
         [](Settings& s) {
             // The same for the authentication group: the selected "no authentication" button
             // hides the account credentials flag, which must still come back as stored.
             s.inetCfg.authenticateWithProxy = false;
             s.inetCfg.useAccountCredentials = true;
         },
         [](const Settings& o) {
             EXPECT_FALSE(o.inetCfg.authenticateWithProxy);
             EXPECT_TRUE(o.inetCfg.useAccountCredentials);
         }},
        {"method names in any case", [](Settings& s) { s.inetCfg.proxyAuthenticationMethod = "bAsIc"; },
         [](const Settings& o) { EXPECT_EQ("bAsIc", o.inetCfg.proxyAuthenticationMethod); }},
        {"an empty method is Auto", [](Settings& s) { s.inetCfg.proxyAuthenticationMethod = ""; },
         [](const Settings& o) { EXPECT_EQ(Inet::InetCfg::Auto, o.inetCfg.proxyAuthMethodEnum()); }},
        {"a relative backup folder goes as written", [](Settings& s) { s.backupFolder = "spool/rel-backup"; },
         [](const Settings& o) { EXPECT_EQ("spool/rel-backup", o.backupFolder.string()); }},
        {"list entries the text form cannot hold",
         [](Settings& s) {
             // The text field separates entries with ';'. From such text "a;b" would come back as
             // two entries and the empty entry would be lost, and the 7 in the second list is a
             // number, which plain text cannot express. Untouched lists must therefore be returned
             // as the stored arrays.
             s.ignoredExts = arrayOf(R"(["noqd","a;b",""])");
             s.srvFileExts = arrayOf(R"(["pdf",7,"ps"])");
         },
         [](const Settings& o) {
             EXPECT_EQ(json::Value(arrayOf(R"(["noqd","a;b",""])")), o.ignoredExts.jExts);
             EXPECT_EQ(json::Value(arrayOf(R"(["pdf",7,"ps"])")), o.srvFileExts.jExts);
         }},
        {"an unregistered node", [](Settings& s) { s.nodeId = 0; }, [](const Settings& o) { EXPECT_EQ(0, o.nodeId); }},
    };
    // All cases go through the same dialog, so each one also checks that setUIFromConfig()
    // replaces what the previous case left behind. Only the settings are copied afresh from the
    // base, so the peculiarities do not add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = base;
        c.stored(s);
        dlg->setUIFromConfig(s);
        c.check(*dlg->uiSettings());
    }
    // This depends on the order of the table: the label still shows the last case, the node with
    // the id 0. A case added behind it would bring back the base's 4711.
    EXPECT_EQ("0", win<wxStaticText>(ConfigDlg::ID_REG_ID)->GetLabel().utf8_string());

    // Once the user changes the control, it decides.
    Settings odd = base;
    // 172800 seconds are 2 days, which the table of choices does not have. The dialog then adds a
    // choice of its own, so the list below holds 7 entries in place of the usual 6.
    odd.backupExpireSecs = 172800;
    odd.inetCfg.useProxy = false;
    odd.inetCfg.useDefaultProxy = true;
    odd.ignoredExts = arrayOf(R"(["noqd","a;b",""])");
    dlg->setUIFromConfig(odd);
    auto* expire = win<wxChoice>(ConfigDlg::ID_BACKUP_EXPIRE);
    EXPECT_EQ("2 days", expire->GetStringSelection().utf8_string());
    EXPECT_EQ(7u, expire->GetCount());
    // Neither SetStringSelection() nor ChangeValue() sends an event in wxWidgets, so no handler of
    // the dialog hears of these two changes. uiSettings() has to recognise them from the state of
    // the controls when it is called.
    expire->SetStringSelection("1 week");
    text(ConfigDlg::ID_EXTS)->ChangeValue("noqd;a;b;");
    click(ConfigDlg::ID_PROXY_SYS_DEF);
    std::unique_ptr<Settings> changed = dlg->uiSettings();
    // One week is 7 times 86400, or 604800 seconds. The text "noqd;a;b;" is now split at each ';'
    // and the empty piece after the last one is dropped, which leaves three entries.
    EXPECT_EQ(604800u, changed->backupExpireSecs);
    EXPECT_EQ(json::Value(arrayOf(R"(["noqd","a","b"])")), changed->ignoredExts.jExts);
    EXPECT_TRUE(changed->inetCfg.useProxy);
    EXPECT_TRUE(changed->inetCfg.useDefaultProxy);
    expire->SetStringSelection("2 days");
    EXPECT_EQ(172800u, dlg->uiSettings()->backupExpireSecs) << "the added choice stays until other settings show";
    // The base's 30 days are in the table, so showing it must also remove the "2 days" choice
    // added before. If it stayed, the list would grow with each unusual value shown in the same
    // dialog.
    dlg->setUIFromConfig(base);
    EXPECT_EQ(6u, expire->GetCount()) << "a table value adds no choice";

    // Leading zeros do not switch to another number base, an empty field counts as 0, and
    // 4294967295 is the largest value a 32-bit unsigned number holds, so a conversion by way of a
    // signed 32-bit type would not pass.
    const std::pair<const char*, uint32_t> counts[] = {{"007", 7}, {"", 0}, {"4294967295", 4294967295u}};
    for (const auto& c : counts) {
        text(ConfigDlg::ID_MIN_FILES_TO_ZIP)->ChangeValue(c.first);
        EXPECT_EQ(c.second, dlg->uiSettings()->minFilesToZip) << c.first;
    }
}

// A password field cannot show what is stored, so it starts empty with a hint, and an empty field
// is sent as an empty password. Typed text is sent as it stands.
TEST_F(ConfigDlgTest, PasswordFieldsStartEmptyWithAHintAndSendWhatTheyHold) {
    Settings s = richSettings(root.path());
    s.inetCfg.proxyPassword.clear();  // the service never sends them
    s.emailCfg.smtpPass.clear();
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(s))});
    svc.script(3, {ScriptedService::reply(R"({"resp":true})")});
    openDlgOn(svc.portText());
    for (int id : {int(ConfigDlg::ID_PROXY_PASS), int(ConfigDlg::ID_SMTP_PASS)}) {
        // The hint must not leak into the value: if GetValue() returned the hint text, the next
        // save would send it as the new password.
        EXPECT_EQ("", text(id)->GetValue().utf8_string());
        EXPECT_EQ(ConfigDlg::PASSWORD_HINT, text(id)->GetHint().utf8_string());
    }
    EXPECT_EQ("", dlg->uiSettings()->inetCfg.proxyPassword);
    text(ConfigDlg::ID_SMTP_PASS)->ChangeValue("new-secret");
    EXPECT_EQ("new-secret", dlg->uiSettings()->emailCfg.smtpPass);
}

// Walks through the radio buttons and check boxes and compares the enabled state of nine dependent
// controls after each click. The steps build on one another, so a row is to be read with the state
// the row above left behind.
TEST_F(ConfigDlgTest, EnableRulesAfterEachHandler) {
    Settings s = richSettings(root.path());
    s.inetCfg.useProxy = false;
    s.inetCfg.authenticateWithProxy = false;
    s.emailCfg.smtpEnableAuth = false;
    s.emailCfg.smtpUseDefaultCreds = false;
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(s))});
    svc.script(3, {ScriptedService::reply(R"({"resp":true})")});
    openDlgOn(svc.portText());

    using D = ConfigDlg;
    // The order fixes the meaning of the digits below. Digits 1 to 5 are the proxy's URL, user,
    // password, method and default credentials; 6 to 9 are the SMTP current and specified
    // credentials, user and password. So "011100000" means that the proxy's user, password and
    // method are enabled.
    const std::vector<int> watched = {D::ID_PROXY_URL,      D::ID_PROXY_USER,     D::ID_PROXY_PASS,
                                      D::ID_PROXY_AUTH_METHOD, D::ID_PROXY_DEF_CREDS, D::ID_SMTP_CUR_CREDS,
                                      D::ID_SMTP_SPEC_CREDS, D::ID_SMTP_USER,     D::ID_SMTP_PASS};
    auto state = [&] {
        std::string st;
        for (int id : watched)
            st += enabled(id) ? '1' : '0';
        return st;
    };
    // As shown: SMTP authentication off keeps "Use Specified Credentials"
    // selected but every SMTP credential control disabled.
    EXPECT_EQ("000000000", state());
    EXPECT_TRUE(win<wxRadioButton>(D::ID_SMTP_SPEC_CREDS)->GetValue());

    struct Step {
        const char* what;
        int id;
        const char* after;  // the watched controls' enabled states
    };
    // Digits 5 and 6 stay 0 in every row: the two "current credentials" buttons are not offered
    // even when their group is active. The proxy login is independent of the proxy choice, as
    // "011100000" follows directly on "No Proxy". The SMTP check box appears three times because
    // each click toggles it.
    const Step steps[] = {
        {"Use Proxy URL", D::ID_PROXY_URL_RAD, "100000000"},
        {"Use System Default", D::ID_PROXY_SYS_DEF, "000000000"},
        {"Use Proxy URL again", D::ID_PROXY_URL_RAD, "100000000"},
        {"No Proxy", D::ID_NO_PROXY, "000000000"},
        {"proxy Use Specified Credentials", D::ID_PROXY_SPEC_CREDS, "011100000"},
        {"No Proxy Authentication", D::ID_NO_PROXY_AUTH, "000000000"},
        {"SMTP authentication on", D::ID_SMTP_AUTH, "000000100"},
        {"SMTP Use Specified Credentials", D::ID_SMTP_SPEC_CREDS, "000000111"},
        {"SMTP authentication off", D::ID_SMTP_AUTH, "000000000"},
        {"SMTP authentication on again", D::ID_SMTP_AUTH, "000000100"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // Save is switched off before each click, so that finding it enabled afterwards proves
        // this click's handler did it. Without this, the first click would hide the failure of all
        // later ones.
        button(D::ID_SAVE)->Disable();
        click(st.id);
        EXPECT_EQ(st.after, state());
        EXPECT_TRUE(enabled(D::ID_SAVE)) << "every handler enables Save";
    }
    // The last two steps show that the choice is not remembered: specified credentials were
    // selected before authentication was switched off, yet switching it on gives "000000100" and
    // not "000000111".
    EXPECT_TRUE(win<wxRadioButton>(D::ID_SMTP_CUR_CREDS)->GetValue()) << "switching on selects current credentials";

    // Text, check box and choice events only enable Save.
    for (int id : {int(D::ID_SRV_URL), int(D::ID_BACKUP_FOLDER), int(D::ID_SMTP_HOST)}) {
        button(D::ID_SAVE)->Disable();
        // SetValue() sends a text event, unlike ChangeValue(), and it is this event that has to
        // enable Save.
        text(id)->SetValue("changed");
        EXPECT_TRUE(enabled(D::ID_SAVE)) << id;
    }
    button(D::ID_SAVE)->Disable();
    click(D::ID_REMOTE_ADMIN);
    EXPECT_TRUE(enabled(D::ID_SAVE));
    // The same state as after the last step above: the text changes and the check box click must
    // not touch the dependent controls.
    EXPECT_EQ("000000100", state());
}

}  // namespace

// ---- flows against a scripted service ----------------------------------------

namespace {

// Adds the scripted opening and a view of the requests as a list of tags. In these tests 4 asks
// for the settings, 3 for the running state, 5 saves, 6 resumes and 7 pauses, so {4, 3, 5} reads
// as an opened dialog followed by one save.
class ConfigDlgFlowTest : public ConfigDlgTest {
protected:
    // The dialog open on settings whose folders are free to use.
    void openOn(ScriptedService& svc, bool running, Settings s) {
        // Only the two requests of the opening get their answers here. A test that goes on to
        // save, pause or resume scripts those tags itself before calling this. The state sent
        // decides whether Pause or Resume is enabled.
        svc.script(4, {ScriptedService::reply(docOf(s))});
        svc.script(3, {ScriptedService::reply(running ? R"({"resp":true})" : R"({"resp":false})")});
        openDlgOn(svc.portText());
    }

    // The tags of the requests received so far.
    static std::vector<int> tags(ScriptedService& svc) {
        std::vector<int> t;
        for (const std::string& line : svc.requests())
            t.push_back(int(parse(line)["tag"].asInt()));
        return t;
    }

    static bool waitTags(ScriptedService& svc, const std::vector<int>& want) {
        // The whole sequence has to match, so a missing, repeated or reordered request keeps this
        // false until the 10 seconds are over. It returns at the first match, however, so a
        // surplus request that comes later has to be looked for separately.
        return loopUntil([&] { return tags(svc) == want; }, std::chrono::seconds(10));
    }
};

// The text in "msg" is shown to the user after the dialog's own sentence, which is why the
// expected boxes end in "done".
const std::string OK_REPLY = R"({"ok":true,"msg":"done"})";
// There is no "ok" in this reply at all: its absence alone makes the reply a refusal, and "msg"
// supplies the words for the box.
const std::string REFUSED = R"({"msg":"Not allowed for this user"})";

// Sends the same edit twice, first refused and then accepted, to show that only the confirmation
// makes the edited settings the saved ones.
TEST_F(ConfigDlgFlowTest, SaveSendsTheShownSettingsAndReportsTheReply) {
    ScriptedService svc;
    svc.script(5, {ScriptedService::reply(REFUSED), ScriptedService::reply(OK_REPLY)});
    openOn(svc, true, richSettings(root.path()));
    text(ConfigDlg::ID_SRV_URL)->SetValue("https://changed.example.invalid/");
    ASSERT_TRUE(enabled(ConfigDlg::ID_SAVE));

    // refused (e.g. a user who is no administrator): the service's words, the edits kept
    recorder().answerNext(wxID_OK);
    // True means that the save was started, not that it succeeded: it is returned here although
    // the service goes on to refuse. The outcome shows only in the box, after the event loop has
    // handled the reply.
    ASSERT_TRUE(dlg->saveQuodraCfg());
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 1; }));
    EXPECT_EQ("Failed to save configuration!\n\nNot allowed for this user", recorder().boxes()[0].text);
    // The mask keeps only the button, icon and placement bits, so further style bits do not
    // matter. Including the cancel and yes/no bits in the mask proves that the box offers nothing
    // but OK.
    EXPECT_EQ(long(wxOK | wxICON_ERROR | wxSTAY_ON_TOP | wxCENTRE),
              recorder().boxes()[0].style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxSTAY_ON_TOP | wxCENTRE));
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
    EXPECT_EQ("https://changed.example.invalid/", text(ConfigDlg::ID_SRV_URL)->GetValue().utf8_string());

    recorder().answerNext(wxID_OK);
    ASSERT_TRUE(dlg->saveQuodraCfg());
    // Checked before the loop runs again: Save is switched off as soon as the request is on its
    // way, which keeps the user from sending it twice. A failure switches it on again, as seen
    // above after the refusal.
    EXPECT_FALSE(enabled(ConfigDlg::ID_SAVE));
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }));
    EXPECT_EQ("Configuration saved successfully.\n\ndone", recorder().boxes()[1].text);
    EXPECT_EQ("https://changed.example.invalid/", dlg->savedSettings()->inetCfg.srvURL);
    const auto reqs = svc.requests();
    ASSERT_EQ(4u, reqs.size());
    // Requests 0 and 1 belong to the opening and 2 is the refused save, so index 3 is the accepted
    // one. Its body must be the complete settings and not just the edited field.
    const Settings sent{parse(reqs[3])["body"].asObject()};
    EXPECT_EQ(*dlg->uiSettings(), sent);
    EXPECT_EQ(47001, sent.ipcPort) << "the port no control shows stays the service's";
}

// The question asks whether to keep the uploads while the request says whether to delete them, so
// the answer is inverted on the way: No sends "delAll" as true, Yes does not.
TEST_F(ConfigDlgFlowTest, PauseAnsweredNoDeletesAllAndYesKeeps) {
    for (const int answer : {wxID_NO, wxID_YES}) {
        SCOPED_TRACE(answer == wxID_NO ? "No" : "Yes");
        ScriptedService svc;
        svc.script(7, {ScriptedService::reply(OK_REPLY)});
        openOn(svc, true, richSettings(root.path()));
        // Answers are used up in the order they are queued: the first goes to the question about
        // pending uploads, the second to the box reporting the result.
        recorder().answerNext(answer);
        recorder().answerNext(wxID_OK);
        press(ConfigDlg::ID_PAUSE);
        ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }));
        EXPECT_EQ(0u, recorder().boxes()[0].text.find("Do you want to keep current pending uploads?"));
        EXPECT_EQ("Pause request successful.\n\ndone", recorder().boxes()[1].text);
        const json::Object req = parse(svc.requests().at(2));
        EXPECT_EQ(7, req["tag"].asInt());
        EXPECT_EQ(answer == wxID_NO, req["body"].asObject()["delAll"].isTrue()) << svc.requests().at(2);
        EXPECT_TRUE(enabled(ConfigDlg::ID_RESUME));
        EXPECT_FALSE(enabled(ConfigDlg::ID_PAUSE));
        closeAll();
    }
}

// After a refusal the dialog does not assume which state the service is in but asks for it, and
// only that reply enables a button again. After a success it switches the buttons without another
// request.
TEST_F(ConfigDlgFlowTest, ResumeRefusedShowsTheServicesWordsAndAsksTheStateAgain) {
    ScriptedService svc;
    svc.script(6, {ScriptedService::reply(REFUSED), ScriptedService::reply(OK_REPLY)});
    openOn(svc, false, richSettings(root.path()));
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_RESUME);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 1; }));
    EXPECT_EQ("Resume request failed.\n\nNot allowed for this user", recorder().boxes()[0].text);
    // The second 3 is the question for the state after the refusal. The button is waited for
    // separately, as a request seen by the service does not mean that its reply has reached the
    // dialog.
    ASSERT_TRUE(waitTags(svc, {4, 3, 6, 3}));
    ASSERT_TRUE(loopUntil([&] { return enabled(ConfigDlg::ID_RESUME); }));

    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_RESUME);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }));
    EXPECT_EQ("Service resumed.\n\ndone", recorder().boxes()[1].text);
    EXPECT_TRUE(enabled(ConfigDlg::ID_PAUSE));
    EXPECT_FALSE(enabled(ConfigDlg::ID_RESUME));
}

// A pause and an unsaved edit must not interfere: the refused pause asks for the state again but
// sends no save, and the edited text and the enabled Save button remain.
TEST_F(ConfigDlgFlowTest, PauseRefusedShowsTheServicesWordsKeepsTheEditsAndAsksTheStateAgain) {
    ScriptedService svc;
    svc.script(7, {ScriptedService::reply(REFUSED)});
    openOn(svc, true, richSettings(root.path()));
    text(ConfigDlg::ID_SMTP_HOST)->SetValue("smtp://edited.invalid");
    recorder().answerNext(wxID_YES);
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_PAUSE);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }));
    EXPECT_EQ("Could not pause the service!\n\nNot allowed for this user", recorder().boxes()[1].text);
    EXPECT_EQ(long(wxOK | wxICON_ERROR | wxSTAY_ON_TOP | wxCENTRE),
              recorder().boxes()[1].style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxSTAY_ON_TOP | wxCENTRE));
    ASSERT_TRUE(waitTags(svc, {4, 3, 7, 3}));
    EXPECT_TRUE(loopUntil([&] { return enabled(ConfigDlg::ID_PAUSE); }));
    EXPECT_FALSE(enabled(ConfigDlg::ID_RESUME));
    EXPECT_EQ("smtp://edited.invalid", text(ConfigDlg::ID_SMTP_HOST)->GetValue().utf8_string());
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
}

// Guards against a loose reading of replies. The string "true" is not the boolean and 5 is not a
// text, so the reply counts as refused and the box ends after the blank line, with nothing made up
// in place of the service's words.
TEST_F(ConfigDlgFlowTest, MistypedOkOrMsgIsARefusalWithoutWordsNeverASuccess) {
    struct Case {
        const char* what;
        uint8_t tag;
        bool running;
        int button;
        std::vector<int> answers;
        std::string box;
    };
    const Case cases[] = {
        {"save", Ipc::SaveCfg::TAG, true, ConfigDlg::ID_SAVE, {wxID_OK}, "Failed to save configuration!\n\n"},
        {"pause", Ipc::Pause::TAG, true, ConfigDlg::ID_PAUSE, {wxID_YES, wxID_OK}, "Could not pause the service!\n\n"},
        {"resume", Ipc::Resume::TAG, false, ConfigDlg::ID_RESUME, {wxID_OK}, "Resume request failed.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService svc;
        svc.script(c.tag, {ScriptedService::reply(R"({"ok":"true","msg":5})")});
        // The dialog is opened in the state in which the button under test is enabled: running for
        // save and pause, paused for resume. Save also needs the edit made below, as it is
        // disabled while nothing has changed.
        openOn(svc, c.running, richSettings(root.path()));
        if (c.tag == Ipc::SaveCfg::TAG)
            text(ConfigDlg::ID_SMTP_HOST)->SetValue("smtp://edited.invalid");
        for (int a : c.answers)
            recorder().answerNext(a);
        press(c.button);
        // Each queued answer belongs to one box, so the number of answers is also the number of
        // boxes to wait for. The last one is the failure.
        ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == c.answers.size(); }));
        EXPECT_EQ(c.box, recorder().boxes().back().text);
        closeAll();
    }
}

// One path through the close, used both with the scripted service and with the real one. The
// answers and the questions' heads run in parallel: answers[i] is given to asked[i].
struct CloseCase {
    const char* what;
    bool running;
    bool changed;
    std::vector<int> answers;      // to the questions, in order
    std::vector<std::string> asked;  // the questions' heads, in order
    std::vector<int> sentAfterOpen;  // request tags after GetCfg and IsRunning
    bool ends;
};

// Every path of the close state machine.
std::vector<CloseCase> closeCases() {
    // Only the beginnings of the questions, compared with find() == 0. Where both come up, the
    // save question is first: with unsaved edits on a paused service, Yes and then OK must send
    // {5, 6}, while No and then Cancel sends nothing and leaves the dialog open.
    const std::string SAVE_Q = "Save changes?";
    const std::string RESUME_Q = "Resume the service before closing?";
    return {
        {"unchanged and running: ends at once", true, false, {}, {}, {}, true},
        {"unchanged and paused: OK resumes, then ends", false, false, {wxID_OK}, {RESUME_Q}, {6}, true},
        {"unchanged and paused: Cancel stays", false, false, {wxID_CANCEL}, {RESUME_Q}, {}, false},
        {"changed and running: Yes saves, then ends", true, true, {wxID_YES}, {SAVE_Q}, {5}, true},
        {"changed and running: No ends unsaved", true, true, {wxID_NO}, {SAVE_Q}, {}, true},
        {"changed and running: Cancel stays", true, true, {wxID_CANCEL}, {SAVE_Q}, {}, false},
        {"changed and paused: Yes, OK saves then resumes, then ends", false, true, {wxID_YES, wxID_OK},
         {SAVE_Q, RESUME_Q}, {5, 6}, true},
        {"changed and paused: No, Cancel stays", false, true, {wxID_NO, wxID_CANCEL}, {SAVE_Q, RESUME_Q}, {}, false},
    };
}

// Checks each path from three sides: the requests sent, whether the dialog ended, and which
// questions came up in which order.
TEST_F(ConfigDlgFlowTest, CloseStateMachine) {
    for (const CloseCase& c : closeCases()) {
        SCOPED_TRACE(c.what);
        ScriptedService svc;
        // Save and resume are answered in every round, also where neither is expected, so that a
        // wrong request would be served normally and show up in the list of tags.
        svc.script(5, {ScriptedService::reply(OK_REPLY)});
        svc.script(6, {ScriptedService::reply(OK_REPLY)});
        openOn(svc, c.running, richSettings(root.path()));
        if (c.changed)
            text(ConfigDlg::ID_SMTP_HOST)->SetValue("smtp://other.invalid");
        for (int a : c.answers)
            recorder().answerNext(a);
        dlg->Close();
        std::vector<int> want = {4, 3};
        // The opening's {4, 3} comes first and the case's own requests follow. For a changed and
        // paused dialog closed with Yes and OK this makes {4, 3, 5, 6}.
        want.insert(want.end(), c.sentAfterOpen.begin(), c.sentAfterOpen.end());
        EXPECT_TRUE(waitTags(svc, want));
        if (c.ends) {
            EXPECT_TRUE(loopUntil([&] { return ended(); }));
        } else {
            // That something does not happen can only be checked by giving it time: a close that
            // goes through late would fall into these 200 milliseconds.
            loopFor(std::chrono::milliseconds(200));
            ASSERT_FALSE(ended());
            EXPECT_TRUE(dlg->IsEnabled()) << "a cancelled close enables the dialog again";
        }
        // Has to be fatal, as the loop below indexes the recorded boxes by the number of expected
        // questions.
        ASSERT_EQ(c.asked.size(), recorder().boxes().size());
        for (size_t i = 0; i < c.asked.size(); ++i)
            EXPECT_EQ(0u, recorder().boxes()[i].text.find(c.asked[i])) << recorder().boxes()[i].text;
        closeAll();
    }
}

// The exported file must be readable by its owner only and free of passwords, and importing it
// must bring back everything else. An import fills the controls and marks them as changed, but
// leaves saving to the user.
TEST_F(ConfigDlgFlowTest, ExportWritesA0600FileWithoutPasswordsThatImportsBack) {
    ScriptedService svc;
    openOn(svc, true, richSettings(root.path()));
    const fs::path file = root.path() / "exported";  // no ".cfg": used as chosen
    ASSERT_TRUE(dlg->exportTo(file));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The mask 07777 takes in the set-id and sticky bits as well as the usual nine, so the file
    // must have exactly owner read and write.
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    std::ifstream in(file.string());
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string::npos, content.find("ProxyPassword")) << content;
    EXPECT_EQ(std::string::npos, content.find("SmtpPass")) << content;
    EXPECT_EQ(std::string::npos, content.find("ppass")) << content;

    const std::unique_ptr<Settings> before = dlg->uiSettings();
    // Other settings are shown in between, so that the comparison after the import cannot succeed
    // merely because the controls still held the exported values. Save is switched off for the
    // same reason.
    dlg->setUIFromConfig(normal(richSettings(root.path() / "other")));
    button(ConfigDlg::ID_SAVE)->Disable();
    ASSERT_TRUE(dlg->importFrom(file));
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
    Settings expected = *before;
    expected.inetCfg.proxyPassword.clear();  // an empty password keeps the stored one
    expected.emailCfg.smtpPass.clear();
    EXPECT_EQ(expected, *dlg->uiSettings()) << docs(expected, *dlg->uiSettings());
    EXPECT_EQ(2u, svc.requests().size()) << "an import sends nothing";

    // The first text cannot be parsed; the second is valid JSON but an array where an object is
    // needed. Both must end in the failure box and a false result.
    for (const std::string bad : {"not json", "[1,2]"}) {
        // The stream is a temporary and is closed at the end of this statement, so the text is in
        // the file before the import reads it.
        std::ofstream(file.string()) << bad;
        fs::permissions(file, fs::owner_read | fs::owner_write);
        recorder().answerNext(wxID_OK);
        EXPECT_FALSE(dlg->importFrom(file));
    }
    // Two boxes for the two bad files, which also shows that the successful import above came
    // without a message.
    ASSERT_EQ(2u, recorder().boxes().size());
    EXPECT_EQ(0u,
              recorder().boxes()[1].text.find("Failed to load configuration! Contact customer service for help.\n\n"))
        << recorder().boxes()[1].text;
}

// A reply of the wrong shape, command by command: that command's own
// failure path with its own message; the dialog lives on and its buttons
// and close flow stay consistent.
struct WrongReply {
    const char* what;
    ScriptedService::Answer answer;
};

// One command and everything expected once its reply has been unusable. "act" is empty where the
// opening itself sends the command, and the texts in "boxHead" are compared only as beginnings,
// since details of the failure may follow.
struct WrongShapeCase {
    const char* what;
    uint8_t tag;                 // the command answered with the wrong shape
    bool openRunning;            // the state the service reports at open
    std::vector<int> answers;    // to the boxes, in order
    std::function<void()> act;   // what makes the dialog send it (after open)
    std::string boxHead;         // the failure box's text up to the service's words
    std::vector<int> tagsAfter;  // every request tag, open included
    std::function<void()> after; // the dialog's state afterwards
};

TEST_F(ConfigDlgFlowTest, ReplyOfTheWrongShapeIsThatCommandsFailureWithItsOwnMessage) {
    const std::string bound(8, '\xFF');  // a length far beyond any reply
    const WrongReply replies[] = {
        {"not JSON", ScriptedService::reply("{not json")},
        {"a JSON array", ScriptedService::reply("[1,2]")},
        {"an empty half", ScriptedService::reply("")},
        {"a length out of bounds", ScriptedService::rawReply(bound)},
    };
    const std::string EDITED = "https://edited.example.invalid/";
    // The edit goes through SetValue(), whose event enables Save. editKept then has something to
    // find after the failure: the text itself and a Save button that is enabled again.
    auto edit = [&] { text(ConfigDlg::ID_SRV_URL)->SetValue(EDITED); };
    auto editKept = [&] {
        EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
        EXPECT_EQ(EDITED, text(ConfigDlg::ID_SRV_URL)->GetValue().utf8_string());
    };
    // The lists of tags show how the failures differ. Without settings the state is not even asked
    // for, so {4} is all. A failed pause or resume is followed by another 3 to find out the state,
    // while a failed save asks nothing more.
    const WrongShapeCase cases[] = {
        {"settings at open", Ipc::GetCfg::TAG, true, {wxID_OK}, nullptr,
         "Initialization failed.\n\nContact customer service for help.", {4},
         [&] {
             // Without settings there is nothing to edit, so the notebook stays disabled, and no
             // saved settings exist that a later close could compare with.
             EXPECT_FALSE(win<wxNotebook>(ConfigDlg::ID_NOTEBOOK)->IsEnabled());
             EXPECT_EQ(nullptr, dlg->savedSettings());
         }},
        {"running state at open", Ipc::IsRunning::TAG, true, {wxID_OK}, nullptr,
         "Service communication failure\n\n\"Is Running\" request failed. ", {4, 3},
         [&] {
             // The settings did arrive, so editing is possible. With the state unknown, both Pause
             // and Resume stay disabled, as either could be the wrong one.
             EXPECT_TRUE(win<wxNotebook>(ConfigDlg::ID_NOTEBOOK)->IsEnabled());
             EXPECT_FALSE(enabled(ConfigDlg::ID_PAUSE)) << "the state is not known";
             EXPECT_FALSE(enabled(ConfigDlg::ID_RESUME));
         }},
        {"save", Ipc::SaveCfg::TAG, true, {wxID_OK}, [&] { edit(); dlg->saveQuodraCfg(); },
         "Failed to save configuration!\n\n\"Save Configuration\" request failed. ", {4, 3, 5}, editKept},
        {"pause", Ipc::Pause::TAG, true, {wxID_YES, wxID_OK}, [&] { press(ConfigDlg::ID_PAUSE); },
         "Could not pause the service!\n\nPause request failed. ", {4, 3, 7, 3},
         [&] { EXPECT_TRUE(loopUntil([&] { return enabled(ConfigDlg::ID_PAUSE); })) << "the state asked again"; }},
        {"resume", Ipc::Resume::TAG, false, {wxID_OK}, [&] { press(ConfigDlg::ID_RESUME); },
         "Resume request failed.\n\nResume request failed. ", {4, 3, 6, 3},
         [&] { EXPECT_TRUE(loopUntil([&] { return enabled(ConfigDlg::ID_RESUME); })) << "the state asked again"; }},
        {"a close waiting on its save", Ipc::SaveCfg::TAG, true, {wxID_YES, wxID_OK},
         [&] { edit(); dlg->Close(); },
         "Failed to save configuration!\n\n\"Save Configuration\" request failed. ", {4, 3, 5},
         [&] {
             editKept();
             EXPECT_TRUE(dlg->IsEnabled()) << "the failed close gives the dialog back";
         }},
        {"a close waiting on its resume, answered stay", Ipc::Resume::TAG, false, {wxID_OK, wxID_NO},
         [&] { dlg->Close(); }, "Resume request failed. ", {4, 3, 6, 3},
         [&] {
             EXPECT_TRUE(dlg->IsEnabled());
             EXPECT_TRUE(loopUntil([&] { return enabled(ConfigDlg::ID_RESUME); }));
         }},
    };
    // Four wrong replies times seven commands make 28 rounds, each with its own service and
    // dialog. The trace names both, so a failure can be assigned to its round.
    for (const WrongReply& r : replies) {
        for (const WrongShapeCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " answered with " + r.what);
            // The command under test gets the wrong reply first, then a
            // sound one (the last answer repeats).
            const std::string state = c.openRunning ? R"({"resp":true})" : R"({"resp":false})";
            // Keyed by tag, so that the line below can replace the answers for the settings or the
            // state where one of these is the command under test, rather than adding a second
            // script for the same tag.
            std::map<uint8_t, std::vector<ScriptedService::Answer>> script = {
                {Ipc::GetCfg::TAG, {ScriptedService::reply(docOf(richSettings(root.path())))}},
                {Ipc::IsRunning::TAG, {ScriptedService::reply(state)}},
            };
            // The sound second answer matters for the state request, which is given the real
            // state, and for commands that a test or the closing dialog may send again. A settings
            // request is made once per dialog, so its second answer is not used.
            script[c.tag] = {r.answer, ScriptedService::reply(c.tag == Ipc::IsRunning::TAG ? state : OK_REPLY)};
            ScriptedService svc;
            for (const auto& tagAnswers : script)
                svc.script(tagAnswers.first, tagAnswers.second);
            // Queued before the dialog exists, because in the first two cases the failure box
            // comes up during the opening, without any action of the test.
            for (int a : c.answers)
                recorder().answerNext(a);
            serviceAt(svc.portText());
            makeDlg();
            if (c.act) {
                ASSERT_TRUE(loopUntil([&] { return ready(); }));
                c.act();
            }
            ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == c.answers.size(); }))
                << recorder().boxes().size();
            // The failure is the last box in each case; questions such as the one about pending
            // uploads come before it.
            const std::string& shown = recorder().boxes().back().text;
            EXPECT_EQ(0u, shown.find(c.boxHead)) << shown;
            EXPECT_TRUE(waitTags(svc, c.tagsAfter)) << testing::PrintToString(tags(svc));
            ASSERT_FALSE(ended()) << "the dialog lives on";
            c.after();
            // Waits a moment and counts again, so that a second message about the same failure
            // would be noticed.
            loopFor(std::chrono::milliseconds(100));
            EXPECT_EQ(c.answers.size(), recorder().boxes().size()) << recorder().boxes().back().text;
            // Whatever state the failure left, a close still works: the dialog
            // ends, asking at most whether to save or resume first.
            recorder().answerNext(wxID_NO);
            // Two answers for at most two questions: the first question takes the No, a second one
            // the Cancel. How many come up depends on the case, so unused answers are not treated
            // as an error here.
            recorder().answerNext(wxID_CANCEL);
            dlg->Close();
            // Looked at without running the loop, because neither answer sends a request that the
            // close would have to wait for.
            if (!ended()) {
                // A paused service: the resume question was cancelled.
                EXPECT_EQ(0u, recorder().boxes().back().text.find("Resume the service before closing?"));
            }
            closeAll();
        }
    }
}

}  // namespace

// ---- against the real service ------------------------------------------------

namespace {

// Runs the dialog against a real service process and judges by what that service writes, logs and
// uploads. It inherits the scripted fixture for its helpers, and the table of close cases serves
// both.
class ConfigDlgRealSvcTest : public ConfigDlgFlowTest {
protected:
    // The service with stored passwords it never sends to a client.
    SvcProcess real{R"({"ProxyUserName":"pu","ProxyPassword":"stored-proxy","SmtpUser":"su",)"
                    R"("SmtpPass":"stored-smtp","SmtpEnableAuth":true})"};

    void openOnReal() {
        real.start();
        // The log line is awaited before the dialog connects, as a service that is still starting
        // might not answer. A fatal assertion in a helper ends only the helper, so the calling
        // test goes on even if the dialog was not opened.
        ASSERT_TRUE(real.waitLog("Svc running"));
        openDlgOn(real.ipcPort);
    }

    // Reads the file anew on each call, so two calls around a save give the states before and
    // after it. It shows what the service stored, independent of what the dialog believes it
    // saved.
    json::Object fileDoc() const {
        const std::string t = readFile(real.settingsPath());
        return json::strToObject(t.data(), t.size());
    }
};

// A save sends the complete settings, with empty passwords among them. The service must take an
// empty password as "keep the stored one", and the file must differ in the edited entry alone.
TEST_F(ConfigDlgRealSvcTest, SaveChangesOnlyTheEditedValueAndKeepsTheStoredPasswords) {
    openOnReal();
    EXPECT_TRUE(enabled(ConfigDlg::ID_PAUSE));
    EXPECT_EQ("", text(ConfigDlg::ID_PROXY_PASS)->GetValue().utf8_string()) << "never sent";
    EXPECT_EQ("", text(ConfigDlg::ID_SMTP_PASS)->GetValue().utf8_string());
    // A first save of the settings as shown gives the service's own form of
    // the file (its completed lists and folders, the retention of the
    // dialog's table); the second may then differ only where edited.
    saveAndConfirm(1);
    const json::Object before = fileDoc();
    EXPECT_EQ("stored-proxy", before["ProxyPassword"].asStringSafe());
    EXPECT_EQ("stored-smtp", before["SmtpPass"].asStringSafe());
    text(ConfigDlg::ID_SMTP_RECIPIENT)->SetValue("changed@test.invalid");
    saveAndConfirm(2);

    const json::Object after = fileDoc();
    EXPECT_EQ("changed@test.invalid", after["SmtpRecipient"].asStringSafe());
    // The exact list of changed keys is compared, so a value altered by its way through the dialog
    // is reported by name.
    EXPECT_EQ(std::vector<std::string>{"SmtpRecipient"}, changedKeys(before, after)) << json::jsonToString(after, true);
    EXPECT_EQ("stored-proxy", after["ProxyPassword"].asStringSafe());
    EXPECT_EQ("stored-smtp", after["SmtpPass"].asStringSafe());
    EXPECT_EQ(real.ipcPort, after["IpcPort"].asInt()) << "the listener stays where the clients find it";
}

// Follows No on the question about pending uploads down to the file system: files in both folders
// are deleted, and after resuming nothing of them reaches the server.
TEST_F(ConfigDlgRealSvcTest, PauseAnsweredNoCleansTheSpoolThenResumeRunsAgain) {
    openOnReal();
    // The server refuses every session: an item waits in the outgoing
    // folder; a file of the reserved ignored extension waits in the
    // incoming one.
    real.server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "refuse": true}]})");
    real.drop("queued.pdf", "waits for the server");
    real.drop("left.noqd", "never uploaded");
    // Once the file is in the outgoing folder, the service has been through the incoming one, so
    // finding the ignored file still there shows that it was left alone and not just not yet seen.
    ASSERT_TRUE(loopUntil([&] { return fs::exists(real.out() / "queued.pdf"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(fs::exists(real.in() / "left.noqd"));

    recorder().answerNext(wxID_NO);
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_PAUSE);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(0u, recorder().boxes()[1].text.find("Pause request successful.")) << recorder().boxes()[1].text;
    EXPECT_TRUE(enabled(ConfigDlg::ID_RESUME));
    EXPECT_FALSE(enabled(ConfigDlg::ID_PAUSE));
    // The reply to the request may reach the dialog before the service has finished pausing. The
    // folders are therefore looked at only after the log reports the pause.
    ASSERT_TRUE(loopUntil([&] { return countOf(real.log(), "Svc paused.") >= 1; }, std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(real.out() / "queued.pdf")) << "the pending upload is gone";
    EXPECT_FALSE(fs::exists(real.in() / "left.noqd")) << "the incoming folder is emptied too";
    EXPECT_NE(std::string::npos, real.log().find("Cleaned ")) << real.log();

    // Lifts the refusal of sessions. Only with a server that accepts uploads again does the empty
    // list of sessions at the end prove that the files were deleted and not merely still being
    // refused.
    real.server.script("{}");
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_RESUME);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(0u, recorder().boxes()[2].text.find("Service resumed.")) << recorder().boxes()[2].text;
    EXPECT_TRUE(enabled(ConfigDlg::ID_PAUSE));
    EXPECT_TRUE(fs::is_directory(real.in())) << "a new run prepares its folders";
    EXPECT_TRUE(fs::is_empty(real.in()));
    EXPECT_TRUE(real.keptSessions().empty()) << "nothing deleted was sent afterwards";
}

// Changes the incoming folder and follows the new value through the file, the service's own report
// and an actual upload, as a correct file alone would not show that the running service uses it.
TEST_F(ConfigDlgRealSvcTest, SavedValueChangesOnlyItsEntryAndTheRunningServiceUsesIt) {
    openOnReal();
    saveAndConfirm(1);  // the service's own form of the file
    const json::Object before = fileDoc();
    const fs::path moved = real.root.path() / "new-incoming";
    // The folder must be missing at first, or its existence further down would not show that the
    // service's new run has picked up the setting.
    ASSERT_FALSE(fs::exists(moved));
    text(ConfigDlg::ID_INCOMING)->SetValue(wxString::FromUTF8(moved.string()));
    saveAndConfirm(2);
    EXPECT_EQ(std::vector<std::string>{"ReceiveFolder"}, changedKeys(before, fileDoc()))
        << json::jsonToString(fileDoc(), true);

    // The service's new run takes the new folder: it creates it, reports
    // it to a new connection, and uploads what lands there.
    ASSERT_TRUE(loopUntil([&] { return fs::is_directory(moved); }, std::chrono::seconds(20)));
    RawIpcClient fresh(real.ipcPort);
    const std::string reply = fresh.call(Ipc::GetCfg::TAG);
    const json::Object shown = json::strToObject(reply.data(), reply.size());
    EXPECT_EQ(moved.string(), shown["ReceiveFolder"].asStringSafe()) << reply;
    // Written beside the watched folder and then renamed into it. Both lie below the same root, so
    // the file appears there complete and the service cannot pick up a half-written one.
    writeFile(real.root.path() / "staged.pdf", "%PDF-1.4 through the new folder");
    fs::rename(real.root.path() / "staged.pdf", moved / "through-new.pdf");
    ASSERT_TRUE(loopUntil(
        [&] {
            // Any session will do, since the service decides how files are grouped into sessions;
            // only the file's name is searched for.
            for (const json::Object& session : real.keptSessions())
                for (const std::string& name : SvcProcess::fileNames(session))
                    if (name == "through-new.pdf")
                        return true;
            return false;
        },
        std::chrono::seconds(30)));
}

TEST_F(ConfigDlgRealSvcTest, CloseAnsweredYesSavesToTheServiceThenEnds) {
    openOnReal();
    text(ConfigDlg::ID_SMTP_RECIPIENT)->SetValue("closing@test.invalid");
    recorder().answerNext(wxID_YES);
    dlg->Close();
    // The loop has not run since Close(), so the reply cannot have been handled yet. The dialog
    // must stay alive until then, but disabled, so that the user cannot edit what is already being
    // saved.
    EXPECT_FALSE(ended()) << "the dialog waits for the save's reply";
    EXPECT_FALSE(dlg->IsEnabled());
    ASSERT_TRUE(loopUntil([&] { return ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(1u, recorder().boxes().size()) << "no success message on the way out";
    EXPECT_EQ("closing@test.invalid", fileDoc()["SmtpRecipient"].asStringSafe());
    EXPECT_EQ("stored-smtp", fileDoc()["SmtpPass"].asStringSafe());
}

// Repeats the scripted close cases with one service that keeps running from case to case, and
// checks the effect on its file and state in place of the requests.
TEST_F(ConfigDlgRealSvcTest, CloseStateMachineSavesAndResumesTheRealService) {
    real.start();
    ASSERT_TRUE(real.waitLog("Svc running"));
    serviceAt(real.ipcPort);
    int n = 0;
    for (const CloseCase& c : closeCases()) {
        SCOPED_TRACE(c.what);
        // The service in the case's state, asked for on a connection of the
        // test's own.
        RawIpcClient admin(real.ipcPort);
        const int want = c.running ? 1 : 0;
        // The state is left over from the previous case, so a command is sent only if it does not
        // fit. The second case, for example, needs a paused service but finds it running after the
        // first, so it is paused; its OK resumes it, and the third case pauses it again.
        if (isRunningAt(real.ipcPort) != want) {
            EXPECT_EQ(R"({"ok":true})", c.running ? admin.call(Ipc::Resume::TAG) : admin.call(Ipc::Pause::TAG, "{}"));
        }
        // The reply confirms the command, but the change itself may take a while, so the state is
        // polled before the dialog asks for it.
        ASSERT_TRUE(loopUntil([&] { return isRunningAt(real.ipcPort) == want; }, std::chrono::seconds(20)));

        openDlg();
        // An edit that leaves the logins behind the stored passwords alone,
        // so that no password question comes between the close's questions.
        const std::string recipient = "case" + std::to_string(++n) + "@test.invalid";
        // The address carries the case's number, so one saved by an earlier case cannot pass for
        // this one's. The number also advances in cases without an edit, where the address must
        // not be found in the file.
        if (c.changed)
            text(ConfigDlg::ID_SMTP_RECIPIENT)->SetValue(recipient);
        for (int a : c.answers)
            recorder().answerNext(a);
        dlg->Close();
        if (c.ends) {
            EXPECT_TRUE(loopUntil([&] { return ended(); }, std::chrono::seconds(20)));
        } else {
            loopFor(std::chrono::milliseconds(300));
            ASSERT_FALSE(ended());
            EXPECT_TRUE(dlg->IsEnabled());
        }
        ASSERT_EQ(c.asked.size(), recorder().boxes().size());
        for (size_t i = 0; i < c.asked.size(); ++i)
            EXPECT_EQ(0u, recorder().boxes()[i].text.find(c.asked[i])) << recorder().boxes()[i].text;

        // What the service did: saved the edit only after a Yes, and runs
        // again only after an OK to resume.
        const bool saved = std::count(c.sentAfterOpen.begin(), c.sentAfterOpen.end(), int(Ipc::SaveCfg::TAG)) > 0;
        const bool resumed = std::count(c.sentAfterOpen.begin(), c.sentAfterOpen.end(), int(Ipc::Resume::TAG)) > 0;
        EXPECT_EQ(saved, fileDoc()["SmtpRecipient"].asStringSafe() == recipient)
            << fileDoc()["SmtpRecipient"].asStringSafe();
        // The service must run if it did before or was resumed: changed and paused with Yes and OK
        // gives 1, with No and Cancel 0. It is polled because the service may still be changing
        // its state when the dialog has ended.
        EXPECT_TRUE(loopUntil([&] { return isRunningAt(real.ipcPort) == (c.running || resumed ? 1 : 0); },
                              std::chrono::seconds(20)));
        closeAll();
    }
}

// Exports, edits, imports and saves again, after which the file must be the same as before. The
// export holds no passwords, so this also shows that an import followed by a save does not erase
// the stored ones.
TEST_F(ConfigDlgRealSvcTest, ExportThenImportGivesBackTheServicesSettingsAndTheStoredPasswordsStay) {
    openOnReal();
    saveAndConfirm(1);
    const json::Object stored = fileDoc();
    // The service sent no passwords, so these settings have none and can be compared with the
    // imported ones directly. The scripted export test had to clear them first.
    const std::unique_ptr<Settings> shown = dlg->uiSettings();
    const fs::path file = real.root.path() / "exported.cfg";
    ASSERT_TRUE(dlg->exportTo(file));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    const std::string content = readFile(file);
    // Looks for the names of the entries as well as for the stored values, so a password written
    // under another name would be found too.
    for (const char* secret : {"ProxyPassword", "SmtpPass", "stored-proxy", "stored-smtp"})
        EXPECT_EQ(std::string::npos, content.find(secret)) << secret;

    // Without this edit the comparison after the import would hold even if the import did nothing.
    text(ConfigDlg::ID_SMTP_RECIPIENT)->SetValue("edited@test.invalid");
    ASSERT_TRUE(dlg->importFrom(file));
    EXPECT_EQ(*shown, *dlg->uiSettings()) << docs(*shown, *dlg->uiSettings());
    saveAndConfirm(2);
    EXPECT_EQ(std::vector<std::string>{}, changedKeys(stored, fileDoc())) << json::jsonToString(fileDoc(), true);
    EXPECT_EQ("stored-proxy", fileDoc()["ProxyPassword"].asStringSafe());
}

}  // namespace

namespace {

// The recorder stands in for the desktop's opener and is set up before the button is pressed. An
// existing folder must reach it; a plain file and a missing path must end in a message instead.
TEST_F(ConfigDlgFlowTest, ViewOpensOnlyAnExistingFolderAsAFileUrl) {
    XdgOpenRecorder xdg;
    ScriptedService svc;
    openOn(svc, true, richSettings(root.path()));
    fs::create_directories(root.path() / "bk");
    text(ConfigDlg::ID_BACKUP_FOLDER)->SetValue(wxString::FromUTF8((root.path() / "bk").string()));
    press(ConfigDlg::ID_VIEW_BACKUP);
    ASSERT_TRUE(xdg.waitCount(1));
    // The framework hands a file URL to the desktop as the path it names.
    const std::string folder = (root.path() / "bk").string() + "/";
    EXPECT_TRUE(xdg.opened().at(0) == folder || xdg.opened().at(0) == "file://" + folder) << xdg.opened().at(0);

    const std::string file = (root.path() / "a-file").string();
    std::ofstream(file) << "x";
    for (const std::string& t : {file, (root.path() / "missing").string()}) {
        text(ConfigDlg::ID_BACKUP_FOLDER)->SetValue(wxString::FromUTF8(t));
        recorder().answerNext(wxID_OK);
        press(ConfigDlg::ID_VIEW_BACKUP);
        // No waiting is needed, as the box comes up while the button's handler runs. The path in
        // it is the one the user typed.
        EXPECT_EQ("Failed to open default browser for " + t, recorder().boxes().back().text);
    }
    // Opening happens in a separate program, so a wrongly started one could report late. The count
    // must still be 1 after this wait.
    loopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, xdg.opened().size()) << "nothing but the folder reached the desktop";
}

}  // namespace

namespace {

// The reply is a proper JSON object, unlike the wrong shapes tested above, so the failure comes
// only when it is read as settings. The dialog must then treat it like missing settings.
TEST_F(ConfigDlgFlowTest, UnreadableSettingsLeaveOnlyClosingWhichAsksNothing) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(R"({"SpoolerId":5,"IgnoredExtension":["noqd",7]})")});
    serviceAt(svc.portText());
    // Set before the dialog is created, so that the log text counted below covers this opening.
    const LogMark mark;
    makeDlg();
    recorder().answerNext(wxID_OK);
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 1; }));
    EXPECT_EQ("Initialization failed.\n\nContact customer service for help.", recorder().boxes()[0].text);
    EXPECT_EQ(1u, countOf(mark.text(), "ERR:Ipc \"Get Configuration\" request with invalid configuration data\n"))
        << mark.text();
    EXPECT_FALSE(win<wxNotebook>(ConfigDlg::ID_NOTEBOOK)->IsEnabled());
    EXPECT_EQ(nullptr, dlg->savedSettings());
    dlg->Close();
    // The close ends at once, without the loop: there are no settings that could have changed and
    // no known state to resume from, and the box count stays at the one failure message.
    EXPECT_TRUE(ended());
    EXPECT_EQ(1u, recorder().boxes().size());
}

// Resuming with unsaved edits chains two requests: the save goes first and the resume follows once
// it is confirmed, so the service starts with the new settings. The save's own success message is
// left out.
TEST_F(ConfigDlgFlowTest, ResumeWithUnsavedChangesSavesFirstAndTracingFollowsTheSave) {
    ScriptedService svc;
    svc.script(5, {ScriptedService::reply(OK_REPLY)});
    svc.script(6, {ScriptedService::reply(OK_REPLY)});
    Settings s = richSettings(root.path());
    // Tracing is off in the service's settings, so the single click below switches it on and is a
    // real change.
    s.enableLogging = false;
    openOn(svc, false, normal(s));
    // The flag is global to the process. It is kept here and put back at the end, so that the
    // tests after this one log as before.
    const bool verboseBefore = g_LogVerbose;
    click(ConfigDlg::ID_TRACE);
    ASSERT_TRUE(enabled(ConfigDlg::ID_SAVE)) << "tracing counts as a change";
    recorder().answerNext(wxID_OK);  // save changes and start?
    recorder().answerNext(wxID_OK);  // "Service resumed."
    press(ConfigDlg::ID_RESUME);
    EXPECT_EQ(0u, recorder().boxes().at(0).text.find("Some changes are not saved!"));
    ASSERT_TRUE(waitTags(svc, {4, 3, 5, 6}));
    ASSERT_TRUE(loopUntil([&] { return recorder().boxes().size() == 2; }));
    EXPECT_EQ("Service resumed.\n\ndone", recorder().boxes()[1].text) << "no save message on the way";
    EXPECT_TRUE(g_LogVerbose) << "the client traces once the service confirmed the save";
    EXPECT_TRUE(dlg->savedSettings()->enableLogging);
    g_LogVerbose = verboseBefore;
}

}  // namespace

TEST_F(ConfigDlgFlowTest, TestConfigurationOpensTheTestWindowOnTheShownSettingsOnlyAfterTheChecks) {
    ScriptedService svc;
    // The service takes the request and does not answer, so the test window stays in its waiting
    // state until the driver below closes it.
    svc.script(Ipc::TestCfg::TAG, {ScriptedService::silence()});
    openOn(svc, true, richSettings(root.path()));
    text(ConfigDlg::ID_SRV_URL)->SetValue("https://edited.example.invalid/");

    // a failing folder check: its message, no window, nothing sent
    const wxString outgoing = text(ConfigDlg::ID_OUTGOING)->GetValue();
    const wxString incoming = text(ConfigDlg::ID_INCOMING)->GetValue();
    // The two folders are now the same, which the folder check rejects. The original text is put
    // back below, as the second attempt would fail in the same way otherwise.
    text(ConfigDlg::ID_INCOMING)->SetValue(outgoing);
    recorder().answerNext(wxID_OK);
    press(ConfigDlg::ID_TEST_CFG);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ("Incoming folder must not be inside or be the same as Outgoing folder. Please adjust folder paths.",
              recorder().boxes()[0].text);
    EXPECT_EQ((std::vector<int>{4, 3}), tags(svc));
    text(ConfigDlg::ID_INCOMING)->SetValue(incoming);

    // the checks pass: the test window, a child of the dialog, tests the
    // edited settings (unsaved) on its own connection
    std::string title;
    wxWindow* parent = nullptr;
    bool sent = false;
    // The window is modal, so press() returns only after it has closed. Everything to be checked
    // is collected in this callback while the window is open, and it must close the window itself
    // or the test would hang.
    recorder().driveNext([&](wxDialog* d) {
        title = wxS2Str(d->GetTitle());
        parent = d->GetParent();
        sent = loopUntil([&] { return tags(svc) == std::vector<int>{4, 3, Ipc::TestCfg::TAG}; },
                         std::chrono::seconds(10));
        d->Close();
    });
    press(ConfigDlg::ID_TEST_CFG);
    EXPECT_EQ("Quodra Configuration Test", title);
    EXPECT_EQ(dlg.get(), parent);
    // Fatal, because the next line reads the third request, which exists only if the test window
    // sent it.
    ASSERT_TRUE(sent) << testing::PrintToString(tags(svc));
    const Settings tested{parse(svc.requests().at(2))["body"].asObject()};
    EXPECT_EQ("https://edited.example.invalid/", tested.inetCfg.srvURL);
    EXPECT_EQ(*dlg->uiSettings(), tested);
    EXPECT_NE("https://edited.example.invalid/", dlg->savedSettings()->inetCfg.srvURL) << "nothing saved";
    EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE));
}

// The handler for the personal drop folder works without a control and is reached by its id alone.
// A replacement for starting programs records the command lines, so no script is really run.
TEST_F(ConfigDlgFlowTest, PersonalDropFolderHasNoControlRunsNothingAtOpenAndItsHandlerUsesTheTool) {
    std::vector<std::vector<std::string>> runs;
    const PersonalDropDir::ExecFn fake = [&](const char** argv, unsigned long, std::string*, std::string*) {
        std::vector<std::string> args;
        // The argument list ends with a null pointer, as for exec. The returned number only has to
        // look like a started process.
        for (const char** a = argv; *a; ++a)
            args.push_back(*a);
        runs.push_back(args);
        return pid_t(4242);
    };
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(docOf(richSettings(root.path())))});
    svc.script(3, {ScriptedService::reply(R"({"resp":true})")});
    serviceAt(svc.portText());
    makeDlg();
    const fs::path scripts = root.path() / "scripts";
    // Put in place right after the dialog is created and before the event loop runs, so a script
    // started while the replies are handled would be recorded too.
    dlg->personalDrop() = PersonalDropDir("/fake/osascript", scripts, fake);
    ASSERT_TRUE(loopUntil([&] { return dlg->savedSettings() && enabled(ConfigDlg::ID_PAUSE); }));
    EXPECT_EQ(nullptr, dlg->FindWindow(ConfigDlg::ID_PERSONAL_DROP));
    EXPECT_TRUE(runs.empty()) << "opening the dialog runs no script";
    EXPECT_TRUE(dlg->personalDrop().pthUserDir().empty());

    // The handler, reached only by its id: its chooser cancelled runs
    // nothing; the folder chosen is created and set up; with a folder set
    // up, the handler removes the action without asking.
    recorder().answerNext(wxID_CANCEL);
    wxCommandEvent ev(wxEVT_BUTTON, ConfigDlg::ID_PERSONAL_DROP);
    dlg->GetEventHandler()->ProcessEvent(ev);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ("wxDirDialog", recorder().boxes()[0].kind);
    EXPECT_TRUE(runs.empty());

    const fs::path chosen = root.path() / "drop" / "here";
    // Called directly, past the folder chooser. Neither "drop" nor "here" exists yet, so the setup
    // has to create both levels before the script gets the path.
    dlg->setupPersonalDrop(chosen);
    EXPECT_TRUE(fs::is_directory(chosen));
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{"/fake/osascript", (scripts / "SetupUserDropDir.scpt").string(),
                                        chosen.string()}),
              runs[0]);
    EXPECT_EQ(chosen, dlg->personalDrop().pthUserDir());

    // The same event as before now takes the other branch, because a folder is set: it runs the
    // stop script and forgets the folder. The unchanged box count below shows that no chooser came
    // up.
    dlg->GetEventHandler()->ProcessEvent(ev);
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ((scripts / "StopUserDirWatch.scpt").string(), runs[1].at(1));
    EXPECT_TRUE(dlg->personalDrop().pthUserDir().empty());
    EXPECT_EQ(1u, recorder().boxes().size()) << "no failure box";
}
