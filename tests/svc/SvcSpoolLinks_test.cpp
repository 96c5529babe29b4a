// The real QuodraSvc program, running as root, against what another local
// user can plant in the folders every user may write to: links as the
// rejected folder, among the backups and inside an item.  None is ever
// followed; each goes as the link it is, or stays.  And the sticky bit on
// those folders, so that nobody removes or renames another user's items.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "PlantedLinks.h"
#include "SvcProcess.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

bool isRealFolder(const fs::path& p) {
    return fs::is_directory(fs::symlink_status(p));
}

// Renames the folder `name`, made with `files` and the links `links` (name,
// target) beside the service, into its incoming folder whole.
void dropFolderWithLinks(const SvcProcess& svc, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<std::pair<std::string, fs::path>>& links) {
    const fs::path staged = svc.root.path() / "stage-links" / name;
    fs::create_directories(staged);
    for (const auto& f : files)
        writeFile(staged / f.first, f.second);
    for (const auto& l : links)
        fs::create_symlink(l.second, staged / l.first);
    fs::create_directories(svc.in());
    fs::rename(staged, svc.in() / name);
}

}  // namespace

// The attack as tried: `.rejected` made a link to a root-only folder.  An
// ordinary upload's expiry does not walk it; a refused item replaces it by
// a real folder and goes there, never into the folder it pointed to.
TEST(SvcSpoolLinks, ARejectedFolderPlantedAsALinkIsNeitherExpiredThroughNorMovedInto) {
    SvcProcess svc;
    TempDir elsewhere;
    OutsideFolder outside(elsewhere.path() / "root-only");
    fs::create_directories(svc.backup());
    fs::create_symlink(outside.dir, svc.rejected());
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));

    svc.drop("a.pdf", "an ordinary upload, whose backup expiry runs");
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    ASSERT_TRUE(svc.waitLog("Upload of "));
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(fs::is_symlink(svc.rejected()));
    EXPECT_TRUE(contains(svc.log(), "WARNING:Not expiring the rejected folder"));

    svc.drop("tool.exe", "MZ refused by the server");
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));
    std::string sid;
    for (auto& session : svc.keptSessions())
        if (SvcProcess::fileNames(session) == std::vector<std::string>{session["session_id"].asStringSafe() + ".log"})
            sid = session["session_id"].asStringSafe();
    ASSERT_FALSE(sid.empty());
    EXPECT_TRUE(outside.intact());
    ASSERT_TRUE(isRealFolder(svc.rejected()));
    EXPECT_EQ(01777, modeOf(svc.rejected()));
    EXPECT_EQ("MZ refused by the server", readFile(svc.rejected() / sid / "tool.exe"));
    EXPECT_EQ((Names{".rejected", "a.pdf"}), namesIn(svc.backup()));
    EXPECT_TRUE(contains(svc.log(), "WARNING:Removed the entry \".rejected\" of the backup folder"));
    EXPECT_TRUE(namesIn(svc.out()).empty());
}

// Links among the backups, old by their own times, leading to an old
// folder and an old file outside: expiry removes the links, never what they
// point to.
TEST(SvcSpoolLinks, ExpiryRemovesLinksAmongTheBackupsAndNeverTheirTargets) {
    SvcProcess svc;  // backups kept an hour
    TempDir elsewhere;
    OutsideFolder outside(elsewhere.path() / "root-only");
    agedLink(outside.dir, svc.backup() / "old-link-to-folder", 7200);
    agedLink(outside.dir / "ancient.pdf", svc.backup() / "old-link-to-file", 7200);
    agedLink(outside.dir, svc.rejected() / "old-link-to-folder", 7200);
    agedLink(outside.dir, svc.backup() / "fresh-link", 60);
    fs::last_write_time(svc.rejected(), std::time(nullptr) - 60);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));

    svc.drop("b.pdf", "its upload runs the expiry");
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    ASSERT_TRUE(svc.waitLog("Upload of "));
    EXPECT_EQ((Names{".rejected", "b.pdf", "fresh-link"}), namesIn(svc.backup()));
    EXPECT_TRUE(namesIn(svc.rejected()).empty());
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(contains(svc.log(), "Deleting expired backup item \"" +
                                        (svc.backup() / "old-link-to-folder").string() + "\""));
}

// Without backups an item is deleted once the server took it, or refused
// it: a link inside goes as the link, and neither the upload nor the
// deletion reads or removes what it points to.
TEST(SvcSpoolLinks, ALinkInsideAnItemIsDeletedAsALinkWithTheItem) {
    SvcProcess svc(R"({"BackupExpireSecs": 0})");
    TempDir elsewhere;
    OutsideFolder outside(elsewhere.path() / "root-only");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));

    // A link to a file is left out of the upload; one to a folder, like a
    // sub-folder, makes the server refuse the item.
    dropFolderWithLinks(svc, "scan", {{"p1.pdf", "page one"}, {"p2.pdf", "page two"}},
                        {{"escape.pdf", outside.dir / "ancient.pdf"}});
    dropFolderWithLinks(svc, "odd", {{"p3.pdf", "page three"}}, {{"escape.pdf", outside.dir}});
    for (const char* item : {"scan", "odd"})
        ASSERT_TRUE(svc.waitLog("Item \"" + (svc.out() / item).string() + "\" deleted")) << item;
    auto kept = svc.keptSessions();
    ASSERT_EQ(2u, kept.size());
    std::vector<std::vector<std::string>> sent;
    for (auto& session : kept) {
        sent.push_back(SvcProcess::fileNames(session));
        std::sort(sent.back().begin(), sent.back().end());
    }
    EXPECT_TRUE(std::count(sent.begin(), sent.end(), std::vector<std::string>{"p1.pdf", "p2.pdf"}) == 1);
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(namesIn(svc.out()).empty());
    EXPECT_TRUE(namesIn(svc.backup()).empty());
}

// The folders every user may write to carry the sticky bit once the service
// made them: incoming (with the set-group-id bit of its group rule), backup,
// and the rejected folder once the first refusal made it.
TEST(SvcSpoolLinks, FoldersTheServiceMakesForEveryUserAreSticky) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    EXPECT_EQ(03777, modeOf(svc.in()));
    EXPECT_EQ(01777, modeOf(svc.backup()));
    EXPECT_EQ(0750, modeOf(svc.out()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(svc.rejected())));

    svc.drop("tool.exe", "MZ refused by the server");
    ASSERT_TRUE(svc.waitLog("Upload of "));
    EXPECT_EQ(01777, modeOf(svc.rejected()));
}

// Folders made by an older version, open to all without the sticky bit, get
// it when a run is prepared; their other bits stay.
TEST(SvcSpoolLinks, ExistingWorldWritableFoldersGetTheStickyBit) {
    SvcProcess svc;
    for (const fs::path& p : {svc.in(), svc.backup(), svc.rejected()}) {
        fs::create_directories(p);
        fs::permissions(p, static_cast<fs::perms>(0777));
    }
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    EXPECT_EQ(01777, modeOf(svc.in()));
    EXPECT_EQ(01777, modeOf(svc.backup()));
    EXPECT_EQ(01777, modeOf(svc.rejected()));
}
