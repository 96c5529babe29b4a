// The real QuodraSvc program and entries another account planted at the
// names of its own files, in folders every account may write: a FIFO at
// the log's name neither holds the service nor receives its log, every name
// the log may take being taken still leaves it a log of its own, and a
// folder at the settings file's name does not keep a save from succeeding.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "RawIpcClient.h"
#include "SettingsSave.h"
#include "SvcProcess.h"
#include "TakenLogNames.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const uid_t NOBODY = 65534;

// The entry of `dir` with inode `ino`; empty when none.
fs::path entryWithInode(const fs::path& dir, ino_t ino) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && st.st_ino == ino)
            return e.path();
    }
    return fs::path();
}

}  // namespace

// Opening a FIFO without a reader waits forever; the service's threads
// would all wait on the log's mutex behind it.
TEST(SvcPlantedLog, AFifoAtTheLogsNameNeitherHoldsTheServiceNorGetsItsLog) {
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another account's FIFO needs root";
    SvcProcess svc;
    const fs::path dir = svc.logFile().parent_path();
    fs::create_directories(dir);
    fs::permissions(dir, fs::all_all | fs::sticky_bit);
    ASSERT_EQ(0, ::mkfifo(svc.logFile().c_str(), 0666));
    ASSERT_EQ(0, ::chown(svc.logFile().c_str(), NOBODY, NOBODY));
    struct stat fifo;
    ASSERT_EQ(0, ::lstat(svc.logFile().c_str(), &fifo));

    svc.start();
    // Reading the log's name while the FIFO is there would block this test.
    ASSERT_TRUE(waitUntil([&] { return fs::is_regular_file(fs::symlink_status(svc.logFile())); }));
    ASSERT_TRUE(svc.waitLog("Svc running")) << svc.log();
    RawIpcClient c(svc.ipcPort);
    EXPECT_EQ(1, c.ping());

    const fs::path aside = entryWithInode(dir, fifo.st_ino);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(fs::fifo_file, fs::symlink_status(aside).type());
    struct stat st;
    ASSERT_EQ(0, ::lstat(svc.logFile().c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, "WARNING:The log file \"" + svc.logFile().string() + "\" was a FIFO owned by account " +
                                  std::to_string(NOBODY)))
        << log;
    EXPECT_TRUE(contains(log, "put aside as \"" + aside.string() + "\"")) << log;

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}

namespace {

// Makes the service's log folder one every account may write, in which
// nobody has taken every name the log may fall back to and, with a
// non-empty `link`, that name too, by a link to `victim` (a file of root's
// made here).  Returns: "" once every name is taken, else what failed.
std::string takeServiceLogNames(const SvcProcess& svc, const fs::path& link, fs::path& victim) {
    const fs::path dir = svc.logFile().parent_path();
    victim = svc.root.path() / "victim";
    writeFile(victim, "precious\n");
    fs::create_directories(dir);
    fs::permissions(dir, fs::all_all | fs::sticky_bit);
    return takeLogNames(dir, "QuodraSvc", 0, true, link, victim);
}

}  // namespace

// Another account made every name the log may fall back to before the
// service started, and took the log's name itself either then or in the
// moment a rotation had freed it (here: the service's file moved away past
// the size limit while that account's link took the name): the service
// still logs, a refusal of that account included, into a file of its own,
// and says where in that file and on standard error.
TEST(SvcPlantedLog, EveryNameTheLogMayTakeBeingTakenStillLeavesTheServiceALog) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another account needs root";
    for (const auto& moment : LOG_TAKE_MOMENTS) {
        SCOPED_TRACE(moment.what);
        SvcProcess svc;
        const fs::path dir = svc.logFile().parent_path();
        fs::path victim;
        ASSERT_EQ("", takeServiceLogNames(svc, moment.atRotation ? fs::path() : svc.logFile(), victim));

        svc.start();
        if (moment.atRotation) {
            ASSERT_TRUE(svc.waitLog("Svc running")) << svc.log();
            ASSERT_EQ("", takeLogNameInPlace(dir, "QuodraSvc", victim, svc.root.path() / "moved.log", Log::SIZE_LIMIT));
        }
        const std::string refusal = "request refused to local account " + std::to_string(NOBODY);
        // The next line rotates the file moved away; its first lines may
        // still be on the way at start.
        EXPECT_TRUE(waitUntil([&] {
            asNobody(svc.ipcPort, [](RawIpcClient& c) { return c.call(7, "{}"); });
            const std::vector<fs::path> own = filesOfAccount(dir, 0);
            return own.size() == 1 && contains(readFile(own[0]), refusal);
        })) << filesOfAccount(dir, 0).size();
        RawIpcClient c(svc.ipcPort);
        EXPECT_EQ(1, c.ping());

        const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
        const fs::path log = expectUnforeseenLog(dir, "QuodraSvc", 0, victim, r.err);
        ASSERT_FALSE(log.empty());
        if (!moment.atRotation) {
            EXPECT_TRUE(contains(readFile(log), "Svc running")) << readFile(log);
        }
    }
}

// While another account holds every name the log may take, each rotation
// moves the log to a new unforeseen name: the service still keeps a single
// older generation, so that the names it cannot reuse do not fill the disk
// with one full log each.
TEST(SvcPlantedLog, RotationsUnderUnforeseenNamesKeepOneOlderGeneration) {
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another account needs root";
    SvcProcess svc;
    const fs::path dir = svc.logFile().parent_path();
    fs::path victim;
    ASSERT_EQ("", takeServiceLogNames(svc, svc.logFile(), victim));
    svc.start();

    std::vector<fs::path> logs;
    for (int rotation = 0; rotation <= 3; ++rotation) {
        SCOPED_TRACE(rotation);
        // The line after a rotation lands in a file no earlier round saw.
        fs::path current;
        EXPECT_TRUE(waitUntil([&] {
            asNobody(svc.ipcPort, [](RawIpcClient& c) { return c.call(7, "{}"); });
            for (const fs::path& f : filesOfAccount(dir, 0)) {
                if (f.extension() == ".log" && std::find(logs.begin(), logs.end(), f) == logs.end() &&
                    contains(readFile(f), "request refused to local account"))
                    current = f;
            }
            return !current.empty();
        }));
        ASSERT_FALSE(current.empty());
        logs.push_back(current);
        std::vector<fs::path> older;
        for (const fs::path& f : filesOfAccount(dir, 0)) {
            if (f != current)
                older.push_back(f);
        }
        ASSERT_EQ(rotation == 0 ? 0u : 1u, older.size());
        if (rotation > 0) {
            EXPECT_EQ(fs::path(logs[rotation - 1]).replace_extension("oldlog"), older[0]);
        }
        ASSERT_EQ(0, ::truncate(current.c_str(), Log::SIZE_LIMIT + 1));
    }
    EXPECT_EQ(victim, fs::read_symlink(svc.logFile()));
    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
}

// As on a machine where another account made a folder named like the
// settings file before the first save: the service reads the older file
// (the folder is no settings file), and a save through the IPC port puts
// the folder aside and writes the service's own file.
TEST(SvcPlantedSettingsName, ASaveSucceedsOverAFolderAnotherAccountPlanted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another account's folder needs root";
    SvcProcess svc;
    const fs::path file = svc.settingsPath();
    const fs::path older = svc.root.path() / "etc/Velmo/Quodra/config.json";
    fs::create_directories(older.parent_path());
    fs::rename(file, older);
    fs::permissions(older, static_cast<fs::perms>(0600));
    fs::permissions(file.parent_path(), fs::all_all | fs::sticky_bit);
    fs::create_directory(file);
    writeFile(file / "inside", "planted");
    ASSERT_EQ(0, ::chown(file.c_str(), NOBODY, NOBODY));
    struct stat planted;
    ASSERT_EQ(0, ::lstat(file.c_str(), &planted));

    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running")) << svc.log();
    RawIpcClient c(svc.ipcPort);
    ASSERT_NO_FATAL_FAILURE(saveConcurrentUploads(c, 3));
    ASSERT_NO_FATAL_FAILURE(expectServicesOwnFile(file));
    EXPECT_EQ(3, parse(readFile(file))["ConcurrentUploads"].asInt());
    const fs::path aside = entryWithInode(file.parent_path(), planted.st_ino);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ("planted", readFile(aside / "inside"));
    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, "WARNING:The configuration file \"" + file.string() + "\" was a folder of account " +
                                  std::to_string(NOBODY) + ": it was put aside as \"" + aside.string() + "\""))
        << log;
    EXPECT_TRUE(contains(log, "Configuration saved to \"" + file.string() + "\"")) << log;

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}
