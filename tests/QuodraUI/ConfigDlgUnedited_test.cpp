// A save through the configuration dialog that the user did not really
// edit (a check box ticked and unticked), against the real service: the
// settings file comes back equal in meaning, also where the dialog's
// controls cannot show a stored value as it is, and the stored passwords
// stay; a relative folder stays the service's, also for "View...".

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <boost/filesystem.hpp>

#include "CallOnScopeEnd.h"
#include "ConfigDlg.h"
#include "ConfigDlgFixture.h"
#include "EventLoop.h"
#include "Screenshot.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "XdgOpenRecorder.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

using ConfigDlgUneditedTest = ConfigDlgFixture;

json::Object docAt(const fs::path& p) {
    const std::string t = readFile(p);
    return json::strToObject(t.data(), t.size());
}

// The settings the service reads from `doc`: an absent folder is the
// default one of the service's own root.
Settings asTheServiceReads(json::Object doc, const SvcProcess& svc) {
    const std::pair<const char*, fs::path> folders[] = {
        {"ReceiveFolder", svc.in()}, {"SpoolFolder", svc.out()}, {"BackupFolder", svc.backup()}};
    for (const auto& f : folders)
        if (doc[f.first].isAbsent())
            doc.setAt(f.first, json::Value(f.second.string()));
    return Settings(doc);
}

TEST_F(ConfigDlgUneditedTest, SaveAfterAnUndoneEditLeavesTheFileEqualInMeaning) {
    struct {
        const char* what;
        uint32_t expire;
        const char* expireText;
    } const cases[] = {
        {"two days", 172800, "2 days"},
        {"above a year, not forever", 63072000, "2 years"},
    };
    // The client works in a folder of its own, the service in its root: a
    // relative folder made absolute by the client would land here.
    TempDir clientCwd;
    XdgOpenRecorder xdg;
    const fs::path startCwd = fs::current_path();
    const CallOnScopeEnd back([&] { fs::current_path(startCwd); });
    bool shot = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json::Object extra;
        extra.setAt("BackupExpireSecs", json::Value(c.expire));
        extra.setAt("BackupFolder", json::Value("spool/rel-backup"));
        const std::string ign = R"(["a;b",""])";
        const std::string srv = R"(["pdf",7,"ps"])";
        extra.setAt("IgnoredExtension", json::strToArray(ign.data(), ign.size()));
        extra.setAt("SrvFileExts", json::strToArray(srv.data(), srv.size()));
        extra.setAt("UseProxy", json::Value(false));
        extra.setAt("UseDefaultProxy", json::Value(true));
        extra.setAt("ProxyURI", json::Value("http://proxy.invalid:3128"));
        extra.setAt("AuthenticateWithProxy", json::Value(false));
        extra.setAt("UseAccountCredentials", json::Value(true));
        extra.setAt("ProxyUserName", json::Value("pu"));
        extra.setAt("ProxyPassword", json::Value("stored-proxy"));
        extra.setAt("SmtpEnableAuth", json::Value(true));
        extra.setAt("SmtpUser", json::Value("su"));
        extra.setAt("SmtpPass", json::Value("stored-smtp"));
        SvcProcess real{json::jsonToString(extra, false)};
        const json::Object before = docAt(real.settingsPath());

        fs::current_path(real.root.path());
        real.start();
        fs::current_path(clientCwd.path());
        ASSERT_TRUE(real.waitLog("Svc running")) << real.log();

        openDlgOn(real.ipcPort);
        EXPECT_EQ(c.expireText, win<wxChoice>(ConfigDlg::ID_BACKUP_EXPIRE)->GetStringSelection().utf8_string());
        EXPECT_EQ(7u, win<wxChoice>(ConfigDlg::ID_BACKUP_EXPIRE)->GetCount());
        if (!shot) {
            // The Diagnostic page with the stored retention as a choice of
            // its own (only when QUODRA_UI_SHOTS names a folder).
            shot = true;
            win<wxNotebook>(ConfigDlg::ID_NOTEBOOK)->SetSelection(3);
            dlg->Show();
            saveShot(dlg.get(), "config-retention-stored-choice");
        }

        click(ConfigDlg::ID_REMOTE_ADMIN);
        click(ConfigDlg::ID_REMOTE_ADMIN);
        ASSERT_TRUE(win<wxButton>(ConfigDlg::ID_SAVE)->IsEnabled());
        recorder().answerNext(wxID_OK);
        press(ConfigDlg::ID_SAVE);
        ASSERT_TRUE(loopUntil([&] { return !recorder().boxes().empty(); }, std::chrono::seconds(20)));
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_EQ(0u, recorder().boxes()[0].text.find("Configuration saved successfully."))
            << recorder().boxes()[0].text;

        const json::Object after = docAt(real.settingsPath());
        const Settings was = asTheServiceReads(before, real);
        const Settings is = asTheServiceReads(after, real);
        EXPECT_EQ(was, is) << json::jsonToString(before, true) << "\n---\n" << json::jsonToString(after, true);
        EXPECT_EQ(json::Value(c.expire), after["BackupExpireSecs"]);
        EXPECT_EQ("spool/rel-backup", after["BackupFolder"].asStringSafe());
        EXPECT_FALSE(fs::exists(clientCwd.path() / "spool")) << "nothing of the service's below the client's folder";
        EXPECT_EQ(json::Value(json::strToArray(srv.data(), srv.size())), after["SrvFileExts"]);
        const json::Value ignored = after["IgnoredExtension"];
        ASSERT_GE(ignored.size(), 2u) << json::jsonToString(after, true);
        EXPECT_EQ("a;b", ignored.asArray().at(0).asStringSafe());
        EXPECT_TRUE(ignored.asArray().at(1).isString() && ignored.asArray().at(1).asStringSafe().empty());
        EXPECT_TRUE(after["UseDefaultProxy"].isTrue());
        EXPECT_TRUE(after["UseAccountCredentials"].isTrue());
        EXPECT_EQ("stored-proxy", after["ProxyPassword"].asStringSafe());
        EXPECT_EQ("stored-smtp", after["SmtpPass"].asStringSafe());

        // The relative backup folder is the service's: "View..." does not
        // open the client's folder of that name.
        fs::create_directories(clientCwd.path() / "spool/rel-backup");
        recorder().answerNext(wxID_OK);
        press(ConfigDlg::ID_VIEW_BACKUP);
        ASSERT_EQ(2u, recorder().boxes().size());
        EXPECT_EQ("Failed to open default browser for spool/rel-backup", recorder().boxes()[1].text);
        fs::remove_all(clientCwd.path() / "spool");

        closeAll();
        real.stop();
    }
    loopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(xdg.opened().empty()) << xdg.opened().at(0);
}

}  // namespace
