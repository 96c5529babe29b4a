// The configuration dialog's rules that need no window: the spool folder
// checks on real temporary trees, the nesting test, the backup retention
// table and the text form of the extension lists.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CfgFolderRules.h"
#include "TempDir.h"
#include "TestData.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace CfgRules;
using qdtest::arrayOf;
using qdtest::jsonText;
using qdtest::TempDir;
using Kind = FolderVerdict::Kind;
using Style = FolderVerdict::Style;

namespace {

// ---- pthIsParentOrSame ------------------------------------------------------

struct NestCase {
    // The folder that may contain the other; the answer is not symmetric, as the table's swapped
    // pairs show.
    const char* parent;
    const char* dir;
    bool expected;
};

// Paths are compared element by element and not as text: "/a/b" is a textual prefix of "/a/bc" and
// still not its parent. Equal paths count as nested, two empty ones included.
TEST(PthIsParentOrSame, ComparesPathsAsGiven) {
    const NestCase cases[] = {
        {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c", true},  {"/a/b", "/a/b/c/d", true},
        {"/a/b/c", "/a/b", false},    {"/a/b", "/a/bc", false},  {"/a/b", "/a/x/b", false},
        {"/", "/a", true},            {"/a", "/", false},        {"a/b", "a/b/c", true},
        {"/a/b", "/a/b/../c", true},  // lexical only: callers normalise first
        {"/a/b/", "/a/b", false},     // the trailing "." element differs
        {"", "", true},               {"/a", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pthIsParentOrSame(c.parent, c.dir), c.expected) << c.parent << " | " << c.dir;
}

// ---- folder checks ------------------------------------------------------------

class FolderCheck : public ::testing::Test {
protected:
    // The tree is built once and shared by all tests of the suite, which only hand its paths to
    // the check. A test that changed it would alter the verdicts of the others.
    static void SetUpTestSuite() {
        tmp = new TempDir();
        const fs::path t = tmp->path();
        // "out2", "in2" and "missing" are left out on purpose: the cases use them for folders that
        // do not exist yet. "Log" is a folder while "bAcKuP" below is a file, so a reserved name
        // is tried as both kinds of entry.
        for (const char* d : {"in", "out", "bk", "bk/inner", "one", "many", "withlog/Log", "withbackup"})
            fs::create_directories(t / d);
        touch(t / "file");
        touch(t / "one/a.pdf");
        touch(t / "out/x.pdf");
        touch(t / "withbackup/bAcKuP");
        touch(t / "withlog/z.pdf");
        // The target comes first: "lnk" leads to "bk" and "inlnk" to "in". They let a case name a
        // folder whose text shows no nesting although its real place does.
        fs::create_symlink(t / "bk", t / "lnk");
        fs::create_symlink(t / "in", t / "inlnk");
        // Counting from 100 gives every name three digits and so the same length. The listing test
        // can then compute where the text is cut, whatever order the file system returns the
        // entries in.
        for (int i = 0; i < 40; ++i)
            touch(t / "many" / ("entry-name-number-" + std::to_string(100 + i)));  // 21 characters
    }
    static void TearDownTestSuite() {
        delete tmp;
        tmp = nullptr;
    }
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    // The content makes no difference to the tests.
    static void touch(const fs::path& p) { fs::ofstream(p) << "x"; }
    // An empty name must stay an empty path, meaning that no folder is given. Joined to the tree
    // it would name the tree's root instead.
    static fs::path at(const std::string& rel) { return rel.empty() ? fs::path() : tmp->path() / rel; }

    // Resolves the names inside the tree and passes the rest on. The defaults stand for a full
    // check of a service on this machine with no folder saved before.
    static FolderVerdict check(const std::string& dir, bool isIncoming, const std::string& other,
                               const std::string& backup, bool nestingOnly = false,
                               const std::string& saved = "", bool localFs = true) {
        return checkSpoolFolder(at(dir), isIncoming, at(other), at(backup), nestingOnly, at(saved), localFs);
    }

    // Valid only between the suite's set-up and tear-down, null otherwise; at() relies on it.
    static TempDir* tmp;
};

TempDir* FolderCheck::tmp = nullptr;

// The messages are spelled out here in full, so that a changed wording in the dialog's rules fails
// a test. Equality with the backup folder is reported by these two.
const std::string BACKUP_IN_IN =
    "Backup folder must not be inside or be the same as Incoming folder. Please choose different folder.";
const std::string BACKUP_IN_OUT =
    "Backup folder must not be inside or be the same as Outgoing folder. Please choose different folder.";
// Says only "inside", without "or be the same": a spool folder equal to the backup is refused
// earlier with the backup wording, as the case "backup is incoming" shows.
const std::string IN_IN_BACKUP = "Incoming folder must not be inside Backup folder. Please choose different folder.";
const std::string OUT_IN_BACKUP = "Outgoing folder must not be inside Backup folder. Please choose different folder.";
const std::string IN_IN_OUT =
    "Incoming folder must not be inside or be the same as Outgoing folder. Please adjust folder paths.";
const std::string OUT_IN_IN =
    "Outgoing folder must not be inside or be the same as Incoming folder. Please adjust folder paths.";
const std::string IN_NOT_DIR = "Incoming path exists but is not a folder. Please choose a folder.";

// One call of the check with its expected verdict. Folder names are relative to the shared tree,
// and an empty name means none.
struct CheckCase {
    const char* what;
    const char* dir;
    // Tells which spool folder dir is; this picks the wording and makes "other" the opposite one.
    bool isIncoming;
    const char* other;
    const char* backup;
    // Leaves out what the folder contains and checks nesting alone.
    bool nestingOnly;
    // The folder in use so far. When dir is the same folder, the items in it raise no question.
    const char* saved;
    // False for a service on another machine, whose folders must not be looked up here.
    bool localFs;
    Kind kind;
    Style style;
    std::string text;  // exact; empty for a pass
};

// Several cases break more than one rule, which pins the order. "out" holds x.pdf, yet with the
// backup at "out/bk" the nesting is refused and no question about the item is asked. "withlog"
// holds z.pdf as well as "Log", and the reserved name wins over the question.
TEST_F(FolderCheck, DecidesByTheFirstRuleThatApplies) {
    // Nesting between the spool folders is judged from the inner one. With incoming at "out/in",
    // checking "out" as outgoing only asks about its item, while checking incoming "out/in"
    // against "out" refuses. A path such as "in/nothere/.." is reduced to "in" although "nothere"
    // does not exist.
    const CheckCase cases[] = {
        {"backup inside incoming", "in", true, "out2", "in/bk", false, "", true, Kind::Refuse, Style::Plain,
         BACKUP_IN_IN},
        {"backup is incoming", "in", true, "out2", "in", false, "", true, Kind::Refuse, Style::Plain, BACKUP_IN_IN},
        {"backup inside outgoing", "out", false, "in2", "out/bk", false, "", true, Kind::Refuse, Style::Plain,
         BACKUP_IN_OUT},
        {"incoming inside backup", "bk/inner", true, "out2", "bk", false, "", true, Kind::Refuse, Style::Plain,
         IN_IN_BACKUP},
        {"outgoing inside backup", "bk/new/out", false, "in2", "bk", false, "", true, Kind::Refuse, Style::Plain,
         OUT_IN_BACKUP},
        {"incoming inside outgoing", "out/in", true, "out", "bk", false, "", true, Kind::Refuse, Style::Plain,
         IN_IN_OUT},
        {"outgoing same as incoming", "in", false, "in", "bk", false, "", true, Kind::Refuse, Style::Plain, OUT_IN_IN},
        {"outgoing containing incoming is checked from the incoming side", "out", false, "out/in", "bk", false, "",
         true, Kind::Ask, Style::WarningQuestion, ""},
        // ".." cannot hide a nesting
        {"'..' into the backup", "out/../bk/x", true, "out2", "bk", false, "", true, Kind::Refuse, Style::Plain,
         IN_IN_BACKUP},
        {"'..' out of a missing folder onto incoming", "in/nothere/..", true, "out2", "in", false, "", true,
         Kind::Refuse, Style::Plain, BACKUP_IN_IN},
        {"'..' keeps apart what is apart", "in/../in2", true, "out2", "in", false, "", true, Kind::Pass, Style::Plain,
         ""},
        // links are followed on this machine
        {"incoming through a link into the backup", "lnk/new", true, "out2", "bk", false, "", true, Kind::Refuse,
         Style::Plain, IN_IN_BACKUP},
        {"incoming is a link to the backup", "lnk", true, "out2", "bk", false, "", true, Kind::Refuse, Style::Plain,
         BACKUP_IN_IN},
        {"outgoing is a link to incoming", "inlnk", false, "in", "bk", false, "", true, Kind::Refuse, Style::Plain,
         OUT_IN_IN},
        // a trailing "/" changes nothing
        {"trailing slash on the backup", "in", true, "out2", "in/", false, "", true, Kind::Refuse, Style::Plain,
         BACKUP_IN_IN},
        {"trailing slash on incoming", "in/", true, "out2", "in", false, "", true, Kind::Refuse, Style::Plain,
         BACKUP_IN_IN},
        {"trailing slash, saved folder", "out/", false, "in", "bk", false, "out", true, Kind::Pass, Style::Plain, ""},
        // the file system
        {"missing folder", "missing/deeper", true, "out2", "bk", false, "", true, Kind::Pass, Style::Plain, ""},
        {"a file", "file", true, "out2", "bk", false, "", true, Kind::Refuse, Style::Plain, IN_NOT_DIR},
        {"empty folder", "in", true, "out2", "bk", false, "", true, Kind::Pass, Style::Plain, ""},
        {"unchanged folder with items", "out", false, "in", "bk", false, "out", true, Kind::Pass, Style::Plain, ""},
        {"entry named Log", "withlog", true, "out2", "bk", false, "", true, Kind::Refuse, Style::Error,
         "Incoming folder exists and contains \"Log\". Please select different folder or clean it up first."},
        {"entry named bAcKuP", "withbackup", false, "in", "bk", false, "", true, Kind::Refuse, Style::Error,
         "Outgoing folder exists and contains \"bAcKuP\". Please select different folder or clean it up first."},
        {"one entry", "one", true, "out2", "bk", false, "", true, Kind::Ask, Style::WarningQuestion,
         "Incoming folder exists and any allowed items in it will be uploaded. Are you sure you want to use "
         "it?\n\nFolder contains 1 item: a.pdf;"},
        // nesting only (the backup folder browse)
        {"nesting only: items do not matter", "out", false, "out", "bk", true, "", true, Kind::Pass, Style::Plain, ""},
        {"nesting only: still refuses nesting", "out", false, "in", "out/b", true, "", true, Kind::Refuse,
         Style::Plain, BACKUP_IN_OUT},
        // a service on another machine: nesting is checked lexically, nothing is read here
        {"remote: lexical '..'", "out/../bk/x", true, "out2", "bk", false, "", false, Kind::Refuse, Style::Plain,
         IN_IN_BACKUP},
        {"remote: same folder", "in", false, "in/", "bk", false, "", false, Kind::Refuse, Style::Plain, OUT_IN_IN},
        {"remote: a file here is not looked at", "file", true, "out2", "bk", false, "", false, Kind::Pass,
         Style::Plain, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FolderVerdict v = check(c.dir, c.isIncoming, c.other, c.backup, c.nestingOnly, c.saved, c.localFs);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.style, c.style);
        // An Ask with an empty text in the table skips only the wording. For Pass and Refuse the
        // text is compared in each case, so a Pass must come without any message.
        if (c.kind != Kind::Ask || !c.text.empty()) {
            EXPECT_EQ(v.text.utf8_string(), c.text);
        }
    }
}

// Both calls differ in localFs alone. The 40 entries lead to a question here, but for a remote
// service the folder of that name on this machine says nothing, so the check passes and leaves a
// warning that names the folder and the reason.
TEST_F(FolderCheck, RemoteServiceSkipsTheLocalChecksWithAWarning) {
    const FolderVerdict local = check("many", true, "out2", "bk");
    EXPECT_EQ(local.kind, Kind::Ask);
    EXPECT_TRUE(local.logWarning.empty());
    const FolderVerdict remote = check("many", true, "out2", "bk", false, "", false);
    EXPECT_EQ(remote.kind, Kind::Pass);
    EXPECT_NE(remote.logWarning.find("Incoming folder"), std::string::npos) << remote.logWarning;
    EXPECT_NE(remote.logWarning.find("another machine"), std::string::npos) << remote.logWarning;
}

TEST_F(FolderCheck, ListsAtMost333CharactersOfNamesButCountsAll) {
    const FolderVerdict v = check("many", false, "in", "bk");
    ASSERT_EQ(v.kind, Kind::Ask);
    // The count is of all 40 entries although the listing stops early. A single entry is worded "1
    // item", as the case table has it.
    const std::string head =
        "Outgoing folder exists and any allowed items in it will be uploaded. Are you sure you want to use "
        "it?\n\nFolder contains 40 items: ";
    const std::string text = v.text.utf8_string();
    // Must hold before the cut below, because substr from beyond the end would throw.
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    const std::string listing = text.substr(head.size());
    // 22 characters an entry ("entry-name-number-1NN;"): 16 entries reach 352 > 332, cut to 333
    ASSERT_EQ(listing.size(), 333u + 3u) << listing;
    EXPECT_EQ(listing.substr(333), "...");
    // 15 whole entries fill 330 characters, so the last 3 belong to the sixteenth name, whose
    // semicolon is cut away.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), ';'), 15);
}

// ---- retention table ---------------------------------------------------------

TEST(BackupRetention, TableInOrder) {
    // Values and texts are matched by index, so both must keep this order. In days the middle ones
    // are 1, 7, 30 and 365 times 86400; the last is the largest value the type can hold and means
    // forever.
    const std::vector<uint32_t> vals = {0, 86400, 604800, 2592000, 31536000, 4294967295u};
    const std::vector<std::string> texts = {"never", "1 day", "1 week", "30 days", "1 year", "forever"};
    EXPECT_EQ(BACKUP_EXPIRES_VALS_SECS(), vals);
    ASSERT_EQ(STR_BACKUP_EXPIRES().size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(STR_BACKUP_EXPIRES()[i].utf8_string(), texts[i]);
}

// A stored value the table lacks gets a choice of its own at its sorted place. 172800 lies between
// 86400 at index 1 and 604800 at index 2, so "2 days" takes index 2 and "1 week" moves to 3.
// Without it, opening and saving the dialog would change the retention.
TEST(BackupRetention, StoredValueIsOfferedAsItIs) {
    const std::vector<std::string> table = {"never", "1 day", "1 week", "30 days", "1 year", "forever"};
    struct {
        uint32_t stored;
        size_t index;       // the stored value's choice
        const char* extra;  // the added choice's text, or null for a table value
    } const cases[] = {
        {0, 0, nullptr},
        {86400, 1, nullptr},
        {604800, 2, nullptr},
        {2592000, 3, nullptr},
        {31536000, 4, nullptr},
        {4294967295u, 5, nullptr},
        {172800, 2, "2 days"},
        {1, 1, "1 second"},
        {1209600, 3, "2 weeks"},
        {7776000, 4, "90 days"},
        {31536001, 5, "31536001 seconds"},  // above a year is not forever
        {63072000, 5, "2 years"},
        {4294967294u, 5, "4294967294 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const BackupExpireChoices got = backupExpireChoices(c.stored);
        std::vector<std::string> want = table;
        // The index is both where the added choice goes and what must be selected, so one number
        // checks the two.
        if (c.extra)
            want.insert(want.begin() + static_cast<std::ptrdiff_t>(c.index), c.extra);
        std::vector<std::string> texts;
        for (const wxString& t : got.texts)
            texts.push_back(t.utf8_string());
        EXPECT_EQ(texts, want);
        ASSERT_EQ(got.secs.size(), got.texts.size());
        // The order must survive the insertion. Even 4294967294, one below forever, belongs before
        // it and not in its place.
        EXPECT_TRUE(std::is_sorted(got.secs.begin(), got.secs.end()));
        EXPECT_EQ(got.selected, c.index);
        EXPECT_EQ(got.secs.at(got.selected), c.stored) << "an untouched choice saves the stored value";
    }
}

// ---- extension list text form ------------------------------------------------

TEST(ExtensionTextForm, ListToText) {
    // Each text entry is followed by a semicolon, the last one too. That keeps a list with one
    // empty entry, ";", apart from a list without text entries, "<unknown>". Case and blanks are
    // kept as they are.
    struct {
        const char* list;
        const char* text;
    } const cases[] = {
        {R"(["pdf","ps"])", "pdf;ps;"},
        {R"([])", "<unknown>"},
        {R"([""])", ";"},
        {R"(["a",1,true,null,"b"])", "a;b;"},  // non-text elements are left out
        {R"([7])", "<unknown>"},
        {R"([".Tar.GZ"," x "])", ".Tar.GZ; x ;"},
        {"[\"caf\xC3\xA9\"]", "caf\xC3\xA9;"},
    };
    for (const auto& c : cases) {
        Settings::CfgFileExts list;
        list = arrayOf(c.list);
        EXPECT_EQ(cfgFileExts2DelimString(list).utf8_string(), c.text) << c.list;
    }
}

// Reads the form back, with the last semicolon optional. Not every list survives: trailing empty
// entries are lost, since "a;b;;" gives only "a" and "b". "<unknown>" means an empty list only
// when it is the whole text; with a semicolon it is an ordinary entry.
TEST(ExtensionTextForm, TextToList) {
    struct {
        const char* text;
        const char* list;
    } const cases[] = {
        {"pdf;ps;", R"(["pdf", "ps"])"},
        {"pdf;ps", R"(["pdf", "ps"])"},
        {"a;;b", R"(["a", "", "b"])"},
        {"a;b;;", R"(["a", "b"])"},  // the tokenizer stops once only ";" remain
        {";;", R"([""])"},
        {";a", R"(["", "a"])"},
        {";", R"([""])"},
        {"", R"([])"},
        {"<unknown>", R"([])"},
        {"<unknown>;", R"(["<unknown>"])"},
        {" Tar.GZ ;.Doc", R"([" Tar.GZ ", ".Doc"])"},
        {"caf\xC3\xA9", "[\"caf\xC3\xA9\"]"},
    };
    // Both sides are turned into text the same way, so the blanks in the expected lists do not
    // matter.
    for (const auto& c : cases)
        EXPECT_EQ(jsonText(delimString2cfgFileExts(wxString::FromUTF8(c.text))), jsonText(arrayOf(c.list)))
            << c.text;
}

}  // namespace
