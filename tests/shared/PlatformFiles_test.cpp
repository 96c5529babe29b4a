// Folder modes, moves (also across file systems), copies and temporary names.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <pwd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "Log.h"
#include "Platform.h"
#include "FileFacts.h"
#include "LogMark.h"
#include "TempDir.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Before anything asks Platform for a path (fixture members do): this
// process logs and saves under a temporary root.
const fs::path& g_root = useTempRoot();

// Every path under `dir` (relative) with its content ("<dir>" for folders,
// "-> target" for links, "<other>" for anything else).
std::map<std::string, std::string> tree(const fs::path& dir) {
    // The map is ordered by path, so two trees compare with ==, whatever order the file system
    // lists them in. Modes and owners are not recorded: trees that differ only in these are equal,
    // and tests that care ask modeOf or stat.
    std::map<std::string, std::string> all;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        // Keys keep the leading separator: with dir /tmp/a, the file /tmp/a/sub/y.txt gets the key
        // /sub/y.txt.
        std::string rel = it->path().string().substr(dir.string().size());
        // The status of the entry itself, not of what a link names, so a link to a folder is
        // recorded as a link. A FIFO falls through to the last branch and is not opened, which
        // could block.
        fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st))
            all[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            all[rel] = "<dir>";
        else if (fs::is_regular_file(st))
            all[rel] = readFile(it->path());
        else
            all[rel] = "<other>";
    }
    return all;
}

dev_t deviceOf(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

class PlatformFiles : public ::testing::Test {
protected:

    // A folder with sub-folders, a binary file, a link and an empty folder.
    static void makeSampleTree(const fs::path& top) {
        fs::create_directories(top / "sub" / "deeper");
        fs::create_directories(top / "empty");
        writeFile(top / "x.txt", "top file");
        writeFile(top / "sub" / "y.txt", "in sub");
        // The length is explicit because a string made from the bare literal would end at its
        // first zero byte: 3 control bytes, 5 letters and a final zero make 9.
        writeFile(top / "sub" / "deeper" / "z.bin", std::string("\0\1\2zeros\0", 9));
        // The target is relative, so the link still names its own tree's x.txt after the tree has
        // moved.
        fs::create_symlink("x.txt", top / "link");
        // This sets a group bit that a move across file systems is expected to drop, leaving 0600.
        fs::permissions(top / "x.txt", static_cast<fs::perms>(0640));
    }

    const Platform& p = *Platform::inst();
};

TEST_F(PlatformFiles, NewFolderGetsTheModeOfTheTable) {
    // A tight mask shows that the mode does not come from the mask.
    UmaskScope mask(077);
    struct Case {
        bool shared, allWrite;
        int mode;
    };
    // allWrite counts only for shared folders: false with true still gives 0750. The folders above
    // the last get the usual 0777 cut by the mask, here 0700, so parent and leaf differ in each
    // case.
    const Case cases[] = {{false, false, 0750}, {false, true, 0750}, {true, false, 0775}, {true, true, 0777}};
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        fs::path parent = dir.path() / ("p" + std::to_string(n++));
        fs::path target = parent / "mid" / "leaf";
        p.chkCreateDirPerms(target, c.shared, c.allWrite, false);
        EXPECT_EQ(c.mode, modeOf(target));
        // Only the last folder gets the mode.
        EXPECT_EQ(0700, modeOf(parent / "mid"));
    }
}

TEST_F(PlatformFiles, ExistingFolderStaysAsItIs) {
    TempDir dir;
    fs::path existing = dir.path() / "there";
    fs::create_directory(existing);
    // None of the table's modes is 0701, so a change by the calls below would show.
    fs::permissions(existing, static_cast<fs::perms>(0701));
    p.chkCreateDirPerms(existing, true, true, true);
    EXPECT_EQ(0701, modeOf(existing));
    // Also when named with a trailing separator; a missing one still gets
    // its mode then.
    p.chkCreateDirPerms(existing.string() + "/", true, true, false);
    EXPECT_EQ(0701, modeOf(existing));
    p.chkCreateDirPerms((dir.path() / "fresh").string() + "/", true, false, false);
    EXPECT_EQ(0775, modeOf(dir.path() / "fresh"));
}

TEST_F(PlatformFiles, OwnGroupGivesThePrimaryGroupAndSetGid) {
    TempDir dir;
    fs::path target = dir.path() / "grouped";
    p.chkCreateDirPerms(target, true, false, true);
    // 0775 for a shared folder plus the set-group-id bit, through which entries made inside later
    // take over the folder's group.
    EXPECT_EQ(02775, modeOf(target));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The expected group comes from the user database, not from getgid(), because a process may
    // run under another group than the account's primary one.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ(pw->pw_gid, st.st_gid);
    EXPECT_EQ(getuid(), st.st_uid);
}

TEST_F(PlatformFiles, FolderThatCannotBeCreatedThrows) {
    TempDir dir;
    writeFile(dir.path() / "plain", "a file, not a folder");
    // Unlike move, which answers false, folder creation reports failure by throwing.
    EXPECT_THROW(p.chkCreateDirPerms(dir.path() / "plain" / "below", false, false, false), fs::filesystem_error);
}

TEST_F(PlatformFiles, MoveWithinOneFileSystem) {
    TempDir dir;
    writeFile(dir.path() / "f", "file");
    makeSampleTree(dir.path() / "tree");
    auto before = tree(dir.path() / "tree");

    EXPECT_TRUE(p.move(dir.path() / "f", dir.path() / "g"));
    EXPECT_EQ("file", readFile(dir.path() / "g"));
    EXPECT_FALSE(fs::exists(dir.path() / "f"));

    EXPECT_TRUE(p.move(dir.path() / "tree", dir.path() / "moved"));
    EXPECT_EQ(before, tree(dir.path() / "moved"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree"));
}

// Whatever sits at the target stays; the source stays too.
TEST_F(PlatformFiles, MoveNeverReplacesTheTarget) {
    TempDir dir;
    writeFile(dir.path() / "src", "new");
    writeFile(dir.path() / "dst", "old");
    fs::create_directory(dir.path() / "srcDir");
    // A plain rename would silently replace an empty folder, so this target shows that a move
    // refuses an existing folder as well as an existing file.
    fs::create_directory(dir.path() / "emptyDst");

    LogMark mark;
    EXPECT_FALSE(p.move(dir.path() / "src", dir.path() / "dst"));
    EXPECT_EQ("old", readFile(dir.path() / "dst"));
    EXPECT_EQ("new", readFile(dir.path() / "src"));
    EXPECT_FALSE(p.move(dir.path() / "srcDir", dir.path() / "emptyDst"));
    EXPECT_TRUE(fs::exists(dir.path() / "srcDir"));

    std::string log = mark.text();
    // The text after the last label is left open; the error number EEXIST tells this refusal from
    // other failures.
    const std::string line = "WARNING:Attempt to move \"" + (dir.path() / "src").string() + "\" to \"" +
                             (dir.path() / "dst").string() + "\" failed! Cat: system. Ec: system:" +
                             std::to_string(EEXIST) + ". Msg: ";
    EXPECT_NE(std::string::npos, log.find(line)) << log;
}

TEST_F(PlatformFiles, MoveOfMissingSourceWarns) {
    TempDir dir;
    LogMark mark;
    EXPECT_FALSE(p.move(dir.path() / "absent", dir.path() / "target"));
    std::string log = mark.text();
    EXPECT_NE(std::string::npos,
              log.find("failed! Cat: system. Ec: system:" + std::to_string(ENOENT) + ". Msg: No such file or directory"))
        << log;
}

TEST_F(PlatformFiles, LockAndMoveRefusesAnyExistingTarget) {
    TempDir dir;
    writeFile(dir.path() / "src", "payload");
    writeFile(dir.path() / "taken", "keep");
    // A check that follows links would call this path free, since the link's target does not
    // exist. The name is taken all the same.
    fs::create_symlink("nowhere", dir.path() / "dangling");

    EXPECT_FALSE(p.lockAndMovePath(dir.path() / "src", dir.path() / "taken"));
    EXPECT_FALSE(p.lockAndMovePath(dir.path() / "src", dir.path() / "dangling"));
    EXPECT_EQ("keep", readFile(dir.path() / "taken"));
    EXPECT_EQ("payload", readFile(dir.path() / "src"));

    // The refusals must leave the source usable: the same item now moves to a free name.
    EXPECT_TRUE(p.lockAndMovePath(dir.path() / "src", dir.path() / "free"));
    EXPECT_EQ("payload", readFile(dir.path() / "free"));
}

// The target folder is named by its descriptor: a link put at its path
// after it was opened (the way into a folder of root's) is never taken.
TEST_F(PlatformFiles, MoveIntoAnOpenFolderNeverGoesThroughALinkAtItsPath) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "victim");
    fs::create_directories(d / "dest");
    // The descriptor stays bound to the folder opened here, whatever later happens to its path.
    UniqueFd dest(::open((d / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dest.valid());
    // After this rename and the link below, the path dest leads to victim, while the descriptor
    // still means dest-real. An item put in by path would turn up in victim.
    fs::rename(d / "dest", d / "dest-real");
    fs::create_symlink(d / "victim", d / "dest");
    writeFile(d / "item", "payload");
    writeFile(d / "dest-real" / "taken", "old");
    writeFile(d / "second", "second");

    LogMark mark;
    // The descriptor decides where the item lands. The path beside it shows up in the messages:
    // the warning checked at the end names dest/taken, though the file in the way is
    // dest-real/taken.
    EXPECT_TRUE(p.moveInto(d / "item", dest.get(), d / "dest", "item"));
    EXPECT_EQ("payload", readFile(d / "dest-real" / "item"));
    EXPECT_FALSE(fs::exists(d / "item"));
    EXPECT_TRUE(namesIn(d / "victim").empty());

    // Never replacing, and only one entry name of the folder.
    for (const char* name : {"taken", "", ".", "..", "sub/x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(p.moveInto(d / "second", dest.get(), d / "dest", name));
    }
    EXPECT_EQ("old", readFile(d / "dest-real" / "taken"));
    EXPECT_EQ("second", readFile(d / "second"));
    EXPECT_EQ((Names{"item", "taken"}), namesIn(d / "dest-real"));
    EXPECT_NE(std::string::npos, mark.text().find("WARNING:Attempt to move \"" + (d / "second").string() + "\" to \"" +
                                                  (d / "dest" / "taken").string() + "\" failed!"));
}

TEST_F(PlatformFiles, HiddenNamesOfMoves) {
    // A partial copy's name is a dot, optionally an item name and another dot, then exactly twelve
    // lower-case hexadecimal digits and .noqd. A spent name ends in .spent instead and takes no
    // item name. So .0123456789a.noqd fails with eleven digits, and .a0123456789ab.noqd with
    // thirteen in one run.
    const struct {
        std::string name;
        bool partialCopy, spent;
    } cases[] = {
        {".0123456789ab.noqd", true, false},
        {".a.pdf.0123456789ab.noqd", true, false},  // an earlier version's form
        {".0123456789ab.spent", false, true},
        {".0123456789AB.noqd", false, false},
        {".0123456789a.noqd", false, false},
        {".a0123456789ab.noqd", false, false},
        {"0123456789ab.noqd", false, false},
        {".0123456789ab.noqd.x", false, false},
        {"a.pdf.noqd", false, false},
        {".noqd", false, false},
        {".a.pdf.0123456789ab.spent", false, false},
        {".0123456789ab.spen", false, false},
        {"x.spent", false, false},
        {".rejected", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.partialCopy, Platform::isPartialCopyName(c.name)) << c.name;
        EXPECT_EQ(c.spent, Platform::isSpentName(c.name)) << c.name;
    }
}

// One rename in the item's own folder, never over anything; a spent name
// fits beside an item of the longest name.
TEST_F(PlatformFiles, SettingAsideIsOneRenameBesideTheItem) {
    TempDir dir;
    const fs::path d = dir.path();
    makeSampleTree(d / "item");
    auto before = tree(d / "item");
    writeFile(d / "taken", "keep");

    // renameInFolder answers with an error number, 0 for success, and takes a bare name: an empty
    // one, a dot name or one with a separator gives EINVAL.
    EXPECT_EQ(EEXIST, p.renameInFolder(d / "item", "taken"));
    for (const char* bad : {"", ".", "..", "sub/x"})
        EXPECT_EQ(EINVAL, p.renameInFolder(d / "item", bad)) << bad;
    EXPECT_EQ(ENOENT, p.renameInFolder(d / "absent", "x"));
    EXPECT_EQ((Names{"item", "taken"}), namesIn(d));

    // 255 bytes is the longest file name that Linux file systems usually take. A hidden name made
    // by adding to the item's name would be too long here.
    const std::string longest(255, 'l');
    ASSERT_EQ(0, p.renameInFolder(d / "item", longest));
    // The result is the new path, or an empty path after a warning when the rename fails, so a
    // caller must test it before use.
    const fs::path spent = p.setAsideSpent(d / longest);
    ASSERT_FALSE(spent.empty());
    EXPECT_EQ(d, spent.parent_path());
    EXPECT_TRUE(Platform::isSpentName(spent.filename().string())) << spent;
    EXPECT_EQ(before, tree(spent));
    EXPECT_EQ((Names{spent.filename().string(), "taken"}), namesIn(d));

    LogMark mark;
    EXPECT_TRUE(p.setAsideSpent(d / "absent").empty());
    EXPECT_NE(std::string::npos, mark.text().find("WARNING:Failed to set aside \"" + (d / "absent").string()));
}

// What a crash leaves of moves goes, every entry itself; nothing else.
TEST_F(PlatformFiles, RemoveMoveLeftoversTakesOnlyWhatMovesLeave) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "victim");
    writeFile(d / "victim" / "precious", "keep me");
    const fs::path f = d / "folder";
    // Four leftovers are planted: a folder and a file as partial copies, a folder as a spent item,
    // and a link with a partial copy's name. Removal must unlink the link, not empty the folder it
    // names.
    makeSampleTree(f / ".0123456789ab.noqd");
    writeFile(f / ".a.pdf.fedcba987654.noqd", "half a copy");
    makeSampleTree(f / ".00112233aabb.spent");
    fs::create_symlink(d / "victim", f / ".abcdefabcdef.noqd");
    // Names that must stay, among them near misses with upper-case digits or with the right ending
    // but no digits.
    const Names keep{".0123456789AB.noqd", ".rejected", ".scan.zd", "a.pdf", "x.noqd", "y.spent"};
    for (const std::string& n : keep)
        writeFile(f / n, "not a leftover");
    UniqueFd fd(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    LogMark mark;
    EXPECT_EQ(4u, p.removeMoveLeftovers(fd.get(), f));
    EXPECT_EQ(keep, namesIn(f));
    EXPECT_EQ((Names{"precious"}), namesIn(d / "victim"));
    EXPECT_NE(std::string::npos, mark.text().find("Removed the partial copy \"" +
                                                  (f / ".0123456789ab.noqd").string() + "\" that a crash left"));
    EXPECT_NE(std::string::npos, mark.text().find("Removed the item set aside for removal \"" +
                                                  (f / ".00112233aabb.spent").string() + "\" that a crash left"));
    // A second run finds nothing more to remove, and the count starts from zero with each call.
    EXPECT_EQ(0u, p.removeMoveLeftovers(fd.get(), f));
}

// Fixture with two folders on different file systems, where a rename cannot work and a move has to
// copy and then remove the source. When the machine offers no such pair, SetUp skips the test and
// its body does not run.
class PlatformMoveAcross : public PlatformFiles {
protected:
    void SetUp() override {
        PlatformFiles::SetUp();
        if (!fs::is_directory("/dev/shm"))
            GTEST_SKIP() << "no /dev/shm";
        otherDir.reset(new TempDirUnder("/dev/shm"));
        other = otherDir->path();
        if (deviceOf(here) == deviceOf(other))
            GTEST_SKIP() << "the temporary folder and /dev/shm are one file system here";
    }

    TempDir hereDir;
    // Held by pointer because it can be made only after /dev/shm is known to exist; hereDir needs
    // no such check.
    std::unique_ptr<TempDirUnder> otherDir;
    // Copied from hereDir during construction, so hereDir must stay declared before it.
    const fs::path here = hereDir.path();
    fs::path other;
};

// A copy across file systems is never readable by more accounts than its
// source, nor by anybody but its owner, whatever the umask; it keeps its
// owner; a folder copied into a set-group-id folder does not take the bit.
TEST_F(PlatformMoveAcross, CopiesAreTheirOwnersAloneAndKeepTheirOwner) {
    UmaskScope mask(0);
    // Root can give the source to another account, which makes a copy that falls back to the
    // running user visible. Without root the owner is the running user anyway.
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    // The copy keeps only the owner's bits of its source: 0444 & 0700 = 0400, 0311 & 0700 = 0300,
    // and 02777 loses the set-group-id bit too, giving 0700.
    const struct {
        const char* name;
        bool folder;
        int sourceMode;
        int copyMode;
    } cases[] = {
        {"open.pdf", false, 0666, 0600},    {"private.pdf", false, 0600, 0600},   {"readonly.pdf", false, 0444, 0400},
        {"closed.pdf", false, 0000, 0000},  {"open-dir", true, 02777, 0700},      {"private-dir", true, 0700, 0700},
        {"listable-dir", true, 0755, 0700}, {"searchonly-dir", true, 0311, 0300},
    };
    // Folders made in here inherit the set-group-id bit and the group, so the modes and groups
    // expected below cannot come about by inheritance alone.
    fs::permissions(other, static_cast<fs::perms>(02777));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!root && (c.sourceMode & 0500) != 0500)
            continue;  // only root reads what its mode closes
        const fs::path src = here / c.name;
        if (c.folder) {
            fs::create_directory(src);
            writeFile(src / "inner.pdf", "inside");
            fs::permissions(src / "inner.pdf", static_cast<fs::perms>(0644));
        } else {
            writeFile(src, "content");
        }
        if (root) {
            ASSERT_EQ(0, ::lchown(src.c_str(), owner, group));
            if (c.folder) {
                ASSERT_EQ(0, ::lchown((src / "inner.pdf").c_str(), owner, group));
            }
        }
        // The mode is set last, after the content is written and the owner changed, because a
        // change of owner may clear set-id bits.
        ASSERT_EQ(0, ::chmod(src.c_str(), static_cast<mode_t>(c.sourceMode)));

        ASSERT_TRUE(p.move(src, other / c.name));
        const fs::path copy = other / c.name;
        EXPECT_EQ(c.copyMode, modeOf(copy));
        struct stat st;
        ASSERT_EQ(0, ::lstat(copy.c_str(), &st));
        EXPECT_EQ(owner, st.st_uid);
        EXPECT_EQ(group, st.st_gid);
        if (c.folder) {
            EXPECT_EQ(0600, modeOf(copy / "inner.pdf"));
            ASSERT_EQ(0, ::lstat((copy / "inner.pdf").c_str(), &st));
            EXPECT_EQ(owner, st.st_uid);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(src)));
    }
}

TEST_F(PlatformMoveAcross, FolderArrivesWholeAndOnlyThenTheSourceGoes) {
    makeSampleTree(here / "item");
    auto before = tree(here / "item");
    writeFile(here / "single", "one file");

    ASSERT_TRUE(p.move(here / "item", other / "item"));
    // This holds although x.txt loses its group bit, because tree() does not record modes.
    EXPECT_EQ(before, tree(other / "item"));
    // Only the owner's bits of the source's mode cross.
    EXPECT_EQ(0600, modeOf(other / "item" / "x.txt"));
    EXPECT_FALSE(fs::exists(here / "item"));

    ASSERT_TRUE(p.move(here / "single", other / "single"));
    EXPECT_EQ("one file", readFile(other / "single"));
    EXPECT_FALSE(fs::exists(here / "single"));

    // Nothing but the two items, no temporary copy beside them.
    EXPECT_EQ((Names{"item", "single"}), namesIn(other));
}

// Links inside the item arrive as links; neither the copy nor the removal
// of the source afterwards goes through them, and the copy lands in the
// folder the descriptor names.
TEST_F(PlatformMoveAcross, LinksArriveAsLinksAndNothingGoesThroughThem) {
    fs::create_directories(here / "victim");
    writeFile(here / "victim" / "precious", "keep me");
    makeSampleTree(here / "item");
    // One link to a folder, below the top, and one to a file, at the top. A removal of the source
    // that followed the first would delete precious.
    fs::create_symlink(here / "victim", here / "item" / "sub" / "escape");
    fs::create_symlink(here / "victim" / "precious", here / "item" / "escape-file");
    auto before = tree(here / "item");
    UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(otherFd.valid());

    ASSERT_TRUE(p.moveInto(here / "item", otherFd.get(), other, "item"));
    EXPECT_EQ(before, tree(other / "item"));
    EXPECT_TRUE(fs::is_symlink(other / "item" / "sub" / "escape"));
    EXPECT_FALSE(fs::exists(here / "item"));
    EXPECT_EQ((Names{"precious"}), namesIn(here / "victim"));
    EXPECT_EQ("keep me", readFile(here / "victim" / "precious"));
    EXPECT_EQ((Names{"item"}), namesIn(other));
}

// The partial copy's and the source's hidden names hold nothing of the
// item's name: an item of the longest name moves, and neither side keeps
// anything hidden.  A source set aside already is not set aside again.
TEST_F(PlatformMoveAcross, TheLongestNamesMoveAndLeaveNothingHidden) {
    const std::string longest(255, 'l');
    makeSampleTree(here / longest);
    auto before = tree(here / longest);
    ASSERT_TRUE(p.move(here / longest, other / longest));
    EXPECT_EQ(before, tree(other / longest));

    // The item now has a spent name and becomes the source of the way back. The move must take it
    // as it is and leave nothing in other, under that name or another one.
    const fs::path spent = p.setAsideSpent(other / longest);
    ASSERT_FALSE(spent.empty());
    ASSERT_TRUE(p.move(spent, here / "back"));
    EXPECT_EQ(before, tree(here / "back"));
    EXPECT_EQ((Names{"back"}), namesIn(here));
    EXPECT_TRUE(namesIn(other).empty());
}

TEST_F(PlatformMoveAcross, ExistingTargetIsNeitherReplacedNorMerged) {
    makeSampleTree(here / "item");
    auto before = tree(here / "item");
    fs::create_directory(other / "item");
    // A merge would leave this file beside the item's own entries. The exact map compared below
    // rules that out, and the name list rules out a leftover partial copy.
    writeFile(other / "item" / "mine", "keep");
    writeFile(here / "file", "new");
    writeFile(other / "file", "old");

    EXPECT_FALSE(p.move(here / "item", other / "item"));
    EXPECT_FALSE(p.move(here / "file", other / "file"));

    EXPECT_EQ(before, tree(here / "item"));
    EXPECT_EQ("new", readFile(here / "file"));
    EXPECT_EQ((std::map<std::string, std::string>{{"/mine", "keep"}}), tree(other / "item"));
    EXPECT_EQ("old", readFile(other / "file"));
    EXPECT_EQ((Names{"file", "item"}), namesIn(other));
}

// A copy that fails half-way leaves no partial item under any name and the
// source untouched.
TEST_F(PlatformMoveAcross, FailedCopyLeavesNothingBehind) {
    makeSampleTree(here / "item");
    // A FIFO is neither file, folder nor link, and its presence makes the move fail. It lies in a
    // sub-folder, so the failure arises inside the item and not at its top.
    ASSERT_EQ(0, mkfifo((here / "item" / "sub" / "pipe").c_str(), 0600));
    auto before = tree(here / "item");

    LogMark mark;
    EXPECT_FALSE(p.move(here / "item", other / "item"));
    EXPECT_EQ(before, tree(here / "item"));
    EXPECT_TRUE(namesIn(other).empty());
    EXPECT_NE(std::string::npos, mark.text().find("WARNING:Attempt to move "));
}

TEST_F(PlatformFiles, CopyFolderAndFile) {
    TempDir dir;
    makeSampleTree(dir.path() / "src");
    writeFile(dir.path() / "f", "file");
    writeFile(dir.path() / "taken", "old");

    p.copy(dir.path() / "src", dir.path() / "copy");
    // The expectation starts from the source's tree, since copy, unlike a move, follows the link
    // and so changes just that one entry.
    std::map<std::string, std::string> expected = tree(dir.path() / "src");
    // The link is copied as the file it names.
    expected["/link"] = "top file";
    EXPECT_EQ(expected, tree(dir.path() / "copy"));
    EXPECT_TRUE(fs::exists(dir.path() / "src" / "x.txt"));

    p.copy(dir.path() / "f", dir.path() / "g");
    EXPECT_EQ("file", readFile(dir.path() / "g"));
    // copy reports a taken target by throwing, where move answers false.
    EXPECT_THROW(p.copy(dir.path() / "f", dir.path() / "taken"), fs::filesystem_error);
    EXPECT_EQ("old", readFile(dir.path() / "taken"));
}

TEST_F(PlatformFiles, CopyDirOverwriteRules) {
    TempDir dir;
    fs::create_directories(dir.path() / "src" / "sub");
    writeFile(dir.path() / "src" / "a", "new a");
    writeFile(dir.path() / "src" / "sub" / "b", "new b");
    // The target shares the folder sub and the file a with the source and has one file more, which
    // tells the two modes apart: merging keeps extra and the old a, replacing drops both.
    fs::create_directories(dir.path() / "dst" / "sub");
    writeFile(dir.path() / "dst" / "a", "old a");
    writeFile(dir.path() / "dst" / "extra", "extra");

    // Without overwrite existing files stay.
    p.copyDirImpl(dir.path() / "src", dir.path() / "dst", false, true);
    EXPECT_EQ("old a", readFile(dir.path() / "dst" / "a"));
    EXPECT_EQ("new b", readFile(dir.path() / "dst" / "sub" / "b"));
    EXPECT_TRUE(fs::exists(dir.path() / "dst" / "extra"));

    // With overwrite at the top level the target is replaced as a whole.
    p.copyDirImpl(dir.path() / "src", dir.path() / "dst", true, true);
    EXPECT_EQ(tree(dir.path() / "src"), tree(dir.path() / "dst"));
}

TEST_F(PlatformFiles, TempFileNameIsFreeAndInsideTheConfigurationTmpFolder) {
    // The name is only chosen and no file is made under it, so a caller has to create the file
    // before a later call can see the name as taken.
    fs::path path = p.genPath4TempFile("upload", ".tst");
    fs::path tmpDir = Platform::systemPath("/etc/Velmo/tmp");
    EXPECT_EQ(tmpDir, path.parent_path());
    EXPECT_EQ(0750, modeOf(tmpDir));
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("upload_[0-9]+\\.tst"))) << path;
    EXPECT_FALSE(fs::exists(path));

    // Taken names are skipped.
    writeFile(path, "");
    // The number in the name is not known beforehand, so the test asks twenty times instead of
    // aiming at the taken one.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(path, p.genPath4TempFile("upload", ".tst"));
}

}  // namespace
