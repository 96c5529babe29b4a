// Extension lists and the rules built on them: ignored, accepted, zippable.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Settings.h"
#include "TempDir.h"
#include "TestData.h"
#include "zjson.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Initialised at program start, so the temporary root is in place before a test body builds a
// Settings.
const fs::path& g_root = useTempRoot();

// Read from an empty document, so the lists are the default ones. Each call gives a fresh object
// whose lists a test may replace.
Settings defaults() {
    return Settings{json::Object()};
}

void touch(const fs::path& p, const std::string& bytes = "x") {
    writeFile(p, bytes);
}

}  // namespace

TEST(SettingsExts, NormalForm) {
    // The normal form drops one leading dot and lowers the case. Only one dot goes: "..pdf"
    // becomes ".pdf", which is a different entry from "pdf".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {".PDF", "pdf"}, {"pdf", "pdf"}, {"..pdf", ".pdf"}, {"", ""}, {".", ""}, {"Ds_Store", "ds_store"},
        {".tar.GZ", "tar.gz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Settings::fixExtForSet(c.in)) << c.in;
}

TEST(SettingsExts, ExtensionOfAFileName) {
    // The extension keeps its dot and case and starts at the last dot. A name whose only dot comes
    // first is all extension, so ".DS_Store" normalises to "ds_store" and can match the ignored
    // list. "." and ".." have none.
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"a.pdf", ".pdf"},   {"archive.tar.gz", ".gz"}, {"README", ""},   {".DS_Store", ".DS_Store"},
        {".profile", ".profile"}, {"a.", "."},          {".", ""},        {"..", ""},
        {"x..y", ".y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ext, Settings::fileNameExt(c.name)) << c.name;
}

TEST(SettingsExts, LookupSetCollapsesNormalForms) {
    Settings::CfgFileExts l;
    l = arrayOf(R"([".NOQD","noqd","NoQd"])");
    auto set = Settings::cfgExtsToSet(l);
    EXPECT_EQ(1u, set.size());
    EXPECT_EQ(1u, set.count("noqd"));

    // The moves of this type promise an absent array in the source, which is why reading the list
    // afterwards is well defined here.
    Settings::CfgFileExts moved(std::move(l));
    EXPECT_TRUE(l.jExts.isAbsent());
    EXPECT_TRUE(Settings::cfgExtsToSet(l).empty());  // a missing array is the empty set
}

TEST(SettingsExts, NonTextElementAndNonArrayAreTypeErrors) {
    Settings::CfgFileExts l;
    l = arrayOf(R"(["pdf",5])");
    try {
        Settings::cfgExtsToSet(l);
        FAIL();
    } catch (const json::Exc& e) {
        EXPECT_STREQ("JSON error: Wrong type: integer. Expected type: string", e.what());
    }

    // Moving out of an array leaves it without a value, so assigning it is refused like any other
    // non-array.
    json::Array none;
    json::Array taken(std::move(none));
    try {
        l = none;
        FAIL();
    } catch (const json::Exc& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Expected type: array"));
    }
    // The type test must come before the old list is given up, or a refused assignment would lose
    // it.
    EXPECT_EQ(R"(["pdf",5])", json::jsonToString(l.jExts, false));  // unchanged

    // Only the first acceptance test notices a bad accepted list.
    Settings s = defaults();
    // This assignment must not throw: it looks at the outer type only, and the elements are read
    // when the lookup set is built.
    s.srvFileExts = arrayOf("[5]");
    EXPECT_THROW(s.isBadFileExt("a.pdf", false), json::Exc);
}

TEST(SettingsExts, AssigningANewArrayRebuildsTheSet) {
    Settings s = defaults();
    // This test fills the lookup set. Without it the emptiness check after the assignment would
    // prove nothing.
    EXPECT_FALSE(s.isBadFileExt("a.xml", false));
    EXPECT_FALSE(s.srvFileExts.extSet.empty());

    s.srvFileExts = arrayOf(R"(["pdf"])");
    // A stale set would go on accepting "xml", so assignment drops it and the next test builds it
    // from the new list.
    EXPECT_TRUE(s.srvFileExts.extSet.empty());
    EXPECT_TRUE(s.isBadFileExt("a.xml", false));
    EXPECT_FALSE(s.isBadFileExt("a.pdf", false));

    // The list holds a copy: changing the given array changes nothing.
    json::Array arr = arrayOf(R"(["xml"])");
    s.srvFileExts = arr;
    arr.push_back(json::Value("pdf"));
    EXPECT_EQ(R"(["xml"])", json::jsonToString(s.srvFileExts.jExts, false));
}

// Each case: a lone file name, and whether it is ignored, bad and zippable.
TEST(SettingsExts, SingleFilesWithTheDefaultLists) {
    // Ignored files are not bad, although "db" is not an accepted type. Only the last extension
    // counts: "archive.tar.gz" is judged as "gz" and refused, while "tar" is on the list.
    struct Case {
        const char* name;
        bool ignored, bad, zip;
    } cases[] = {
        {"report.PDF", false, false, true},    {"notes.txt", false, true, true},
        {"README", false, true, true},         {"Thumbs.db", true, false, true},
        {".DS_Store", true, false, true},      {"a.noqd", true, false, true},
        {"archive.tar.gz", false, true, true}, {"x.zip", false, false, false},
        {"x.ZIP", false, false, false},        {"x.qdj", false, false, false},
        {"a.qdk", false, false, true},
    };
    const Settings s = defaults();
    TempDir dir;
    for (const Case& c : cases) {
        fs::path p = dir.path() / c.name;
        touch(p);
        EXPECT_EQ(c.ignored, s.isIgnoredExtension(p)) << c.name;
        EXPECT_EQ(c.bad, s.isBadFileExt(p, false)) << c.name;
        // The result is the offending path itself, and an empty path means nothing was refused.
        EXPECT_EQ(c.bad ? p : fs::path(), s.checkPathForAcceptedExts(p)) << c.name;
        EXPECT_EQ(c.zip, s.canZip(p)) << c.name;
    }
}

// Each case: the entries of a dropped folder, and the first bad one.
TEST(SettingsExts, FolderEntries) {
    // "zip" and "qdj" pass as lone files but not inside a folder. A sub-folder is bad even with an
    // accepted extension, unless its extension is ignored, as in "cache.db". No case has two bad
    // entries, so the expected path does not depend on the order of the directory listing.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        const char* bad;
    } cases[] = {
        {{"a.pdf", "b.zip"}, {}, "b.zip"},
        {{"a.pdf", "b.QDJ"}, {}, "b.QDJ"},
        {{"a.pdf"}, {"sub"}, "sub"},
        {{"a.pdf"}, {"docs.pdf"}, "docs.pdf"},
        {{"a.pdf"}, {"cache.db"}, ""},
        {{"a.pdf", "Thumbs.db"}, {}, ""},
        {{"a.pdf", "notes.txt"}, {}, "notes.txt"},
        {{}, {}, ""},
    };
    const Settings s = defaults();
    for (const Case& c : cases) {
        TempDir dir;
        fs::path drop = dir.path() / "drop";
        fs::create_directory(drop);
        for (const auto& f : c.files)
            touch(drop / f);
        for (const auto& d : c.dirs)
            fs::create_directory(drop / d);
        fs::path expected = *c.bad ? drop / c.bad : fs::path();
        EXPECT_EQ(expected, s.checkPathForAcceptedExts(drop)) << (c.files.empty() ? "" : c.files[0]);
        // Zipping is a separate question: a folder can be zipped even when one of its entries is
        // refused.
        EXPECT_TRUE(s.canZip(drop));
    }

    // Sub-folders' contents are not examined.
    TempDir dir;
    // The sub-folder passes by its ignored extension, so only a search going deeper could find the
    // refused file in it.
    fs::create_directories(dir.path() / "d/ok.db");
    touch(dir.path() / "d/ok.db/evil.exe");
    EXPECT_EQ(fs::path(), s.checkPathForAcceptedExts(dir.path() / "d"));
}

TEST(SettingsExts, ListTextsInAnyForm) {
    Settings s = defaults();
    s.ignoredExts = arrayOf(R"([".NOQD"])");
    // "..pdf" is stored as ".pdf" and so never matches the "pdf" of a real file, while "XML"
    // matches "xml".
    s.srvFileExts = arrayOf(R"(["..pdf","XML"])");
    EXPECT_TRUE(s.isIgnoredExtension("a.noqd"));
    EXPECT_TRUE(s.isBadFileExt("a.pdf", false));
    EXPECT_FALSE(s.isBadFileExt("a.xml", false));

    // An empty accepted list accepts every type (but still not inside folders).
    s.srvFileExts = arrayOf("[]");
    EXPECT_FALSE(s.isBadFileExt("a.exe", false));
    // The second argument puts the file inside a folder, where "zip" stays refused although the
    // list accepts everything.
    EXPECT_TRUE(s.isBadFileExt("a.zip", true));

    // Missing paths are simply not folders.
    EXPECT_EQ(fs::path(), defaults().checkPathForAcceptedExts(g_root / "missing.pdf"));
    EXPECT_TRUE(defaults().canZip(g_root / "missing.pdf"));
}
