// A real service stub and real client proxies in one process, talking over
// 127.0.0.1.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "LogMark.h"
#include "RawSocket.h"
#include "SvcProxy.h"
#include "SvcStub.h"

using qdtest::BareCmd;
using qdtest::Collector;
using qdtest::EchoCmd;
using qdtest::Outcome;
using qdtest::contains;
using qdtest::le64;
using qdtest::waitUntil;

namespace {

// The initializer matters for its call: useTempRoot() runs during static initialisation, before
// any test body in this file starts.
const boost::filesystem::path& g_root = qdtest::useTempRoot();

// The stub is not started here, because tests need different address families and idle limits, and
// some run against another peer or a closed port. Proxies are locals of the test bodies, so they
// are gone before TearDown stops the stub.
class IpcEndToEnd : public ::testing::Test {
protected:
    std::shared_ptr<qdtest::TestListener> listener = std::make_shared<qdtest::TestListener>();
    // Built from listener, so it has to stay declared after it: members are initialised in
    // declaration order.
    qdtest::TestFactory factory{listener};
    std::unique_ptr<Ipc::SvcStub> stub;
    std::shared_ptr<Collector> client = std::make_shared<Collector>();

    // Asks for port 0, which lets the system pick a free port, so the number is known only once
    // the stub exists. The listener gets a plain pointer that owns nothing; stopStub() has to
    // clear it again.
    void startStub(bool forceIPv4 = true, unsigned maxIdleSecs = 600) {
        stub.reset(new Ipc::SvcStub(0, forceIPv4, factory.factory(), maxIdleSecs));
        listener->stub = stub.get();
    }

    // Held commands are dropped while the stub still exists, and the listener's pointer is cleared
    // only after the stub's destructor has returned, so it stays set while that destructor runs.
    // Calling this twice is harmless: a test may stop the stub itself and TearDown then repeats
    // it.
    void stopStub() {
        listener->dropHeld();
        stub.reset();
        listener->stub = nullptr;
    }

    // Dereferences stub, so startStub() must have run first. The value differs after a restart, so
    // do not keep it across one.
    std::string port() const { return std::to_string(stub->port()); }

    std::unique_ptr<Ipc::SvcProxy> newProxy(const Ipc::Timeouts& t = Ipc::Timeouts()) {
        return std::unique_ptr<Ipc::SvcProxy>(new Ipc::SvcProxy("127.0.0.1", port(), t));
    }

    // The optional flag becomes a boolean member of the request, such as "hold" or "throw", which
    // the service side acts on. With a null flag the request carries just its id, for example
    // {"id":1}.
    std::shared_ptr<EchoCmd> echo(int id, const char* flag = nullptr) {
        auto cmd = EchoCmd::withId(client, id);
        if (flag)
            cmd->req.setAt(flag, json::Value(true));
        return cmd;
    }

    void TearDown() override {
        stopStub();
        g_LogVerbose = false;  // once no thread of the stub is left
        client->clear();
    }
};

// Every command has exactly one outcome; returns them in command order.
std::vector<Outcome> oneOutcomeEach(Collector& c, const std::vector<std::shared_ptr<EchoCmd>>& cmds) {
    // A command without an outcome is reported and skipped, so the result can be shorter than cmds
    // and later entries then move down. Indexes match the commands only if every expectation here
    // held.
    std::vector<Outcome> out;
    for (const auto& cmd : cmds) {
        auto mine = c.outcomesOf(cmd);
        EXPECT_EQ(1u, mine.size()) << "command " << cmd->reqId();
        if (!mine.empty())
            out.push_back(mine[0]);
    }
    // Catches outcomes that belong to no command in the list. The collector must therefore hold
    // nothing else; a test that sent an extra command has to count for itself.
    EXPECT_EQ(cmds.size(), c.outcomes().size());
    return out;
}

} // namespace

TEST_F(IpcEndToEnd, PipelinedRepliesKeepRequestOrderWhenTheFirstFinishesLast) {
    startStub();
    auto proxy = newProxy();
    std::vector<std::shared_ptr<EchoCmd>> cmds = {echo(1, "hold"), echo(2), echo(3)};
    for (auto& c : cmds)
        proxy->sendCmd(c);

    // The service has every request while the first is still being handled,
    // and has finished the later two, yet nothing has been answered.
    ASSERT_TRUE(waitUntil([&] { return listener->seenEchoIds().size() == 3; }));
    // The listener saw 2 and 3 although 1 is still held, so requests are read ahead of replies.
    // That makes the empty outcome list below meaningful: the finished replies are waiting behind
    // the first one.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), listener->seenEchoIds());
    EXPECT_TRUE(client->outcomes().empty());

    listener->release();  // from a thread that is not the connection's
    ASSERT_TRUE(client->waitCount(3));
    auto outcomes = client->outcomes();
    ASSERT_EQ(3u, outcomes.size());
    // Arrival order is compared with sending order, and each reply's id with its own command, so a
    // reply matched to the wrong request would show up too.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(outcomes[i].failed) << outcomes[i].text;
        EXPECT_EQ(cmds[i], outcomes[i].cmd);
        EXPECT_EQ(i + 1, cmds[i]->respId());
    }
}

TEST_F(IpcEndToEnd, PingIsAnsweredByTheStubAndBareCommandsSendOnlyTheirTag) {
    startStub();
    auto proxy = newProxy();
    auto ping = std::make_shared<Ipc::PingPong>(client);
    auto bare = std::make_shared<BareCmd>(client);
    proxy->sendCmd(ping);
    proxy->sendCmd(bare);
    ASSERT_TRUE(client->waitCount(2));
    auto outcomes = client->outcomes();
    EXPECT_EQ(ping, outcomes[0].cmd);
    EXPECT_EQ(1, ping->respByte);
    EXPECT_EQ(bare, outcomes[1].cmd);
    EXPECT_TRUE(bare->resp["bare"].isTrue());
    // The ping is missing from this list because the stub answers it without involving the
    // listener; only the bare command gets that far.
    EXPECT_EQ((std::vector<std::string>{"Bare"}), listener->seenNames());
    EXPECT_TRUE(proxy->peerIsLoopback);
    // Done commands are unbound on the client (after their dispatch, so
    // look once the I/O thread is gone).
    proxy.reset();
    EXPECT_EQ(nullptr, ping->broker);
    EXPECT_EQ(nullptr, bare->socket);
}

// A processor that fails on every reply it is handed.
class ThrowingProcessor : public Collector {
public:
    // The outcome is recorded before the throw. The other way round, waitCount() would see nothing
    // and the test could not tell a lost reply from a broken processor.
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        Collector::dispatch(cmd);
        throw std::runtime_error("processor broke");
    }
};

// Three commands through a processor that throws must give exactly three outcomes, none failed:
// the exception may neither turn a delivered reply into a failure nor stop the commands behind it.
TEST_F(IpcEndToEnd, ProcessorThatThrowsOnAReplyStillSeesEachCommandOnce) {
    startStub();
    auto proxy = newProxy();
    auto broken = std::make_shared<ThrowingProcessor>();
    auto ping = std::make_shared<Ipc::PingPong>(broken);
    auto first = EchoCmd::withId(broken, 1);
    auto second = EchoCmd::withId(broken, 2);
    proxy->sendCmd(ping);
    proxy->sendCmd(first);
    proxy->sendCmd(second);
    ASSERT_TRUE(broken->waitCount(3));
    proxy.reset();  // joins the I/O thread: nothing more can arrive
    auto outcomes = broken->outcomes();
    ASSERT_EQ(3u, outcomes.size());
    for (const auto& o : outcomes)
        EXPECT_FALSE(o.failed) << o.text;
    EXPECT_EQ(1, ping->respByte);
    EXPECT_EQ(2, second->respId());
    broken->clear();  // its outcomes hold the commands, which hold it
}

TEST_F(IpcEndToEnd, UnknownTagClosesOnlyItsConnection) {
    startStub();
    auto p1 = newProxy();
    auto p2 = newProxy();
    // A completed echo proves that the second connection is open before the first one is broken,
    // so the later check covers an established connection and not a fresh one.
    auto before = echo(1);
    p2->sendCmd(before);
    ASSERT_TRUE(client->waitCount(1));

    // Tag 12 is one the service cannot turn into a command, so it fails before any handler is
    // chosen.
    auto unknown = std::make_shared<BareCmd>(client, 12);
    p1->sendCmd(unknown);
    // waitCount() works on the collector's running total, not on new arrivals: 1 after the first
    // echo, 2 with the failure, 4 with the two echoes that follow.
    ASSERT_TRUE(client->waitCount(2));
    auto failed = client->outcomesOf(unknown);
    ASSERT_EQ(1u, failed.size());
    EXPECT_TRUE(failed[0].failed);
    // A find() result of 0 means the text starts with this prefix. What follows is the system's
    // error text, which is left open.
    EXPECT_EQ(0u, failed[0].text.find("Bare request failed. IPC error ")) << failed[0].text;

    // The other connection and the stub go on; the first proxy reconnects.
    auto after = echo(2);
    auto again = echo(3);
    p2->sendCmd(after);
    p1->sendCmd(again);
    ASSERT_TRUE(client->waitCount(4));
    EXPECT_FALSE(client->outcomesOf(after).at(0).failed);
    EXPECT_FALSE(client->outcomesOf(again).at(0).failed);
    EXPECT_TRUE(contains(qdtest::logText(), ". Failed to generate next command"));
}

// Covers two places where a handler can throw: the echo fails while its request is deserialised,
// the bare command while it is processed. The two error texts checked below tell these stages
// apart.
TEST_F(IpcEndToEnd, HandlerThatThrowsFailsOnlyItsCommand) {
    startStub();
    auto p1 = newProxy();
    auto p2 = newProxy();
    auto jsonThrows = echo(1, "throw");
    p1->sendCmd(jsonThrows);
    ASSERT_TRUE(client->waitCount(1));
    EXPECT_TRUE(client->outcomesOf(jsonThrows).at(0).failed);
    // The stub may close the connection before it reports the failure to
    // its processor: wait for the report, so the two keep their order.
    ASSERT_TRUE(waitUntil([&] { return listener->errors().size() >= 1; }));

    // Set before the command is sent, since the service may handle it at once. It is cleared only
    // after the client has seen the failure.
    listener->bareThrows = true;
    auto bareThrows = std::make_shared<BareCmd>(client);
    p1->sendCmd(bareThrows);
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_TRUE(client->outcomesOf(bareThrows).at(0).failed);
    listener->bareThrows = false;

    ASSERT_TRUE(waitUntil([&] { return listener->errors().size() >= 2; }));
    auto errors = listener->errors();
    EXPECT_EQ("Echo request failed. Failed to deserialize request - boom", errors.at(0));
    EXPECT_EQ("Bare request failed. Failed to process request - bare boom", errors.at(1));

    auto ok1 = echo(3), ok2 = echo(4);
    p1->sendCmd(ok1);
    p2->sendCmd(ok2);
    ASSERT_TRUE(client->waitCount(4));
    EXPECT_FALSE(client->outcomesOf(ok1).at(0).failed);
    EXPECT_FALSE(client->outcomesOf(ok2).at(0).failed);
}

TEST_F(IpcEndToEnd, ClientCommandThatThrowsDoesNotStallTheQueue) {
    // Fails on the client while the request is being serialised. The inherited constructors let
    // make_shared build this derived type directly, so that the override is the one called.
    class Unwritable : public EchoCmd {
    public:
        using EchoCmd::EchoCmd;
        json::Object serializeReq() const override { throw json::Exc("JSON error: Serialization failed."); }
    };
    startStub();
    auto proxy = newProxy();
    auto bad = std::make_shared<Unwritable>(client);
    auto good = echo(2);
    proxy->sendCmd(bad);
    proxy->sendCmd(good);
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_EQ("Echo request failed. Failed to process request - JSON error: Serialization failed.",
              client->outcomesOf(bad).at(0).text);
    // The good command was queued behind the failing one, so its normal reply shows that the queue
    // moved on after the exception.
    EXPECT_FALSE(client->outcomesOf(good).at(0).failed);
    EXPECT_EQ(2, good->respId());
}

TEST_F(IpcEndToEnd, IdleConnectionGetsAPingBeforeTheNextCommand) {
    startStub();
    auto proxy = newProxy();
    proxy->keepAliveSecs = 1;
    auto first = echo(1);
    proxy->sendCmd(first);
    ASSERT_TRUE(client->waitCount(1));
    // 1200 ms is 200 ms past the 1 s keep-alive limit, so the connection counts as idle when the
    // next command is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto second = echo(2);
    proxy->sendCmd(second);
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_FALSE(client->outcomesOf(second).at(0).failed);
    // No ping before the first command of a new connection; one after idling.
    EXPECT_EQ((std::vector<int>{EchoCmd::TAG, Ipc::PingPong::TAG, EchoCmd::TAG}), factory.tags());
}

TEST_F(IpcEndToEnd, ConnectionDroppedByTheIdleSweepReconnectsQuietly) {
    // Switched on before the stub and its threads exist, just as TearDown switches it off after
    // they are gone.
    g_LogVerbose = true;
    startStub(true, 1);
    auto proxy = newProxy();
    proxy->keepAliveSecs = 1;
    auto first = echo(1);
    proxy->sendCmd(first);
    ASSERT_TRUE(client->waitCount(1));

    // 2.2 s is longer than both the stub's 1 s idle limit and the proxy's 1 s keep-alive, so the
    // connection is due for the sweep and the next command comes after an idle spell.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    qdtest::RawConn newcomer(stub->port());  // the sweep runs on an accept
    ASSERT_TRUE(waitUntil([] { return contains(qdtest::logText(), "IpcStub found connection that has been idle too long"); }));

    auto second = echo(2);
    proxy->sendCmd(second);
    ASSERT_TRUE(client->waitCount(2));
    // Exactly two outcomes, the second a success: the loss of the old connection must not reach
    // the client as a failure or as an extra outcome.
    auto outcomes = client->outcomes();
    ASSERT_EQ(2u, outcomes.size());
    EXPECT_FALSE(outcomes[1].failed) << outcomes[1].text;
    EXPECT_EQ(2, second->respId());
}

TEST_F(IpcEndToEnd, HandshakeGoesFirstOnEveryNewConnection) {
    startStub();
    // Handshakes report to a collector of their own, so the counts on client cover the echoes
    // alone.
    auto handshakes = std::make_shared<Collector>();
    Ipc::SvcProxy proxy(Ipc::SvcProxy::HostPort("127.0.0.1", port()), Ipc::Timeouts(),
                        [handshakes] { return std::make_shared<BareCmd>(handshakes); });
    auto first = echo(1);
    proxy.sendCmd(first);
    ASSERT_TRUE(client->waitCount(1));
    // The first reply has already arrived, so the reset has no command in flight to fail; it just
    // forces a second connection and with it a second handshake.
    proxy.resetConnection();
    auto second = echo(2);
    proxy.sendCmd(second);
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_FALSE(client->outcomesOf(second).at(0).failed);
    EXPECT_EQ((std::vector<int>{BareCmd::TAG, EchoCmd::TAG, BareCmd::TAG, EchoCmd::TAG}), factory.tags());
    EXPECT_TRUE(handshakes->waitCount(2));
    handshakes->clear();
}

TEST_F(IpcEndToEnd, ClosedConnectionLeavesNoDeadlineBehind) {
    startStub();
    auto proxy = newProxy(Ipc::Timeouts(0, 0, 1, 0, 0));
    auto waiting = echo(1, "hold");
    proxy->sendCmd(waiting);
    ASSERT_TRUE(waitUntil([&] { return listener->heldCount() == 1; }));
    // Reset only once the service holds the request. By then the client is waiting for the reply,
    // and the 1 s deadline is the one under test.
    proxy->resetConnection();
    ASSERT_TRUE(client->waitCount(1));
    EXPECT_EQ("Echo request failed. IPC connection was reset", client->outcomes().at(0).text);
    // The reply's deadline went with the connection: it neither fires later
    // nor closes a connection opened meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(contains(qdtest::logText(), "timeout detected"));

    // Again, now with a connection opened at once after the reset, its reply
    // awaited beyond the old deadline (the web time-out is the default 61 s).
    qdtest::LogMark mark;
    auto second = echo(2, "hold");
    proxy->sendCmd(second);
    // The count is 2 although the first connection is gone: the listener keeps held requests after
    // their connection has ended. By the same count the third one below makes 3.
    ASSERT_TRUE(waitUntil([&] { return listener->heldCount() == 2; }));
    proxy->resetConnection();
    ASSERT_TRUE(client->waitCount(2));
    auto meanwhile = echo(3, "hold");
    // Gives this command a different time-out from the 1 s one, so a time-out within the 1.5 s
    // wait could only be left over from the reset connection.
    meanwhile->timeoutId = Ipc::Timeouts::WEB;
    proxy->sendCmd(meanwhile);
    ASSERT_TRUE(waitUntil([&] { return listener->heldCount() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(contains(mark.text(), "timeout detected"));
    EXPECT_TRUE(client->outcomesOf(meanwhile).empty());
    // Releases all three held requests, but the first two had their one outcome at the reset. Only
    // the third adds to the total, which becomes 3.
    listener->release();
    ASSERT_TRUE(client->waitCount(3));
    ASSERT_EQ(1u, client->outcomesOf(meanwhile).size());
    EXPECT_FALSE(client->outcomesOf(meanwhile).at(0).failed) << client->outcomesOf(meanwhile).at(0).text;
    EXPECT_EQ(3, meanwhile->respId());
}

// The connection ends while a request is still being written (reset by the
// client, or closed on a reply it could not read), and a command is sent
// as soon as that request has failed: the new command goes out whole and
// once, on a connection of its own.  The peer holds the new connection's
// connect pending until the command has been handed to the proxy.
TEST_F(IpcEndToEnd, ACommandSentRightAfterAConnectionEndedGoesOutOnceOnTheNextConnection) {
    const std::string echoTag(1, char(EchoCmd::TAG));
    const std::string nextReq = "{\"id\":3}";
    // A reset leaves one command to fail, the big one. With a bad reply the small command fails as
    // well, hence the counts 2 and then 3 instead of 1 and then 2.
    for (const bool badReply : {false, true}) {
        SCOPED_TRACE(badReply ? "a reply that cannot be read" : "a reset");
        // Both rounds share the collector, so it must be emptied for the counts to start from zero
        // again.
        client->clear();
        qdtest::AcceptingListener peer;
        Ipc::SvcProxy proxy("127.0.0.1", std::to_string(peer.port()), Ipc::Timeouts(0, 0, 10, 0, 0));
        auto small = echo(1);
        auto big = echo(2);
        // 16 << 20 is 16 MiB. The peer reads just the tag of this request, so the write cannot
        // finish and is still under way when the connection ends.
        big->req.setAt("pad", json::Value(std::string(16 << 20, 'x')));  // more than the socket buffers hold
        if (badReply)
            proxy.sendCmd(small);
        proxy.sendCmd(big);
        std::unique_ptr<qdtest::RawConn> first = peer.accept();
        ASSERT_TRUE(first);
        if (badReply) {
            // A request is one tag byte, an 8-byte little-endian length and the JSON text.
            // {"id":1} has 8 characters, so 1 + 8 + 8 = 17 bytes are read here.
            ASSERT_EQ(echoTag + le64(8) + "{\"id\":1}", first->recv(17));
        }
        ASSERT_EQ(echoTag, first->recv(1));  // the rest of the big request now waits on this side
        qdtest::RawConn filler(peer.port());  // fills the listener's queue
        if (badReply) {
            // A reply has no tag, only the length and the text. The length 2 is correct for "{x",
            // so the reply arrives whole and fails because it is not valid JSON.
            ASSERT_TRUE(first->send(le64(2) + "{x"));
        } else {
            proxy.resetConnection();
        }
        ASSERT_TRUE(client->waitCount(badReply ? 2 : 1));
        EXPECT_TRUE(client->outcomesOf(big).at(0).failed);

        auto next = echo(3);
        proxy.sendCmd(next);
        // The filler connected first, so it is accepted first. The returned connection is a
        // temporary and closes at the end of this statement.
        ASSERT_TRUE(peer.accept());  // the filler: the proxy's connect may go through now
        std::unique_ptr<qdtest::RawConn> second = peer.accept();
        ASSERT_TRUE(second);
        // The first bytes on the new connection must be the new command's tag, length and text,
        // again 17 bytes. Any remainder of the big request would show up here as a mismatch.
        EXPECT_EQ(echoTag + le64(nextReq.size()) + nextReq, second->recv(1 + 8 + nextReq.size()));
        EXPECT_EQ("", second->recv(1, 300));  // nothing more: no second tag or request

        ASSERT_TRUE(second->send(le64(nextReq.size()) + nextReq));
        ASSERT_TRUE(client->waitCount(badReply ? 3 : 2));
        ASSERT_EQ(1u, client->outcomesOf(next).size());
        EXPECT_FALSE(client->outcomesOf(next).at(0).failed) << client->outcomesOf(next).at(0).text;
        EXPECT_EQ(3, next->respId());
    }
}

TEST_F(IpcEndToEnd, SilentServiceHitsTheTimeOut) {
    startStub();
    auto proxy = newProxy(Ipc::Timeouts(0, 1, 1, 0, 0));
    // Both requests are held by the service, so neither reply can come before the deadline.
    auto front = echo(1, "hold");
    auto queued = echo(2, "hold");
    proxy->sendCmd(front);
    proxy->sendCmd(queued);
    ASSERT_TRUE(client->waitCount(2));
    auto outcomes = oneOutcomeEach(*client, {front, queued});
    // The command at the front had a pending read that was cancelled, so its text carries that
    // error and the time-out. The one queued behind it had no operation of its own and reports the
    // time-out alone.
    EXPECT_EQ("Echo request failed. IPC error Operation canceled. Also IPC operation timed out", outcomes[0].text);
    EXPECT_EQ("Echo request failed. IPC operation timed out", outcomes[1].text);
    const std::string log = qdtest::logText();
    EXPECT_TRUE(contains(log, "WARNING:IpcProxy connection ")) << log;
    // The text is matched exactly as logged, with no space after the full stop.
    EXPECT_TRUE(contains(log, " timeout detected.Closing it forcefully.")) << log;

    // The next command opens a new connection without the old time-out.
    auto next = echo(3);
    proxy->sendCmd(next);
    ASSERT_TRUE(client->waitCount(3));
    EXPECT_FALSE(client->outcomesOf(next).at(0).failed) << client->outcomesOf(next).at(0).text;
}

TEST_F(IpcEndToEnd, PingToASilentServiceReachesItsProcessorWithZero) {
    qdtest::SilentListener silent;
    Ipc::SvcProxy proxy("127.0.0.1", std::to_string(silent.port()), Ipc::Timeouts(0, 1, 0, 0, 0));
    auto ping = std::make_shared<Ipc::PingPong>(client);
    proxy.sendCmd(ping);
    ASSERT_TRUE(client->waitCount(1));
    auto outcomes = client->outcomes();
    // A ping reports a dead peer through respByte and not through a failed outcome: 0 here, 1 when
    // the stub answered. A processor has to look at the byte.
    EXPECT_FALSE(outcomes[0].failed);
    EXPECT_EQ(0, ping->respByte);
    EXPECT_TRUE(contains(qdtest::logText(), " timeout detected.Closing it forcefully."));
}

TEST_F(IpcEndToEnd, ConnectFailureFailsEachQueuedCommandWithItsOwnAttempt) {
    const std::string closed = std::to_string(qdtest::closedPort());
    Ipc::SvcProxy proxy("127.0.0.1", closed, Ipc::Timeouts());
    std::vector<std::shared_ptr<EchoCmd>> cmds = {echo(1), echo(2), echo(3)};
    for (auto& c : cmds)
        proxy.sendCmd(c);
    ASSERT_TRUE(client->waitCount(3));
    for (const auto& o : oneOutcomeEach(*client, cmds)) {
        EXPECT_TRUE(o.failed);
        EXPECT_EQ("Echo request failed. IPC error Connection refused", o.text);
    }
    // Three warnings for three commands: a refused connect fails only the command that caused it,
    // and the next one tries again.
    EXPECT_EQ(3u, qdtest::countOf(qdtest::logText(), "WARNING:IpcProxy failed to connect to 127.0.0.1:" + closed +
                                                         ". IPC error Connection refused"));
}

TEST_F(IpcEndToEnd, DestroyingAProxyWhileItCannotConnectFailsEveryCommandOnce) {
    std::vector<std::shared_ptr<EchoCmd>> cmds = {echo(1), echo(2), echo(3)};
    {
        Ipc::SvcProxy proxy("127.0.0.1", std::to_string(qdtest::closedPort()), Ipc::Timeouts());
        for (auto& c : cmds)
            proxy.sendCmd(c);
    }
    // The proxy's destructor has returned by now, so no outcome can still be on its way and the
    // count is final.
    auto outcomes = oneOutcomeEach(*client, cmds);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].failed);
        // Only part of the text is checked for the first command, because its connect attempt may
        // already have started and added its own error.
        EXPECT_TRUE(contains(outcomes[i].text, "IPC client is stopping")) << outcomes[i].text;
        if (i > 0) {  // no new attempt for the rest
            EXPECT_EQ("Echo request failed. IPC client is stopping", outcomes[i].text);
        }
    }
}

TEST_F(IpcEndToEnd, GracefulDestroyLetsCommandsInFlightFinish) {
    startStub();
    std::vector<std::shared_ptr<EchoCmd>> cmds;
    {
        auto proxy = newProxy();
        // Opens the connection first, so the five commands that follow go out on an established
        // one and are not caught while it is still connecting.
        auto warm = echo(0);
        proxy->sendCmd(warm);
        ASSERT_TRUE(client->waitCount(1));
        for (int i = 1; i <= 5; ++i) {
            auto c = echo(i);
            // The delay makes it likely that the proxy is destroyed while replies are outstanding;
            // without it they might all be back before the scope ends.
            c->req.setAt("sleepMs", json::Value(30));
            cmds.push_back(c);
            proxy->sendCmd(c);
        }
    }
    // The destructor has returned: every command has its one outcome.
    auto outcomes = client->outcomes();
    // Five delayed commands plus the warm-up echo. The extra one is why oneOutcomeEach() is not
    // used here.
    ASSERT_EQ(6u, outcomes.size());
    for (auto& c : cmds) {
        auto mine = client->outcomesOf(c);
        ASSERT_EQ(1u, mine.size());
        EXPECT_FALSE(mine[0].failed) << mine[0].text;
        EXPECT_EQ(c->reqId(), c->respId());
    }
}

TEST_F(IpcEndToEnd, ForcefulDisconnectFailsCommandsInFlight) {
    startStub();
    auto proxy = newProxy();
    std::vector<std::shared_ptr<EchoCmd>> cmds = {echo(1, "hold"), echo(2, "hold"), echo(3, "hold")};
    for (auto& c : cmds)
        proxy->sendCmd(c);
    ASSERT_TRUE(waitUntil([&] { return listener->heldCount() == 3; }));
    // The argument asks for a forceful stop: commands in flight fail at once, where plain
    // destruction lets them finish.
    proxy->disconnect(true);
    proxy->disconnect(true);  // does nothing
    ASSERT_TRUE(client->waitCount(3));
    // Destroying the proxy before counting makes sure a second outcome for some command would have
    // arrived and be counted.
    proxy.reset();
    for (const auto& o : oneOutcomeEach(*client, cmds)) {
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(contains(o.text, "IPC client is stopping")) << o.text;
    }
}

TEST_F(IpcEndToEnd, StubShutDownWithCommandsInFlightEndsEachOnce) {
    startStub();
    auto proxy = newProxy();
    std::vector<std::shared_ptr<EchoCmd>> cmds;
    for (int i = 1; i <= 6; ++i) {
        auto c = echo(i);
        c->req.setAt("sleepMs", json::Value(100));
        cmds.push_back(c);
        proxy->sendCmd(c);
    }
    // Stopping only after a request was seen puts the shutdown in the middle of the work; the 100
    // ms per command leaves others unfinished.
    ASSERT_TRUE(waitUntil([&] { return !listener->seenEchoIds().empty(); }));
    stopStub();
    ASSERT_TRUE(client->waitCount(cmds.size()));
    proxy.reset();
    auto outcomes = oneOutcomeEach(*client, cmds);
    // Whatever was answered came in order, before every failure.
    bool failedYet = false;
    // How many commands succeed depends on timing, so only the order is checked. Two successes
    // followed by four failures pass; a success after a failure does not.
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].failed)
            failedYet = true;
        else {
            EXPECT_FALSE(failedYet) << "reply after a failure at " << i;
            EXPECT_EQ(cmds[i]->reqId(), cmds[i]->respId());
        }
    }
}

TEST_F(IpcEndToEnd, RequestSizeBoundHoldsOverTheWire) {
    startStub();
    auto proxy = newProxy(Ipc::Timeouts(0, 0, 60, 0, 0));  // 10 MiB on a slow (instrumented) build
    // Counts the bytes around the padding: {"id":1} is 8 and ,"pad":"" is 9, together 17. The pad
    // of MAX_REQ_SIZE - 17 characters then makes the request exactly as long as allowed. Id 2 has
    // one digit too, so the same overhead holds for it.
    const size_t overhead = json::jsonToString(echo(1)->req, false).size() + std::string(",\"pad\":\"\"").size();
    auto largest = echo(1);
    largest->req.setAt("pad", json::Value(std::string(Ipc::JsonCmdBase::MAX_REQ_SIZE - overhead, 'p')));
    auto tooLarge = echo(2);
    tooLarge->req.setAt("pad", json::Value(std::string(Ipc::JsonCmdBase::MAX_REQ_SIZE - overhead + 1, 'p')));
    // One after the other: a refused request closes its connection, and
    // with it any reply still on its way.
    proxy->sendCmd(largest);
    ASSERT_TRUE(client->waitCount(1));
    EXPECT_FALSE(client->outcomesOf(largest).at(0).failed);
    EXPECT_EQ(1, largest->respId());
    proxy->sendCmd(tooLarge);
    ASSERT_TRUE(client->waitCount(2));
    EXPECT_TRUE(client->outcomesOf(tooLarge).at(0).failed);
    // The client can see the closed connection before the listener is told of the error, so the
    // report has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !listener->errors().empty(); }));
    // 10485761 is the 10 MiB bound of 10485760 plus the one extra padding character.
    EXPECT_EQ("Echo request failed. Invalid json request size10485761", listener->errors().at(0));
}

TEST_F(IpcEndToEnd, ListenerKindAndPeerAddress) {
    g_LogVerbose = true;
    startStub(true);
    {
        auto proxy = newProxy();
        auto c = echo(1);
        proxy->sendCmd(c);
        ASSERT_TRUE(client->waitCount(1));
    }
    EXPECT_EQ("127.0.0.1", listener->peers().at(0));
    std::string log = qdtest::logText();
    EXPECT_TRUE(contains(log, "TRACE:IpcStub listener: IPv4 socket opened on port " + port())) << log;
    EXPECT_FALSE(contains(log, "failed to open IPv6 listener"));
    EXPECT_TRUE(contains(log, "TRACE:IpcStub received new connection "));
    // The old stub is stopped explicitly because startStub() would construct the new one before
    // destroying the old.
    stopStub();

    // Dual stack: an IPv4 peer arrives as an IPv4-mapped address (or, where
    // IPv6 cannot be opened, through the IPv4 fallback).
    startStub(false);
    {
        auto proxy = newProxy();
        auto c = echo(2);
        proxy->sendCmd(c);
        // The collector was not cleared after the first half, so the second echo brings the total
        // to 2.
        ASSERT_TRUE(client->waitCount(2));
    }
    log = qdtest::logText();
    // Which branch runs depends on whether the host can open an IPv6 socket. The port in the text
    // is the new stub's, so a line from the first half does not match by accident.
    if (contains(log, "IpcStub listener: IPv6/4 socket opened on port " + port()))
        EXPECT_EQ("::ffff:127.0.0.1", listener->peers().back());
    else
        EXPECT_TRUE(contains(log, "WARNING:IpcStub failed to open IPv6 listener (OS error: ")) << log;
}

TEST_F(IpcEndToEnd, StopIsOnceAndATakenPortThrows) {
    startStub(true);
    // The first stub still listens on this port, so the constructor itself throws and no second
    // stub comes into being.
    EXPECT_THROW(Ipc::SvcStub(stub->port(), true, factory.factory(), 600), boost::system::system_error);
    EXPECT_TRUE(contains(qdtest::logText(), "ERR:IpcStub failed to setup listener: "));
    // Only the first call reports that it started the stop. TearDown later destroys a stub that
    // has already finished.
    EXPECT_TRUE(stub->signalStop());
    EXPECT_FALSE(stub->signalStop());
    stub->waitToFinish();
}

TEST(IpcHostPort, Parse) {
    // The text is split at the last colon if only digits, or nothing, follow it. So "::1" without
    // brackets becomes host ":" and port "1", while "svc.example:12a" stays whole and takes the
    // default port. A trailing colon gives an empty port, not the default. An empty host becomes
    // "localhost".
    struct Case {
        std::string text, host, port;
    } cases[] = {
        {"[::1]:45654", "::1", "45654"},
        {"svc.example", "svc.example", "45654"},
        {"svc.example:", "svc.example", ""},
        {"svc.example:12a", "svc.example:12a", "45654"},
        {"::1", ":", "1"},
        {"", "localhost", "45654"},
        {":80", "localhost", "80"},
        {"10.1.2.3:8080", "10.1.2.3", "8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ipc::SvcProxy::HostPort hp(c.text, false, "45654");
        EXPECT_EQ(c.host, hp.host);
        EXPECT_EQ(c.port, hp.port);
    }
    EXPECT_EQ("localhost", Ipc::SvcProxy::HostPort("", "45654").host);
    const std::string digits = "0123", mixed = "01a";
    EXPECT_TRUE(Ipc::SvcProxy::HostPort::allAreDigits(digits.begin(), digits.end()));
    // An empty range counts as all digits, which agrees with "svc.example:" being split into a
    // host and an empty port.
    EXPECT_TRUE(Ipc::SvcProxy::HostPort::allAreDigits(digits.end(), digits.end()));
    EXPECT_FALSE(Ipc::SvcProxy::HostPort::allAreDigits(mixed.begin(), mixed.end()));
}
