// The crash-safe swap of an item for its archive: its names, one swap by
// itself, and what the start of a run makes of every state a crash between
// its steps leaves.  The swap inside whole uploads is in Uploader_test;
// killed between its steps, in SvcCrash_test.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ArchiveSwap.h"
#include "FileFacts.h"
#include "TempDir.h"
#include "TestData.h"

namespace fs = boost::filesystem;
using qdtest::Names;
using qdtest::namesIn;

namespace {

const auto& g_root = qdtest::useTempRoot();

}  // namespace

TEST(ArchiveSwapRules, ArchiveNames) {
    EXPECT_EQ(fs::path("/out/scan.zip"), ArchiveSwap::zipPathFromPath("/out/scan"));
    EXPECT_EQ(fs::path("/out/a.pdf.zip"), ArchiveSwap::zipPathFromPath("/out/a.pdf"));
    EXPECT_EQ(fs::path("/out/.scan.zp"), ArchiveSwap::tempZipPathFromZipPath("/out/scan.zip"));
    EXPECT_EQ(fs::path("/out/.scan.zd"), ArchiveSwap::hiddenItemPathFromPath("/out/scan"));
    // No name of the swap is longer than the archive's: the longest item
    // whose archive's name fits a folder entry fits them all.
    const fs::path longest = "/out/" + std::string(251, 'x');
    const fs::path longestZip = ArchiveSwap::zipPathFromPath(longest);
    for (const fs::path& p : {longestZip, ArchiveSwap::tempZipPathFromZipPath(longestZip),
                              ArchiveSwap::hiddenItemPathFromPath(longest)})
        EXPECT_EQ(255u, p.filename().string().size()) << p.filename();

    const struct {
        const char* name;
        bool temp, hidden;
    } cases[] = {
        {".scan.zp", true, false},
        {".a.pdf.zp", true, false},
        {".x.zd.zp", true, false},  // the archive of an item named "x.zd"
        {".scan.zd", false, true},
        {".a.pdf.zd", false, true},
        {".x.zp.zd", false, true},
        // An earlier version's names, still mended at a run start.
        {".scan.zip.part", true, false},
        {".a.pdf.zip.part", true, false},
        {".scan.zipped", false, true},
        {".a.pdf.zipped", false, true},
        // Nothing else: items never start with a dot.
        {"scan.zp", false, false},
        {".zp", false, false},
        {"..zp", false, false},
        {"..scan.zd", false, false},
        {"scan.zip.part", false, false},
        {".zip.part", false, false},
        {"..zip.part", false, false},
        {"scan.zipped", false, false},
        {".zipped", false, false},
        {"..zipped", false, false},
        {".scan.zip", false, false},
        {".scan.part", false, false},
        {".0123456789ab.noqd", false, false},
        {".0123456789ab.spent", false, false},
        {"scan", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.temp, ArchiveSwap::isTempZipName(c.name)) << c.name;
        EXPECT_EQ(c.hidden, ArchiveSwap::isHiddenItemName(c.name)) << c.name;
    }
}

// What a crash during zipping left in the outgoing folder, and what a run
// start makes of it: every item is left to send exactly once, as itself or
// as its whole archive, and nothing that is not safe elsewhere is removed.
TEST(ArchiveSwapRecovery, RunStartMendsEveryCrashPointOfZipping) {
    enum { ITEM = 1, HIDDEN = 2, PART = 4, ZIP = 8 };
    struct Case {
        const char* what;
        bool file;         // a single-file item, else a folder
        int before;        // what the crash left
        int after;         // what the run start leaves
        bool old = false;  // under the names of an earlier version
    } cases[] = {
        {"killed while the archive was written", false, ITEM | PART, ITEM},
        {"killed after the folder was set aside", false, HIDDEN | PART, ITEM},
        {"killed after the archive was put in place", false, HIDDEN | ZIP, ZIP},
        {"a set-aside folder whose archive is gone", false, HIDDEN, ITEM},
        {"killed after the file was set aside", true, HIDDEN | PART, ITEM},
        {"killed after the file's archive was put in place", true, HIDDEN | ZIP, ZIP},
        // The archive leaves its temporary name by one rename: a zip beside
        // a temporary archive is not this item's.
        {"another archive took the name", false, HIDDEN | PART | ZIP, ITEM | ZIP},
        // A new item of the same name came in: the set-aside one cannot go
        // back, and its temporary archive stays as the mark of that.
        {"a new item took the name", false, HIDDEN | PART | ITEM, HIDDEN | PART | ITEM},
        {"items of such names are left alone", false, ITEM | ZIP, ITEM | ZIP},
        {"an earlier version killed after the folder was set aside", false, HIDDEN | PART, ITEM, true},
        {"an earlier version killed after the archive was put in place", false, HIDDEN | ZIP, ZIP, true},
        {"an earlier version killed while the archive was written", false, ITEM | PART, ITEM, true},
    };
    const std::map<std::string, std::string> docs{{"a.pdf", "first"}, {"b.pdf", "second"}};
    const std::map<std::string, std::string> newDocs{{"n.pdf", "a newer item"}};
    auto make = [](const fs::path& p, bool file, const std::map<std::string, std::string>& content) {
        if (file) {
            qdtest::writeFile(p, content.begin()->second);
            return;
        }
        fs::create_directories(p);
        for (auto& d : content)
            qdtest::writeFile(p / d.first, d.second);
    };
    auto contentOf = [](const fs::path& p) {
        std::map<std::string, std::string> m;
        if (fs::is_regular_file(p))
            m["a.pdf"] = qdtest::readFile(p);
        else
            for (fs::directory_iterator it(p), end; it != end; ++it)
                m[it->path().filename().string()] = qdtest::readFile(it->path());
        return m;
    };
    const std::map<std::string, std::string> fileDoc{{"a.pdf", "first"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qdtest::TempDir dir;
        const fs::path out = dir.path() / "out";
        const fs::path item = out / (c.file ? "a.pdf" : "scan");
        const fs::path zip = ArchiveSwap::zipPathFromPath(item);
        const fs::path hidden = c.old ? out / ("." + item.filename().string() + ".zipped")
                                      : ArchiveSwap::hiddenItemPathFromPath(item);
        const fs::path part =
            c.old ? out / ("." + zip.filename().string() + ".part") : ArchiveSwap::tempZipPathFromZipPath(zip);
        const auto& original = c.file ? fileDoc : docs;
        fs::create_directories(out);
        if (c.before & HIDDEN) {
            make(hidden, c.file, original);
            if (c.before & ITEM)
                make(item, c.file, newDocs);
        } else if (c.before & ITEM) {
            make(item, c.file, original);
        }
        if (c.before & PART)
            qdtest::writeFile(part, "PK half an archive");
        if (c.before & ZIP)
            qdtest::writeFile(zip, "PK an archive");

        ArchiveSwap::recoverInterruptedZips(out);

        std::set<std::string> expected;
        for (auto e : {std::make_pair(ITEM, item), std::make_pair(HIDDEN, hidden), std::make_pair(PART, part),
                       std::make_pair(ZIP, zip)})
            if (c.after & e.first)
                expected.insert(e.second.filename().string());
        EXPECT_THAT(namesIn(out), ::testing::UnorderedElementsAreArray(expected));
        if (c.after & HIDDEN) {
            EXPECT_EQ(original, contentOf(hidden));
            EXPECT_EQ(newDocs, contentOf(item));
        } else if (c.after & ITEM) {
            EXPECT_EQ(original, contentOf(item));
        }
        if (c.after & PART) {
            EXPECT_EQ("PK half an archive", qdtest::readFile(part));
        }
        if (c.after & ZIP) {
            EXPECT_EQ("PK an archive", qdtest::readFile(zip));
        }
    }
}

// One swap, by itself: afterwards the item or its whole archive, never
// both, never neither, and no temporary archive.
TEST(ArchiveSwapSteps, ASwapLeavesTheItemOrItsWholeArchive) {
    enum class Fault { none, staleTemp, zipNameTaken, hiddenNameTaken, itemChanged };
    const struct {
        const char* what;
        Fault fault;
        bool swapped;      // else an exception, and the item as it was
        Names after;       // the outgoing folder's names
    } cases[] = {
        {"swapped in", Fault::none, true, {"scan.zip"}},
        {"a crash's temporary archive is replaced, not added to", Fault::staleTemp, true, {"scan.zip"}},
        {"the archive's name is taken, by a dangling link too", Fault::zipNameTaken, false, {"scan", "scan.zip"}},
        {"the item cannot be set aside", Fault::hiddenNameTaken, false, {".scan.zd", "scan"}},
        {"the item changed while it was zipped", Fault::itemChanged, false, {"scan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qdtest::TempDir dir;
        const fs::path item = dir.path() / "scan";
        fs::create_directory(item);
        qdtest::writeFile(item / "a.pdf", "the document");
        const fs::path zip = ArchiveSwap::zipPathFromPath(item);
        const fs::path temp = ArchiveSwap::tempZipPathFromZipPath(zip);
        if (c.fault == Fault::staleTemp)
            qdtest::writeFile(temp, "PK a crash's half archive, longer than the new one");
        if (c.fault == Fault::zipNameTaken)
            fs::create_symlink(dir.path() / "nowhere", zip);
        if (c.fault == Fault::hiddenNameTaken)
            fs::create_directory(ArchiveSwap::hiddenItemPathFromPath(item));

        bool swapped = false;
        try {
            ArchiveSwap swap(item);
            EXPECT_EQ(zip, swap.zipPath());
            EXPECT_EQ(temp, swap.tempPath());
            EXPECT_FALSE(fs::exists(temp));
            qdtest::writeFile(swap.tempPath(), "PK whole");
            EXPECT_EQ(zip, swap.commit([&] {
                if (c.fault == Fault::itemChanged)
                    throw std::runtime_error("changed");
            }));
            swapped = true;
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.swapped) << e.what();
        }
        EXPECT_EQ(c.swapped, swapped);
        EXPECT_EQ(c.after, namesIn(dir.path()));
        if (swapped)
            EXPECT_EQ("PK whole", qdtest::readFile(zip));
        else
            EXPECT_EQ("the document", qdtest::readFile(item / "a.pdf"));
    }
}
