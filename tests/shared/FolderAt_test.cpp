// Folders through descriptors: opening and listing never through a link, and
// the tree removal that never follows one, also when a sub-folder is swapped
// for a link while it runs.

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "FolderAt.h"
#include "PlantedLinks.h"
#include "TempDir.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Runs this thread's file-system calls as another account and back: root
// may write anywhere, an ordinary account may not.
class FsUidScope {
public:
    explicit FsUidScope(uid_t uid) : m_old(static_cast<uid_t>(::setfsuid(uid))) {}
    ~FsUidScope() { ::setfsuid(m_old); }
    FsUidScope(const FsUidScope&) = delete;
    FsUidScope& operator=(const FsUidScope&) = delete;

private:
    uid_t m_old;
};

const uid_t NOBODY = 65534;

}  // namespace

TEST(FolderAt, OpenAndListNeverGoThroughALink) {
    TempDir dir;
    OutsideFolder victim(dir.path() / "victim");
    fs::create_directories(dir.path() / "real" / "inner");
    writeFile(dir.path() / "real" / "a", "a");
    fs::create_symlink(victim.dir, dir.path() / "real" / "link");
    fs::create_symlink(victim.dir, dir.path() / "link");
    writeFile(dir.path() / "file", "f");

    struct Case {
        const char* name;
        int err;  // 0: opens
    } cases[] = {{"real", 0}, {"link", ENOTDIR}, {"file", ENOTDIR}, {"missing", ENOENT}};
    UniqueFd top(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        UniqueFd fd = openFolderAt(top.get(), c.name);
        EXPECT_EQ(c.err == 0, fd.valid());
        if (c.err != 0) {
            EXPECT_EQ(c.err, errno);
        }
    }

    // The listing names the link, not what lies behind it, and starts at
    // the beginning each time.
    UniqueFd real = openFolderAt(top.get(), "real");
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> names;
        ASSERT_TRUE(listFolder(real.get(), names));
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"a", "inner", "link"}), names);
    }
    EXPECT_TRUE(real.valid());
}

TEST(RemoveTree, EachKindOfEntryGoesAsItselfAndIsCounted) {
    TempDir dir;
    OutsideFolder victim(dir.path() / "victim");
    const fs::path p = dir.path();
    writeFile(p / "file", "f");
    fs::create_symlink(victim.dir, p / "link-to-folder");
    fs::create_symlink(victim.dir / "ancient.pdf", p / "link-to-file");
    fs::create_symlink(p / "nowhere", p / "dangling");
    ASSERT_EQ(0, ::mkfifo((p / "fifo").c_str(), 0600));
    fs::create_directories(p / "empty");
    // A tree with links to the outside at two depths: 7 entries with it.
    fs::create_directories(p / "tree" / "sub" / "deeper");
    writeFile(p / "tree" / "a", "a");
    writeFile(p / "tree" / "sub" / "deeper" / "b", "b");
    fs::create_symlink(victim.dir, p / "tree" / "escape");
    fs::create_symlink(victim.dir / "ancient.pdf", p / "tree" / "sub" / "escape-file");
    fs::create_directories(p / "slashed");
    writeFile(p / "kept", "a file the path below goes through");

    struct Case {
        std::string path;
        uintmax_t removed;
    } cases[] = {{"file", 1},  {"link-to-folder", 1}, {"link-to-file", 1}, {"dangling", 1},  {"fifo", 1},
                 {"empty", 1}, {"tree", 7},           {"slashed//", 1},    {"missing", 0}, {"missing/below", 0},
                 {"kept/below", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boost::system::error_code ec = make_error_code(boost::system::errc::io_error);
        EXPECT_EQ(c.removed, removeTree(p / c.path, ec));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(p / c.path)));
    }
    EXPECT_TRUE(victim.intact());
    EXPECT_EQ((Names{"kept", "victim"}), namesIn(p));
}

TEST(RemoveTree, PathsThatNameNoEntryOfTheirOwnAreRefused) {
    TempDir dir;
    fs::create_directories(dir.path() / "d");
    writeFile(dir.path() / "d" / "f", "f");
    for (const std::string& p : {std::string(), std::string("/"), std::string("//"), dir.str() + "/d/.",
                                 dir.str() + "/d/..", dir.str() + "/d/./"}) {
        SCOPED_TRACE(p);
        boost::system::error_code ec;
        EXPECT_EQ(0u, removeTree(p, ec));
        EXPECT_EQ(EINVAL, ec.value());
    }
    EXPECT_EQ("f", readFile(dir.path() / "d" / "f"));
}

// The race another local user can run against the service: between the
// listing that found a sub-folder and its descent, the sub-folder is moved
// away and a link to a folder of root's takes its name.
TEST(RemoveTree, ASubFolderSwappedForALinkDuringTheRemovalIsNotFollowed) {
    TempDir dir;
    OutsideFolder victim(dir.path() / "victim");
    const fs::path top = dir.path() / "item";
    fs::create_directories(top / "sub");
    writeFile(top / "a", "a");
    writeFile(top / "sub" / "x", "x");
    writeFile(top / "z", "z");
    SwapOnDescent swap("sub", dir.path() / "moved-away", victim.dir);

    boost::system::error_code ec;
    // a, z, the link that took sub's name, and the item itself.
    EXPECT_EQ(4u, removeTree(top, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(swap.happened());
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(victim.intact());
    // The folder moved away was never opened by the removal.
    EXPECT_EQ("x", readFile(dir.path() / "moved-away" / "x"));
}

TEST(RemoveTree, WhatCannotBeRemovedStaysWithItsFoldersAndTheRestGoes) {
    TempDir dir;
    const fs::path box = dir.path() / "box";
    const fs::path top = box / "top";
    fs::create_directories(top / "locked");
    fs::create_directories(top / "free");
    writeFile(top / "locked" / "kept", "k");
    writeFile(top / "free" / "f", "f");
    writeFile(top / "a", "a");
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const fs::path& p : {box, top, top / "locked", top / "locked" / "kept", top / "free", top / "free" / "f",
                                  top / "a"})
            ASSERT_EQ(0, ::lchown(p.c_str(), NOBODY, NOBODY)) << p;
    }
    fs::permissions(top / "locked", static_cast<fs::perms>(0555));

    boost::system::error_code ec;
    uintmax_t removed;
    {
        std::unique_ptr<FsUidScope> as(root ? new FsUidScope(NOBODY) : nullptr);
        removed = removeTree(top, ec);
    }
    fs::permissions(top / "locked", static_cast<fs::perms>(0755));

    EXPECT_EQ(EACCES, ec.value()) << ec.message();
    EXPECT_EQ(3u, removed);  // a, free/f, free
    EXPECT_EQ((Names{"locked"}), namesIn(top));
    EXPECT_EQ("k", readFile(top / "locked" / "kept"));
}

// What another account may have put at a name by the time it is opened: only
// the very regular file looked at opens, and nothing else is followed or
// waited on (a fifo without a writer would hold a blocking open for good).
TEST(OpenRegularAt, OnlyTheRegularFileLookedAtOpens) {
    TempDir dir;
    OutsideFolder victim(dir.path() / "victim");
    writeFile(dir.path() / "doc.pdf", "the document");
    writeFile(dir.path() / "other.pdf", "another document");
    ASSERT_EQ(0, ::mkfifo((dir.path() / "fifo").c_str(), 0666));
    fs::create_symlink(victim.dir / "ancient.pdf", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    struct stat st;
    ASSERT_EQ(0, ::lstat((dir.path() / "doc.pdf").c_str(), &st));
    const FileId doc = FileId::of(st);

    const struct {
        const char* name;
        bool expectDoc;  // checked against doc's identity
        int err;         // 0: opens
    } cases[] = {
        {"doc.pdf", false, 0},   {"doc.pdf", true, 0},   {"other.pdf", false, 0},   {"other.pdf", true, ESTALE},
        {"fifo", false, EINVAL}, {"link", false, ELOOP}, {"folder", false, EINVAL}, {"missing", false, ENOENT},
    };
    UniqueFd top(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.expectDoc ? ", expected to be doc.pdf" : ""));
        struct stat got {};
        errno = 0;
        UniqueFd fd = openRegularAt(top.get(), c.name, c.expectDoc ? &doc : nullptr, &got);
        EXPECT_EQ(c.err == 0, fd.valid());
        if (c.err != 0) {
            EXPECT_EQ(c.err, errno);
            continue;
        }
        EXPECT_TRUE(S_ISREG(got.st_mode));
        char buf[64];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        EXPECT_EQ(readFile(dir.path() / c.name), std::string(buf, n > 0 ? size_t(n) : 0));
    }
    EXPECT_TRUE(victim.intact());
}

// A new file is only ever one of its own making: whatever has the name
// already, a dangling link included, is neither opened nor changed.
TEST(CreateNewAt, CreatesOnlyWhereNothingIs) {
    TempDir dir;
    OutsideFolder victim(dir.path() / "victim");
    writeFile(dir.path() / "taken", "keep me");
    ASSERT_EQ(0, ::mkfifo((dir.path() / "fifo").c_str(), 0666));
    fs::create_symlink(victim.dir / "ancient.pdf", dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    UniqueFd top(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());

    for (const char* name : {"taken", "fifo", "link", "dangling"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(createNewAt(top.get(), name, 0600).valid());
        EXPECT_EQ(EEXIST, errno);
    }
    EXPECT_EQ("keep me", readFile(dir.path() / "taken"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_TRUE(victim.intact());

    UniqueFd fd = createNewAt(top.get(), "new", 0600);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(writeAll(fd.get(), "x", 1));
    EXPECT_EQ("x", readFile(dir.path() / "new"));
    EXPECT_EQ(0600, modeOf(dir.path() / "new"));
}
