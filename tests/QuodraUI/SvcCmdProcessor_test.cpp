// The hand-over of service replies and transfer failures from the proxies'
// I/O threads to the GUI thread: order, once each, the trace lines, the
// error text's way across, replies of the wrong form, and the end of a
// processor on the GUI thread.  Fired from plain threads, then through real
// proxies against the scripted service and the real QuodraSvc.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/thread.h>

#include "GuiTest.h"
#include "IpcCmdsQuodra.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "RawSocket.h"
#include "ScriptedService.h"
#include "SvcCmdProcessor.h"
#include "SvcProcess.h"

using namespace qdtest;

namespace {

// What a processor saw, all on the GUI thread unless `offGui` says so.
struct Seen {
    // One entry per visit or failure, in order of arrival. The tests compare these strings whole
    // or by their beginning, so the leading word ("ping", "Resume", "error") tells which handler
    // ran.
    std::vector<std::string> calls;
    // Counts calls made on another thread; such a call is still recorded, so a test sees both the
    // call and its wrong thread.
    int offGui = 0;
    bool ended = false;
    // Means something only once `ended` is true, since both are set in the destructor.
    bool endedOnGui = false;
};

// Records every reply and failure it receives.  `seen` outlives it.
class RecordingProc : public SvcCmdProcessor {
public:
    // The record is shared, not owned, because the tests read `ended` and `endedOnGui` after the
    // processor has been destroyed.
    RecordingProc(MainFrame* mf, std::shared_ptr<Seen> seen) : SvcCmdProcessor(mf), seen(std::move(seen)) {}
    ~RecordingProc() override {
        seen->ended = true;
        seen->endedOnGui = wxThread::IsMain();
    }

    void visit(Ipc::PingPong& cmd) override { note("ping " + std::to_string(cmd.respByte)); }
    void visit(Ipc::GetCfg& cmd) override {
        // Reads the reply as the client's windows do.
        std::unique_ptr<Settings> s = cmd.pSetts();
        // Reached only if the settings could be built. When pSetts() throws, as for
        // {"IgnoredExtension":[1]}, nothing is noted here and the command shows up as a failure
        // instead.
        note("GetCfg " + s->accountId + " " + s->strNodeId());
    }
    void visit(Ipc::Resume& cmd) override { note("Resume " + cmd.msg); }
    void visit(Ipc::SaveCfg& cmd) override { note(std::string("SaveCfg ") + (cmd.ok ? "ok" : "refused")); }
    // Records the text alone and leaves the command unread, so a test can put a decoy into the
    // command and see which of the two came across.
    bool errorInTransitGui(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        note("error " + text);
        return true;
    }

    std::shared_ptr<Seen> seen;

private:
    // Takes no lock: the tests read `calls` while pumping on the GUI thread, which is also where
    // these calls are expected to run.
    void note(const std::string& what) {
        if (!wxThread::IsMain())
            ++seen->offGui;
        seen->calls.push_back(what);
    }
};

// A processor that overrides nothing.
class SilentProc : public SvcCmdProcessor {
public:
    using SvcCmdProcessor::SvcCmdProcessor;
};

class SvcCmdProcessorTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        frame = new MainFrame();
        // A visible main window stays when its last processor ends.
        frame->Show();
        // The tests count TRACE lines in the log. The flag is global, so TearDown switches it off
        // again for whatever runs next.
        g_LogVerbose = true;
    }

    void TearDown() override {
        g_LogVerbose = false;
        GuiTest::TearDown();
    }

    // Replaces the proxy held by the main window, so call it before the first sendCmd of a test.
    // Tests that call dispatch or errorInTransit directly need no service.
    void useService(const std::string& port, const Ipc::Timeouts& t = Ipc::Timeouts()) {
        *frame->proxyHolder() = std::make_unique<Ipc::SvcProxy>("127.0.0.1", port, t);
    }

    // Returns once at least n calls are there, so a surplus call does not fail the wait; the exact
    // number has to be checked by comparing `calls`. Assert the result before indexing into
    // `calls`, which may be shorter after a timeout.
    bool waitCalls(const Seen& s, size_t n) {
        return pumpUntil([&] { return s.calls.size() >= n; });
    }

    MainFrame* frame = nullptr;
};

// The command takes a share in its processor, so a processor lives at least as long as any command
// made for it.
std::shared_ptr<Ipc::CmdI> resumeWithMsg(std::shared_ptr<Ipc::CmdProcessorI> p, const std::string& msg) {
    auto cmd = std::make_shared<Ipc::Resume>(std::move(p));
    cmd->msg = msg;
    return cmd;
}

TEST_F(SvcCmdProcessorTest, RepliesAndErrorsFromOtherThreadsArriveOnTheGuiThreadInOrderOnceEach) {
    const int perThread = 30;
    LogMark mark;
    auto seenA = std::make_shared<Seen>();
    auto seenB = std::make_shared<Seen>();
    auto procA = SvcCmdProcessor::create<RecordingProc>(frame, seenA);
    auto procB = SvcCmdProcessor::create<RecordingProc>(frame, seenB);
    EXPECT_EQ(2, frame->pendingRequests());

    // Two I/O threads, each with its own processor, replies and failures mixed.
    auto fire = [perThread](std::shared_ptr<RecordingProc> proc, std::string tag, std::vector<std::string>* fired) {
        // Both threads run this same body, but each has its own processor and its own `fired`
        // list, so the lists need no lock and may be read after the joins.
        for (int i = 0; i < perThread; ++i) {
            const std::string id = tag + std::to_string(i);
            auto cmd = resumeWithMsg(proc, id);
            // Every third command fails: for 30 commands these are i = 2, 5, ... 29, which makes
            // 10 failures among 20 replies. A failure overtaking a reply, or the reverse, would
            // change the recorded order.
            if (i % 3 == 2) {
                EXPECT_TRUE(proc->errorInTransit(cmd, "Resume request failed. " + id));
                fired->push_back("error Resume request failed. " + id);
            } else {
                proc->dispatch(cmd);
                fired->push_back("Resume " + id);
            }
        }
    };
    std::vector<std::string> firedA, firedB;
    std::thread a(fire, procA, "a", &firedA);
    std::thread b(fire, procB, "b", &firedB);
    a.join();
    b.join();

    ASSERT_TRUE(waitCalls(*seenA, perThread));
    // Pumping for A's calls delivers B's too, so this second wait may find its calls already
    // there.
    ASSERT_TRUE(waitCalls(*seenB, perThread));
    pumpFor(std::chrono::milliseconds(100));  // nothing arrives twice
    // Order is compared per processor only. How the two threads interleave differs from run to run
    // and is not checked.
    EXPECT_EQ(firedA, seenA->calls);
    EXPECT_EQ(firedB, seenB->calls);
    EXPECT_EQ(0, seenA->offGui + seenB->offGui);

    const std::string log = mark.text();
    // Replies and failures write the same pair of lines, hence 2 * 30 = 60 of each and not just
    // the 40 replies.
    EXPECT_EQ(size_t(2 * perThread), countOf(log, "TRACE:Cmd Resume queued to GUI. "));
    EXPECT_EQ(size_t(2 * perThread), countOf(log, "TRACE:Cmd Resume dispatched to GUI. "));

    procA.reset();
    procB.reset();
    // The count is awaited, not read at once, because the end of a processor may itself need a
    // turn of the event loop.
    EXPECT_TRUE(pumpUntil([&] { return frame->pendingRequests() == 0; }));
}

TEST_F(SvcCmdProcessorTest, OneCommandWritesOneQueuedAndOneDispatchedLineWithTheQueueLength) {
    LogMark mark;
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
    auto first = std::make_shared<Ipc::GetCfg>(proc);
    auto second = resumeWithMsg(proc, "x");
    std::thread io([&] {
        // A failure first, then a reply: both go through one queue, so they share its length in
        // the trace lines.
        proc->errorInTransit(first, "\"Get Configuration\" request failed. gone");
        proc->dispatch(second);
    });
    // Joining before any pumping keeps the GUI thread from taking the first command out early.
    // That fixes the lengths: 1 and 2 while queueing, then 1 and 0 while dispatching.
    io.join();
    ASSERT_TRUE(waitCalls(*seen, 2));
    const std::string log = mark.text();
    EXPECT_EQ(1u, countOf(log, "TRACE:Cmd \"Get Configuration\" queued to GUI. 1 now in queue"));
    EXPECT_EQ(1u, countOf(log, "TRACE:Cmd Resume queued to GUI. 2 now in queue"));
    EXPECT_EQ(1u, countOf(log, "TRACE:Cmd \"Get Configuration\" dispatched to GUI. 1 left in queue"));
    EXPECT_EQ(1u, countOf(log, "TRACE:Cmd Resume dispatched to GUI. 0 left in queue"));
}

struct ErrorTextCase {
    const char* name;
    std::string sent;
    std::string received;
};

TEST_F(SvcCmdProcessorTest, ErrorTextCrossesAsAnErrorWhateverItsBytes) {
    // Valid UTF-8 passes unchanged. Each byte that cannot be decoded becomes one U+FFFD (EF BF
    // BD), so the two bytes FF FE arrive as two of them. An empty text arrives as a single blank
    // and still counts as an error.
    const ErrorTextCase cases[] = {
        {"plain", "Resume request failed. Connection refused", "Resume request failed. Connection refused"},
        {"utf-8", "Resume request failed. caf\xC3\xA9", "Resume request failed. caf\xC3\xA9"},
        {"empty", "", " "},
        {"not utf-8", "Resume request failed. caf\xE9", "Resume request failed. caf\xEF\xBF\xBD"},
        {"nothing but bad bytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const ErrorTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
        // If the failure were delivered as an ordinary reply, the record would read "Resume must
        // not be read" instead of the error text.
        auto cmd = resumeWithMsg(proc, "must not be read");
        std::thread io([&] { proc->errorInTransit(cmd, c.sent); });
        io.join();
        ASSERT_TRUE(waitCalls(*seen, 1));
        EXPECT_EQ(std::vector<std::string>{"error " + c.received}, seen->calls);
    }
}

TEST_F(SvcCmdProcessorTest, TheLastReferenceDroppedOnAnotherThreadEndsTheProcessorOnTheGuiThread) {
    auto seen = std::make_shared<Seen>();
    std::mutex m;
    std::condition_variable cv;
    bool handled = false;
    {
        auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
        auto cmd = resumeWithMsg(proc, "late");
        // The I/O thread keeps the command (and with it the processor) until
        // after the GUI thread has handled the reply.
        std::thread io([&, cmd]() mutable {
            // `cmd` is the thread's own copy, captured by value; the lambda is mutable so that
            // this copy can be reset below. The time limit on the wait keeps the thread from
            // blocking for ever if the GUI side never reports back.
            cmd->processor->dispatch(cmd);
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return handled; });
            cmd.reset();
        });
        // The test gives up both of its references before pumping, so that the thread's copy is
        // the last one. Were either kept, the processor would be released on the GUI thread and
        // the hand-over would not be exercised.
        proc.reset();
        cmd.reset();
        ASSERT_TRUE(waitCalls(*seen, 1));
        // The reply has been handled, yet the thread's command still holds the processor, so it
        // must neither end nor leave the count of pending requests.
        EXPECT_FALSE(seen->ended);
        EXPECT_EQ(1, frame->pendingRequests());
        {
            // Set under the mutex, so the change cannot fall between the waiting thread's check of
            // `handled` and its going to sleep.
            std::lock_guard<std::mutex> lock(m);
            handled = true;
        }
        cv.notify_all();
        // After the join the last reference is certainly gone, and as nothing has been pumped
        // since, the processor must still be waiting for its end.
        io.join();
    }
    EXPECT_FALSE(seen->ended);  // handed over, not ended on the I/O thread
    ASSERT_TRUE(pumpUntil([&] { return seen->ended; }));
    EXPECT_TRUE(seen->endedOnGui);
    EXPECT_EQ(0, frame->pendingRequests());
}

TEST_F(SvcCmdProcessorTest, ProcessorWithoutOverridesTakesEverythingSilentlyAndCountsItsEnd) {
    ScriptedService svc;
    svc.script(Ipc::Resume::TAG, {ScriptedService::reply(R"({"ok":true})")});
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::close()});
    useService(svc.portText());
    {
        auto proc = SvcCmdProcessor::create<SilentProc>(frame);
        // The count goes by processor, not by command: it is 1 before anything is sent, and two
        // commands follow on the same processor.
        EXPECT_EQ(1, frame->pendingRequests());
        proc->sendCmd(std::make_shared<Ipc::Resume>(proc));
        proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    }
    // The test's own reference went with the block above, so the count reaches 0 only after the
    // reply and the dropped connection have both let go of their commands.
    EXPECT_TRUE(pumpUntil([&] { return frame->pendingRequests() == 0; }));
    EXPECT_TRUE(recorder().boxes().empty());
}

TEST_F(SvcCmdProcessorTest, FailedPingArrivesAsThePingsVisitNotAsAnError) {
    useService(std::to_string(closedPort()));
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
    proc->sendCmd(std::make_shared<Ipc::PingPong>(proc));
    ASSERT_TRUE(waitCalls(*seen, 1));
    // A ping that found no listener shows as response byte 0 in the normal visit; the real
    // service's answer is recorded as "ping 1" in the last test.
    EXPECT_EQ(std::vector<std::string>{"ping 0"}, seen->calls);
}

TEST_F(SvcCmdProcessorTest, ScriptedFaultsReachTheProcessorAsFailuresOnTheGuiThread) {
    ScriptedService svc;
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::silence()});
    svc.script(Ipc::Resume::TAG, {ScriptedService::close()});
    // This processor does not override badReplyGui, so a malformed reply is expected under "error"
    // like the silence and the dropped connection. ShapeProc below tells them apart.
    svc.script(Ipc::SaveCfg::TAG, {ScriptedService::reply("{not json")});
    // One second for an ordinary command, so that the silence ends soon.
    useService(svc.portText(), Ipc::Timeouts(0, 0, 1, 0, 0));
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);

    // Each command is awaited before the next is sent, which ties calls[0], calls[1] and calls[2]
    // to their commands.
    proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    ASSERT_TRUE(waitCalls(*seen, 1));
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; a text found further on gives npos. The rest of the message is left open.
    EXPECT_EQ(0u, seen->calls[0].rfind("error \"Get Configuration\" request failed. ", 0)) << seen->calls[0];

    proc->sendCmd(std::make_shared<Ipc::Resume>(proc));
    ASSERT_TRUE(waitCalls(*seen, 2));
    EXPECT_EQ(0u, seen->calls[1].rfind("error Resume request failed. ", 0)) << seen->calls[1];

    proc->sendCmd(std::make_shared<Ipc::SaveCfg>(proc, Settings(json::Object())));
    ASSERT_TRUE(waitCalls(*seen, 3));
    EXPECT_EQ(0u, seen->calls[2].rfind("error \"Save Configuration\" request failed. ", 0)) << seen->calls[2];
    EXPECT_EQ(0, seen->offGui);
}

TEST_F(SvcCmdProcessorTest, ReplyOfTheWrongFormIsThatCommandsFailureAndTheClientGoesOn) {
    ScriptedService svc;
    // An ignored-extension list with a number in it cannot become settings.
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply(R"({"IgnoredExtension":[1]})"),
                                  ScriptedService::reply(R"({"AccountId":"ACC","SpoolerId":7})")});
    useService(svc.portText());
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
    // Both commands are sent without waiting, and the scripted replies are used in turn: the first
    // cannot be read, the second must still arrive as a normal visit, with the number 7 as the
    // node's text.
    proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    ASSERT_TRUE(waitCalls(*seen, 2));
    EXPECT_EQ(0u, seen->calls[0].rfind("error \"Get Configuration\" request failed. JSON error: ", 0))
        << seen->calls[0];
    EXPECT_EQ("GetCfg ACC 7", seen->calls[1]);
}

// Records wrong-shaped replies apart from failed exchanges.
class ShapeProc : public RecordingProc {
public:
    using RecordingProc::RecordingProc;
    // Writes to `calls` directly, since note() is private to the base class, and uses the word
    // "bad" to set these entries apart from "error".
    bool badReplyGui(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        seen->calls.push_back("bad " + text);
        return true;
    }
};

TEST_F(SvcCmdProcessorTest, ReplyOfTheWrongShapeGoesToItsOwnHandlerAndAFailedExchangeDoesNot) {
    ScriptedService svc;
    // Sent as raw bytes in place of a framed reply, so that the client reads an impossible length.
    const std::string bound(8, '\xFF');
    // Replies are used up in order for each command type, so the entries in `cases` must keep the
    // same order as the replies scripted here.
    svc.script(Ipc::GetCfg::TAG, {ScriptedService::reply("{not json"), ScriptedService::reply("[1,2]"),
                                  ScriptedService::reply(R"({"IgnoredExtension":[1]})")});
    svc.script(Ipc::SaveCfg::TAG, {ScriptedService::reply(""), ScriptedService::rawReply(bound)});
    svc.script(Ipc::Resume::TAG, {ScriptedService::close()});
    useService(svc.portText());
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<ShapeProc>(frame, seen);
    struct Case {
        const char* what;
        // A factory, so that each case sends a fresh command that is built only when its turn
        // comes.
        std::function<std::shared_ptr<Ipc::CmdI>()> make;
        std::string head;
    };
    const Case cases[] = {
        {"not JSON", [&] { return std::make_shared<Ipc::GetCfg>(proc); },
         "bad \"Get Configuration\" request failed. Failed to deserialize response - "},
        {"an array", [&] { return std::make_shared<Ipc::GetCfg>(proc); },
         "bad \"Get Configuration\" request failed. Failed to deserialize response - "},
        {"settings the visit cannot read", [&] { return std::make_shared<Ipc::GetCfg>(proc); },
         "bad \"Get Configuration\" request failed. JSON error: "},
        {"an empty half", [&] { return std::make_shared<Ipc::SaveCfg>(proc, Settings(json::Object())); },
         "bad \"Save Configuration\" request failed. Invalid json response size 0"},
        {"a length out of bounds",
         [&] { return std::make_shared<Ipc::SaveCfg>(proc, Settings(json::Object())); },
         "bad \"Save Configuration\" request failed. Invalid json response size "},
        {"a dropped connection", [&] { return std::make_shared<Ipc::Resume>(proc); },
         "error Resume request failed. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list grows over all cases; waiting for one more than before makes back() the entry
        // of this case.
        const size_t before = seen->calls.size();
        proc->sendCmd(c.make());
        ASSERT_TRUE(waitCalls(*seen, before + 1));
        EXPECT_EQ(0u, seen->calls.back().rfind(c.head, 0)) << seen->calls.back();
    }
    EXPECT_EQ(0, seen->offGui);
}

TEST_F(SvcCmdProcessorTest, HeldBackReplyReachesItsProcessorAfterTheSendingWindowHasGone) {
    ScriptedService svc;
    svc.script(Ipc::Resume::TAG, {ScriptedService::hold(R"({"msg":"late"})")});
    useService(svc.portText());
    auto seen = std::make_shared<Seen>();
    {
        // Leaving this block stands for the window closing: the test's reference is gone while the
        // reply is still outstanding.
        auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
        proc->sendCmd(std::make_shared<Ipc::Resume>(proc));
    }
    // Waits until the service has the request in hand, so the checks below look at a command truly
    // under way and not at one still being sent.
    ASSERT_TRUE(pumpUntil([&] { return svc.heldCount() == 1; }));
    // Only the command in flight keeps the processor, and with it the
    // main window's pending request.
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(1, frame->pendingRequests());
    EXPECT_TRUE(seen->calls.empty());
    svc.releaseHeld();
    ASSERT_TRUE(waitCalls(*seen, 1));
    EXPECT_EQ("Resume late", seen->calls[0]);
    // Both conditions are awaited together, as the record and the window's count are separate
    // signs of the same end.
    EXPECT_TRUE(pumpUntil([&] { return seen->ended && frame->pendingRequests() == 0; }));
    EXPECT_TRUE(seen->endedOnGui);
}

TEST_F(SvcCmdProcessorTest, PingAndSettingsOfTheRealServiceArriveOnTheGuiThread) {
    SvcProcess svc;
    svc.start();
    // The port is used only after the service has logged that it is running; a ping sent too early
    // would come back as "ping 0".
    ASSERT_TRUE(svc.waitLog("Svc running"));
    useService(std::to_string(svc.ipcPort));
    auto seen = std::make_shared<Seen>();
    auto proc = SvcCmdProcessor::create<RecordingProc>(frame, seen);
    proc->sendCmd(std::make_shared<Ipc::PingPong>(proc));
    proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    ASSERT_TRUE(waitCalls(*seen, 2));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{"ping 1", "GetCfg TESTACCT 101"}), seen->calls);
    EXPECT_EQ(0, seen->offGui);
    EXPECT_TRUE(frame->svcProxy()->peerIsLoopback);
}

}  // namespace
