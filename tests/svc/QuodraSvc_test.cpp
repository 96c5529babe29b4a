// The daemon object: the acceptance of state changes, the upload queue with
// its status document, the worker's pure rules, and the main loop run on a
// thread of this process (runs, pauses, cleaning, re-initialisation).

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ArchiveSwap.h"
#include "CfgTestCmd.h"
#include "InetCfg.h"
#include "IpcListener.h"
#include "IpcSocket.h"
#include "ItemFacts.h"
#include "LogMark.h"
#include "LogText.h"
#include "Platform.h"
#include "QuodraSvc.h"
#include "SmtpSink.h"
#include "SvcTestSettings.h"
#include "SvcTestUtil.h"
#include "TempDir.h"
#include "UniqueFd.h"
#include "UploadThreadFunc.h"

using namespace qdtest;
namespace fs = boost::filesystem;
using Verdict = QuodraSvc::StateChangeVerdict;

namespace {

// The call is what counts here. Initialisers in one file run from top to bottom, so useTempRoot()
// has run before the tests below are registered, and so before any of them makes a path.
const fs::path& g_root = useTempRoot();

}  // namespace

// ---- acceptance of state changes ---------------------------------------------------

TEST(StateChange, AcceptanceTable) {
    // Column 6 lies one past the last state and is refused from every row, as is column 0: running
    // cannot be asked for. Two examples: pausing to resuming is table[2][4], accepted; cleaning to
    // pausing is table[3][2], refused. A new state needs a row, a column and new loop bounds
    // below.
    const Verdict A = Verdict::accepted, I = Verdict::ignored, R = Verdict::refused;
    // Rows: current 0..5; columns: requested 0..6.
    const Verdict table[6][7] = {
        {R, A, A, A, R, A, R},  // running
        {R, I, A, A, R, A, R},  // reconfigurating
        {R, I, R, A, A, A, R},  // pausing
        {R, I, R, R, R, A, R},  // cleaning
        {R, I, R, R, R, A, R},  // resuming
        {R, I, R, R, R, R, R},  // shutting down
    };
    // Walks all 42 pairs and judges each twice, with the last argument true for a service without
    // a run and false for one that has a run.
    for (int cur = 0; cur < 6; ++cur) {
        for (int req = 0; req < 7; ++req) {
            SCOPED_TRACE(std::to_string(cur) + " -> " + std::to_string(req));
            const auto c = static_cast<SvcReqState>(cur), r = static_cast<SvcReqState>(req);
            EXPECT_EQ(table[cur][req], QuodraSvc::judgeStateChange(c, r, true));
            // "Ignored" needs a service without a run; otherwise it is refused.
            const Verdict whileRunning = table[cur][req] == I ? R : table[cur][req];
            EXPECT_EQ(whileRunning, QuodraSvc::judgeStateChange(c, r, false));
        }
    }
}

TEST(StateChange, StateNames) {
    const std::vector<std::string> names = {"running",   "reconfigurating", "pausing",
                                            "cleaning",  "resuming",        "shutting down"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(names[i], svcReqStateAsStr(static_cast<SvcReqState>(i)));
    // One value past either end of the list, so the lookup has to check both bounds before it
    // picks a name.
    EXPECT_EQ("INVALID STATE", svcReqStateAsStr(static_cast<SvcReqState>(6)));
    EXPECT_EQ("INVALID STATE", svcReqStateAsStr(static_cast<SvcReqState>(-1)));
}

// Walks one path through the table without a main loop, so the state stays where each request
// leaves it: running to reconfigurating (accepted), to resuming (refused), to pausing (accepted),
// back to reconfigurating (ignored). Refused and ignored both return false; just the log tells
// them apart.
TEST(StateChange, AcceptedChangeDropsTheRunningFlagAndLogs) {
    QuodraSvc svc;
    svc.config.running = true;
    LogMark mark;
    EXPECT_TRUE(svc.signalStateChange(SVC_RECONFIGURATING));
    EXPECT_FALSE(svc.config.running);
    EXPECT_EQ(SVC_RECONFIGURATING, svc.reqState.load());
    EXPECT_FALSE(svc.signalStateChange(SVC_RESUMING));
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING));
    EXPECT_FALSE(svc.signalStateChange(SVC_RECONFIGURATING));
    // Taken once after the four requests. The texts are matched letter for letter, so a change to
    // the service's wording has to be made here too.
    std::string log = mark.text();
    EXPECT_NE(std::string::npos, log.find("Svc changing state from running to reconfigurating"));
    EXPECT_NE(std::string::npos,
              log.find("Invlaid svc state change requested. Current: reconfigurating, requested: resuming"));
    EXPECT_NE(std::string::npos, log.find("Svc changing state from reconfigurating to pausing"));
    EXPECT_NE(std::string::npos, log.find("Svc state change ignored from pausing to reconfigurating"));
}

TEST(StateChange, PauseLengthBelongsToThePauseItStarts) {
    QuodraSvc svc;
    // The length is stored by the accepted request. The second request finds the state already
    // pausing, is refused, and so must not put its 5 in place of the 600.
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING, 600));
    EXPECT_EQ(600u, svc.pauseSecs.load());
    // A refused request changes nothing.
    EXPECT_FALSE(svc.signalStateChange(SVC_PAUSING, 5));
    EXPECT_EQ(600u, svc.pauseSecs.load());
    // The next pause, requested by a client, has no end.
    svc.reqState = SVC_RUNNING;
    // Without a length the default has to overwrite the 600 of the earlier pause; otherwise this
    // pause would end by itself after ten minutes.
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING));
    EXPECT_EQ(QuodraSvc::DEFAULT_PAUSE_SECS, svc.pauseSecs.load());
}

// ---- the listener's refusal of a remote peer -------------------------------------------

// Every command that changes or controls the service, from a peer that is not
// on this machine while remote configuration is off: refused before it does
// anything.  The peer is noted on the command's socket, as an accept would.
TEST(RemotePeerRefusal, EveryCommandThatConfiguresIsRefused) {
    TempDir base;
    QuodraSvc svc;
    svc.config.setSettings(spoolSettings(base.path()));
    // The whole test rests on this setting being off, so stop here if the helper's settings ever
    // turn it on.
    ASSERT_FALSE(svc.config.settings()->allowRemoteConfig);
    auto listener = std::make_shared<IpcListener>(svc);
    boost::asio::io_context io;
    // Builds a socket that is never connected: notePeer() alone supplies the two ends, the peer's
    // and the service's. The peer's address is from a range reserved for documentation, so it
    // should not belong to the machine that runs the test.
    auto remoteSocket = [&io] {
        auto socket = std::make_shared<Ipc::Socket>(io);
        socket->notePeer(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 40000),
                         boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 5566));
        return socket;
    };
    const std::string refused = IpcListener::REMOTE_CFG_REFUSED_MSG;
    // The state, and below it the presence of the settings file, are taken before the first
    // command. The file is compared with what was there before, not expected to be absent, so it
    // does not matter whether one already existed.
    const SvcReqState stateBefore = svc.reqState.load();
    const Settings settings = *svc.config.settings();
    const bool settingsFileBefore = fs::exists(Settings::OLD_CFG_FILE_PATH());
    LogMark mark;

    // The command is handed straight to visit(), with no connection in between, and the answer is
    // read from its own fields. The socket must be set first, since the peer is noted there.
    auto save = std::make_shared<Ipc::SaveCfg>(listener, settings);
    save->socket = remoteSocket();
    listener->visit(*save);
    EXPECT_FALSE(save->ok);
    EXPECT_EQ(refused, save->msg);
    EXPECT_EQ(settingsFileBefore, fs::exists(Settings::OLD_CFG_FILE_PATH()));

    auto pause = std::make_shared<Ipc::Pause>(listener, true);
    pause->socket = remoteSocket();
    listener->visit(*pause);
    EXPECT_FALSE(pause->ok);
    EXPECT_EQ(refused, pause->msg);

    auto resume = std::make_shared<Ipc::Resume>(listener);
    resume->socket = remoteSocket();
    listener->visit(*resume);
    EXPECT_FALSE(resume->ok);
    EXPECT_EQ(refused, resume->msg);
    // One check covers both the pause and the resume: neither may have moved the state.
    EXPECT_EQ(stateBefore, svc.reqState.load());

    // A refused test answers in another way than the commands above: visit() still leaves a
    // runner, and the refusal comes out as a response line when the runner is stepped.
    auto test = std::make_shared<Ipc::TestCfg>(listener, settings);
    test->socket = remoteSocket();
    listener->visit(*test);
    ASSERT_TRUE(test->runner);
    // The condition does the work, so the body is empty. The cap of 100 steps ends the loop if the
    // runner keeps reporting another test.
    for (int steps = 0; test->runner->execNextTest() && steps < 100; ++steps) {
    }
    // Compares the whole queue, so one extra line from a test that did run would fail as well.
    EXPECT_EQ(std::deque<std::string>{Ipc::TST_LINE_START_ERR + refused}, test->respMsgs->lines);

    // A server call is configuration only with web settings of its own; the
    // refusal comes before any request goes out (port 9 would not answer).
    Inet::InetCfg own("test");
    own.srvURL = "http://127.0.0.1:9/";
    auto call = std::make_shared<Ipc::ServerRequest>(listener, "recent_uploads", json::Object(), &own);
    // Makes sure the call really carries web settings. Without them it would not count as
    // configuration, and the refusal below would not be put to the test.
    ASSERT_FALSE(call->jCall["inetCfg"].isAbsent());
    call->socket = remoteSocket();
    listener->visit(*call);
    // The reply takes the place of the request in jCall, so after a refusal the error is all that
    // is left in it.
    EXPECT_EQ("{\"error\":\"" + refused + "\"}", json::jsonToString(call->jCall, false));

    // Every refusal is accounted for; the lines of one peer are let through
    // once a second, the first of them naming the first command.
    // Refused pauses, until the log has told the count of the ones left out
    // (in a later refusal's line, or in a line of its own).
    const std::string line = "request refused to the remote peer 192.0.2.7: remote configuration is not allowed";
    // Five refusals so far: save, pause, resume, test and server call. From here on the count must
    // grow with each command sent, or the comparison below can no longer match.
    size_t sent = 5;
    // The condition has a side effect: each round that does not match sends one more refused pause
    // and waits 100 ms, which gives a held-back count the chance to be written. The test is for
    // equality, so a log that accounts for more refusals than were sent does not pass either.
    EXPECT_TRUE(waitUntil([&] {
        if (refusalsLogged(mark.text(), line, "remote peer 192.0.2.7") == sent)
            return true;
        auto again = std::make_shared<Ipc::Pause>(listener, false);
        again->socket = remoteSocket();
        listener->visit(*again);
        EXPECT_EQ(refused, again->msg);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    })) << mark.text();
    const std::string log = mark.text();
    // The save was the first command refused, so its name has to be in a line; the ones right
    // after it may have been held back.
    EXPECT_TRUE(contains(log, std::string("Ipc ") + save->name() + " request refused to the remote peer 192.0.2.7"))
        << log;
    // Stopped while svc, which the listener was built on, still exists; svc is destroyed at the
    // end of this scope.
    listener->stop();
}

// A peer whose end cannot be read (a connection reset before it was read),
// or whose end is on this machine but not in its socket table, is refused
// whatever remote configuration allows, and reads no key; a remote peer
// reads the key only when it may reconfigure.
TEST(PeerOfUnknownAccount, IsRefusedWhateverRemoteConfigurationAllows) {
    namespace ip = boost::asio::ip;
    // The last column is the kind of peer expected: just the final row is remote. The others
    // cannot be tied to an account, and must fare the same whether remote configuration is on or
    // off.
    const struct {
        const char* peer;
        unsigned short port;
        bool remote;
    } peers[] = {
        {"::", 0, false},  // what a reset connection gives
        {"0.0.0.0", 0, false},
        {"127.0.0.1", 40000, false},  // loopback, no such socket
        {"::ffff:127.0.0.1", 40001, false},
        {"192.0.2.7", 40000, true},
    };
    // With the setting off, all five peers are refused. With it on, just the remote one gets
    // through, which shows that the setting does not open the door to a peer that cannot be told.
    for (bool allow : {false, true}) {
        TempDir base;
        QuodraSvc svc;
        // A copy, because the settings in use are shared as const: the changes are made here and
        // the result is then handed over as a new object.
        Settings settings = *spoolSettings(base.path());
        settings.allowRemoteConfig = allow;
        settings.publicKey = "the node's key";
        svc.config.setSettings(std::make_shared<const Settings>(settings));
        auto listener = std::make_shared<IpcListener>(svc);
        boost::asio::io_context io;
        for (const auto& p : peers) {
            SCOPED_TRACE(std::string(p.peer) + ":" + std::to_string(p.port) + (allow ? " allowed" : ""));
            auto socket = std::make_shared<Ipc::Socket>(io);
            socket->notePeer(ip::tcp::endpoint(ip::make_address(p.peer), p.port),
                             ip::tcp::endpoint(ip::make_address("127.0.0.1"), 5566));
            // Read anew for each peer, so the check below compares with the state just before this
            // peer's own pause.
            const SvcReqState stateBefore = svc.reqState.load();

            auto pause = std::make_shared<Ipc::Pause>(listener, false);
            pause->socket = socket;
            listener->visit(*pause);
            auto get = std::make_shared<Ipc::GetCfg>(listener);
            get->socket = socket;
            listener->visit(*get);

            // True for one of the ten combinations, the remote peer with the setting on. It
            // decides both outcomes below, the pause and the key.
            const bool mayReconfigure = p.remote && allow;
            if (mayReconfigure) {
                // This asks about permission, not about the state, so an accepted pause and one
                // turned down because of the current state both pass.
                EXPECT_TRUE(pause->msg.empty() || pause->msg == "Current service state does not permit pause requests")
                    << pause->msg;
            } else {
                EXPECT_FALSE(pause->ok);
                EXPECT_EQ(p.remote ? IpcListener::REMOTE_CFG_REFUSED_MSG : IpcListener::NOT_ADMIN_REFUSED_MSG,
                          pause->msg);
                EXPECT_EQ(stateBefore, svc.reqState.load());
            }
            // Looks for the presence of the key and not for its text: a peer that may not
            // reconfigure gets a document without that entry.
            EXPECT_EQ(mayReconfigure, !get->jSetts["PublicKey"].isAbsent()) << json::jsonToString(get->jSetts, false);
        }
        listener->stop();
    }
}

// ---- the upload queue -----------------------------------------------------------------

namespace {

// Gives each test a service with settings but no main loop. Workers are put into the queue and
// their progress counters are set by the test itself, so what the queue reports can be checked
// step by step without an upload.
class QueueTest : public ::testing::Test {
protected:
    QueueTest() {
        svc.config.setSettings(spoolSettings(base.path()));
        svc.resetUploadPool(0);  // posted workers never run
    }
    // A test may have given the pool a thread. Resetting it here joins that thread while svc and
    // base, which a worker uses, still exist.
    ~QueueTest() override { svc.resetUploadPool(0); }

    // Enters the item without asking canUpload(), so a test can also queue the same path twice.
    // The worker is returned because its progress counter is what identifies its entry when it is
    // removed.
    std::shared_ptr<UploadThreadFunc> queue(const fs::path& p, bool needsMove = true) {
        auto w = std::make_shared<UploadThreadFunc>(svc, fs::path(p), needsMove);
        svc.addForExec(w);
        return w;
    }

    std::string desc() { return json::jsonToString(svc.queuedUploadsDesc(), false); }

    // Declared before svc, so it is there when the constructor builds the settings from its path,
    // and is destroyed after svc.
    TempDir base;
    QuodraSvc svc;
};

}  // namespace

TEST_F(QueueTest, EmptyQueue) {
    EXPECT_EQ(0u, svc.queuedUploads());
    EXPECT_EQ(R"({"vals":[]})", desc());
}

// Progress counts in thousandths and is shown as whole percents, rounded down: 427 gives 42% and
// 999 gives 99%, so 100% is not shown early. Zero has a meaning of its own, still pending, which
// is why 1 already reads as 0% uploaded.
TEST_F(QueueTest, StatusDocumentShowsProgress) {
    const std::vector<std::tuple<uint32_t, std::string>> cases = {
        {0, "Upload Pending"}, {1, "0% Uploaded"},  {9, "0% Uploaded"},
        {427, "42% Uploaded"}, {999, "99% Uploaded"}, {1000, "100% Uploaded"}};
    for (const auto& c : cases) {
        auto w = queue(base.path() / "in" / "doc.pdf");
        w->uploadProgress()->store(std::get<0>(c));
        EXPECT_EQ(R"({"vals":[{"name":"doc.pdf","sts":")" + std::get<1>(c) + R"("}]})", desc());
        // Takes the entry out again, as the next round compares the whole document and expects a
        // single item in it.
        svc.removeQueued(w->queuedPath(), w->uploadProgress().get());
    }
    EXPECT_EQ(0u, svc.queuedUploads());
}

TEST_F(QueueTest, APendingItemIsNotQueuedTwice) {
    // No file of this name is made: the answers below follow from the name and the queue.
    const fs::path p = base.path() / "in" / "a.pdf";
    EXPECT_TRUE(svc.canUpload(p));
    auto first = queue(p);
    // The first entry still has progress 0, so its file is taken to be in the incoming folder, and
    // a second worker would go for the same file.
    EXPECT_FALSE(svc.canUpload(p));
    // Moved out of the incoming folder: a new item of that name may come.
    first->uploadProgress()->store(1);
    EXPECT_TRUE(svc.canUpload(p));
    // Two entries now share one path. The path alone cannot tell them apart, which is why
    // removeQueued() also takes the address of the progress counter.
    auto second = queue(p);
    EXPECT_EQ(2u, svc.queuedUploads());
    EXPECT_FALSE(svc.canUpload(p));

    // Each worker removes only its own entry.
    svc.removeQueued(p, first->uploadProgress().get());
    EXPECT_EQ(1u, svc.queuedUploads());
    // The entry left is the second one, still at 0, so the path stays blocked. Had the wrong one
    // been removed, the first, at 1, would let it through.
    EXPECT_FALSE(svc.canUpload(p));
    // Removing an entry that is already gone must do nothing, and above all must not take the
    // other entry of that path.
    svc.removeQueued(p, first->uploadProgress().get());
    EXPECT_EQ(1u, svc.queuedUploads());
    svc.removeQueued(p, second->uploadProgress().get());
    EXPECT_EQ(0u, svc.queuedUploads());
    EXPECT_TRUE(svc.canUpload(p));
}

TEST_F(QueueTest, IgnorableExtensionsNeverEnter) {
    // The upper-case name shows that the comparison ignores case; the pdf after the loop shows
    // that an ordinary name still passes.
    for (const char* name : {"x.noqd", "y.NOQD", "z.ds_store", "w.db"})
        EXPECT_FALSE(svc.canUpload(base.path() / "in" / name)) << name;
    EXPECT_TRUE(svc.canUpload(base.path() / "in" / "w.pdf"));
}

TEST_F(QueueTest, AWorkerAfterTheRunOnlyLeavesTheQueue) {
    // Needs a real thread, as the worker itself has to notice that running is false, log the skip
    // and take its own entry out of the queue.
    svc.resetUploadPool(1);
    svc.config.running = false;
    LogMark mark;
    queue(base.path() / "in" / "late.pdf");
    svc.resetUploadPool(0);  // joins the one that ran
    EXPECT_EQ(0u, svc.queuedUploads());
    EXPECT_NE(std::string::npos, mark.text().find("Skipping upload for \"late.pdf\". Service is stopping uploads"));
}

// ---- the worker's pure rules ------------------------------------------------------------

TEST(WorkerRules, WaitsForAMove) {
    std::vector<int64_t> waits;
    int64_t total = 0;
    // The worker gives up at the test after the wait that passed 21599 s.
    for (int64_t w = 1; w <= 21599;) {
        w = UploadThreadFunc::nextMoveWait(w);
        waits.push_back(w);
        total += w;
    }
    // Each wait is twice the last plus 2: from 1 come 4, 10, 22 and so on. 12286 is still within
    // the limit, so one more wait of 24574 follows and ends the loop. Together that is 49120
    // seconds, a little over 13 and a half hours.
    EXPECT_EQ((std::vector<int64_t>{4, 10, 22, 46, 94, 190, 382, 766, 1534, 3070, 6142, 12286, 24574}), waits);
    EXPECT_EQ(49120, total);
}

TEST(WorkerRules, WaitsBetweenAttempts) {
    std::vector<int64_t> waits;
    for (int64_t w = 1, i = 0; i < 11; ++i)
        waits.push_back(w = UploadThreadFunc::nextRetryWait(w));
    // The same doubling, but just below 1500: 766 still becomes 1534, and 1534 then stays as it
    // is. The limit is on the wait that goes in, not on the one that comes out, so 1499 below
    // gives 3000.
    EXPECT_EQ((std::vector<int64_t>{4, 10, 22, 46, 94, 190, 382, 766, 1534, 1534, 1534}), waits);
    // After a long server wait, waits without a server value keep it.
    EXPECT_EQ(3600, UploadThreadFunc::nextRetryWait(3600));
    EXPECT_EQ(1500, UploadThreadFunc::nextRetryWait(1500));
    EXPECT_EQ(2 * 1499 + 2, UploadThreadFunc::nextRetryWait(1499));
}

namespace {

using Writer = FileFacts::Writer;

// By default a finished file: regular, readable, no writer. The inode number comes from the name
// and the time is fixed, so two looks made with the same name differ just in what a case sets,
// such as the size.
FileFacts fileFacts(const std::string& name, uint64_t size, Writer writer = Writer::none, int64_t mtimeNs = 1) {
    FileFacts f;
    f.name = name;
    f.type = FileFacts::Type::regular;
    f.readable = true;
    f.size = size;
    f.mtimeNs = mtimeNs;
    f.ino = std::hash<std::string>()(name);
    f.writer = writer;
    return f;
}

FileFacts otherFacts(const std::string& name, FileFacts::Type type) {
    FileFacts f;
    f.name = name;
    f.type = type;
    return f;
}

// The name is fixed, so two of these stand for two looks at the same file.
ItemFacts fileItem(uint64_t size, Writer writer = Writer::none, bool readable = true) {
    ItemFacts i;
    i.self = fileFacts("a.pdf", size, writer);
    i.self.readable = readable;
    return i;
}

// A folder that could be listed; the listing is the given entries. A case that needs a folder that
// does not list clears the flag afterwards.
ItemFacts folderItem(std::vector<FileFacts> entries, bool zipTaken = false) {
    ItemFacts i;
    i.self = otherFacts("scan", FileFacts::Type::folder);
    i.listed = true;
    i.entries = std::move(entries);
    i.zipTaken = zipTaken;
    return i;
}

}  // namespace

// The rule itself, on looks made up here: what the worker does with an item
// from one look to the next.
TEST(WorkerRules, ReadinessOfLooks) {
    using R = UploadThreadFunc::Readiness;
    // Same name, hence the same inode, with 10 and 5 bytes: a file that grew between two looks.
    const FileFacts a = fileFacts("a.pdf", 10), aShorter = fileFacts("a.pdf", 5);
    const FileFacts emptyDone = fileFacts("e.pdf", 0), emptyBeingWritten = fileFacts("e.pdf", 0, Writer::writing);
    ItemFacts missing;
    ItemFacts notListed = folderItem({a});
    notListed.listed = false;
    // The earlier look is a pointer so that null can mean there was none. The looks pointed to are
    // therefore named objects, declared before the table and alive until the loop is done.
    struct Case {
        const char* what;
        ItemFacts now;
        const ItemFacts* before;  // null: the first look
        bool forMove;
        R expected;
    };
    const ItemFacts grownFile = fileItem(10), fileWas = fileItem(5), aFolder = folderItem({a});
    const ItemFacts unknownWas = fileItem(10, Writer::unknown);
    const ItemFacts filling = folderItem({a, emptyBeingWritten}), fillingWas = folderItem({aShorter});
    const ItemFacts sub = folderItem({a, otherFacts("sub", FileFacts::Type::folder)});
    const ItemFacts onlyEmpty = folderItem({emptyDone}), none = folderItem({});
    const ItemFacts onlyLink = folderItem({otherFacts("l.pdf", FileFacts::Type::other)});
    const ItemFacts zipTaken = folderItem({a}, true);
    // A file known to have no writer is ready at the first look; with writers unknown, or for a
    // folder, two equal looks are needed. A change seen while something may still be writing gives
    // lookAgain, no change with a writer present gives notReady. With forMove false, an empty
    // folder or a taken zip name no longer holds a folder back, but an empty file still waits.
    const Case cases[] = {
        {"a file", fileItem(10), nullptr, true, R::ready},
        {"an empty file", fileItem(0), nullptr, true, R::notReady},
        {"an empty leftover file", fileItem(0), nullptr, false, R::notReady},
        {"a file that does not open", fileItem(10, Writer::unknown, false), nullptr, true, R::notReady},
        {"a file open for writing", fileItem(10, Writer::writing), nullptr, true, R::notReady},
        {"a leftover file open for writing", fileItem(10, Writer::writing), nullptr, false, R::notReady},
        {"a file open for writing that grew", fileItem(10, Writer::writing), &fileWas, true, R::lookAgain},
        {"a file that grew and was closed", grownFile, &fileWas, true, R::ready},
        {"writers unknown, first look", fileItem(10, Writer::unknown), nullptr, true, R::lookAgain},
        {"writers unknown, the same twice", fileItem(10, Writer::unknown), &unknownWas, true, R::ready},
        {"writers unknown, grown", fileItem(10, Writer::unknown), &fileWas, true, R::lookAgain},
        {"missing", missing, nullptr, true, R::notReady},
        {"a link, fifo or device", []{ ItemFacts i; i.self = otherFacts("l", FileFacts::Type::other); return i; }(),
         nullptr, true, R::notPlain},
        {"a folder, first look", aFolder, nullptr, true, R::lookAgain},
        {"a folder, the same twice", aFolder, &aFolder, true, R::ready},
        {"a folder whose file grew", aFolder, &fillingWas, true, R::lookAgain},
        {"a folder being filled, changed", filling, &fillingWas, true, R::lookAgain},
        {"a folder being filled, unchanged", filling, &filling, true, R::notReady},
        {"an empty folder", none, &none, true, R::notReady},
        {"a folder of empty files", onlyEmpty, &onlyEmpty, true, R::notReady},
        {"a leftover empty folder", none, &none, false, R::ready},
        {"a leftover folder of empty files", onlyEmpty, &onlyEmpty, false, R::ready},
        {"a folder with a sub-folder (refused later)", sub, &sub, true, R::ready},
        {"a folder holding only a link", onlyLink, &onlyLink, true, R::ready},
        {"a folder whose zip name is taken", zipTaken, &zipTaken, true, R::notReady},
        {"a leftover folder beside a zip of its name", zipTaken, &zipTaken, false, R::ready},
        {"a folder that does not list", notListed, &notListed, true, R::notReady},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, UploadThreadFunc::readiness(c.now, c.before, c.forMove)) << c.what;
}

// The looks at real entries, fed to the rule.
TEST(WorkerRules, ReadinessOfRealItems) {
    using R = UploadThreadFunc::Readiness;
    TempDir d;
    const fs::path out = d.path() / "out";
    fs::create_directories(out);
    writeFile(d.path() / "empty.pdf", "");
    writeFile(d.path() / "full.pdf", "x");
    writeFile(d.path() / "open.pdf", "being written");
    fs::create_directories(d.path() / "emptydir");
    fs::create_directories(d.path() / "scan");
    writeFile(d.path() / "scan" / "1.pdf", "1");
    fs::create_directories(d.path() / "emptyfiles");
    writeFile(d.path() / "emptyfiles" / "1.pdf", "");
    fs::create_directories(d.path() / "filling");
    writeFile(d.path() / "filling" / "1.pdf", "1");
    writeFile(d.path() / "filling" / "2.pdf", "");
    fs::create_directories(d.path() / "held");
    writeFile(d.path() / "held" / "1.pdf", "1");
    // The archive name of the folder "held" is thereby taken. Its content is like that of "scan",
    // which is ready, so the different result can come just from this file.
    writeFile(out / "held.zip", "an archive still waiting");
    // Both links point at items that are ready themselves, so the result shows that the link is
    // judged and not its target.
    fs::create_symlink(d.path() / "full.pdf", d.path() / "link.pdf");
    fs::create_directory_symlink(d.path() / "scan", d.path() / "linkdir");
    // Opening a fifo for reading normally blocks until a writer comes, so the look has to
    // recognise the type without getting stuck on it.
    ASSERT_EQ(0, ::mkfifo((d.path() / "fifo.pdf").c_str(), 0600));
    // Writers this process holds: the lease test sees them as any other's.
    UniqueFd writer1(::open((d.path() / "open.pdf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    UniqueFd writer2(::open((d.path() / "filling" / "2.pdf").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer1.valid() && writer2.valid());

    const std::vector<std::tuple<std::string, R>> cases = {
        {"empty.pdf", R::notReady},  {"full.pdf", R::ready},        {"open.pdf", R::notReady},
        {"emptydir", R::notReady},   {"scan", R::ready},            {"emptyfiles", R::notReady},
        {"filling", R::notReady},    {"held", R::notReady},         {"missing", R::notReady},
        {"link.pdf", R::notPlain},   {"linkdir", R::notPlain},      {"fifo.pdf", R::notPlain}};
    for (const auto& c : cases) {
        const std::string name = std::get<0>(c);
        const fs::path zip = ArchiveSwap::zipPathFromPath(out / name);
        // Two looks with nothing changed in between must compare equal. The second is judged
        // against the first, because a folder cannot be ready without an earlier look.
        const ItemFacts first = ItemFacts::of(d.path() / name, &zip);
        const ItemFacts second = ItemFacts::of(d.path() / name, &zip);
        EXPECT_TRUE(second.sameAs(first)) << name;
        EXPECT_EQ(std::get<1>(c), UploadThreadFunc::readiness(second, &first, true)) << name;
    }

    // Once the writers are gone, and the file grew meanwhile.
    const ItemFacts before = ItemFacts::of(d.path() / "open.pdf");
    EXPECT_EQ(Writer::writing, before.self.writer);
    // The descriptor was opened for appending, so the 9 bytes go after the 13 already there and
    // the file grows to 22. Without that they would overwrite the start and leave the size as it
    // was.
    ASSERT_TRUE(writeAll(writer1.get(), " and more", 9));
    writer1.reset();
    writer2.reset();
    const ItemFacts after = ItemFacts::of(d.path() / "open.pdf");
    EXPECT_EQ(Writer::none, after.self.writer);
    EXPECT_FALSE(after.sameAs(before));
    // Ready although the two looks differ: once it is known that no writer is left, a file needs
    // no second equal look.
    EXPECT_EQ(R::ready, UploadThreadFunc::readiness(after, &before, true));
    const ItemFacts filled = ItemFacts::of(d.path() / "filling");
    // 2.pdf is still empty, but nobody holds it any more and 1.pdf has content, so the folder
    // counts as filled.
    EXPECT_EQ(R::ready, UploadThreadFunc::readiness(filled, &filled, true));
}

// ---- the main loop on a thread of this process ---------------------------------------------

namespace {

// Runs the real main loop on a second thread, driven by settings on disk and by state requests,
// and follows it through its log. The constructor writes the settings; a test may write them again
// before start() or before a request that makes the loop load them anew.
class MainLoopTest : public ::testing::Test {
protected:
    MainLoopTest() : port(closedPort()) { writeSettings(port); }

    // A failed ASSERT leaves the test with the loop still running. It has to be stopped and joined
    // here, since it uses the members and destroying a joinable std::thread ends the program.
    ~MainLoopTest() override {
        if (loop.joinable()) {
            svc.signalStop();
            loop.join();
        }
    }

    // A registered node whose sites refuse every connection at once.
    void writeSettings(unsigned short ipcPort, const std::string& extra = "") {
        // The extra text goes in last, just before the closing brace. A test may repeat a key
        // there, such as SpoolerId, and counts on the later value being the one that is read.
        const std::string text = std::string("{") + R"("AccountId": "ACCT", "SpoolerId": 5, "KeyId": 1,)" +
                                 R"("PublicKey": "not a key", "SrvURL": "http://127.0.0.1:1/",)" +
                                 R"("SrvURL2": "http://127.0.0.1:1/", "IpcPort": )" + std::to_string(ipcPort) +
                                 R"(, "SmtpHost": ")" + smtp.url() + R"(", "SmtpSender": "svc@test",)" +
                                 R"("SmtpRecipient": "ops@test", "ReceiveFolder": ")" + in().string() +
                                 R"(", "SpoolFolder": ")" + out().string() + R"(", "BackupFolder": ")" +
                                 (base.path() / "backup").string() + "\"" + extra + "}";
        const fs::path p = Platform::inst()->defCfgPath();
        fs::create_directories(p.parent_path());
        writeFile(p, text);
    }

    // A failed ASSERT here leaves just this function. The loop is then not started, and the
    // calling test fails at its first wait for a log line.
    void start() {
        ASSERT_TRUE(svc.initSvc());
        loop = std::thread([this] { svc.svcMain(); });
    }

    // Counts from the mark on, not from the last call. To wait for a second run a test must ask
    // for 2, as the line of the first run would satisfy 1 at once.
    bool logged(const std::string& text, size_t times = 1) {
        return waitUntil([&] { return countOf(mark.text(), text) >= times; });
    }

    fs::path in() const { return base.path() / "in"; }
    fs::path out() const { return base.path() / "out"; }

    TempDir base;
    SmtpSink smtp;
    unsigned short port;
    LogMark mark;
    // Declared after the folder, the mail sink and the log mark, so these exist before the service
    // does and outlast it.
    QuodraSvc svc;
    std::thread loop;
};

}  // namespace

TEST_F(MainLoopTest, RunPauseResumeAndShutDown) {
    start();
    ASSERT_TRUE(logged("Svc running"));
    // Polled, not read once: the log line does not promise that the flag has already changed.
    EXPECT_TRUE(waitUntil([&] { return !svc.notRunning; }));
    EXPECT_TRUE(canConnect(port));
    EXPECT_TRUE(fs::is_directory(in()) && fs::is_directory(out()) && fs::is_directory(base.path() / "backup"));
    struct stat st;
    ASSERT_EQ(0, ::stat(in().c_str(), &st));
    // Mode 3777 in octal: everybody may read and write, setgid gives new files the folder's group,
    // and the sticky bit keeps accounts from deleting each other's files. The mask drops the file
    // type bits that st_mode also holds.
    EXPECT_EQ(07777u & (S_ISGID | S_ISVTX | 0777), st.st_mode & 07777u);

    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING));
    ASSERT_TRUE(logged("Svc paused. Listenning for UI requests only"));
    EXPECT_TRUE(logged("Ending run, waiting workers to exit (>= 0 queued/active uploads). Reason: pausing"));
    EXPECT_TRUE(svc.notRunning);
    EXPECT_TRUE(canConnect(port));

    EXPECT_FALSE(svc.signalStateChange(SVC_PAUSING));
    // While paused without a run, this is ignored and not refused: resuming loads the settings
    // anyway.
    EXPECT_FALSE(svc.signalStateChange(SVC_RECONFIGURATING));
    EXPECT_TRUE(logged("Svc state change ignored from pausing to reconfigurating"));

    EXPECT_TRUE(svc.signalStateChange(SVC_RESUMING));
    ASSERT_TRUE(logged("Svc running", 2));
    EXPECT_FALSE(svc.signalStateChange(SVC_RESUMING));

    svc.signalStop();
    // Joined here, so the checks that follow see a loop that has ended, and the destructor finds
    // nothing left to join.
    loop.join();
    EXPECT_NE(std::string::npos, mark.text().find("Reason: shutting down"));
    EXPECT_FALSE(canConnect(port));
}

TEST_F(MainLoopTest, CleaningRemovesBothFoldersAndPauses) {
    fs::create_directories(in());
    fs::create_directories(out());
    writeFile(in() / "empty.pdf", "");  // waits to be filled
    fs::create_directories(out() / "left");
    writeFile(out() / "left" / "1.pdf", "1");
    start();
    // Waits until a worker has tried the empty file, so that the cleaning starts with a run in
    // progress and work in hand.
    ASSERT_TRUE(logged("Cannot move "));
    EXPECT_TRUE(svc.signalStateChange(SVC_CLEANING));
    ASSERT_TRUE(logged("Svc paused. Listenning for UI requests only"));
    std::string log = mark.text();
    // Two items, the folder "left" and the file in it: what lies inside is counted too. These
    // lines are looked up without waiting, because the cleaning is logged before the pause.
    EXPECT_NE(std::string::npos, log.find("Cleaned 2 item(s) from \"" + out().string() + "\""));
    EXPECT_NE(std::string::npos, log.find("Cleaned 1 item(s) from \"" + in().string() + "\""));
    EXPECT_FALSE(fs::exists(in()));
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_EQ(QuodraSvc::DEFAULT_PAUSE_SECS, svc.pauseSecs.load());

    // Again while paused: accepted, nothing left to clean.
    EXPECT_TRUE(svc.signalStateChange(SVC_CLEANING));
    ASSERT_TRUE(logged("Svc paused. Listenning for UI requests only", 2));
    // Exactly one line with a count of 0 per folder: the second cleaning did run, and coped with
    // folders that were no longer there.
    EXPECT_EQ(1u, countOf(mark.text(), "Cleaned 0 item(s) from \"" + out().string() + "\""));
    EXPECT_EQ(1u, countOf(mark.text(), "Cleaned 0 item(s) from \"" + in().string() + "\""));

    // The next run makes the folders again.
    EXPECT_TRUE(svc.signalStateChange(SVC_RESUMING));
    ASSERT_TRUE(logged("Svc running", 2));
    EXPECT_TRUE(fs::is_directory(in()) && fs::is_directory(out()));
}

TEST_F(MainLoopTest, ATimedPauseResumesByItselfAndAClientPauseDoesNot) {
    start();
    ASSERT_TRUE(logged("Svc running"));
    // Nobody asks for the resume that follows: the loop makes that request itself when the second
    // is over.
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING, 1));
    ASSERT_TRUE(logged("Svc changing state from pausing to resuming"));
    ASSERT_TRUE(logged("Svc running", 2));
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING));
    EXPECT_EQ(QuodraSvc::DEFAULT_PAUSE_SECS, svc.pauseSecs.load());
    ASSERT_TRUE(logged("Svc paused. Listenning for UI requests only", 2));
}

TEST_F(MainLoopTest, UnloadableSettingsOnResumeEndTheService) {
    start();
    ASSERT_TRUE(logged("Svc running"));
    EXPECT_TRUE(svc.signalStateChange(SVC_PAUSING));
    ASSERT_TRUE(logged("Svc paused"));
    // The repeated SpoolerId makes the settings unusable. They are written during the pause, so
    // the resume is the first to load them.
    writeSettings(port, R"(, "SpoolerId": -1)");
    EXPECT_TRUE(svc.signalStateChange(SVC_RESUMING));
    // The loop ends by itself.
    auto ended = std::async(std::launch::async, [this] { loop.join(); });
    // std::thread has no join with a time limit, so the join runs in a task of its own and the
    // wait is on its future.
    ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(30)));
    EXPECT_NE(std::string::npos,
              mark.text().find("ERR:Initialization failed on resume/reconfigure. Exitting the OS daemon"));
    // Still the one line of the first run, so no second run was begun with the bad settings.
    EXPECT_EQ(1u, countOf(mark.text(), "Svc running"));
    auto mails = smtp.messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos,
              SmtpSink::dataOf(mails[0]).find(
                  "Failed to initialize! Shutting down the OS daemon. Contact customer service for help"));
}

TEST_F(MainLoopTest, ScanFailurePauses) {
    fs::create_directories(in());
    // The folder's name is taken by a file, so it can be neither made nor scanned. The service has
    // to pause with its port served, not end.
    writeFile(out(), "a file where the outgoing folder belongs");
    start();
    ASSERT_TRUE(logged("Svc paused. Listenning for UI requests only"));
    EXPECT_NE(std::string::npos, mark.text().find("Service can not start! Error while checking outgoing folder \"" +
                                                  out().string() + "\" for previous upload attemps. Message: "));
}

TEST_F(MainLoopTest, ReconfigurationMovesTheIpcServerToANewPort) {
    start();
    ASSERT_TRUE(logged("Svc running"));
    ASSERT_EQ(port, svc.ipcListener()->port());
    const unsigned short newPort = closedPort();
    // Written before the request, as the loop may load the settings as soon as the state changes.
    writeSettings(newPort);
    EXPECT_TRUE(svc.signalStateChange(SVC_RECONFIGURATING));
    ASSERT_TRUE(logged("Svc running", 2));
    EXPECT_EQ(newPort, svc.ipcListener()->port());
    EXPECT_TRUE(canConnect(newPort));
    // The old listener has to be gone by the time the second run is logged, not merely joined by
    // the new one.
    EXPECT_FALSE(canConnect(port));
}

TEST_F(MainLoopTest, AnUnregisteredNodePausesWithItsIpcPortOpen) {
    writeSettings(port, R"(, "AccountId": "")");
    start();
    ASSERT_TRUE(logged("WARNING:Failed to prepare for running. Pausing svc"));
    EXPECT_NE(std::string::npos, mark.text().find("ERR:This node is not registered"));
    EXPECT_TRUE(canConnect(port));
    // Unlike a failed resume, which ends the service and sends a mail, this is a state the user
    // can put right through the open port, so no mail goes out.
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_EQ(QuodraSvc::DEFAULT_PAUSE_SECS, svc.pauseSecs.load());
}
