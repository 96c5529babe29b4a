// The real QuodraSvc program against the stand-in delivery server and the
// SMTP sink: what ends up on the server, in the spool folders, in the log
// and in the mail for the everyday cases.

#include <signal.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "SvcProcess.h"
#include "TestData.h"
#include "Unzip.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Pairs of file name and content. The tests hand the same list to dropFolder and later compare the
// server's copies with it.
std::vector<std::pair<std::string, std::string>> pdfs(int n) {
    return pdfPages(n, 2000, 100);
}

}  // namespace

TEST(SvcEndToEnd, AFileIsUploadedVerifiedAndBackedUpBesideAnOlderBackup) {
    SvcProcess svc;
    const std::string content = randomBytes(300000, 1);
    // The older backup is put there before the service starts, so the name is sure to be taken
    // when the new upload is backed up. The folder is created here because no run has had the
    // chance to do it.
    fs::create_directories(svc.backup());
    writeFile(svc.backup() / "a.pdf", "an older upload of the same name");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("a.pdf", content);
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    // The success line comes before the move to the backup folder, so the test also waits for this
    // later line before it looks at the folders.
    ASSERT_TRUE(svc.waitLog("Upload of "));

    auto kept = svc.keptSessions();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ((std::vector<std::string>{"a.pdf"}), SvcProcess::fileNames(kept[0]));
    const std::string sid = kept[0]["session_id"].asStringSafe();
    EXPECT_EQ(content, readFile(svc.server.stored(sid, "a.pdf")));
    // What the service reported is what the server holds.
    EXPECT_EQ(json::jsonToString(kept[0]["files"].asArray(), false),
              json::jsonToString(kept[0]["reported"].asArray(), false));

    // The older backup keeps its name; the new one gets a numbered one.
    EXPECT_EQ("an older upload of the same name", readFile(svc.backup() / "a.pdf"));
    std::vector<std::string> backups = namesIn(svc.backup());
    ASSERT_EQ(2u, backups.size());
    // Takes whichever of the two names is not "a.pdf", so the check does not depend on the order
    // of the listing.
    std::string numbered = backups[0] == "a.pdf" ? backups[1] : backups[0];
    // "a_" and ".pdf" make 6 characters, so a length above 6 demands something between them:
    // "a_1.pdf" with 7 passes, "a_.pdf" with 6 does not. The number itself is left open.
    EXPECT_TRUE(numbered.size() > 6 && numbered.compare(0, 2, "a_") == 0 &&
                numbered.compare(numbered.size() - 4, 4, ".pdf") == 0)
        << numbered;
    EXPECT_EQ(content, readFile(svc.backup() / numbered));
    EXPECT_TRUE(namesIn(svc.in()).empty());
    EXPECT_TRUE(namesIn(svc.out()).empty());
    EXPECT_TRUE(svc.smtp.messages().empty());

    ChildResult r = svc.stop(SIGTERM);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
    // Read only after the stop, since the line about shutting down is written during it.
    std::string log = svc.log();
    EXPECT_TRUE(contains(log, "version 7.0.1 running with:"));
    EXPECT_TRUE(contains(log, "Starting upload for \"a.pdf\""));
    // Ties the log to the server: the id that the service logged must be that of the session the
    // server kept.
    EXPECT_TRUE(contains(log, "Server generated new upload QDID: " + sid));
    EXPECT_TRUE(contains(log, "backed up to \"" + (svc.backup() / numbered).string() + "\""));
    EXPECT_TRUE(contains(log, "Svc changing state from running to shutting down"));
}

TEST(SvcEndToEnd, WithoutBackupsTheItemIsDeleted) {
    SvcProcess svc(R"({"BackupExpireSecs": 0})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("b.pdf", "some bytes");
    // With BackupExpireSecs at 0 this line takes the place of the one about the backup. It names
    // the path in the outgoing folder, as the item was moved there before its upload.
    ASSERT_TRUE(svc.waitLog("Item \"" + (svc.out() / "b.pdf").string() + "\" deleted"));
    EXPECT_EQ(1u, svc.keptSessions().size());
    EXPECT_TRUE(namesIn(svc.backup()).empty());
    // Set aside under a hidden name, the file itself goes a moment later,
    // off the worker's thread.
    EXPECT_TRUE(waitUntil([&] { return namesIn(svc.out()).empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(namesIn(svc.in()).empty());
}

TEST(SvcEndToEnd, FoldersBelowAndAtTheZipThreshold) {
    SvcProcess svc;  // MinFilesToZip 10
    // The two sizes sit on either side of the limit of 10: 9 files stay loose, and 10 are already
    // zipped, so the limit itself counts as enough.
    const auto nine = pdfs(9), ten = pdfs(10);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.dropFolder("scan9", nine);
    svc.dropFolder("scan10", ten);
    // The two folders may be handled at the same time, so both must be finished, in whatever
    // order, before the sessions are read.
    ASSERT_TRUE(svc.waitLog("Successfully uploaded", 2));
    ASSERT_TRUE(svc.waitLog("Upload of ", 2));

    auto kept = svc.keptSessions();
    ASSERT_EQ(2u, kept.size());
    json::Object loose = kept[0], zipped = kept[1];
    // The order of the sessions depends on which folder was first. A session with a single file
    // can only be the archive, so if it came first the two are swapped; the checks below then fail
    // if neither guess fits.
    if (SvcProcess::fileNames(loose).size() == 1)
        std::swap(loose, zipped);
    // Below the threshold: file by file.
    std::vector<std::string> names = SvcProcess::fileNames(loose);
    // The nine files share one session: a folder sent file by file is still a single upload.
    ASSERT_EQ(9u, names.size());
    for (const auto& f : nine)
        EXPECT_EQ(f.second, readFile(svc.server.stored(loose["session_id"].asStringSafe(), f.first))) << f.first;
    // At the threshold: one archive named after the folder, holding all.
    ASSERT_EQ((std::vector<std::string>{"scan10.zip"}), SvcProcess::fileNames(zipped));
    Compress::Unzip zip(svc.server.stored(zipped["session_id"].asStringSafe(), "scan10.zip"));
    // The count guards against extra entries, the loop against missing or altered ones.
    EXPECT_EQ(10u, zip.filePathsWithPrefix("").size());
    for (const auto& f : ten)
        EXPECT_EQ(f.second, zip.getExistingFileStrData(f.first)) << f.first;

    // The backups: the folder as it was, and the archive that replaced the other.
    EXPECT_TRUE(fs::is_directory(svc.backup() / "scan9"));
    EXPECT_TRUE(fs::is_regular_file(svc.backup() / "scan10.zip"));
    EXPECT_TRUE(namesIn(svc.out()).empty());
}

TEST(SvcEndToEnd, ARefusedTypeSendsOnlyTheLogExtractAndIsRejected) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("tool.exe", "MZ not a document");
    ASSERT_TRUE(svc.waitLog("rejected"));
    // "rejected" alone does not show that the item's handling is over, and the folders are checked
    // below, so the test waits for this line too.
    ASSERT_TRUE(svc.waitLog("Upload of "));

    auto kept = svc.keptSessions();
    ASSERT_EQ(1u, kept.size());
    const std::string sid = kept[0]["session_id"].asStringSafe();
    // The list must hold the log extract and nothing else, which shows that no part of the refused
    // file was sent. The extract is named after the session id, so the id has to be read first.
    EXPECT_EQ((std::vector<std::string>{sid + ".log"}), SvcProcess::fileNames(kept[0]));
    EXPECT_TRUE(contains(readFile(svc.server.stored(sid, sid + ".log")), "contains invalid item"));

    // The rejected folder holds the session's folder with the item and the extract.
    EXPECT_EQ("MZ not a document", readFile(svc.rejected() / sid / "tool.exe"));
    EXPECT_TRUE(fs::is_regular_file(svc.rejected() / sid / (sid + ".log")));
    EXPECT_TRUE(namesIn(svc.out()).empty());

    // The mail reaches the sink on its own path, independent of the log lines awaited above, so it
    // needs its own wait.
    ASSERT_TRUE(waitUntil([&] { return !svc.smtp.messages().empty(); }));
    auto mails = svc.smtp.messages();
    // One rejected item gives one mail, which names both the item and the extract.
    ASSERT_EQ(1u, mails.size());
    const std::string mail = SmtpSink::dataOf(mails[0]);
    EXPECT_TRUE(contains(mail, "Subject: Velmo Notification"));
    EXPECT_TRUE(contains(mail, "Rejected upload. "));
    EXPECT_TRUE(contains(mail, "\"tool.exe\"; "));
    EXPECT_TRUE(contains(mail, "\"" + sid + ".log\"; "));
    EXPECT_TRUE(contains(mail, "discarded and backed up to \"" + (svc.rejected() / sid).string() + "\""));
}

TEST(SvcEndToEnd, AServerRefusalOfTheSessionRejectsNothingAndRetries) {
    SvcProcess svc;
    // No "times" is given, so the refusal also meets the second site and any later attempt, until
    // the script is replaced.
    svc.server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "refuse": "Node suspended"}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("c.pdf", "refused for now");
    // The pause is logged after the attempt has failed at both sites, so the counts that follow
    // are taken while the service waits and no further attempt adds to them.
    ASSERT_TRUE(svc.waitLog("Pausing the upload of \"" + (svc.out() / "c.pdf").string() + "\" for 4secs"));
    std::string log = svc.log();
    EXPECT_EQ(2u, countOf(log, "Upload session canceled. Server message \""));
    // Both sites were asked, once each.
    auto calls = svc.server.calls("get_session");
    ASSERT_EQ(2u, calls.size());
    // Two calls could also be the same site asked twice; the differing site numbers rule that out.
    EXPECT_NE(calls[0]["site"].asInt(), calls[1]["site"].asInt());

    // The next attempt, once the server takes sessions again, succeeds.
    svc.server.script(R"({"faults": []})");
    // No restart and no second drop: the item stayed in the outgoing folder and is taken up again
    // when its pause ends.
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    EXPECT_EQ(1u, svc.keptSessions().size());
    EXPECT_TRUE(svc.smtp.messages().empty());
}

TEST(SvcEndToEnd, GrowingWaitsForAnEmptyItemAndForAnUnreachableServer) {
    SvcProcess svc;
    // Lasts for the whole test, since only repeated failures make the wait grow from 4 to 10
    // seconds.
    svc.server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "status": 503, "body": "busy"}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    fs::create_directories(svc.in());
    // Written straight into the incoming folder with no bytes at all. It stays there, while
    // "d.pdf" moves on to the outgoing folder and fails later, at the server, so the two waits are
    // counted separately.
    writeFile(svc.in() / "empty.pdf", "");
    svc.drop("d.pdf", "waits for the server");
    const std::string emptyItem = "Cannot move \"" + (svc.in() / "empty.pdf").string() + "\" to outgoing (empty or locked)! ";
    const std::string retry = "Pausing the upload of \"" + (svc.out() / "d.pdf").string() + "\" for ";
    // Both items begin at 4 seconds and go on to 10. The prefixes name the item, so neither can
    // satisfy the check meant for the other.
    ASSERT_TRUE(svc.waitLog(emptyItem + "Waiting for 4secs in before trying again."));
    ASSERT_TRUE(svc.waitLog(retry + "4secs"));
    ASSERT_TRUE(svc.waitLog(emptyItem + "Waiting for 10secs in before trying again."));
    ASSERT_TRUE(svc.waitLog(retry + "10secs"));

    // The waits end at once when the service stops; both items stay.
    ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(fs::exists(svc.in() / "empty.pdf"));
    EXPECT_TRUE(fs::exists(svc.out() / "d.pdf"));
    EXPECT_TRUE(contains(svc.log(), "Discontinuing upload of \"" + (svc.out() / "d.pdf").string() +
                                        "\" because service is stopping/pausing"));
}

TEST(SvcEndToEnd, AnUnregisteredNodePausesWithItsIpcPortOpen) {
    SvcProcess svc(R"({"AccountId": "", "PublicKey": ""})");
    // Dropped before the start, so that a service which began to work in spite of the missing
    // registration would find something to move. At the end the item must still be in the incoming
    // folder.
    svc.drop("e.pdf", "waits for registration");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));
    // Polled, because the port may open a moment after the line about the pause is logged.
    EXPECT_TRUE(waitUntil([&] { return canConnect(svc.ipcPort); }));
    std::string log = svc.log();
    EXPECT_TRUE(contains(log, "ERR:This node is not registered"));
    EXPECT_TRUE(contains(log, "WARNING:Failed to prepare for running. Pausing svc"));
    // The service has to pause without ever having entered the running state. The empty request
    // list below confirms it from the server's side: nothing was asked of it, not even a session.
    EXPECT_FALSE(contains(log, "Svc running"));
    EXPECT_TRUE(svc.server.requests().empty());
    EXPECT_TRUE(svc.smtp.messages().empty());
    EXPECT_TRUE(fs::exists(svc.in() / "e.pdf"));

    ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}

TEST(SvcEndToEnd, AServerReconfigurationIsSavedMailedAndTakenOver) {
    SvcProcess svc;
    // "times" is 1 so that only the first session brings the new settings. Sent with each session,
    // they would call for another reconfiguration during the second upload.
    svc.server.script(
        R"({"faults": [{"match": {"rpc": "get_session"}, "times": 1, "reconfig": {"zip_min_files": 3}}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("f.pdf", "the first upload brings new settings");
    // The session that carried the new settings still completes its upload; the change of state is
    // awaited only after that.
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    // The run ends for the new settings and a new one starts with them.
    ASSERT_TRUE(svc.waitLog("Svc changing state from running to reconfigurating"));
    // The log runs on, so the second occurrence is the one that belongs to the new run. The folder
    // must not be dropped before it, or the old settings could still apply.
    ASSERT_TRUE(svc.waitLog("Svc running", 2));
    json::Object saved = json::strToObject(readFile(svc.settingsPath()).data(), readFile(svc.settingsPath()).size());
    EXPECT_EQ(3, saved["MinFilesToZip"].asInt() + 10) << readFile(svc.settingsPath());
    ASSERT_TRUE(waitUntil([&] { return !svc.smtp.messages().empty(); }));
    EXPECT_TRUE(contains(SmtpSink::dataOf(svc.smtp.messages()[0]), "Configuration update received from server."));

    // A folder of 3 files is now zipped.
    svc.dropFolder("three", pdfs(3));
    ASSERT_TRUE(svc.waitLog("Successfully uploaded", 2)) << svc.log();
    auto kept = svc.keptSessions();
    ASSERT_EQ(2u, kept.size());
    // One archive instead of three loose files: with the limit of 10 that the service started
    // with, a folder of 3 would have gone up file by file.
    EXPECT_EQ((std::vector<std::string>{"three.zip"}), SvcProcess::fileNames(kept[1]));
}

TEST(SvcEndToEnd, AServerStopPausesTheServiceWithItsIpcPortOpen) {
    SvcProcess svc;
    // Applies to the first get_session only. A second site would therefore have answered normally,
    // so the single call counted below shows that the service chose not to ask it.
    svc.server.script(R"({"faults": [{"match": {"rpc": "get_session"}, "times": 1, "service_stop": 120}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("g.pdf", "stopped by the server");
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));
    std::string log = svc.log();
    EXPECT_TRUE(contains(log, "Svc changing state from running to pausing"));
    EXPECT_TRUE(canConnect(svc.ipcPort));
    // No second site after a stop; the item waits in the outgoing folder.
    EXPECT_EQ(1u, svc.server.calls("get_session").size());
    // The worker may still be finishing with the item when the pause is logged, so its last line
    // is awaited before the folder is checked.
    EXPECT_TRUE(waitUntil([&] { return contains(svc.log(), "Upload of "); }));
    EXPECT_TRUE(fs::exists(svc.out() / "g.pdf"));
    EXPECT_TRUE(svc.keptSessions().empty());
}

TEST(SvcEndToEnd, ACutTransferIsResumedWhereTheServerStopped) {
    SvcProcess svc;
    const std::string content = randomBytes(400000, 3);
    // The first two PUTs are each cut after 100000 bytes and the third runs through: 100000 +
    // 100000 + 200000 = 400000, the whole file.
    svc.server.script(R"({"faults": [{"match": {"method": "PUT"}, "times": 2, "cut_after": 100000}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("cut.pdf", content);
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));

    std::vector<json::Object> puts;
    for (auto& r : svc.server.requests())
        if (r["method"].asStringSafe() == "PUT")
            puts.push_back(r);
    // Each PUT goes on the connection of the call before it.  libcurl would
    // send a request on a reused connection that drops again at once, from
    // its start; the service never lets it, so each cut resumes where the
    // server stopped.
    ASSERT_EQ(3u, puts.size());
    // The first PUT starts at the beginning and carries no range. The next two start at 100000 and
    // 200000, just where the cuts left the file, so no byte is sent twice.
    EXPECT_TRUE(puts[0]["headers"].asObject()["content-range"].isAbsent());
    EXPECT_EQ("bytes 100000-400000/400000", puts[1]["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_EQ("bytes 200000-400000/400000", puts[2]["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_EQ(200000, puts[2]["stored"].asInt());
    // One propfind for each cut: the service asks the server before it resumes.
    EXPECT_EQ(2u, svc.server.calls("propfind").size());
    auto kept = svc.keptSessions();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(content, readFile(svc.server.stored(kept[0]["session_id"].asStringSafe(), "cut.pdf")));
}

TEST(SvcEndToEnd, AServerRetryAfterSetsTheNextWait) {
    SvcProcess svc;
    // The first PUT is cut, and the propfind after it is answered with the order to wait 2
    // seconds. The second cut then falls into the next session, where propfind answers normally
    // and the upload resumes.
    svc.server.script(R"({"faults": [{"match": {"method": "PUT"}, "times": 2, "cut_after": 1000},
                                     {"match": {"rpc": "propfind"}, "times": 1, "retry_after": 2}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("later.pdf", randomBytes(50000, 4));
    // The server's 2 seconds replace the 4 with which the service's own waits begin.
    ASSERT_TRUE(svc.waitLog("Server paused upload of \"" + (svc.out() / "later.pdf").string() + "\" for 2secs"));
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    // The interrupted session was given up, and no other site was tried
    // before the wait.
    auto sessions = svc.server.sessions();
    ASSERT_EQ(2u, sessions.size());
    EXPECT_TRUE(sessions[0]["discard"].isTrue());
    EXPECT_FALSE(sessions[1]["discard"].isTrue());
    // One call for each of the two sessions. Had another site been tried before the wait, there
    // would be a third.
    EXPECT_EQ(2u, svc.server.calls("get_session").size());
}
