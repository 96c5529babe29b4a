// The real QuodraSvc program stopped or killed in the middle of its work,
// then started again, and a thousand files dropped at once: every item
// reaches the server exactly once, whole and verified, and nothing half
// done is ever sent.

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ArchiveSwap.h"
#include "SvcProcess.h"
#include "TestData.h"
#include "Unzip.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Applies to each PUT without a limit on the number of times, so a large file is still on its way
// when a test sends its signal. It stays in force until a test scripts an empty fault list.
const char SLOW_PUT[] = R"({"faults": [{"match": {"method": "PUT"}, "throttle": 100000}]})";

// The session ids the server handed out so far.
std::vector<std::string> sessionIds(const DeliveryServer& server) {
    // Built from the replies to get_session, not from the stored sessions, so a session shows up
    // here as soon as its id was given out. A reply without an id, such as a refusal, is skipped.
    std::vector<std::string> ids;
    for (auto& call : server.calls("get_session")) {
        std::string id = call["reply"].asObject()["result"].asObject()["session_id"].asStringSafe();
        if (!id.empty())
            ids.push_back(id);
    }
    return ids;
}

// Waits until the server has stored some bytes of `name` in some session.
bool transferUnderWay(const SvcProcess& svc, const std::string& name) {
    // The session list is read again on each pass, because the first passes may run before any
    // session exists. The error code matters: file_size returns the largest unsigned value when it
    // fails, so a missing file would pass the "> 0" test without "!ec".
    return waitUntil([&] {
        for (const std::string& id : sessionIds(svc.server)) {
            boost::system::error_code ec;
            if (fs::file_size(svc.server.stored(id, name), ec) > 0 && !ec)
                return true;
        }
        return false;
    });
}

// The sessions kept by the server that hold `name`.
std::vector<json::Object> keptWith(const SvcProcess& svc, const std::string& name) {
    // A session is added once for each matching name, so a size of 1 means one session holding one
    // copy. Two sessions with the file, or one listing it twice, would both give 2.
    std::vector<json::Object> found;
    for (auto& s : svc.keptSessions())
        for (const std::string& n : SvcProcess::fileNames(s))
            if (n == name)
                found.push_back(s);
    return found;
}

}  // namespace

TEST(SvcCrash, SigtermMidUploadDiscardsTheSessionAndARestartUploadsTheItem) {
    SvcProcess svc;
    const std::string content = randomBytes(1500000, 7);
    // The throttle is set before the start, so that the very first PUT is already slow.
    svc.server.script(SLOW_PUT);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("big.pdf", content);
    ASSERT_TRUE(transferUnderWay(svc, "big.pdf"));

    // SIGTERM can be handled, so an orderly end is expected: the process exits by itself with code
    // 0, after giving up the session and logging why.
    ChildResult r = svc.stop(SIGTERM);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(contains(svc.log(), "WARNING:Discontinuing upload of \"" + (svc.out() / "big.pdf").string() +
                                        "\" because service is stopping/pausing"));
    // The session was given up, the item waits in the outgoing folder.
    auto sessions = svc.server.sessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_TRUE(sessions[0]["discard"].isTrue());
    EXPECT_EQ(content, readFile(svc.out() / "big.pdf"));

    // Lifts the throttle for the second run, which must find the item in the outgoing folder by
    // itself: nothing is dropped again.
    svc.server.script(R"({"faults": []})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    // The success line comes before the item is moved to the backup folder.
    ASSERT_TRUE(waitUntil([&] { return boost::filesystem::exists(svc.backup() / "big.pdf"); }));
    // The session discarded by the first run must not count here. One kept session, compared with
    // the full content, shows that the second run sent the file from its beginning to its end.
    auto kept = keptWith(svc, "big.pdf");
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(content, readFile(svc.server.stored(kept[0]["session_id"].asStringSafe(), "big.pdf")));
    EXPECT_EQ(content, readFile(svc.backup() / "big.pdf"));
    EXPECT_TRUE(namesIn(svc.out()).empty());
}

TEST(SvcCrash, SigkillMidUploadThenARestartUploadsTheItemOnceAndWhole) {
    // One upload at a time: the second item waits in the incoming folder
    // while the first one is on its way.  (An item killed after the server
    // confirmed it but before it left the spool is sent again: the protocol
    // has nothing that would let the server know it.)
    SvcProcess svc(R"({"ConcurrentUploads": 1})");
    const std::string content = randomBytes(1500000, 8);
    svc.server.script(SLOW_PUT);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("big.pdf", content);
    ASSERT_TRUE(transferUnderWay(svc, "big.pdf"));
    svc.drop("small.pdf", "a small one");
    // SIGKILL cannot be caught, so the process has no chance to discard its session or tidy the
    // spool. The next two checks confirm the starting point for the restart: one item in the
    // outgoing folder, the other still in the incoming one.
    svc.stop(SIGKILL);
    EXPECT_TRUE(fs::exists(svc.out() / "big.pdf"));
    EXPECT_TRUE(fs::exists(svc.in() / "small.pdf"));

    svc.server.script(R"({"faults": []})");
    svc.start();
    ASSERT_TRUE(waitUntil([&] { return keptWith(svc, "big.pdf").size() == 1 && keptWith(svc, "small.pdf").size() == 1; }))
        << svc.log();
    // A kept session does not yet mean that the service is done with the item on disk. One such
    // line per item is awaited before the stop, because the backups and the empty spool folders
    // are checked below.
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));
    svc.stop(SIGTERM);

    for (const auto& item : std::map<std::string, std::string>{{"big.pdf", content}, {"small.pdf", "a small one"}}) {
        auto kept = keptWith(svc, item.first);
        ASSERT_EQ(1u, kept.size()) << item.first;
        EXPECT_EQ(item.second, readFile(svc.server.stored(kept[0]["session_id"].asStringSafe(), item.first)));
        EXPECT_EQ(item.second, readFile(svc.backup() / item.first));
    }
    // Counts over both runs: a second copy of either item, or a session kept from the killed run,
    // would make this more than 2.
    EXPECT_EQ(2u, svc.keptSessions().size());
    EXPECT_TRUE(namesIn(svc.out()).empty());
    EXPECT_TRUE(namesIn(svc.in()).empty());
}

TEST(SvcCrash, SigkillMidZipThenARestartSendsOneWholeArchive) {
    SvcProcess svc;
    // Twelve files are enough for the folder to be zipped, and 12 times 4000000 random bytes,
    // which hardly compress, make 48 MB. That keeps the archive in the making long enough to be
    // caught. Each file has its own seed, so mixed-up contents would show.
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i)
        files.emplace_back("part" + std::to_string(i) + ".pdf", randomBytes(4000000, 200 + i));
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.dropFolder("scan", files);

    const fs::path temp = ArchiveSwap::tempZipPathFromZipPath(svc.out() / "scan.zip");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every half millisecond, since the kill has to land between the creation of the
    // temporary archive and its completion. The 30 seconds only bound the wait; the check after
    // the loop tells which of the two conditions ended it.
    while (!fs::exists(temp) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(fs::exists(temp)) << "no archive was being written";
    svc.stop(SIGKILL);
    // Checks that the kill came in time. With the archive already under its final name, the rest
    // of the test would pass without having tried an interrupted zip.
    ASSERT_FALSE(fs::exists(svc.out() / "scan.zip")) << "the archive was finished before the kill";
    // The source folder must still be whole and in place, as it is all the restart has to build
    // the archive from.
    ASSERT_TRUE(fs::is_directory(svc.out() / "scan"));

    svc.start();
    ASSERT_TRUE(svc.waitLog("Successfully uploaded", 1, std::chrono::seconds(45)));
    ASSERT_TRUE(svc.waitLog("Upload of "));
    svc.stop(SIGTERM);
    EXPECT_TRUE(contains(svc.log(), "Removed the unfinished archive \"" + temp.string() + "\""));

    auto kept = svc.keptSessions();
    ASSERT_EQ(1u, kept.size());
    ASSERT_EQ((std::vector<std::string>{"scan.zip"}), SvcProcess::fileNames(kept[0]));
    Compress::Unzip zip(svc.server.stored(kept[0]["session_id"].asStringSafe(), "scan.zip"));
    EXPECT_EQ(files.size(), zip.filePathsWithPrefix("").size());
    // Together with the count above, this proves that the archive holds these files and no others.
    // The contents are compared inside EXPECT_TRUE so that a failure prints the file name and not
    // 4 MB of bytes.
    for (const auto& f : files)
        EXPECT_TRUE(f.second == zip.getExistingFileStrData(f.first)) << f.first;
    // Nothing but the finished archive ever went up.
    for (auto& req : svc.server.requests()) {
        if (req["method"].asStringSafe() == "PUT") {
            EXPECT_TRUE(contains(req["path"].asStringSafe(), "/scan.zip")) << req["path"].asStringSafe();
        }
    }
    EXPECT_TRUE(namesIn(svc.out()).empty());
}

TEST(SvcCrash, SigkillBetweenTheStepsOfTheArchiveSwapThenARestartSendsTheItemOnce) {
    const auto files = pdfPages(12, 20000, 300);
    const struct {
        const char* step;      // the process kills itself right after it
        bool archiveInPlace;   // what the kill leaves: the archive, else the folder set aside
    } cases[] = {{"zip-item-hidden", false}, {"zip-archive-in-place", true}};
    // Each case gets its own SvcProcess, so no spool content or session carries over from one to
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        SvcProcess svc;
        // The variable is given to this start only. The later start in the same case goes without
        // it and can run past the step.
        svc.start({std::string("QUODRA_TEST_KILL_AT=") + c.step});
        ASSERT_TRUE(svc.waitLog("Svc running"));
        svc.dropFolder("scan", files);
        ASSERT_TRUE(waitUntil([&] { return !svc.running(); })) << "the process did not reach " << c.step;
        svc.stop(SIGKILL);
        const fs::path hidden = ArchiveSwap::hiddenItemPathFromPath(svc.out() / "scan");
        // In both cases the folder is already gone from its visible name. After "zip-item-hidden"
        // only the hidden folder is left, so the restart has to begin from it; after
        // "zip-archive-in-place" the archive and the hidden folder exist side by side.
        ASSERT_TRUE(fs::is_directory(hidden));
        ASSERT_EQ(c.archiveInPlace, fs::exists(svc.out() / "scan.zip"));
        ASSERT_FALSE(fs::exists(svc.out() / "scan"));

        svc.start();
        ASSERT_TRUE(svc.waitLog("Successfully uploaded", 1, std::chrono::seconds(45))) << svc.log();
        ASSERT_TRUE(svc.waitLog("Upload of "));
        svc.stop(SIGTERM);

        auto kept = svc.keptSessions();
        // With archive and hidden folder both present, a restart that took them for two items
        // would leave two sessions here.
        ASSERT_EQ(1u, kept.size()) << svc.log();
        ASSERT_EQ((std::vector<std::string>{"scan.zip"}), SvcProcess::fileNames(kept[0]));
        Compress::Unzip zip(svc.server.stored(kept[0]["session_id"].asStringSafe(), "scan.zip"));
        EXPECT_EQ(files.size(), zip.filePathsWithPrefix("").size());
        for (const auto& f : files)
            EXPECT_TRUE(f.second == zip.getExistingFileStrData(f.first)) << f.first;
        EXPECT_TRUE(namesIn(svc.out()).empty());
    }
}

TEST(SvcCrash, AThousandFilesDroppedAtOnceAllReachTheServer) {
    SvcProcess svc(R"({"BackupExpireSecs": 0, "ConcurrentUploads": 8})");
    const int count = 1000;
    // The files are written outside the incoming folder and then renamed into it, so each appears
    // there complete and the thousand arrive in a quick burst.
    const fs::path stage = svc.root.path() / "many";
    fs::create_directories(stage);
    for (int i = 0; i < count; ++i)
        writeFile(stage / ("doc" + std::to_string(i) + ".pdf"), "document number " + std::to_string(i) + "\n");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    for (int i = 0; i < count; ++i) {
        const std::string name = "doc" + std::to_string(i) + ".pdf";
        fs::rename(stage / name, svc.in() / name);
    }
    // The test is ">=" and not "==", so that a surplus session ends the wait as well and is then
    // reported by name in the loop below.
    ASSERT_TRUE(waitUntil([&] { return svc.keptSessions().size() >= size_t(count); }, std::chrono::seconds(90)))
        << svc.keptSessions().size() << " uploaded";
    ASSERT_TRUE(waitUntil([&] { return namesIn(svc.out()).empty(); }));
    svc.stop(SIGTERM);

    // The insert fails for a name already seen, which catches an item sent twice. With no repeats,
    // a final size of 1000 means that a thousand different names arrived.
    std::set<std::string> uploaded;
    for (auto& s : svc.keptSessions()) {
        std::vector<std::string> names = SvcProcess::fileNames(s);
        ASSERT_EQ(1u, names.size());
        EXPECT_TRUE(uploaded.insert(names[0]).second) << names[0] << " twice";
        // Cuts "doc" (3 characters) and ".pdf" (4) off the name: "doc42.pdf" has 9 characters, so
        // 9 - 7 = 2 are taken from position 3, giving "42". The content written for that number is
        // then expected, so files stored under each other's names would be noticed.
        const std::string number = names[0].substr(3, names[0].size() - 7);
        EXPECT_EQ("document number " + number + "\n", readFile(svc.server.stored(s["session_id"].asStringSafe(), names[0])));
    }
    EXPECT_EQ(size_t(count), uploaded.size());
    EXPECT_TRUE(namesIn(svc.in()).empty());
    EXPECT_TRUE(namesIn(svc.out()).empty());
    EXPECT_TRUE(svc.smtp.messages().empty());
}
