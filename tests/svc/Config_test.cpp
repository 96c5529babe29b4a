// The configuration holder: loading the settings file, the running flag and
// its listeners, and the expiry of backups.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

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

// Bound at namespace scope so that the temporary root is set up before a test here asks the
// platform for its settings path.
const fs::path& g_root = useTempRoot();

// Counts the notifications it gets, in a plain int: the tests that use it call stopRunning from
// their own thread.
class CountingListener : public Config::RunningChangeListenerI {
public:
    explicit CountingListener(Config& c) : Config::RunningChangeListenerI(c) {}
    // Unregisters here and not later: once this destructor is done, a virtual call no longer
    // reaches the override below. ListenersHearEachDropOnce relies on it for a listener that dies
    // before its Config.
    ~CountingListener() override { unregisterListener(); }
    void onRunningChanged() override { ++calls; }
    int calls = 0;
};

// Writes to the default path init() loads from. The tests share that path, so a test that needs it
// absent has to remove the file first.
void writeSettingsFile(const std::string& text) {
    fs::path p = Platform::inst()->defCfgPath();
    fs::create_directories(p.parent_path());
    writeFile(p, text);
}

// An entry of `age` seconds.
fs::path agedEntry(const fs::path& p, long age, bool folder = false) {
    fs::create_directories(p.parent_path());
    // The inner folder makes the entry non-empty, so a removal that takes just an empty folder
    // would leave it. Its own time stays fresh; the age is on the top entry alone.
    if (folder)
        fs::create_directories(p / "inner");
    else
        writeFile(p, "x");
    // Must come last: writing the file, or creating something inside the folder, sets the
    // modification time to now.
    fs::last_write_time(p, std::time(nullptr) - age);
    return p;
}

}  // namespace

TEST(Config, StartsWithDefaultsAndNotRunning) {
    Config c;
    EXPECT_FALSE(c.running);
    // settings() has to give an object even before init() or setSettings(), since callers
    // dereference it without a check.
    ASSERT_TRUE(c.settings());
    EXPECT_EQ(0, c.settings()->nodeId);
}

TEST(Config, InitLoadsTheFileAndSetsTheSwitches) {
    writeSettingsFile(R"({"SpoolerId": 7, "AccountId": "A", "EnableLogging": true})");
    Config c;
    // The flag is a global. It is cleared first so that a true below can come from init() alone,
    // and cleared again at the end so that later tests do not inherit it.
    g_LogVerbose = false;
    EXPECT_TRUE(c.init());
    EXPECT_TRUE(c.running);
    EXPECT_EQ(7, c.settings()->nodeId);
    EXPECT_EQ("A", c.settings()->accountId);
    EXPECT_TRUE(g_LogVerbose);
    g_LogVerbose = false;
}

TEST(Config, MissingOrBrokenFileGivesDefaultsAndRuns) {
    // The empty text means no file at all. "[1,2]" is valid JSON but an array, so it passes the
    // parser and must be turned down for its shape.
    for (const char* text : {"", "not json", "[1,2]"}) {
        SCOPED_TRACE(text);
        // Without this the round with no file could load what an earlier test wrote. Removing a
        // file that is not there is no error.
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
    // Set beforehand so that the check below proves init() clears the flag, and not just that it
    // leaves a false one alone.
    c.running = true;
    EXPECT_FALSE(c.init());
    EXPECT_FALSE(c.running);
}

TEST(Config, SnapshotOutlivesReplacement) {
    Config c;
    // The snapshot shares ownership of the old settings. setSettings() must publish a new object
    // and not change this one: a holder goes on reading node 0 while new callers get 3.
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
    // "PDF" in the settings is found as "pdf": the published set holds extensions in lower case.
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
    // The second call finds the flag already down, so both counts stay at 1; listeners hear the
    // change from running to stopped, not the call.
    c.stopRunning();
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(1, b.calls);
    {
        // Registers and is destroyed at once. The next drop must skip it and still reach the
        // others, which takes a.calls to 2.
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
    // The folder's own time is well within the hour while the file in it is two hours old:
    // rejected entries expire by their own age, and the folder stays.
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
    // 4294967295 means never. The entries below are over three years old, and the rejected ones
    // are spared as well.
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
    // Neither the backup folder nor the rejected folder exists yet. The call must also not hold
    // back the next one: after an ordinary walk with nothing left, a retention of 10 would allow
    // another walk after 11 seconds, yet a.pdf below has to go at once.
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
    // Checked as a link because fs::exists() follows it and would report false for a dangling one.
    // The link was just made, so by its own time it is not due.
    EXPECT_TRUE(fs::is_symlink(backup / "a-link"));
}

TEST(Config, ExpiryRule) {
    struct Case {
        int64_t mtime, expireSecs, now;
        // An entry is expired when its age is strictly greater than the retention: 1000 + 3600 =
        // 4600 is still kept, 4601 is not. With retention 0 an entry survives the second it was
        // modified in.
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
    // Adding the entries above touched the folder's time, so it is set here, after them, to an age
    // that keeps the folder itself.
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
        // At 60 seconds the link is within the hour and stays, with the warning below. At 7200 it
        // goes like an ordinary expired entry, and the folder behind it is intact both times.
        EXPECT_EQ(linkAge < 3600, fs::is_symlink(backup / ".rejected"));
        if (linkAge < 3600) {
            EXPECT_NE(std::string::npos, mark.text().find("WARNING:Not expiring the rejected folder"));
        }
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
    // Age 0 puts the file at the present: the whole tree goes because of the time set on "scan"
    // below, whatever its contents say.
    agedEntry(backup / "scan" / "pages" / "p1.pdf", 0);
    fs::last_write_time(backup / "scan", std::time(nullptr) - 7200);

    const fs::path away = elsewhere.path() / "pages-moved";
    {
        // Puts the link in place of "pages" at the moment the removal descends into it, so a check
        // made before the descent is already out of date. The block ends the swap before the
        // results are examined.
        SwapOnDescent swap("pages", away, outside.dir);
        c.cleanOldBackups();
        EXPECT_TRUE(swap.happened());
    }
    EXPECT_TRUE(namesIn(backup).empty());
    EXPECT_TRUE(outside.intact());
    // The real sub-folder was moved away with its file. Finding it there shows that the removal
    // worked on what now bears the name, not on the folder it saw earlier.
    EXPECT_EQ("x", readFile(away / "p1.pdf"));
}

// ---- walks only when something may be due -------------------------------

namespace {

// An entry last modified at `mtime`.
fs::path entryAt(const fs::path& p, int64_t mtime) {
    fs::create_directories(p.parent_path());
    writeFile(p, "x");
    fs::last_write_time(p, static_cast<std::time_t>(mtime));
    return p;
}

std::string retention(int64_t secs) { return "{\"BackupExpireSecs\": " + std::to_string(secs) + "}"; }

}  // namespace

TEST(Config, WalkRules) {
    const int64_t gap = Config::MAX_WALK_GAP_SECS;
    struct Due {
        int64_t mtime, expireSecs, due;
    } dues[] = {{1000, 3600, 4601}, {1000, 0, 1001}, {INT64_MAX, 3600, INT64_MAX}, {INT64_MIN, 3600, INT64_MIN},
                {INT64_MAX - 10, 3600, INT64_MAX}};
    for (const Due& d : dues) {
        EXPECT_EQ(d.due, Config::dueAt(d.mtime, d.expireSecs)) << d.mtime << " " << d.expireSecs;
        // The two ends are left out because their due times are not real sums. For the rest, the
        // due second is the first in which isExpired() holds, which ties the two rules together.
        if (d.mtime > INT64_MIN && d.due < INT64_MAX) {
            EXPECT_TRUE(Config::isExpired(d.mtime, d.expireSecs, d.due));
            EXPECT_FALSE(Config::isExpired(d.mtime, d.expireSecs, d.due - 1));
        }
    }
    // The next walk is at the earliest of three times: the due time of the oldest entry left, the
    // walk plus the gap, and the walk plus the retention plus 1. It is at least one second after
    // the last walk: an entry of 5000 with retention 3600 was due at 8601, but the result is
    // 10001.
    struct Next {
        int64_t walkedAt, earliestMtime, expireSecs, next;
        const char* why;
    } nexts[] = {
        {10000, 9000, 3600, 12601, "the earliest entry left is due"},
        {10000, INT64_MAX, 86400, 10000 + gap, "nothing left: the gap, for what others put there"},
        {10000, 9000, 86400, 10000 + gap, "the entry is due after the gap"},
        {10000, INT64_MAX, 600, 10601, "a retention shorter than the gap"},
        {10000, INT64_MIN, 3600, 10001, "after an error: the next second"},
        {10000, 10000, 0, 10001, "no backups: what the walk left is due in the next second"},
        {10000, 5000, 3600, 10001, "an entry that could not be removed: not again in this second"},
    };
    for (const Next& n : nexts)
        EXPECT_EQ(n.next, Config::nextWalkAt(n.walkedAt, n.earliestMtime, n.expireSecs)) << n.why;
}

// An entry goes at the first call once it is due, one not yet due stays, and
// an old entry someone puts there after a walk goes no later than the next
// due walk, also when the walk left nothing behind.
TEST(Config, ExpiryGoesOnTheFirstCallOnceDueAndCatchesEntriesPlantedSince) {
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty after the walk" : "an entry left");
        TempDir base;
        Config c;
        const int64_t expire = 86400;
        c.setSettings(spoolSettings(base.path(), retention(expire)));
        const fs::path backup = base.path() / "backup";
        const int64_t t = std::time(nullptr);
        fs::create_directories(backup);
        fs::path soon = empty ? fs::path() : entryAt(backup / "soon.pdf", t - expire + 600);  // due t + 601
        fs::path later = entryAt(backup / ".rejected" / "later.pdf", t);
        fs::last_write_time(backup / ".rejected", t);
        // The time is passed in, so the test moves the clock by hand and needs no waiting.
        c.cleanOldBackups(t);
        if (!empty) {
            EXPECT_TRUE(fs::exists(soon));
        }

        // Planted by someone else, long expired: it waits for the next walk.
        fs::path planted = entryAt(backup / "planted.pdf", t - 10 * expire);
        // With "soon.pdf" left, its due time sets the next walk: t - 86400 + 600 + 86400 + 1 = t +
        // 601. Otherwise "later.pdf" is due only after a day, so the gap decides.
        const int64_t nextWalk = empty ? t + Config::MAX_WALK_GAP_SECS : t + 601;
        // One second early there is no walk at all, so the planted file survives although it is
        // ten retentions old. Nothing told the Config of it.
        c.cleanOldBackups(nextWalk - 1);
        EXPECT_TRUE(fs::exists(planted));
        c.cleanOldBackups(nextWalk);
        EXPECT_FALSE(fs::exists(planted));
        if (!empty) {
            EXPECT_FALSE(fs::exists(soon));
        }
        EXPECT_TRUE(fs::exists(later));

        // "later.pdf" was modified at t, so t + 86401 is the first second in which it is due.
        c.cleanOldBackups(t + expire + 1);
        EXPECT_FALSE(fs::exists(later));
    }
}

// A backup keeps its item's own time: one placed long expired goes at the
// next call, without waiting for the next walk.
TEST(Config, AnItemBackedUpWithAnOldTimeGoesAtTheNextCall) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), retention(3600)));
    const fs::path backup = base.path() / "backup";
    const int64_t t = std::time(nullptr);
    fs::path fresh = entryAt(backup / "fresh.pdf", t);
    c.cleanOldBackups(t);
    fs::path placed = entryAt(backup / "old-document.pdf", t - 7200);
    // Tells the Config the time of the new backup. The walk at t had put the next one off to t +
    // 3601; this entry was due at t - 3599, so the next call has to walk even at the same t.
    c.backupPlaced(t - 7200);
    fs::path rejected = entryAt(backup / ".rejected" / "old-refused.exe", t - 3500);  // due t + 101
    fs::last_write_time(backup / ".rejected", t);
    // Due at t - 3500 + 3601 = t + 101. This later due time must not replace the earlier one just
    // reported, or "old-document.pdf" would wait.
    c.backupPlaced(t - 3500);
    c.cleanOldBackups(t);
    EXPECT_FALSE(fs::exists(placed));
    EXPECT_TRUE(fs::exists(rejected));
    EXPECT_TRUE(fs::exists(fresh));
    c.cleanOldBackups(t + 101);
    EXPECT_FALSE(fs::exists(rejected));
    EXPECT_TRUE(fs::exists(fresh));
}

// A new retention or other folders take effect on the next call, whatever
// the last walk expected.
TEST(Config, ChangedSettingsTakeEffectOnTheNextCall) {
    struct Case {
        const char* what;
        std::string before, after;
        bool otherFolder;
        bool middleGoes;  // kept 30 minutes, by the new retention
    } cases[] = {{"shorter retention", retention(3600), retention(600), false, true},
                 {"never, then an hour", retention(4294967295ll), retention(3600), false, false},
                 {"another backup folder", retention(3600), retention(3600), true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir base, other;
        Config c;
        c.setSettings(spoolSettings(base.path(), k.before));
        const int64_t t = std::time(nullptr);
        fs::path middle = entryAt(base.path() / "backup" / "middle.pdf", t - 1800);
        fs::path ancient = entryAt(base.path() / "backup" / "ancient.pdf", t - 7200);
        fs::path elsewhere = entryAt(other.path() / "backup" / "elsewhere.pdf", t - 7200);
        c.cleanOldBackups(t);
        // The first walk spares the two-hour-old file just under the never value; with an hour's
        // retention it is gone already.
        EXPECT_EQ(k.before == retention(4294967295ll), fs::exists(ancient));
        c.setSettings(spoolSettings(k.otherFolder ? other.path() : base.path(), k.after));
        // Called with the same t as before, when no new walk would be due, so what goes here goes
        // because setSettings() dropped the old plan. The middle file, 1800 seconds old, is past
        // 600 but within 3600.
        c.cleanOldBackups(t);
        EXPECT_EQ(!k.middleGoes, fs::exists(middle));
        EXPECT_FALSE(fs::exists(ancient));
        EXPECT_EQ(!k.otherFolder, fs::exists(elsewhere));
    }
}

// No backups: what was modified before the current second goes, what was
// modified in it goes in the next.  Never: nothing goes, however late.
TEST(Config, NoBackupsAndNeverExpiringBackupsAtAnyTime) {
    TempDir base;
    Config c;
    const fs::path backup = base.path() / "backup";
    const int64_t t = std::time(nullptr);
    fs::path before = entryAt(backup / "before.pdf", t - 1);
    fs::path now = entryAt(backup / "now.pdf", t);
    fs::path rejected = entryAt(backup / ".rejected" / "r.pdf", 0);
    fs::last_write_time(backup / ".rejected", t);

    c.setSettings(spoolSettings(base.path(), retention(4294967295ll)));
    // The later times are beyond mtime + 4294967295, where plain arithmetic would call the entries
    // expired. The value must therefore be treated as never and not as a very long retention.
    for (int64_t at : {t, t + int64_t(4294967296), int64_t(1) << 40})
        c.cleanOldBackups(at);
    EXPECT_TRUE(fs::exists(before));
    EXPECT_TRUE(fs::exists(rejected));

    c.setSettings(spoolSettings(base.path(), retention(0)));
    // The last call was made at 2^40, far ahead of t. The new settings must make this one walk all
    // the same. "before.pdf" is due at t - 1 + 0 + 1 = t, "now.pdf" one second later.
    c.cleanOldBackups(t);
    EXPECT_FALSE(fs::exists(before));
    EXPECT_FALSE(fs::exists(rejected));
    EXPECT_TRUE(fs::exists(now));
    c.cleanOldBackups(t + 1);
    EXPECT_FALSE(fs::exists(now));
}

// Every upload thread calls the expiry when its item is done: one walks,
// the others return, so each entry is looked at and removed once.
TEST(Config, ConcurrentCallsRemoveEachEntryOnce) {
    TempDir base;
    Config c;
    c.setSettings(spoolSettings(base.path(), retention(3600)));
    const fs::path backup = base.path() / "backup";
    const int64_t t = std::time(nullptr);
    // So many entries keep the first walk busy long enough for the other threads' calls to fall
    // within it.
    for (int i = 0; i < 2000; ++i)
        entryAt(backup / ("old" + std::to_string(i) + ".pdf"), t - 7200);
    fs::path fresh = entryAt(backup / "fresh.pdf", t);
    LogMark mark;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&c, t] {
            for (int k = 0; k < 50; ++k)
                c.cleanOldBackups(t);
        });
    for (std::thread& th : threads)
        th.join();
    // A further call at the same t, after all threads are done, must add no deletion to the count
    // below.
    c.cleanOldBackups(t);
    EXPECT_EQ((Names{"fresh.pdf"}), namesIn(backup));
    const std::string log = mark.text();
    // Two threads removing the same entry could show as a logged error or as a second deletion
    // line, so the log is checked for both.
    EXPECT_EQ(std::string::npos, log.find("ERR:"));
    size_t deletions = 0;
    for (size_t at = log.find("Deleting expired backup item"); at != std::string::npos;
         at = log.find("Deleting expired backup item", at + 1))
        ++deletions;
    EXPECT_EQ(2000u, deletions);
}
