// The configuration dialog's rules for values its controls cannot show as
// they are, without a display: the wording of a retention the choices lack,
// list fields that keep what their text form cannot hold, the flags a
// radio group's "off" choice hides, and folders relative to the service's
// working folder.

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "CallOnScopeEnd.h"
#include "CfgFolderRules.h"
#include "TempDir.h"
#include "TestData.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace CfgRules;
using qdtest::arrayOf;
using qdtest::jsonText;
using Kind = FolderVerdict::Kind;

namespace {

// The wording uses the largest unit that divides the value evenly, and plain seconds when none
// does. 1209600 is 14 days and so "2 weeks"; 90 is no whole number of minutes and stays "90
// seconds"; 86401 misses a day by one second.
TEST(BackupRetentionWording, LikeTheTable) {
    // The rule words every table value as the table does.
    for (size_t i = 0; i < BACKUP_EXPIRES_VALS_SECS().size(); ++i)
        EXPECT_EQ(backupExpireText(BACKUP_EXPIRES_VALS_SECS()[i]), STR_BACKUP_EXPIRES()[i]);
    const std::pair<uint32_t, const char*> cases[] = {
        {172800, "2 days"},   {60, "1 minute"},         {7200, "2 hours"},     {90, "90 seconds"},
        {1209600, "2 weeks"}, {86401, "86401 seconds"}, {63072000, "2 years"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backupExpireText(c.first).utf8_string(), c.second) << c.first;
}

// The stored list is sent back when the field still holds the text it was shown with. ["a;b",""]
// is shown as "a;b;;", which would be read back as "a" and "b", so parsing an untouched field
// would change the setting. Once edited, the text alone counts.
TEST(ListField, UneditedKeepsWhatItsTextCannotHold) {
    struct {
        const char* what;
        const char* stored;
        const char* field;  // null: the field as shown
        const char* sent;
    } const cases[] = {
        {"';' inside an entry and an empty entry", R"(["a;b",""])", nullptr, R"(["a;b",""])"},
        {"a non-text entry", R"(["pdf",7,"ps"])", nullptr, R"(["pdf",7,"ps"])"},
        {"nothing but a non-text entry", R"([7])", nullptr, R"([7])"},
        {"an edited field is read as typed", R"(["a;b",""])", "a;b;x", R"(["a","b","x"])"},
        {"an edited field drops what the text form cannot hold", R"(["pdf",7,"ps"])", "pdf;ps;x",
         R"(["pdf","ps","x"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings::CfgFileExts shown;
        shown = arrayOf(c.stored);
        // The comparison needs exactly the text the dialog put into the field, so it is made from
        // the stored list by the same function.
        const wxString shownText = cfgFileExts2DelimString(shown);
        const wxString field = c.field ? wxString::FromUTF8(c.field) : shownText;
        EXPECT_EQ(jsonText(cfgFileExtsFromField(field, shownText, shown)), jsonText(arrayOf(c.sent)));
    }
}

// While "off" is selected the flag's own choice cannot be, so its state says nothing about the
// stored flag. If the group was already off when shown, the stored flag is sent unchanged; if the
// user turned it off, false is sent. In all other cases the choice decides.
TEST(HiddenFlag, StaysAsStoredWhileItsGroupIsOffAsShown) {
    struct {
        const char* what;
        // The two "shown" values are what the dialog was opened with, and the two "selected" ones
        // are what the controls say now.
        bool offSelected, shownOff, shownFlag, flagSelected;
        bool sent;
    } const cases[] = {
        {"off as stored keeps a stored true", true, true, true, false, true},
        {"off as stored keeps a stored false", true, true, false, false, false},
        {"turned off by the user", true, false, true, false, false},
        {"turned on, flag chosen", false, true, false, true, true},
        {"turned on, flag not chosen", false, true, true, false, false},
        {"on as stored, flag chosen", false, false, false, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flagToSend(c.offSelected, c.shownOff, c.shownFlag, c.flagSelected), c.sent) << c.what;
}

const std::string BACKUP_IN_IN =
    "Backup folder must not be inside or be the same as Incoming folder. Please choose different folder.";
const std::string IN_IN_BACKUP = "Incoming folder must not be inside Backup folder. Please choose different folder.";
const std::string IN_IN_OUT =
    "Incoming folder must not be inside or be the same as Outgoing folder. Please adjust folder paths.";

TEST(RelativeFolder, IsTheServicesNotOurs) {
    // The client works in a folder that holds "withlog" (with its "Log"
    // entry), "full" (with an item) and the file "file": a relative folder
    // must not be looked up here, where it would be refused or asked about.
    qdtest::TempDir here;
    fs::create_directories(here.path() / "withlog/Log");
    fs::create_directories(here.path() / "full");
    fs::create_directories(here.path() / "in");
    fs::ofstream(here.path() / "full/a.pdf") << "x";
    fs::ofstream(here.path() / "file") << "x";
    // The working folder belongs to the whole process, so later tests would run in the wrong place
    // if it were not put back.
    const fs::path before = fs::current_path();
    fs::current_path(here.path());
    // Declared after the temporary folder and therefore run before that is destroyed, also when
    // the test leaves early by an exception.
    const CallOnScopeEnd back([&] { fs::current_path(before); });
    const fs::path in = here.path() / "in";
    const fs::path out = here.path() / "out";
    // A relative and an absolute path cannot be compared, because the service's working folder is
    // not known here: backup "in" passes beside the absolute incoming folder although both name
    // one place from here. Two relative paths share the same base, so their nesting is decided
    // after normalising: "spool/x/../bk/in" becomes "spool/bk/in", which lies inside "spool/bk".
    struct {
        const char* what;
        fs::path dir, other, backup;
        Kind kind;
        std::string text;
    } const cases[] = {
        {"relative backup beside absolute spool folders", in, out, "spool/rel-backup", Kind::Pass, ""},
        {"relative backup that names the absolute incoming from here", in, out, "in", Kind::Pass, ""},
        {"relative backup inside relative incoming", "spool/in", "spool/out", "spool/in/bk", Kind::Refuse,
         BACKUP_IN_IN},
        {"relative incoming inside relative backup, through '..'", "spool/x/../bk/in", "spool/out", "spool/bk",
         Kind::Refuse, IN_IN_BACKUP},
        {"relative incoming same as relative outgoing, written otherwise", "./spool/out/", "spool/out", "bk",
         Kind::Refuse, IN_IN_OUT},
        {"relative incoming inside relative outgoing", "spool/out/in", "spool/out", "bk", Kind::Refuse, IN_IN_OUT},
        {"a relative name of a folder with a reserved entry here", "withlog", "out2", "bk", Kind::Pass, ""},
        {"a relative name of a folder with items here", "full", "out2", "bk", Kind::Pass, ""},
        {"a relative name of a file here", "file", "out2", "bk", Kind::Pass, ""},
        {"an absolute folder is still read", here.path() / "withlog", out, "bk", Kind::Refuse,
         "Incoming folder exists and contains \"Log\". Please select different folder or clean it up first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The service counts as local and the check is a full one, so only the relative path can
        // explain why "withlog", "full" and "file" pass.
        const FolderVerdict v = checkSpoolFolder(c.dir, true, c.other, c.backup, false, fs::path(), true);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.text.utf8_string(), c.text);
        // The warning is owed only when the checked folder itself is relative. The first two cases
        // have an absolute one and expect nothing of the log.
        if (c.kind == Kind::Pass && c.dir.is_relative()) {
            EXPECT_NE(v.logWarning.find("relative to the service's working folder"), std::string::npos) << v.logWarning;
        }
    }
}

}  // namespace
