// The configuration test window's rules, which need no window: the kind of
// a line, the verdict, a run that tested nothing, and the window's own log
// folder test.

#include <deque>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "FileFacts.h"
#include "TempDir.h"
#include "TestDlg.h"

namespace fs = boost::filesystem;
using namespace qdtest;
using Kind = TestDlg::LineKind;

namespace {

// Also serves as an input line below: it has no prefix of its own, so it counts as neither error
// nor result until markUntested puts "- " before it.
const std::string REFUSAL = "Invalid configuration! No tests executed";
const std::string FAILED = "Configuration test failed!";
const std::string WARNINGS = "Configuration test passed with warnings!";
const std::string SUCCESS = "Configuration test successful.";

// ---- pure rules ----------------------------------------------------------------------

TEST(TestDlgRulesTest, LinesAreSortedByTheirPrefix) {
    // The blank after the sign belongs to the prefix, so "-no blank" is not an error line. A
    // description needs four blanks before its arrow; three are not enough.
    const struct {
        std::string line;
        Kind kind;
    } cases[] = {
        {"- Failed log folder access test", Kind::error},
        {"* Failed connection test to first site", Kind::warning},
        {"+ Passed spool folder access test.", Kind::pass},
        {"    -> Error: Connection refused", Kind::description},
        {"  Testing log folder access ...", Kind::other},
        {REFUSAL, Kind::other},
        {"", Kind::other},
        {"-no blank", Kind::other},
        {"   -> three blanks only", Kind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.kind, TestDlg::lineKind(c.line));
    }
}

TEST(TestDlgRulesTest, TheVerdictIsDecidedByTheWorstLineWritten) {
    // The first argument stands for errors, the second for warnings. An error decides the verdict
    // with or without warnings beside it.
    EXPECT_EQ(FAILED, TestDlg::verdict(true, true));
    EXPECT_EQ(FAILED, TestDlg::verdict(true, false));
    EXPECT_EQ(WARNINGS, TestDlg::verdict(false, true));
    EXPECT_EQ(SUCCESS, TestDlg::verdict(false, false));
}

TEST(TestDlgRulesTest, ARunThatTestedNothingEndsWithAnErrorLine) {
    // One result line anywhere leaves the list untouched, even if the last line is unknown.
    // Without one, the last line gets "- " in front, and an empty list gains a line of its own.
    const struct {
        const char* name;
        std::deque<std::string> lines;
        std::deque<std::string> marked;
    } cases[] = {
        {"the refusal", {REFUSAL}, {"- " + REFUSAL}},
        {"an unknown last line", {"  Testing log folder access ...", "gone"}, {"  Testing log folder access ...", "- gone"}},
        {"nothing at all", {}, {"- No tests executed"}},
        {"a result line", {"  Testing ...", "+ Passed."}, {"  Testing ...", "+ Passed."}},
        {"a result line before an unknown last line", {"* Warned", "odd"}, {"* Warned", "odd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // markUntested changes the list in place, so it works on a copy of the constant case.
        std::deque<std::string> lines = c.lines;
        TestDlg::markUntested(lines);
        EXPECT_EQ(c.marked, lines);
    }
}

// ---- the window's own log folder test --------------------------------------------------

TEST(TestDlgLogDirTest, AWritableFolderPassesAndKeepsNothing) {
    TempDir dir;
    EXPECT_EQ("", TestDlg::checkLogDir(dir.path()));
    // An empty result means success, and whatever the test wrote into the folder must be gone
    // again.
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(TestDlgLogDirTest, AMissingFolderIsReportedByName) {
    TempDir dir;
    const fs::path missing = dir.path() / "gone";
    EXPECT_EQ("Folder \"" + missing.string() + "\" does not exist.", TestDlg::checkLogDir(missing));
    // The check must report the missing folder, not create it.
    EXPECT_FALSE(fs::exists(missing));
}

TEST(TestDlgLogDirTest, ALinkPlantedAtAPredictableNameIsNeitherFollowedNorRemoved) {
    TempDir dir, elsewhere;
    // The target lies in another folder, so a write through either link would change its content
    // without showing in the listing of the tested one.
    const fs::path victim = elsewhere.path() / "precious";
    writeFile(victim, "keep me");
    for (const char* name : {"delme.tst", "delme.tst.tmp"})
        fs::create_symlink(victim, dir.path() / name);
    EXPECT_EQ("", TestDlg::checkLogDir(dir.path()));
    EXPECT_EQ("keep me", readFile(victim));
    // Exactly the two links remain: neither was removed, and the check left nothing of its own
    // behind.
    EXPECT_EQ((std::set<std::string>{"delme.tst", "delme.tst.tmp"}), listing(dir.path()));
    // The name alone would not show whether the link had been replaced by an ordinary file.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "delme.tst"));
}

}  // namespace
