// The real QuodraSvc program taking items out of the spool: killed on a
// delivered item's way out (removal, copy to a backup folder on another
// file system), with a refused document that the full rejected folder
// cannot take, with the longest folder name whose archive fits, and with a
// backup already older than the retention.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Platform.h"
#include "SvcProcess.h"
#include "TestData.h"
#include "TmpfsMount.h"
#include "UniqueFd.h"
#include "Unzip.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

std::vector<std::pair<std::string, std::string>> pdfs(int n, size_t size = 2000) {
    return pdfPages(n, size, 500);
}

// The hidden names in `dir` but the rejected folder.
Names hiddenIn(const fs::path& dir) {
    Names hidden;
    for (const std::string& n : namesIn(dir))
        if (n[0] == '.' && n != ".rejected")
            hidden.push_back(n);
    return hidden;
}

// Removes every second file of the folder `dir`, as a crash in the middle of
// its removal or its copy leaves it.
void halve(const fs::path& dir) {
    bool odd = false;
    for (const std::string& n : namesIn(dir))
        if ((odd = !odd))
            fs::remove(dir / n);
}

// Fills the file system of `dir` until it has no room left.
void fill(const fs::path& dir) {
    UniqueFd fd(::open((dir / "filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(65536, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
}

size_t putsOf(const DeliveryServer& server) {
    size_t n = 0;
    for (auto& r : server.requests())
        n += r["method"].asStringSafe() == "PUT";
    return n;
}

}  // namespace

// Once a delivered item has left its name, a kill anywhere on its way out
// sends none of it again, and the next run start leaves nothing hidden.
TEST(SvcSpoolSteps, AKillOnADeliveredItemsWayOutSendsNothingAgain) {
    const auto files = pdfs(200, 300);
    const struct {
        const char* what;
        const char* killAt;
        bool backupElsewhere;  // backups on, to a folder on another file system; else backups off
        bool backupKept;       // the item's backup outlives the crash
    } cases[] = {
        {"backups off: set aside, then half removed", "finalize-set-aside", false, false},
        {"set aside, not yet copied to the backup folder", "finalize-set-aside", true, false},
        {"half copied to the backup folder", "move-copy-written", true, false},
        {"copied into place, then half removed", "move-copy-in-place", true, true},
    };
    int skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc(c.backupElsewhere ? R"({"MinFilesToZip": 5000})"
                                         : R"({"MinFilesToZip": 5000, "BackupExpireSecs": 0})");
        std::optional<TmpfsMount> other;
        if (c.backupElsewhere && !other.emplace(svc.backup(), "64m").mounted()) {
            ++skipped;
            continue;
        }
        svc.start({std::string("QUODRA_TEST_KILL_AT=") + c.killAt});
        ASSERT_TRUE(svc.waitLog("Svc running"));
        svc.dropFolder("batch", files);
        ASSERT_TRUE(waitUntil([&] { return !svc.running(); }, std::chrono::seconds(60)))
            << "the process did not reach " << c.killAt;
        svc.stop(SIGKILL);
        ASSERT_EQ(1u, svc.keptSessions().size());
        const size_t putsBefore = putsOf(svc.server);
        ASSERT_EQ(files.size(), putsBefore);

        // The item left its name in one step; part of it was removed or
        // copied when the kill came.
        const Names out = namesIn(svc.out());
        ASSERT_EQ(1u, out.size());
        ASSERT_TRUE(Platform::isSpentName(out[0])) << out[0];
        halve(svc.out() / out[0]);
        if (c.backupElsewhere) {
            const Names partial = hiddenIn(svc.backup());
            if (std::string(c.killAt) == "move-copy-written") {
                ASSERT_EQ(1u, partial.size());
                ASSERT_TRUE(Platform::isPartialCopyName(partial[0])) << partial[0];
                halve(svc.backup() / partial[0]);
            } else {
                ASSERT_TRUE(partial.empty());
            }
        }

        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running", 2));
        svc.drop("after.pdf", "dropped after the restart");
        ASSERT_TRUE(svc.waitLog("Upload of \"" + (svc.out() / "after.pdf").string() + "\" took")) << svc.log();
        svc.stop(SIGTERM);

        EXPECT_EQ(2u, svc.keptSessions().size());
        EXPECT_EQ(putsBefore + 1, putsOf(svc.server));
        EXPECT_TRUE(namesIn(svc.out()).empty());
        EXPECT_TRUE(contains(svc.log(), "\" that a crash left"));
        if (c.backupElsewhere) {
            EXPECT_TRUE(hiddenIn(svc.backup()).empty());
            EXPECT_EQ(c.backupKept, fs::exists(svc.backup() / "batch"));
            if (c.backupKept) {
                for (const auto& f : files)
                    EXPECT_EQ(f.second, readFile(svc.backup() / "batch" / f.first)) << f.first;
            }
            EXPECT_EQ("dropped after the restart", readFile(svc.backup() / "after.pdf"));
        }
    }
    if (skipped)
        GTEST_SKIP() << skipped << " case(s) need root and a tmpfs";
}

// The server refused it and the rejected folder has no room: the only copy
// stays in the outgoing folder, with an error line and a mail, and a later
// run sends it again, has it refused again and moves it.
TEST(SvcSpoolSteps, ARefusedDocumentTheRejectedFolderCannotTakeStaysForALaterRun) {
    SvcProcess svc;
    TmpfsMount small(svc.backup(), "1m");
    if (!small.mounted())
        GTEST_SKIP() << "needs root and a tmpfs";
    fill(svc.backup());
    const std::string content = randomBytes(200000, 41);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("tool.exe", content);
    ASSERT_TRUE(waitUntil([&] { return svc.smtp.messages().size() == 1; }));
    ASSERT_TRUE(svc.waitLog("Upload of "));
    svc.stop(SIGTERM);

    ASSERT_EQ(1u, svc.keptSessions().size());
    const std::string sid = svc.keptSessions()[0]["session_id"].asStringSafe();
    const fs::path kept = svc.out() / sid;
    EXPECT_EQ(content, readFile(kept / "tool.exe"));
    EXPECT_TRUE(namesIn(svc.rejected()).empty());
    EXPECT_EQ((Names{".rejected", "filler.bin"}), namesIn(svc.backup()));
    EXPECT_TRUE(contains(svc.log(), "ERR:Failed to move the rejected item \"" + kept.string() + "\" to \"" +
                                        svc.rejected().string() +
                                        "\". It stays in the outgoing folder; the next run tries again"));
    const std::string mail = SmtpSink::dataOf(svc.smtp.messages()[0]);
    EXPECT_TRUE(contains(mail, "Rejected upload. "));
    EXPECT_TRUE(contains(mail, "\"tool.exe\"; "));
    EXPECT_TRUE(contains(mail, "could not be moved to \"" + svc.rejected().string() + "\" and stays in \"" +
                                   kept.string() + "\". The next run tries again"));

    fs::remove(svc.backup() / "filler.bin");
    svc.start();
    ASSERT_TRUE(waitUntil([&] { return svc.smtp.messages().size() == 2; }));
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));
    svc.stop(SIGTERM);

    EXPECT_EQ(content, readFile(svc.rejected() / sid / "tool.exe"));
    EXPECT_TRUE(namesIn(svc.out()).empty());
    EXPECT_TRUE(contains(SmtpSink::dataOf(svc.smtp.messages()[1]),
                         "discarded and backed up to \"" + (svc.rejected() / sid).string() + "\""));
}

// 251 bytes: its archive's name takes the whole 255 of a folder entry, and
// every hidden name on its way (the archive swap's, the copy's to another
// file system, a shortened numbered name) fits too.
TEST(SvcSpoolSteps, TheLongestFolderNameWhoseArchiveFitsIsZippedDeliveredAndBackedUp) {
    const std::string name(251, 'n');
    const std::string zipName = name + ".zip";
    const auto files = pdfs(10);  // MinFilesToZip
    const struct {
        const char* what;
        bool backupElsewhere;  // and a backup of that name is there already
    } cases[] = {
        {"backup folder on the same file system", false},
        {"backup folder on another file system, the name taken", true},
    };
    int skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        std::optional<TmpfsMount> other;
        if (c.backupElsewhere) {
            if (!other.emplace(svc.backup(), "64m").mounted()) {
                ++skipped;
                continue;
            }
            writeFile(svc.backup() / zipName, "an older backup");
        }
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        svc.dropFolder(name, files);
        ASSERT_TRUE(svc.waitLog("Successfully uploaded")) << svc.log();
        ASSERT_TRUE(svc.waitLog("Upload of "));
        svc.stop(SIGTERM);

        auto kept = svc.keptSessions();
        ASSERT_EQ(1u, kept.size());
        ASSERT_EQ((std::vector<std::string>{zipName}), SvcProcess::fileNames(kept[0]));
        const fs::path stored = svc.server.stored(kept[0]["session_id"].asStringSafe(), zipName);
        Compress::Unzip zip(stored);
        EXPECT_EQ(files.size(), zip.filePathsWithPrefix("").size());
        for (const auto& f : files)
            EXPECT_TRUE(f.second == zip.getExistingFileStrData(f.first)) << f.first;

        EXPECT_TRUE(namesIn(svc.out()).empty());
        EXPECT_TRUE(hiddenIn(svc.backup()).empty());
        fs::path backup = svc.backup() / zipName;
        if (c.backupElsewhere) {
            EXPECT_EQ("an older backup", readFile(backup));
            Names numbered;
            for (const std::string& n : namesIn(svc.backup()))
                if (n[0] != '.' && n != zipName)
                    numbered.push_back(n);
            ASSERT_EQ(1u, numbered.size());
            EXPECT_EQ(name.substr(0, 240) + "_", numbered[0].substr(0, 241));
            EXPECT_EQ(255u, numbered[0].size());
            backup = svc.backup() / numbered[0];
        }
        EXPECT_EQ(readFile(stored), readFile(backup));
    }
    if (skipped)
        GTEST_SKIP() << skipped << " case(s) need root and a tmpfs";
}

// A backup keeps its document's own time: one already past the retention
// when it is backed up goes with the next expiry, although the expiry
// looked at the whole folder for the item before and found nothing due.
TEST(SvcSpoolSteps, ABackupOlderThanTheRetentionGoesWithTheNextExpiry) {
    SvcProcess svc;  // backups kept an hour
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("first.pdf", "%PDF- its expiry looks at the folder");
    ASSERT_TRUE(svc.waitLog("Upload of "));
    ASSERT_TRUE(fs::exists(svc.backup() / "first.pdf"));

    const fs::path staged = svc.in().parent_path() / "written-long-ago.pdf";
    writeFile(staged, "%PDF- last changed two hours ago");
    fs::last_write_time(staged, std::time(nullptr) - 7200);
    fs::rename(staged, svc.in() / "written-long-ago.pdf");
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));
    EXPECT_TRUE(contains(svc.log(), "Deleting expired backup item \"" +
                                        (svc.backup() / "written-long-ago.pdf").string() + "\""));
    EXPECT_EQ((Names{"first.pdf"}), namesIn(svc.backup()));
}
