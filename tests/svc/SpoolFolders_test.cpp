// The spool folders every user may write to: the sticky bit, and the
// rejected folder opened only as a real folder of the service's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "Platform.h"
#include "SpoolFolders.h"
#include "TempDir.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Bound during static initialisation, so useTempRoot() has run before a test body makes its first
// TempDir.
const fs::path& g_root = useTempRoot();

const uid_t NOBODY = 65534;

// O_DIRECTORY makes the open fail for anything but a folder. A failed open is not reported here:
// the UniqueFd then holds -1. A link in the last place of the path is followed, so callers pass
// folders they have just made.
UniqueFd openDir(const fs::path& p) {
    return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// What lies at `p`: "folder <mode>", "link", "file", "none".
std::string entryAt(const fs::path& p) {
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder reads as "link" and a dangling one
    // does not read as "none". With stat, the tests could not tell a replaced link from one left
    // in place.
    if (::lstat(p.c_str(), &st) != 0)
        return "none";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISDIR(st.st_mode)) {
        char mode[8];
        // The mask drops the file type but keeps the setuid, setgid and sticky bits: 01777 gives
        // "1777" and 0750 gives "0750".
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("folder ") + mode;
    }
    return "file";
}

}  // namespace

TEST(SpoolFolders, StickyBitOnlyWhereOthersMayWrite) {
    struct Case {
        // Write permission for others (0002) decides: 0772 gains 01000 and becomes 01772, while
        // 0775 stays as it is. The setgid bit is carried through, so 02777 becomes 03777.
        mode_t in, out;
    } cases[] = {{0777, 01777}, {02777, 03777}, {01777, 01777}, {0772, 01772},
                 {0775, 0775},  {0770, 0770},   {0750, 0750},   {02755, 02755}};
    for (const Case& c : cases)
        EXPECT_EQ(c.out, SpoolFolders::stickyModeFor(c.in)) << std::oct << c.in;
}

TEST(SpoolFolders, SharedFoldersAreMadeOrMendedWithTheStickyBit) {
    // Under this umask a plain mkdir with 0777 yields 0755, so the "new" rows pass only if the
    // final mode does not depend on the umask.
    UmaskScope mask(022);
    TempDir dir;
    const fs::path d = dir.path();
    for (const char* name : {"old-open", "closed", "sticky"})
        fs::create_directories(d / name);
    // The modes are set explicitly because the umask has already cut what create_directories asked
    // for; chmod is not subject to it.
    fs::permissions(d / "old-open", static_cast<fs::perms>(0777));
    fs::permissions(d / "closed", static_cast<fs::perms>(0755));
    fs::permissions(d / "sticky", static_cast<fs::perms>(01777));

    struct Case {
        const char* name;
        bool ownGroup;
        // With ownGroup the setgid bit is expected as well: 01777 + 02000 = 03777. "closed" keeps
        // 0755, so an existing folder is not opened up to others.
        int mode;
    } cases[] = {{"new", false, 01777},     {"new-group", true, 03777}, {"old-open", false, 01777},
                 {"closed", false, 0755},   {"sticky", false, 01777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpoolFolders::prepareShared(d / c.name, c.ownGroup);
        EXPECT_EQ(c.mode, modeOf(d / c.name));
    }
}

TEST(SpoolFolders, RejectedFolderIsOnlyEverARealFolderOfOurs) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "victim");
    writeFile(d / "victim" / "old", "keep me");

    // What lies at ".rejected" before; what opening it finds without and
    // with `make`, and what lies there after.
    enum Before { missing, linkToVictim, danglingLink, file, folder };
    // A link gives ENOTDIR even when it leads to a folder, as the name itself must be one. With
    // `make`, links and files give way to a new folder, while the real folder keeps its 0750.
    struct Case {
        const char* name;
        Before before;
        int errWithout;  // 0: opens
        const char* after;
    } cases[] = {{"missing", missing, ENOENT, "folder 1777"},
                 {"link to a folder", linkToVictim, ENOTDIR, "folder 1777"},
                 {"dangling link", danglingLink, ENOTDIR, "folder 1777"},
                 {"file", file, ENOTDIR, "folder 1777"},
                 {"real folder", folder, 0, "folder 0750"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index, taken from its address in the array, gives each case its own backup
        // folder. The loop must bind by reference, since a copy would lie outside the array.
        const fs::path backup = d / ("backup-" + std::to_string(&c - cases));
        const fs::path rejected = backup / ".rejected";
        fs::create_directories(backup);
        switch (c.before) {
        case missing:
            break;
        case linkToVictim:
            fs::create_symlink(d / "victim", rejected);
            break;
        case danglingLink:
            fs::create_symlink(d / "nowhere", rejected);
            break;
        case file:
            writeFile(rejected, "planted");
            break;
        case folder:
            fs::create_directory(rejected);
            fs::permissions(rejected, static_cast<fs::perms>(0750));
            break;
        }
        const std::string was = entryAt(rejected);
        UniqueFd b = openDir(backup);

        // Cleared so that a value left by the setup calls cannot pass for the result of
        // openRejected.
        errno = 0;
        UniqueFd without = SpoolFolders::openRejected(b.get(), ".rejected", false);
        EXPECT_EQ(c.errWithout == 0, without.valid());
        // errno is compared only after an expected failure, as a successful call need not leave it
        // at 0.
        if (c.errWithout != 0) {
            EXPECT_EQ(c.errWithout, errno);
        }
        EXPECT_EQ(was, entryAt(rejected));  // without `make` nothing changes

        UniqueFd with = SpoolFolders::openRejected(b.get(), ".rejected", true);
        // Fatal, because the fstatat below needs a usable descriptor.
        ASSERT_TRUE(with.valid());
        EXPECT_EQ(c.after, entryAt(rejected));
        // The descriptor is the folder now at the name.
        writeFile(rejected / "probe", "p");
        struct stat st;
        // The probe was written by path and is looked up through the descriptor, so it is found
        // only if both lead to the same folder.
        EXPECT_EQ(0, ::fstatat(with.get(), "probe", &st, AT_SYMLINK_NOFOLLOW));
    }
    // Had a link been followed, the probe would be in the victim; had its target been cleared,
    // "old" would be gone.
    EXPECT_EQ((Names{"old"}), namesIn(d / "victim"));
    EXPECT_EQ("keep me", readFile(d / "victim" / "old"));
}

// A real folder made by another user before the service made its own is
// neither used nor removed: its owner would handle the refused items there.
TEST(SpoolFolders, AnotherUsersRejectedFolderIsNeverUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    TempDir dir;
    const fs::path rejected = dir.path() / ".rejected";
    fs::create_directory(rejected);
    fs::permissions(rejected, static_cast<fs::perms>(0777));
    ASSERT_EQ(0, ::chown(rejected.c_str(), NOBODY, NOBODY));
    UniqueFd b = openDir(dir.path());

    // Unlike a link or a file, another user's folder is not replaced even with `make`: both calls
    // fail with EPERM.
    for (bool make : {false, true}) {
        errno = 0;
        EXPECT_FALSE(SpoolFolders::openRejected(b.get(), ".rejected", make).valid()) << make;
        EXPECT_EQ(EPERM, errno);
    }
    // Run preparation does not touch it either.
    SpoolFolders::prepareRejected(dir.path(), rejected);
    // Others may write here, yet no sticky bit is added, unlike for a 0777 folder of the service's
    // own.
    EXPECT_EQ("folder 0777", entryAt(rejected));
}

TEST(SpoolFolders, RunPreparationGivesAnExistingRejectedFolderTheStickyBit) {
    TempDir dir;
    const fs::path d = dir.path();
    struct Case {
        const char* name;
        bool link;
        // A negative mode means that no folder is made. The 0 in the link row is not read, since
        // the link branch comes first.
        int mode;
        const char* after;
    } cases[] = {{"open", false, 0777, "folder 1777"},
                 {"closed", false, 0750, "folder 0750"},
                 {"link", true, 0, "link"},
                 {"missing", false, -1, "none"}};
    fs::create_directories(d / "victim");
    // Open to others on purpose: a chmod that followed the link would turn this into 01777, which
    // the check after the loop would catch.
    fs::permissions(d / "victim", static_cast<fs::perms>(0777));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backup = d / c.name;
        const fs::path rejected = backup / ".rejected";
        fs::create_directories(backup);
        if (c.link) {
            fs::create_symlink(d / "victim", rejected);
        } else if (c.mode >= 0) {
            fs::create_directory(rejected);
            fs::permissions(rejected, static_cast<fs::perms>(c.mode));
        }
        // A missing folder stays missing: preparation mends what is there, and creation is left to
        // openRejected with `make`.
        SpoolFolders::prepareRejected(backup, rejected);
        EXPECT_EQ(c.after, entryAt(rejected));
    }
    EXPECT_EQ(0777, modeOf(d / "victim"));
}
