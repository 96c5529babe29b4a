// The durable file operations: renames that never replace, the syncs and
// what they report, free names and the one search for them.  What the
// syncs leave on the disk after a crash of the machine cannot be shown
// here; the crash tests of the service show what the protocols built on
// them leave after a kill.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "FsOps.h"
#include "TempDir.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

TEST(FsOps, RenameNeverReplacesAnything) {
    TempDir dir;
    const fs::path d = dir.path();
    writeFile(d / "item", "item");
    writeFile(d / "file", "keep");
    fs::create_directory(d / "folder");
    fs::create_symlink(d / "nowhere", d / "dangling");
    fs::create_symlink(d / "file", d / "link");

    const struct {
        const char* from;
        const char* to;
        int result;
    } cases[] = {
        {"item", "file", EEXIST},
        {"item", "folder", EEXIST},
        {"item", "dangling", EEXIST},
        {"absent", "free", ENOENT},
        {"item", "missing/inside", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(c.result, FsOps::renameNoReplace(AT_FDCWD, (d / c.from).c_str(), AT_FDCWD, (d / c.to).c_str()));
    }
    EXPECT_EQ((Names{"dangling", "file", "folder", "item", "link"}), namesIn(d));
    EXPECT_EQ("keep", readFile(d / "file"));

    // Into another open folder; a link is renamed itself, never followed.
    UniqueFd folder(::open((d / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    EXPECT_EQ(0, FsOps::renameNoReplace(AT_FDCWD, (d / "item").c_str(), folder.get(), "moved"));
    EXPECT_EQ(0, FsOps::renameNoReplace(AT_FDCWD, (d / "link").c_str(), AT_FDCWD, (d / "link2").c_str()));
    EXPECT_TRUE(fs::is_symlink(d / "link2"));
    EXPECT_EQ((Names{"dangling", "file", "folder", "link2"}), namesIn(d));
    EXPECT_EQ("item", readFile(d / "folder" / "moved"));
}

TEST(FsOps, SyncsReportWhatKeptThemFromTheDisk) {
    TempDir dir;
    const fs::path d = dir.path();
    writeFile(d / "file", "data");
    fs::create_directory(d / "folder");

    EXPECT_EQ(0, FsOps::syncPath(d / "file"));
    EXPECT_EQ(0, FsOps::syncPath(d / "folder"));
    EXPECT_EQ(ENOENT, FsOps::syncPath(d / "absent"));

    EXPECT_EQ(0, FsOps::syncFolder(d / "folder"));
    EXPECT_EQ(0, FsOps::syncFolder(fs::path()));  // the current folder
    EXPECT_EQ(ENOTDIR, FsOps::syncFolder(d / "file"));
    EXPECT_EQ(ENOENT, FsOps::syncFolder(d / "absent"));
    EXPECT_EQ(EBADF, FsOps::syncFolder(-1));
    UniqueFd folder(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(0, FsOps::syncFolder(folder.get()));

    EXPECT_EQ(0, FsOps::syncFolderOf(d / "file"));
    EXPECT_EQ(0, FsOps::syncFolderOf("file"));  // in the current folder
    EXPECT_EQ(ENOENT, FsOps::syncFolderOf(d / "absent" / "file"));
}

TEST(FsOps, FreeNames) {
    TempDir dir;
    const fs::path d = dir.path();
    writeFile(d / "file", "");
    fs::create_symlink(d / "nowhere", d / "dangling");
    UniqueFd folder(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());

    const struct {
        const char* name;
        bool free;
        FsOps::NameClaim claim;
        int err;
    } cases[] = {
        {"free", true, FsOps::NameClaim::claimed, ENOENT},
        {"file", false, FsOps::NameClaim::taken, 0},
        {"dangling", false, FsOps::NameClaim::taken, 0},
        {"file/below", false, FsOps::NameClaim::failed, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.free, FsOps::isFreeName(folder.get(), c.name));
        EXPECT_EQ(c.free, FsOps::isFreeName(AT_FDCWD, (d / c.name).string()));
        int err = 0;
        EXPECT_EQ(c.claim, FsOps::claimIfFree(folder.get(), c.name, err));
        EXPECT_EQ(c.err, err);
    }
}

// The one search: names in the caller's order, stopped by the first claim
// or failure, bounded by the tries.
TEST(FsOps, ClaimFreeNameTriesNamesInTurn) {
    using C = FsOps::NameClaim;
    const struct {
        const char* what;
        unsigned maxTries;
        std::vector<C> answers;  // the claim's answer to name n
        std::string name;
        C outcome;
        std::string lastTried;
        unsigned tries;
    } cases[] = {
        {"the first name is free", 5, {C::claimed}, "n0", C::claimed, "n0", 1},
        {"taken names are passed", 5, {C::taken, C::taken, C::claimed}, "n2", C::claimed, "n2", 3},
        {"a failure stops the search", 5, {C::taken, C::failed, C::claimed}, "", C::failed, "n1", 2},
        {"the tries run out", 3, {C::taken, C::taken, C::taken, C::claimed}, "", C::taken, "n2", 3},
        {"no tries at all", 0, {C::claimed}, "", C::taken, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> tried;
        const FsOps::ClaimedName got = FsOps::claimFreeName(
            c.maxTries, [](unsigned n) { return "n" + std::to_string(n); },
            [&](const std::string& name) {
                const C answer = c.answers.at(tried.size());
                tried.push_back(name);
                return answer;
            });
        EXPECT_EQ(c.name, got.name);
        EXPECT_EQ(c.outcome, got.outcome);
        EXPECT_EQ(c.lastTried, got.lastTried);
        EXPECT_EQ(c.tries, tried.size());
    }
}

}  // namespace
