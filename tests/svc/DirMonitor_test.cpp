// The folder monitor on a temporary incoming folder: what it reports, in
// which order, how often, and how it wakes.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config.h"
#include "DirMonitor.h"
#include "SvcTestSettings.h"
#include "TempDir.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = useTempRoot();

class DirMonitorTest : public ::testing::Test {
protected:
    DirMonitorTest() {
        fs::create_directories(in());
        config.setSettings(spoolSettings(base.path()));
        config.running = true;
    }
    ~DirMonitorTest() override { config.stopRunning(); }

    fs::path in() const { return base.path() / "in"; }

    // The next report; the wait is bounded by a watchdog that drops the
    // running flag, so a missing report fails instead of hanging.
    fs::path next(DirMonitor& m) {
        auto f = std::async(std::launch::async, [&] { return m.waitNextChange(config.running); });
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            config.stopRunning();
            f.get();
            ADD_FAILURE() << "no report in time";
            return fs::path();
        }
        return f.get();
    }

    // Reports until the folder is quiet: writes a marker file and collects
    // everything before it.
    std::vector<std::string> drainUntilMarker(DirMonitor& m, const std::string& marker = "zzzz-marker") {
        writeFile(in() / marker, "m");
        auto f = std::async(std::launch::async, [&] {
            std::vector<std::string> names;
            for (;;) {
                fs::path p = m.waitNextChange(config.running);
                if (p.empty() || p.filename() == marker)
                    return names;
                names.push_back(p.filename().string());
            }
        });
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            config.stopRunning();
            ADD_FAILURE() << "the marker was not reported in time";
        }
        return f.get();
    }

    TempDir base;
    Config config;
};

}  // namespace

TEST_F(DirMonitorTest, ReportsEntriesPresentAtSetUpSmallestFirst) {
    writeFile(in() / "c.pdf", "c");
    writeFile(in() / "a.pdf", "a");
    fs::create_directories(in() / "b-folder");
    writeFile(in() / ".hidden", "h");
    DirMonitor m(config);
    EXPECT_EQ(in() / "a.pdf", next(m));
    EXPECT_EQ(in() / "b-folder", next(m));
    EXPECT_EQ(in() / "c.pdf", next(m));
}

TEST_F(DirMonitorTest, NewItemsSmallestFirstEachOnceAndNoDotFiles) {
    DirMonitor m(config);
    writeFile(in() / "first", "x");
    ASSERT_EQ(in() / "first", next(m));  // set up now
    // All written before the next wait: reported in name order.
    for (const char* n : {"c", "a", "b", ".dot", "a"})
        writeFile(in() / n, "x");
    writeFile(in() / "b", "again");
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), drainUntilMarker(m));
    // After its report, a new close reports it again.
    writeFile(in() / "a", "third");
    EXPECT_EQ((std::vector<std::string>{"a"}), drainUntilMarker(m, "zzzz-marker2"));
}

TEST_F(DirMonitorTest, ReportsRenamesIntoAndInsideTheFolder) {
    DirMonitor m(config);
    writeFile(in() / "first", "x");
    ASSERT_EQ(in() / "first", next(m));
    // A file drop's last step: a dot-less temporary name, then its final one.
    writeFile(base.path() / "outside.pdf", "o");
    fs::rename(base.path() / "outside.pdf", in() / "moved.pdf");
    fs::create_directories(base.path() / "folder");
    fs::rename(base.path() / "folder", in() / "movedfolder");
    std::vector<std::string> got = drainUntilMarker(m);
    EXPECT_EQ((std::vector<std::string>{"moved.pdf", "movedfolder"}), got);

    writeFile(in() / ".arriving", "x");
    fs::rename(in() / ".arriving", in() / "final.pdf");
    EXPECT_EQ((std::vector<std::string>{"final.pdf"}), drainUntilMarker(m, "zzzz-m2"));
}

TEST_F(DirMonitorTest, AFileStillOpenIsReportedWhenClosed) {
    DirMonitor m(config);
    writeFile(in() / "first", "x");
    ASSERT_EQ(in() / "first", next(m));
    {
        std::ofstream open((in() / "open.pdf").string());
        open << "partial";
        open.flush();
        EXPECT_EQ((std::vector<std::string>{}), drainUntilMarker(m));
    }
    EXPECT_EQ((std::vector<std::string>{"open.pdf"}), drainUntilMarker(m, "zzzz-m2"));
}

// A folder made in place (cp -r, mkdir and fill) gives no close or move in
// the incoming folder: its making is what reports it, once.  A file made in
// place is reported when closed, not when made.
TEST_F(DirMonitorTest, AFolderMadeInPlaceIsReportedWhenMade) {
    DirMonitor m(config);
    writeFile(in() / "first", "x");
    ASSERT_EQ(in() / "first", next(m));
    fs::create_directory(in() / "copied");
    EXPECT_EQ(in() / "copied", next(m));
    for (const char* n : {"1.pdf", "2.pdf"})
        writeFile(in() / "copied" / n, "page");
    fs::create_directory(in() / ".hidden-folder");
    EXPECT_EQ((std::vector<std::string>{}), drainUntilMarker(m));

    int fd = ::open((in() / "made.pdf").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ((std::vector<std::string>{}), drainUntilMarker(m, "zzzz-m2"));
    ::close(fd);
    EXPECT_EQ((std::vector<std::string>{"made.pdf"}), drainUntilMarker(m, "zzzz-m3"));
}

TEST(DirMonitor, EventsThatReportAnItem) {
    struct Case {
        uint32_t mask;
        bool item;
    } cases[] = {
        {IN_CLOSE_WRITE, true},        {IN_MOVED_TO, true},           {IN_MOVED_TO | IN_ISDIR, true},
        {IN_CREATE | IN_ISDIR, true},  {IN_CREATE, false},            {IN_CLOSE_NOWRITE, false},
        {IN_MODIFY, false},            {IN_DELETE | IN_ISDIR, false}, {IN_MOVED_FROM, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.item, DirMonitor::isItemEvent(c.mask)) << std::hex << c.mask;
}

TEST_F(DirMonitorTest, FlagDownBeforeTheFirstWaitReturnsAtOnce) {
    writeFile(in() / "a.pdf", "a");
    DirMonitor m(config);
    config.stopRunning();
    EXPECT_TRUE(m.waitNextChange(config.running).empty());
}

TEST_F(DirMonitorTest, DroppingTheFlagWakesABlockedWait) {
    DirMonitor m(config);
    auto f = std::async(std::launch::async, [&] { return m.waitNextChange(config.running); });
    // Whether the wait is already blocked or not yet set up, it must end.
    EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(200)));
    config.stopRunning();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(f.get().empty());
}

TEST_F(DirMonitorTest, MissingFolderFailsSetUp) {
    fs::remove_all(in());
    DirMonitor m(config);
    try {
        m.waitNextChange(config.running);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Failed to add for monitoring base dir " + in().string(), e.what());
    }
}

TEST(DirMonitor, SystemFileIsADotName) {
    EXPECT_TRUE(DirMonitor::isSystemFile("/x/.a"));
    EXPECT_TRUE(DirMonitor::isSystemFile(".a.zip.part"));
    EXPECT_FALSE(DirMonitor::isSystemFile("/x/.y/a"));
    EXPECT_FALSE(DirMonitor::isSystemFile("/x/a.b"));
}

// More events than the kernel queues: the monitor rescans the folder, so
// every file is still reported, each once.
TEST_F(DirMonitorTest, QueueOverflowRescansTheFolder) {
    long maxQueued = 0;
    {
        std::ifstream lim("/proc/sys/fs/inotify/max_queued_events");
        lim >> maxQueued;
    }
    if (maxQueued <= 0 || maxQueued > 40000)
        GTEST_SKIP() << "inotify queue limit " << maxQueued;
    DirMonitor m(config);
    writeFile(in() / "0-first", "x");
    ASSERT_EQ(in() / "0-first", next(m));
    fs::remove(in() / "0-first");  // a rescan would find it again
    const long files = maxQueued + 500;
    for (long i = 0; i < files; ++i) {
        int fd = ::open((in() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<std::string> got = drainUntilMarker(m);
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(got.size(), unique.size());
    EXPECT_EQ(static_cast<size_t>(files), unique.size());
}
