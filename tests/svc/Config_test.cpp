// The configuration holder: loading the settings file, the running flag and
// its listeners, and the expiry of backups.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config.h"
#include "FileFacts.h"
#include "Log.h"
#include "LogMark.h"
#include "PlantedLinks.h"
#include "Platform.h"
#include "SvcTestSettings.h"
#include "TempDir.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = useTempRoot();

class CountingListener : public Config::RunningChangeListenerI {
public:
    explicit CountingListener(Config& c) : Config::RunningChangeListenerI(c) {}
    ~CountingListener() override { unregisterListener(); }
    void onRunningChanged() override { ++calls; }
    int calls = 0;
};

void writeSettingsFile(const std::string& text) {
    fs::path p = Platform::inst()->defCfgPath();
    fs::create_directories(p.parent_path());
    writeFile(p, text);
}

// An entry of `age` seconds.
fs::path agedEntry(const fs::path& p, long age, bool folder = false) {
    fs::create_directories(p.parent_path());
    if (folder)
        fs::create_directories(p / "inner");
    else
        writeFile(p, "x");
    fs::last_write_time(p, std::time(nullptr) - age);
    return p;
}

}  // namespace

TEST(Config, StartsWithDefaultsAndNotRunning) {
    Config c;
    EXPECT_FALSE(c.running);
    ASSERT_TRUE(c.settings());
    EXPECT_EQ(0, c.settings()->nodeId);
}

TEST(Config, InitLoadsTheFileAndSetsTheSwitches) {
    writeSettingsFile(R"({"SpoolerId": 7, "AccountId": "A", "EnableLogging": true})");
    Config c;
    g_LogVerbose = false;
    EXPECT_TRUE(c.init());
    EXPECT_TRUE(c.running);
    EXPECT_EQ(7, c.settings()->nodeId);
    EXPECT_EQ("A", c.settings()->accountId);
    EXPECT_TRUE(g_LogVerbose);
    g_LogVerbose = false;
}

TEST(Config, MissingOrBrokenFileGivesDefaultsAndRuns) {
    for (const char* text : {"", "not json", "[1,2]"}) {
        SCOPED_TRACE(text);
        fs::remove(Platform::inst()->defCfgPath());
        if (*text)
            writeSettingsFile(text);
        Config c;
        EXPECT_TRUE(c.init());
        EXPECT_TRUE(c.running);
        EXPECT_EQ(0, c.settings()->nodeId);
    }
}

TEST(Config, InvalidNodeIdStopsRunning) {
    writeSettingsFile(R"({"SpoolerId": -1})");
    Config c;
    c.running = true;
    EXPECT_FALSE(c.init());
    EXPECT_FALSE(c.running);
}

TEST(Config, SnapshotOutlivesReplacement) {
    Config c;
    std::shared_ptr<const Settings> before = c.settings();
    c.setSettings(spoolSettings("/x", R"({"SpoolerId": 3})"));
    EXPECT_EQ(0, before->nodeId);
    EXPECT_EQ(3, c.settings()->nodeId);
}

TEST(Config, PublishedSettingsHaveTheirLookupSetsBuilt) {
    // Workers and IPC threads test the shared settings at once; a set built
    // lazily by one of them would race with the others.
    Config c;
    EXPECT_FALSE(c.settings()->ignoredExts.extSet.empty());
    EXPECT_FALSE(c.settings()->srvFileExts.extSet.empty());
    c.setSettings(spoolSettings("/x", R"({"SrvFileExts": ["PDF"], "IgnoredExtension": ["tmp"]})"));
    EXPECT_EQ(1u, c.settings()->srvFileExts.extSet.count("pdf"));
    EXPECT_EQ(1u, c.settings()->ignoredExts.extSet.count("tmp"));
}

TEST(Config, ListenersHearEachDropOnce) {
    Config c;
    CountingListener a(c), b(c);
    c.stopRunning();  // not running: nothing to drop
    EXPECT_EQ(0, a.calls);
    c.running = true;
    c.stopRunning();
    c.stopRunning();
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(1, b.calls);
    {
        CountingListener gone(c);
    }
    c.running = true;
    c.stopRunning();
    EXPECT_EQ(2, a.calls);
}

TEST(Config, ExpiryRemovesOnlyWhatIsOlderThanTheRetention) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 3600})"));
    const fs::path backup = base.path() / "backup";
    fs::path oldFile = agedEntry(backup / "old.pdf", 7200);
    fs::path oldFolder = agedEntry(backup / "oldscan", 7200, true);
    fs::path fresh = agedEntry(backup / "fresh.pdf", 600);
    fs::path oldRejected = agedEntry(backup / ".rejected" / "bad.exe", 7200);
    fs::last_write_time(backup / ".rejected", std::time(nullptr) - 60);
    c.cleanOldBackups();
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_FALSE(fs::exists(oldFolder));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(oldRejected));
    EXPECT_TRUE(fs::exists(backup / ".rejected"));
}

TEST(Config, NeverExpiringBackupsStay) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 4294967295})"));
    fs::path a = agedEntry(base.path() / "backup" / "a.pdf", 100000000);
    fs::path b = agedEntry(base.path() / "backup" / ".rejected" / "b.pdf", 100000000);
    c.cleanOldBackups();
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
}

TEST(Config, MissingFoldersAreNoError) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 10})"));
    EXPECT_NO_THROW(c.cleanOldBackups());
    fs::path a = agedEntry(base.path() / "backup" / "a.pdf", 100);
    EXPECT_NO_THROW(c.cleanOldBackups());
    EXPECT_FALSE(fs::exists(a));
}

TEST(Config, NoBackupsExpireEverythingOlderThanNow) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 0})"));
    fs::path a = agedEntry(base.path() / "backup" / "a.pdf", 5);
    c.cleanOldBackups();
    EXPECT_FALSE(fs::exists(a));
}

TEST(Config, ADanglingLinkAgesLikeAnyEntry) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 3600})"));
    fs::path backup = base.path() / "backup";
    fs::create_directories(backup);
    fs::create_symlink(base.path() / "nowhere", backup / "a-link");
    fs::path old = agedEntry(backup / "z-old.pdf", 7200);
    EXPECT_NO_THROW(c.cleanOldBackups());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::is_symlink(backup / "a-link"));
}

TEST(Config, ExpiryRule) {
    struct Case {
        int64_t mtime, expireSecs, now;
        bool expired;
    } cases[] = {{1000, 3600, 4599, false}, {1000, 3600, 4600, false}, {1000, 3600, 4601, true},
                 {1000, 0, 1000, false},    {1000, 0, 1001, true},      {0, 0xFFFFFFFFll, 0xFFFFFFFFll, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expired, Config::isExpired(c.mtime, c.expireSecs, c.now)) << c.mtime << " " << c.expireSecs;
}

// Links among the backups age by their own time and go as links; what they
// point to is never aged, walked or removed.
TEST(Config, ExpiryRemovesOldLinksAsLinksAndNeverTouchesTheirTargets) {
    TempDir base, elsewhere;
    OutsideFolder outside(elsewhere.path() / "outside");
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 3600})"));
    const fs::path backup = base.path() / "backup";
    agedLink(outside.dir, backup / "old-link-to-folder", 7200);
    agedLink(outside.dir / "ancient.pdf", backup / "old-link-to-file", 7200);
    agedLink(outside.dir, backup / "fresh-link-to-folder", 60);
    agedLink(outside.dir, backup / ".rejected" / "old-link", 7200);
    fs::path oldRejected = agedEntry(backup / ".rejected" / "bad.exe", 7200);
    fs::last_write_time(backup / ".rejected", std::time(nullptr) - 60);

    c.cleanOldBackups();
    EXPECT_EQ((Names{".rejected", "fresh-link-to-folder"}), namesIn(backup));
    EXPECT_TRUE(namesIn(backup / ".rejected").empty());
    EXPECT_TRUE(outside.intact());
}

// A link planted as the rejected folder is not walked, whatever its own
// time says about the folder it points to; it goes, as a link, only once
// its own time is expired like any entry's.
TEST(Config, ARejectedFolderThatIsALinkIsNeverWalked) {
    for (long linkAge : {60L, 7200L}) {
        SCOPED_TRACE(linkAge);
        TempDir base, elsewhere;
        OutsideFolder outside(elsewhere.path() / "outside");
        Config c;
        c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 3600})"));
        const fs::path backup = base.path() / "backup";
        agedLink(outside.dir, backup / ".rejected", linkAge);
        fs::path old = agedEntry(backup / "old.pdf", 7200);

        LogMark mark;
        EXPECT_NO_THROW(c.cleanOldBackups());
        EXPECT_FALSE(fs::exists(old));
        EXPECT_TRUE(outside.intact());
        EXPECT_EQ(linkAge < 3600, fs::is_symlink(backup / ".rejected"));
        if (linkAge < 3600)
            EXPECT_NE(std::string::npos, mark.text().find("WARNING:Not expiring the rejected folder"));
    }
}

// A sub-folder swapped for a link while an expired backup is removed is
// removed as the link.
TEST(Config, ExpiryOfAFolderSwappedForALinkMeanwhileLeavesTheTarget) {
    TempDir base, elsewhere;
    OutsideFolder outside(elsewhere.path() / "outside");
    Config c;
    c.setSettings(spoolSettings(base.path(), R"({"BackupExpireSecs": 3600})"));
    const fs::path backup = base.path() / "backup";
    agedEntry(backup / "scan" / "pages" / "p1.pdf", 0);
    fs::last_write_time(backup / "scan", std::time(nullptr) - 7200);

    const fs::path away = elsewhere.path() / "pages-moved";
    {
        SwapOnDescent swap("pages", away, outside.dir);
        c.cleanOldBackups();
        EXPECT_TRUE(swap.happened());
    }
    EXPECT_TRUE(namesIn(backup).empty());
    EXPECT_TRUE(outside.intact());
    EXPECT_EQ("x", readFile(away / "p1.pdf"));
}
