// A folder whose name leaves no room for its archive's (252 to 255 bytes)
// can never have an archive beside it in the outgoing folder: the look
// before the move must not take the refused name for an archive that is
// there, or the folder waits in the incoming folder for good.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ArchiveSwap.h"
#include "ItemFacts.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

TEST(LongFolderNameIntake, AnArchiveNameThatCannotFitIsNeverTaken) {
    struct Case {
        const char* what;
        size_t nameLength;
        std::function<void(const fs::path& zip)> plant;  // at the archive's path
        bool taken;
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"the longest name whose archive fits, nothing there", 251, nothing, false},
        {"an archive there", 251, [](const fs::path& zip) { writeFile(zip, "an older archive"); }, true},
        {"a dangling link there", 251, [](const fs::path& zip) { fs::create_symlink("nowhere", zip); }, true},
        {"one byte too long for its archive", 252, nothing, false},
        {"the longest folder name", 255, nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::string name(c.nameLength, 'n');
        const fs::path in = dir.path() / "in", out = dir.path() / "out";
        fs::create_directories(in / name);
        fs::create_directories(out);
        writeFile(in / name / "a.pdf", "A");
        const fs::path zip = ArchiveSwap::zipPathFromPath(out / name);
        if (ArchiveSwap::archiveNameFits(out / name))
            c.plant(zip);
        const ItemFacts facts = ItemFacts::of(in / name, &zip);
        EXPECT_EQ(c.taken, facts.zipTaken);
        EXPECT_TRUE(facts.listed);
        EXPECT_EQ(1u, facts.entries.size());
    }
}

TEST(LongFolderNameIntake, AFolderWhoseArchiveNameCannotFitGoesOutAndIsDeliveredFileByFile) {
    const auto files = pdfPages(10, 500, 700);  // enough to be zipped, were there room
    for (size_t length : {252u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        SvcProcess svc;
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        svc.dropFolder(name, files);
        ASSERT_TRUE(svc.waitLog("Successfully uploaded")) << svc.log();
        ASSERT_TRUE(svc.waitLog("Upload of "));
        svc.stop(SIGTERM);

        EXPECT_TRUE(contains(svc.log(), "leaves no room for its archive's; its files are sent as they are"));
        EXPECT_TRUE(namesIn(svc.in()).empty());
        EXPECT_TRUE(namesIn(svc.out()).empty());
        const auto kept = svc.keptSessions();
        ASSERT_EQ(1u, kept.size());
        std::vector<std::string> sent = SvcProcess::fileNames(kept[0]);
        std::sort(sent.begin(), sent.end());
        std::vector<std::string> expected;
        for (const auto& f : files)
            expected.push_back(f.first);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, sent);
    }
}
