// Import in the service configuration dialog: a file the user picks is the
// user's, so whoever owns it, whatever its mode and whether it was reached
// through a link, it is imported when the client can read it; what cannot be
// settings is refused with the reason in the box, not only in the log.

#include <dlfcn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <boost/filesystem.hpp>

#include "CallOnScopeEnd.h"
#include "CfgImport.h"
#include "ConfigDlg.h"
#include "ConfigDlgFixture.h"
#include "EventLoop.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "Settings.h"
#include "TempDir.h"
#include "WindowManager.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string LOAD_FAILED = "Failed to load configuration! Contact customer service for help.\n\n";
const uid_t NOBODY = 65534;

// The settings the dialog opens with, and those of the files to import:
// both registered, with folders in `dir` that need no question.
Settings settingsIn(const fs::path& dir, int64_t nodeId, const std::string& site) {
    Settings s{json::Object()};
    s.accountId = "ACCT";
    s.nodeId = nodeId;
    s.keyId = 3;
    s.inetCfg.srvURL = site;
    s.inetCfg.srvURL2 = site + "2";
    s.receiveFolder = dir / "in";
    s.spoolFolder = dir / "out";
    s.backupFolder = dir / "bk";
    s.fix();
    return s;
}

std::string docText(const Settings& s) {
    return json::jsonToString(s.serialize(), true);
}

// The path as messages quote it.
std::string quoted(const fs::path& p) {
    std::ostringstream o;
    o << p;
    return o.str();
}

class ConfigDlgImportTest : public ConfigDlgFixture {
protected:
    void SetUp() override {
        ConfigDlgFixture::SetUp();
        svc.script(Ipc::GetCfg::TAG,
                   {ScriptedService::reply(json::jsonToString(
                       settingsIn(root.path(), 4711, "https://open.example.invalid/").serialize(), false))});
        svc.script(Ipc::IsRunning::TAG, {ScriptedService::reply(R"({"resp":true})")});
        serviceAt(svc.portText());
        makeDlg();
        ASSERT_TRUE(loopUntil([&] { return dlg->savedSettings() && enabled(ConfigDlg::ID_PAUSE); }));
    }

    std::string site() const { return text(ConfigDlg::ID_SRV_URL)->GetValue().utf8_string(); }
    std::string nodeId() const {
        return dynamic_cast<wxStaticText*>(dlg->FindWindow(ConfigDlg::ID_REG_ID))->GetLabel().utf8_string();
    }

    // An exported file of settings of node 9090 (site "imported"), private.
    fs::path exported(const std::string& name) {
        const fs::path p = files.path() / name;
        writeFile(p, docText(settingsIn(root.path(), 9090, "https://imported.example.invalid/")));
        fs::permissions(p, fs::owner_read | fs::owner_write);
        return p;
    }

    TempDir root;
    TempDir files;
    ScriptedService svc;
};

struct TakenCase {
    const char* what;
    std::function<fs::path(const fs::path& file)> choose;  // from an exported 0600 file: what the user picks
    bool needsRoot;
};

TEST_F(ConfigDlgImportTest, AnyFileTheUserCanReadIsImported) {
    const std::vector<TakenCase> cases = {
        {"group-writable (0664)",
         [](const fs::path& f) {
             fs::permissions(f, fs::perms(0664));
             return f;
         },
         false},
        {"writable by all (0666)",
         [](const fs::path& f) {
             fs::permissions(f, fs::perms(0666));
             return f;
         },
         false},
        {"through a symbolic link",
         [&](const fs::path& f) {
             const fs::path link = files.path() / "link.cfg";
             fs::create_symlink(f, link);
             return link;
         },
         false},
        {"another account's file it lets read",
         [](const fs::path& f) {
             fs::permissions(f, fs::perms(0644));
             EXPECT_EQ(0, ::chown(f.c_str(), NOBODY, NOBODY));
             return f;
         },
         true},
        {"with a UTF-8 signature",
         [](const fs::path& f) {
             writeFile(f, "\xEF\xBB\xBF" + readFile(f));
             return f;
         },
         false},
    };
    for (const TakenCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // only root can give a file to another account
        fs::remove_all(files.path());
        fs::create_directories(files.path());
        dlg->setUIFromConfig(*dlg->savedSettings());
        dlg->FindWindow(ConfigDlg::ID_SAVE)->Disable();
        ASSERT_EQ("https://open.example.invalid/", site());

        const fs::path chosen = c.choose(exported("settings.cfg"));
        EXPECT_TRUE(dlg->importFrom(chosen));
        EXPECT_EQ("https://imported.example.invalid/", site());
        EXPECT_EQ("9090", nodeId());
        EXPECT_TRUE(enabled(ConfigDlg::ID_SAVE)) << "the imported settings are to be saved";
    }
    EXPECT_TRUE(recorder().boxes().empty());
    EXPECT_EQ(2u, svc.requests().size()) << "an import sends nothing";
}

struct RefusedCase {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;  // the file the user picks
    std::string why;                                    // the reason after the quoted path
};

TEST_F(ConfigDlgImportTest, ARefusalSaysWhy) {
    const auto fileWith = [](const std::string& text) {
        return [text](const fs::path& dir) {
            writeFile(dir / "x.cfg", text);
            return dir / "x.cfg";
        };
    };
    const std::vector<RefusedCase> cases = {
        {"text that is not JSON", fileWith("not json"),
         "is not a settings document (JSON error: Deserialization failure: invalid JSON at line 1, column "},
        {"a JSON array", fileWith("[1,2]"),
         "is not a settings document (JSON error: Deserialization failure: Expecting object but deserialized "
         "array)."},
        {"an empty file", fileWith(""), "is not a settings document (JSON error: Deserialization failure: "},
        {"a file larger than any settings", fileWith("{" + std::string(CfgImport::MAX_BYTES, ' ') + "}"),
         "is not a settings document: it is larger than 1048576 bytes."},
        {"settings of the unreadable mark", fileWith(R"({"SpoolerId":-1})"),
         "does not hold usable settings: its node id is not valid."},
        {"settings that cannot be built", fileWith(R"({"IgnoredExtension":["pdf",7]})"),
         "does not hold usable settings (JSON error: "},
        {"a missing file", [](const fs::path& dir) { return dir / "gone.cfg"; },
         "cannot be read: No such file or directory."},
        {"a link to nothing",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "gone.cfg", dir / "dangling.cfg");
             return dir / "dangling.cfg";
         },
         "cannot be read: No such file or directory."},
        {"a folder",
         [](const fs::path& dir) {
             fs::create_directories(dir / "folder.cfg");
             return dir / "folder.cfg";
         },
         "cannot be read: it is a folder, not a file."},
        {"a FIFO nobody writes (never waited on)",
         [](const fs::path& dir) {
             EXPECT_EQ(0, ::mkfifo((dir / "fifo.cfg").c_str(), 0600));
             return dir / "fifo.cfg";
         },
         "cannot be read: it is not a regular file."},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(files.path());
        fs::create_directories(files.path());
        const fs::path chosen = c.make(files.path());
        const size_t before = recorder().boxes().size();
        recorder().answerNext(wxID_OK);
        EXPECT_FALSE(dlg->importFrom(chosen));
        ASSERT_EQ(before + 1, recorder().boxes().size());
        const ShownBox& box = recorder().boxes().back();
        EXPECT_EQ(0u, box.text.find(LOAD_FAILED + quoted(chosen) + " " + c.why)) << box.text;
        EXPECT_EQ(long(wxOK | wxICON_ERROR), box.style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK));
        EXPECT_EQ("https://open.example.invalid/", site()) << "the shown settings stay";
        EXPECT_FALSE(enabled(ConfigDlg::ID_SAVE));
    }
    EXPECT_EQ(2u, svc.requests().size());
}

// A file this account may not read, as the reader meets it.  The client runs
// as root in these tests: the reading thread takes another account's file
// access rights (setfsuid changes them for this thread alone).
TEST(CfgImportRead, AFileThisAccountMayNotReadIsRefusedAsUnreadable) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another account's file access rights";
    TempDir dir;
    const fs::path file = dir.path() / "private.cfg";
    writeFile(file, "{}");
    fs::permissions(file, fs::owner_read | fs::owner_write);
    fs::permissions(dir.path(), fs::perms(0755));

    CfgImport::Outcome read;
    {
        ::setfsuid(NOBODY);
        const CallOnScopeEnd back([] { ::setfsuid(0); });
        read = CfgImport::read(file);
    }
    EXPECT_EQ(nullptr, read.settings);
    EXPECT_EQ(quoted(file) + " cannot be read: Permission denied.", read.refusal);
    EXPECT_NE(nullptr, CfgImport::read(file).settings) << "its own account reads it";
}

// The picture of a refusal as the user sees it (only when QUODRA_UI_SHOTS
// names a folder).  A native message box has no modal loop of wx's own to
// end, so the picture's driver answers it through GTK.
TEST_F(ConfigDlgImportTest, RefusalBoxPicture) {
    if (!std::getenv("QUODRA_UI_SHOTS"))
        GTEST_SKIP() << "no picture asked for";
    using Respond = void (*)(void*, int);
    const auto respond = reinterpret_cast<Respond>(::dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    ASSERT_NE(nullptr, respond);
    const int GTK_RESPONSE_OK = -5;
    const fs::path chosen = files.path() / "notes.cfg";
    writeFile(chosen, "These are my notes, not settings.\n");
    WindowManager wm;  // the frames and captions the user sees
    dlg->Show();
    recorder().driveNext([&](wxDialog* box) {
        pumpFor(std::chrono::milliseconds(500));  // placed by the window manager
        wxRect r = dlg->GetScreenRect().Union(box->GetScreenRect());
        r.Inflate(8, 32);  // the frames around both
        saveShot(r.Intersect(wxRect(0, 0, 1024, 768)), "config-import-refused", std::chrono::milliseconds(300));
        respond(box->GetHandle(), GTK_RESPONSE_OK);
    });
    EXPECT_FALSE(dlg->importFrom(chosen));
    ASSERT_EQ(1u, recorder().boxes().size());
}

}  // namespace
