// The real QuodraSvc program keeping documents to their owners: what it
// makes of a drop in the incoming folder (while it is written, and once it
// has its name), the archive it zips an item into, the backups, copies
// across file systems, and an item it only renames.  Another account is
// the account nobody, in a child process that switched to it.  And what a
// killed drop or move left in the incoming folder goes at the next run's
// start, but for what is still written and what is no such leftover.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "RawIpcClient.h"
#include "SvcProcess.h"
#include "TestData.h"
#include "TiedChild.h"
#include "TmpfsMount.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const uid_t NOBODY = 65534;
const char PAUSED[] = "Svc paused. Listenning for UI requests only";

// What open(2) for reading gives the account nobody at `p`: 0 when it
// opened, else the errno; -1 when the child could not become nobody.
int openErrnoAsNobody(const fs::path& p) {
    const pid_t pid = forkTied();
    if (pid == 0) {
        ::alarm(10);
        const gid_t none[1] = {0};
        if (::setgroups(0, none) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(255);
        const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

struct Owned {
    int mode = -1;
    uid_t uid = 0;
};

Owned ownedOf(const fs::path& p) {
    Owned o;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
        o.mode = static_cast<int>(st.st_mode & 07777);
        o.uid = st.st_uid;
    }
    return o;
}

// The start of a file drop of `files` (name and size) with only `bytes` of
// the content sent: the service holds the drop's temporary item open.
std::string dropStart(const std::vector<std::pair<std::string, size_t>>& files, const std::string& bytes) {
    std::string list = "{\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        list += std::string(i ? "," : "") + "{\"name\":\"" + files[i].first +
                "\",\"size\":" + std::to_string(files[i].second) + "}";
    return RawIpcClient::request(10, list + "]}") + bytes;
}

std::vector<std::pair<std::string, std::string>> pdfs(int n) {
    return pdfPages(n, 3000, 900);
}

class SvcPrivateItems : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another account";
    }

    // Expects `p` to have `mode` and to be closed to nobody.
    static void expectPrivate(const fs::path& p, int mode) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(mode, ownedOf(p).mode);
        EXPECT_EQ(EACCES, openErrnoAsNobody(p));
    }

    // Puts `content` into the incoming folder as nobody's own file of
    // `mode`, written beside it and renamed in.
    static void putOwnersFile(const SvcProcess& svc, const std::string& name, const std::string& content, int mode) {
        const fs::path staged = svc.root.path() / ("staged-" + name);
        writeFile(staged, content);
        ASSERT_EQ(0, ::chown(staged.c_str(), NOBODY, NOBODY));
        ASSERT_EQ(0, ::chmod(staged.c_str(), static_cast<mode_t>(mode)));
        fs::rename(staged, svc.in() / name);
    }
};

}  // namespace

// A drop while it is written and once it has its name, the archive of a
// folder drop and the backups: root's own, readable by nobody else.  The
// drop folder does not take the incoming folder's set-group-id bit.
TEST_F(SvcPrivateItems, DropsTheirArchivesAndBackupsAreClosedToOtherAccounts) {
    SvcProcess svc;  // a folder of 10 files is zipped
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    ASSERT_EQ(02000, ownedOf(svc.in()).mode & 02000) << "the incoming folder is expected set-group-id";
    RawIpcClient admin(svc.ipcPort);
    admin.call(7, "{}");
    ASSERT_TRUE(svc.waitLog(PAUSED));

    // Under way: part of the bytes sent, the rest never comes.
    {
        RawIpcClient single(svc.ipcPort);
        ASSERT_TRUE(single.send(dropStart({{"payslip.pdf", 100000}}, std::string(5000, 'p'))));
        RawIpcClient several(svc.ipcPort);
        ASSERT_TRUE(several.send(dropStart({{"a.pdf", 3000}, {"b.pdf", 3000}}, std::string(1000, 'a'))));
        ASSERT_TRUE(waitUntil([&] {
            return fs::exists(svc.in() / "payslip.pdf.noqd") && fs::exists(svc.in() / "tmp.noqd" / "a.pdf");
        })) << "in: "
            << ::testing::PrintToString(namesIn(svc.in()));
        expectPrivate(svc.in() / "payslip.pdf.noqd", 0600);
        expectPrivate(svc.in() / "tmp.noqd", 0700);
        expectPrivate(svc.in() / "tmp.noqd" / "a.pdf", 0600);
    }
    // Cut off, they are gone, so that the drops below get their own names.
    ASSERT_TRUE(waitUntil([&] { return namesIn(svc.in()).empty(); }));
    // Whole, under their names, while the service waits.
    const std::string payslip = randomBytes(20000, 31);
    EXPECT_EQ(R"({"ok":true})", admin.drop({{"payslip.pdf", payslip}}));
    EXPECT_EQ(R"({"ok":true})", RawIpcClient(svc.ipcPort).drop(pdfs(10)));
    ASSERT_TRUE(waitUntil([&] {
        return namesIn(svc.in()) == Names{"payslip.pdf", "tmp"};
    })) << ::testing::PrintToString(namesIn(svc.in()));
    expectPrivate(svc.in() / "payslip.pdf", 0600);
    expectPrivate(svc.in() / "tmp", 0700);
    for (const auto& f : pdfs(10))
        expectPrivate(svc.in() / "tmp" / f.first, 0600);

    // Delivered: the folder as its archive, both kept as backups.
    admin.call(6);
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));
    svc.stop(SIGTERM);
    EXPECT_EQ((Names{"payslip.pdf", "tmp.zip"}), namesIn(svc.backup()));
    expectPrivate(svc.backup() / "payslip.pdf", 0600);
    expectPrivate(svc.backup() / "tmp.zip", 0600);
    EXPECT_EQ(payslip, readFile(svc.backup() / "payslip.pdf"));
}

// An item put into the incoming folder by its owner is only renamed on its
// way to the backup folder: it keeps its owner and its mode.  Moved across
// file systems (the outgoing folder on a file system of its own) it is
// copied twice and comes out with its owner and no more than its owner's
// bits, also when its own mode let everybody read it.
TEST_F(SvcPrivateItems, AnOwnersItemKeepsItsOwnerAndNeverBecomesReadableByOthers) {
    const struct {
        const char* what;
        bool outElsewhere;
        int mode;
        int backupMode;
    } cases[] = {
        {"renamed only, private", false, 0600, 0600},
        {"renamed only, its own wider mode", false, 0644, 0644},
        {"copied across file systems, private", true, 0600, 0600},
        {"copied across file systems, readable by all", true, 0644, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        std::optional<TmpfsMount> other;
        if (c.outElsewhere && !other.emplace(svc.out(), "16m").mounted())
            GTEST_SKIP() << "needs a tmpfs";
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        const std::string content = randomBytes(5000, 77);
        putOwnersFile(svc, "own.pdf", content, c.mode);
        ASSERT_TRUE(svc.waitLog("Upload of "));
        svc.stop(SIGTERM);
        const Owned kept = ownedOf(svc.backup() / "own.pdf");
        EXPECT_EQ(c.backupMode, kept.mode);
        EXPECT_EQ(NOBODY, kept.uid);
        EXPECT_EQ(content, readFile(svc.backup() / "own.pdf"));
    }
}

// What a kill left in the incoming folder: an item of a move across file
// systems set aside for its removal, the temporary items of drops (a killed
// drop's own among them).  The next run's start removes them, and nothing
// else: not a file still written, not another account's file of such a
// name, not names that only look alike, and of a link only the link.
TEST_F(SvcPrivateItems, ARunStartRemovesWhatKilledDropsAndMovesLeftInTheIncomingFolder) {
    SvcProcess svc(R"({"MinFilesToZip": 5000})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    {
        RawIpcClient killed(svc.ipcPort);
        ASSERT_TRUE(killed.send(dropStart({{"cut.pdf", 50000}}, std::string(2000, 'c'))));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(svc.in() / "cut.pdf.noqd"); }));
        svc.stop(SIGKILL);
    }

    const fs::path in = svc.in();
    // Left as a kill leaves them.
    fs::create_directory(in / ".0123456789ab.spent");
    writeFile(in / ".0123456789ab.spent" / "half.pdf", "half of a moved folder");
    ASSERT_EQ(0, ::chown((in / ".0123456789ab.spent").c_str(), NOBODY, NOBODY));
    writeFile(in / ".a1b2c3d4e5f6.spent", "a moved file's rest");
    fs::create_directory(in / "tmp_3.noqd");
    writeFile(in / "tmp_3.noqd" / "p.pdf", "part of a drop of several files");
    writeFile(in / ".hidden.noqd", "a drop of a dot name");
    // Not to be removed.
    writeFile(in / "held.pdf.noqd", "a drop still under way");
    UniqueFd writer(::open((in / "held.pdf.noqd").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    fs::create_directory(in / "tmp_4.noqd");
    writeFile(in / "tmp_4.noqd" / "first.pdf", "a drop of several files, its last file still written");
    UniqueFd folderWriter(::open((in / "tmp_4.noqd" / "first.pdf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(folderWriter.valid());
    writeFile(in / "theirs.noqd", "another account's file");
    ASSERT_EQ(0, ::chown((in / "theirs.noqd").c_str(), NOBODY, NOBODY));
    writeFile(in / ".x.noqdx", "no leftover");
    writeFile(in / ".0123456789ab.spentx", "no leftover either");
    writeFile(in / ".noqd", "no name before the extension");
    const fs::path outside = svc.root.path() / "outside.pdf";
    writeFile(outside, "a link's target");
    fs::create_symlink(outside, in / "a.noqd");
    fs::create_directory(svc.root.path() / "outside-dir");
    writeFile(svc.root.path() / "outside-dir" / "keep.pdf", "behind a link to a folder");
    fs::create_symlink(svc.root.path() / "outside-dir", in / ".cafecafecafe.spent");

    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running", 2));
    svc.stop(SIGTERM);

    EXPECT_EQ((Names{".0123456789ab.spentx", ".cafecafecafe.spent", ".noqd", ".x.noqdx", "a.noqd", "held.pdf.noqd",
                     "theirs.noqd", "tmp_4.noqd"}),
              namesIn(in));
    EXPECT_EQ("a link's target", readFile(outside));
    EXPECT_EQ("behind a link to a folder", readFile(svc.root.path() / "outside-dir" / "keep.pdf"));
    EXPECT_EQ("a drop still under way", readFile(in / "held.pdf.noqd"));
    EXPECT_TRUE(contains(svc.log(), "Removed the unfinished item \"" + (in / "cut.pdf.noqd").string() + "\""));
    EXPECT_TRUE(contains(svc.log(), "Left \"" + (in / "held.pdf.noqd").string() + "\" alone"));
    // The service never took any of them up.
    EXPECT_TRUE(svc.keptSessions().empty());
}
