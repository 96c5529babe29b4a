// The real QuodraSvc program against the stand-in delivery server: an item
// is sent only once it is complete (no process holds one of its files open
// for writing, and a folder no longer changes), whether it was renamed in,
// written in place, copied in place as a folder or left behind by an
// earlier run; an item that can never be sent as it is (an empty file in
// a folder, a name that is not UTF-8) holds no upload thread.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "SvcProcess.h"
#include "TestData.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

typedef std::vector<std::pair<std::string, std::string>> Files;

// The kept session that holds a file `name`, or an empty object.
json::Object keptSessionWith(const SvcProcess& svc, const std::string& name) {
    for (auto& s : svc.keptSessions()) {
        for (const std::string& n : SvcProcess::fileNames(s))
            if (n == name)
                return s;
    }
    return json::Object();
}

// The server's record of the file `name` in `session` equals `content`:
// what it stored, and what the service reported.
void expectDeliveredWhole(const SvcProcess& svc, const json::Object& session, const std::string& name,
                          const std::string& content) {
    const std::string sid = session["session_id"].asStringSafe();
    ASSERT_FALSE(sid.empty()) << name << " was not delivered";
    for (const char* list : {"files", "reported"}) {
        json::Value files = session[list];
        bool found = false;
        for (size_t i = 0; i < files.size(); ++i) {
            json::Object f = files.asArray().at(i).asObject();
            if (f["name"].asStringSafe() != name)
                continue;
            found = true;
            EXPECT_EQ(static_cast<long long>(content.size()), f["sz"].asInt()) << list << " " << name;
            EXPECT_EQ(sha1Of(content), f["sha1"].asStringSafe()) << list << " " << name;
        }
        EXPECT_TRUE(found) << list << " " << name;
    }
    EXPECT_EQ(content, readFile(svc.server.stored(sid, name))) << name;
}

// A writer of one file, as an application holds it: opened, written in
// parts, closed at the end.
class Writer {
public:
    Writer(const fs::path& p, int flags) : m_fd(::open(p.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644)) {}
    bool valid() const { return m_fd.valid(); }
    void write(const std::string& bytes) { ASSERT_TRUE(writeAll(m_fd.get(), bytes.data(), bytes.size())); }
    void close() { ASSERT_TRUE(m_fd.close()); }

private:
    UniqueFd m_fd;
};

}  // namespace

// Tried: written, closed, reopened for appending while queued: it went out,
// and was confirmed, with its first part only.
TEST(SvcItemReadiness, AFileReopenedForAppendingWhileQueuedIsDeliveredWhole) {
    SvcProcess svc(R"({"ConcurrentUploads": 1})");
    // The one upload thread is busy with an earlier item while the file is
    // written, closed and reopened.
    svc.server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "times": 1, "delay": 3}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("a-first.pdf", "an earlier item");
    ASSERT_TRUE(svc.waitLog("Starting upload for \"a-first.pdf\""));

    const std::string first = randomBytes(167945, 21), rest = randomBytes(1945600, 22);
    const fs::path file = svc.in() / "grow.pdf";
    {
        Writer w(file, O_CREAT | O_EXCL);
        ASSERT_TRUE(w.valid());
        w.write(first);
        w.close();
    }
    Writer appender(file, O_APPEND);
    ASSERT_TRUE(appender.valid());
    appender.write(rest.substr(0, 1000));
    // The worker has seen it open for writing and waits.
    ASSERT_TRUE(svc.waitLog("Cannot move \"" + file.string() + "\" to outgoing (empty or locked)!"));
    appender.write(rest.substr(1000));
    appender.close();

    ASSERT_TRUE(svc.waitLog("Successfully uploaded \"" + (svc.out() / "grow.pdf").string() + "\""));
    // The success line comes before the item is moved to the backup folder.
    ASSERT_TRUE(waitUntil([&] { return boost::filesystem::exists(svc.backup() / "grow.pdf"); }));
    expectDeliveredWhole(svc, keptSessionWith(svc, "grow.pdf"), "grow.pdf", first + rest);
    EXPECT_EQ(first + rest, readFile(svc.backup() / "grow.pdf"));
    EXPECT_EQ(2u, svc.keptSessions().size());
}

// Tried: a file still being written when a new run started was confirmed at
// 1 MiB of 3.9 MiB.  The run's scan finds it in the incoming folder, or in
// the outgoing one as an earlier run's leftover; either way it waits.
TEST(SvcItemReadiness, AFileHeldOpenForWritingAcrossARestartIsDeliveredWhole) {
    struct Case {
        const char* what;
        bool leftover;  // in the outgoing folder
    } cases[] = {{"in the incoming folder", false}, {"left in the outgoing folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        ASSERT_EQ(0, svc.stop().exitCode);

        const std::string first = randomBytes(1 << 20, 31), rest = randomBytes(3 << 20, 32);
        const fs::path file = (c.leftover ? svc.out() : svc.in()) / "scan.pdf";
        Writer w(file, O_CREAT | O_EXCL);
        ASSERT_TRUE(w.valid());
        w.write(first);
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running", 2));
        ASSERT_TRUE(svc.waitLog(c.leftover ? "Cannot upload \"" + file.string() + "\" yet (empty or still open for writing)!"
                                           : "Cannot move \"" + file.string() + "\" to outgoing (empty or locked)!"));
        w.write(rest);
        w.close();

        ASSERT_TRUE(svc.waitLog("Successfully uploaded \"" + (svc.out() / "scan.pdf").string() + "\""));
        ASSERT_EQ(1u, svc.keptSessions().size());
        expectDeliveredWhole(svc, svc.keptSessions()[0], "scan.pdf", first + rest);
        EXPECT_TRUE(svc.server.calls("propfind").empty());
    }
}

// Tried: `cp -r` of a folder of 8 files into the incoming folder: none was
// sent within 30 s.  A folder made in place is seen when it is made, sent
// once nothing in it is open for writing and it no longer changes, and
// its copy's pace, not the growing waits, sets when.
TEST(SvcItemReadiness, AFolderCopiedInPlaceIsDeliveredWithinSeconds) {
    Files pages;
    for (int i = 0; i < 8; ++i)
        pages.emplace_back("page" + std::to_string(i) + ".pdf", randomBytes(200000 + i, 40 + i));
    struct Case {
        const char* what;
        bool slow;  // written one by one over seconds, else by cp -r
    } cases[] = {{"cp -r", false}, {"written one by one over seconds", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc;
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        const fs::path folder = svc.in() / "copied";
        if (c.slow) {
            ASSERT_TRUE(fs::create_directory(folder));
            for (const auto& p : pages) {
                Writer w(folder / p.first, O_CREAT | O_EXCL);
                ASSERT_TRUE(w.valid());
                w.write(p.second.substr(0, 100000));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                w.write(p.second.substr(100000));
                w.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        } else {
            const fs::path staged = svc.root.path() / "elsewhere" / "copied";
            fs::create_directories(staged);
            for (const auto& p : pages)
                writeFile(staged / p.first, p.second);
            ProgramResult cp = runProgram({"/bin/cp", "-r", staged.string(), svc.in().string()});
            ASSERT_EQ(0, cp.status) << cp.err;
        }
        // Seconds after the copy's end, not the next growing wait.
        ASSERT_TRUE(svc.waitLog("Successfully uploaded \"" + (svc.out() / "copied").string() + "\"", 1,
                                std::chrono::seconds(c.slow ? 6 : 12)))
            << svc.log();
        auto kept = svc.keptSessions();
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ(pages.size(), SvcProcess::fileNames(kept[0]).size());
        for (const auto& p : pages)
            expectDeliveredWhole(svc, kept[0], p.first, p.second);
        EXPECT_TRUE(namesIn(svc.in()).empty());
    }
}

// Tried: a folder holding an empty file was retried without end, and two of
// them kept every later document waiting.  The empty file is left out; a
// folder of empty files waits in the incoming folder as an empty one does.
TEST(SvcItemReadiness, AnEmptyFileInAFolderIsLeftOutAndNothingWaitsBehindIt) {
    SvcProcess svc;  // 2 uploads at a time
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const std::string a = randomBytes(5000, 51), b = randomBytes(6000, 52), later = randomBytes(7000, 53);
    svc.dropFolder("allempty", {{"blank.pdf", ""}});
    svc.dropFolder("scan1", {{"a.pdf", a}, {"empty.pdf", ""}});
    svc.dropFolder("scan2", {{"b.pdf", b}, {"nothing.pdf", ""}});
    svc.drop("later.pdf", later);

    for (const char* item : {"scan1", "scan2", "later.pdf"})
        ASSERT_TRUE(svc.waitLog("Successfully uploaded \"" + (svc.out() / item).string() + "\"")) << item;
    EXPECT_EQ(3u, svc.keptSessions().size());
    EXPECT_EQ((std::vector<std::string>{"a.pdf"}), SvcProcess::fileNames(keptSessionWith(svc, "a.pdf")));
    EXPECT_EQ((std::vector<std::string>{"b.pdf"}), SvcProcess::fileNames(keptSessionWith(svc, "b.pdf")));
    expectDeliveredWhole(svc, keptSessionWith(svc, "later.pdf"), "later.pdf", later);
    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, "WARNING:Item in folder is empty! Leaving \"" + (svc.out() / "scan1" / "empty.pdf").string() +
                                  "\" in place, not uploaded in session "));
    EXPECT_EQ(0u, countOf(log, "Pausing the upload of"));
    // Backed up as they were.
    EXPECT_EQ((Names{"a.pdf", "empty.pdf"}), namesIn(svc.backup() / "scan1"));

    ASSERT_TRUE(svc.waitLog("Cannot move \"" + (svc.in() / "allempty").string() +
                            "\" to outgoing (empty or locked)! Waiting for 4secs"));
    EXPECT_TRUE(fs::exists(svc.in() / "allempty" / "blank.pdf"));
    EXPECT_TRUE(keptSessionWith(svc, "blank.pdf")["session_id"].isAbsent());
}

// Tried: an item whose name is not UTF-8 was tried again without end.  The
// protocol cannot carry such a name: the item is refused at once as one of
// a refused type is, with its reason and the name escaped in the log.
TEST(SvcItemReadiness, NamesThatAreNotUtf8AreRefusedAtOnce) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("bad\xff.pdf", "a file name in no encoding");
    svc.dropFolder("docs", {{"ok.pdf", "fine"}, {"caf\xe9.pdf", "a Latin-1 name"}});
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));

    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, "contains invalid item : \"" + (svc.out() / "bad\\xff.pdf").string() +
                                  "\" (name not valid UTF-8) which will not be uploaded!"));
    EXPECT_TRUE(contains(log, "contains invalid item : \"" + (svc.out() / "docs" / "caf\\xe9.pdf").string() +
                                  "\" (name not valid UTF-8). Session file(s) "));
    EXPECT_EQ(2u, countOf(log, " rejected"));
    EXPECT_EQ(2u, svc.server.calls("get_session").size());  // once each, never again

    // Each session carried the log extract alone; the items went to the
    // rejected folder, the refused file in its session's folder.
    auto kept = svc.keptSessions();
    ASSERT_EQ(2u, kept.size());
    for (auto& session : kept) {
        const std::string sid = session["session_id"].asStringSafe();
        EXPECT_EQ((std::vector<std::string>{sid + ".log"}), SvcProcess::fileNames(session));
        Names expected, where;
        if (fs::exists(svc.rejected() / sid)) {
            expected = {"bad\xff.pdf", sid + ".log"};
            where = namesIn(svc.rejected() / sid);
        } else {
            expected = {"caf\xe9.pdf", "ok.pdf", sid + ".log"};
            where = namesIn(svc.rejected() / "docs");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, where);
    }
    EXPECT_TRUE(namesIn(svc.in()).empty());
    EXPECT_TRUE(namesIn(svc.out()).empty());
    ASSERT_TRUE(waitUntil([&] { return svc.smtp.messages().size() >= 2; }));
    for (auto& m : svc.smtp.messages())
        EXPECT_TRUE(contains(SmtpSink::dataOf(m), "Rejected upload. ")) << SmtpSink::dataOf(m);
}
