// The configuration holder: loading the settings file, the running flag and
// its listeners, and the expiry of backups.

#include <ctime>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config.h"
#include "Log.h"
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
