// The way an item leaves the spool: what a crash at each step leaves in the
// outgoing, backup and rejected folders, and what a run start makes of it;
// the numbered names of the backup and rejected folders.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "Settings.h"
#include "TempDir.h"
#include "UploadThreadFunc.h"

namespace fs = boost::filesystem;
using qdtest::namesIn;

namespace {

const auto& g_root = qdtest::useTempRoot();

}  // namespace

TEST(SpoolStepRules, NumberedNamesFitAFolderEntry) {
    const std::string e2 = "\xc3\xa9";  // a character of two bytes
    std::string sixE2;
    for (int i = 0; i < 6; ++i)
        sixE2 += e2;
    const struct {
        std::string name;
        int64_t number;
        std::string numbered;
    } cases[] = {
        {"a.pdf", 1700000000, "a_1700000000.pdf"},
        {"archive.tar.gz", 5, "archive.tar_5.gz"},
        {"README", 7, "README_7"},
        // The archive of the longest folder name that is zipped: the stem
        // gives way.
        {std::string(251, 's') + ".zip", 1700000000, std::string(240, 's') + "_1700000000.zip"},
        // Never half a character.
        {std::string(239, 'd') + sixE2 + ".zip", 1700000000, std::string(239, 'd') + "_1700000000.zip"},
        {std::string(238, 'd') + sixE2 + ".zip", 1700000000, std::string(238, 'd') + e2 + "_1700000000.zip"},
        // Then the extension.
        {"a." + std::string(253, 'e'), 1, "_1." + std::string(252, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = UploadThreadFunc::numberedName(c.name, c.number);
        EXPECT_EQ(c.numbered, got);
        EXPECT_LE(got.size(), 255u);
    }
}

// Every crash point of an item's way out of the outgoing folder (set aside,
// removed, copied to another file system, renamed into place), and what the
// run start leaves: nothing of a delivered item to send again, every refused
// item still in one place at least, no hidden leftover.
TEST(SpoolStepRecovery, RunStartFinishesEveryCrashPointOfAnItemsWayOut) {
    enum {
        ITEM = 1,           // the item under its name in the outgoing folder
        SPENT = 2,          // set aside there for its removal
        OUT_PARTIAL = 4,    // a partial copy there (of a move from the incoming folder)
        BACKUP = 8,         // in the backup folder
        BACKUP_PARTIAL = 16,
        REJECTED = 32,      // in the rejected folder
        REJECTED_PARTIAL = 64,
        OLD_PARTIAL = 128,  // an earlier version's partial copy in the backup folder
    };
    const struct {
        const char* what;
        int before;  // what the crash left
        int after;   // what the run start leaves
    } cases[] = {
        {"delivered, set aside, maybe half removed", SPENT, 0},
        {"delivered, set aside, half copied to the backup folder", SPENT | BACKUP_PARTIAL, 0},
        {"delivered, copied into place, not yet removed", SPENT | BACKUP, BACKUP},
        {"refused, half copied to the rejected folder", ITEM | REJECTED_PARTIAL, ITEM},
        {"refused, copied into place, not yet set aside", ITEM | REJECTED, ITEM | REJECTED},
        {"refused, copied into place and set aside", SPENT | REJECTED, REJECTED},
        {"new, half copied from the incoming folder", OUT_PARTIAL, 0},
        {"an earlier version's partial copy", BACKUP | OLD_PARTIAL, BACKUP},
        {"nothing half done", ITEM | BACKUP, ITEM | BACKUP},
    };
    const std::map<std::string, std::string> doc{{"a.pdf", "first"}, {"b.pdf", "second"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qdtest::TempDir dir;
        Settings s{json::Object()};
        s.spoolFolder = dir.path() / "out";
        s.backupFolder = dir.path() / "backup";
        s.rejectedFolder = s.backupFolder / ".rejected";
        const struct {
            int bit;
            fs::path path;
        } places[] = {
            {ITEM, s.spoolFolder / "doc"},
            {SPENT, s.spoolFolder / ".0123456789ab.spent"},
            {OUT_PARTIAL, s.spoolFolder / ".00112233aabb.noqd"},
            {BACKUP, s.backupFolder / "doc"},
            {BACKUP_PARTIAL, s.backupFolder / ".abcdef012345.noqd"},
            {REJECTED, s.rejectedFolder / "doc"},
            {REJECTED_PARTIAL, s.rejectedFolder / ".fedcba987654.noqd"},
            {OLD_PARTIAL, s.backupFolder / ".doc.0a1b2c3d4e5f.noqd"},
        };
        // A folder that holds nothing is not made: a missing one is no error.
        fs::create_directories(s.spoolFolder);
        for (const auto& p : places) {
            if (!(c.before & p.bit))
                continue;
            fs::create_directories(p.path);
            for (const auto& d : doc)
                qdtest::writeFile(p.path / d.first, d.second);
        }

        UploadThreadFunc::recoverInterruptedMoves(s);

        std::map<fs::path, std::set<std::string>> expected{{s.spoolFolder, {}}};
        for (const auto& p : places) {
            if (c.after & p.bit)
                expected[p.path.parent_path()].insert(p.path.filename().string());
        }
        for (const fs::path& folder : {s.spoolFolder, s.backupFolder, s.rejectedFolder}) {
            if (!fs::exists(folder))
                continue;
            std::set<std::string> names;
            for (const std::string& n : namesIn(folder))
                if (n != ".rejected")
                    names.insert(n);
            EXPECT_EQ(expected[folder], names) << folder;
        }
        for (const auto& p : places) {
            if (!(c.after & p.bit))
                continue;
            for (const auto& d : doc)
                EXPECT_EQ(d.second, qdtest::readFile(p.path / d.first)) << p.path;
        }
    }
}
