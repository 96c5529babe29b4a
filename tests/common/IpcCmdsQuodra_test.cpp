// Every client-to-service command end to end, a real client proxy talking to
// a real service stub, with stand-in processors on both sides; and the
// documents each command writes and reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "QuodraIpcHarness.h"
#include "RawSocket.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// The initialiser sits at namespace scope, so the call runs during static initialisation, ahead of
// the test bodies and the temporary folders they create.
const fs::path& g_root = useTempRoot();

// Builds a fresh object on each call, so a test may blank fields in its own copy without touching
// another's. Both passwords are literals ending in "-secret", which lets a test search a document
// for them. Account, spooler id, key id and public key together make isNodeRegistered() hold,
// which the key read-out test relies on.
Settings sampleSettings() {
    Settings s{parse(R"({"AccountId":"acc","SpoolerId":7,"KeyId":3,"PublicKey":"PUBKEY",
        "ProxyPassword":"proxy-secret","SmtpPass":"smtp-secret","SmtpHost":"mail.example","UseProxy":true,
        "ProxyURI":"http://proxy:3128","ConcurrentUploads":4})")};
    return s;
}

// The order of the members matters: the proxy is made from svc, so svc is declared first, and C++
// then also destroys it last. Replies outlive a single exchange, so the recorded lists grow over a
// test and later checks see the earlier entries too.
class QuodraCmds : public ::testing::Test {
protected:
    FakeService svc;
    std::shared_ptr<FakeReplies> replies = std::make_shared<FakeReplies>();
    std::unique_ptr<Ipc::SvcProxy> proxy = svc.newProxy();

    // Sends `cmd` and waits for its one outcome.
    template <class Cmd>
    void exchange(const std::shared_ptr<Cmd>& cmd) {
        // Counted before the send, because the outcome can arrive on another thread before
        // sendCmd() returns. Errors count as well as replies, so a failed command ends the wait
        // too. The helper suits commands with one outcome; a configuration test that streams lines
        // would be left at its first line.
        size_t before = replies->seen().size() + replies->errors().size();
        proxy->sendCmd(cmd);
        // A failed ASSERT leaves this helper alone; the calling test runs on and its own checks
        // then see a command without its reply.
        ASSERT_TRUE(replies->waitCount(before + 1));
    }

    void TearDown() override {
        // The proxy goes first, so that it is gone by the time the record of replies, which also
        // keeps the commands handed back, is emptied.
        proxy.reset();
        replies->clear();
    }
};

}  // namespace

// Each case: a command, its tag, name and time-out.
TEST(QuodraCmdFacts, TagsNamesAndTimeouts) {
    auto p = std::make_shared<FakeReplies>();
    Settings s{json::Object()};
    // The tags are the bytes that open a request on the wire (TagOnlyCommandsOnTheWire sends 3, 4,
    // 6 and 11 by hand), so changing one breaks clients and services built apart. Names of more
    // than one word carry their own quotes, since they go straight into messages such as "Drop
    // File" request failed; Resume and Pause stand bare.
    struct Case {
        std::shared_ptr<Ipc::CmdI> cmd;
        int tag;
        const char* name;
        int timeout;
    } cases[] = {
        {std::make_shared<Ipc::IsRunning>(p), 3, "\"Is Running\"", Ipc::Timeouts::DEFAULT},
        {std::make_shared<Ipc::GetCfg>(p), 4, "\"Get Configuration\"", Ipc::Timeouts::DEFAULT},
        {std::make_shared<Ipc::SaveCfg>(p, s), 5, "\"Save Configuration\"", Ipc::Timeouts::DEFAULT},
        {std::make_shared<Ipc::Resume>(p), 6, "Resume", Ipc::Timeouts::DEFAULT},
        {std::make_shared<Ipc::Pause>(p), 7, "Pause", Ipc::Timeouts::DEFAULT},
        {std::make_shared<Ipc::ServerRequest>(p), 8, "\"Server Call\"", Ipc::Timeouts::WEB},
        {std::make_shared<Ipc::TestCfg>(p, s), 9, "\"Test Configuration\"", Ipc::Timeouts::WEB},
        {std::make_shared<Ipc::FileDrop>(p, "x"), 10, "\"Drop File\"", Ipc::Timeouts::FILE},
        {std::make_shared<Ipc::GetUploads>(p), 11, "\"Get Uploads\"", Ipc::Timeouts::DEFAULT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tag, c.cmd->tag) << c.name;
        EXPECT_STREQ(c.name, c.cmd->name());
        EXPECT_EQ(c.timeout, c.cmd->reqTimeoutId()) << c.name;
    }
}

TEST(QuodraCmdFacts, Documents) {
    auto p = std::make_shared<FakeReplies>();
    Ipc::IsRunning running(p);
    // A false flag is written by leaving it out, so an empty document and "not running" are the
    // same thing on the wire.
    EXPECT_EQ("{}", compact(running.serializeResp()));
    running.running = true;
    EXPECT_EQ(R"({"resp":true})", compact(running.serializeResp()));
    // The flag is still true from the lines above, so the check shows two things: a number 1 does
    // not count as true, and reading a reply overwrites the old value instead of keeping it.
    running.deserializeResp(parse(R"({"resp":1})"));
    EXPECT_FALSE(running.running);

    Ipc::Pause pause(p);
    EXPECT_EQ("{}", compact(pause.serializeReq()));
    EXPECT_EQ(R"({"delAll":true})", compact(Ipc::Pause(p, true).serializeReq()));
    pause.deserializeReq(parse(R"({"delAll":1})"));
    EXPECT_FALSE(pause.delAll);

    // Each case: the reply fields, and the ok/msg document.
    struct Case {
        bool ok;
        const char* msg;
        const char* doc;
    } cases[] = {
        {false, "", "{}"},
        {true, "", R"({"ok":true})"},
        {false, "nope", R"({"msg":"nope"})"},
        {true, "3 current uploads", R"({"ok":true,"msg":"3 current uploads"})"},
    };
    // Each field is written on its own account: ok when true, msg when not empty. A refusal
    // without a reason is therefore the plain "{}".
    for (const Case& c : cases)
        EXPECT_EQ(c.doc, compact(Ipc::okMsgToDoc(c.ok, c.msg)));
    struct Read {
        const char* doc;
        bool ok;
        const char* msg;
    } reads[] = {
        {R"({"ok":true,"msg":5})", true, ""},
        {R"({"ok":1,"msg":"m"})", false, "m"},
        {"{}", false, ""},
    };
    for (const Read& r : reads) {
        Ipc::Resume resume(p);
        // The old text is there to be overwritten. With {"ok":true,"msg":5} the message has the
        // wrong type and with "{}" it is absent; both must leave msg empty, or a reply would show
        // the text of an earlier one.
        resume.msg = "old";
        resume.deserializeResp(parse(r.doc));
        EXPECT_EQ(r.ok, resume.ok) << r.doc;
        EXPECT_EQ(r.msg, resume.msg) << r.doc;
        Ipc::FileDrop drop(p, "x");
        drop.deserializeResp(parse(r.doc));
        EXPECT_EQ(r.ok, drop.ok) << r.doc;
        EXPECT_EQ(r.msg, drop.msg) << r.doc;
    }

    // The bound is 30 characters: a text of exactly 30 comes back whole, while 31 give the first
    // 30 followed by three dots.
    EXPECT_EQ(std::string(30, 'a'), Ipc::dumpReqOrResp(json::Object(), std::string(30, 'a').c_str(), 30));
    EXPECT_EQ(std::string(30, 'a') + "...", Ipc::dumpReqOrResp(json::Object(), std::string(31, 'a').c_str(), 31));
}

TEST(QuodraCmdFacts, ServerRequestAccessors) {
    auto p = std::make_shared<FakeReplies>();
    json::Object params = parse(R"({"code":"X1"})");
    // Without connection settings the inetCfg key is left out of the document altogether, and
    // pInetCfg() reports that as a null pointer, not as an error.
    Ipc::ServerRequest plain(p, "register_node", params, nullptr);
    EXPECT_EQ(R"({"method":"register_node","params":{"code":"X1"}})", compact(plain.serializeReq()));
    EXPECT_EQ(nullptr, plain.pInetCfg());
    EXPECT_EQ("register_node", plain.callName());
    EXPECT_EQ(R"({"code":"X1"})", compact(plain.jParams()));

    Inet::InetCfg inet("7.0.1");
    inet.srvURL = "https://mine.example/";
    inet.useProxy = false;
    // Settings that are false or unset are left out, so useProxy does not show in the document.
    // Neither does the "7.0.1" given to the constructor, yet the copy read back below still
    // compares equal to the original.
    Ipc::ServerRequest withInet(p, "recent_uploads", json::Object(), &inet);
    EXPECT_EQ(R"({"method":"recent_uploads","params":{},"inetCfg":{"SrvURL":"https://mine.example/",)"
              R"("UseDefaultProxy":true,"AuthenticateWithProxy":true,"UseAccountCredentials":true}})",
              compact(withInet.serializeReq()));
    std::unique_ptr<Inet::InetCfg> back = withInet.pInetCfg();
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == inet);

    // Each case: a received document whose accessors refuse it.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"params":{}})", "Expected type: string"},
        {R"({"method":5,"params":{}})", "Expected type: string"},
        {R"({"method":"m","params":[]})", "Expected type: object"},
        {R"({"method":"m"})", "Expected type: object"},
        {R"({"method":"m","params":{},"inetCfg":null})", "Expected type: object"},
    };
    // Reading a malformed request succeeds; the types are checked when an accessor asks for a
    // part. The three calls run in order and the first to throw ends the case: a missing method
    // stops in callName(), a missing or array params in jParams(). An inetCfg that is null is
    // refused in pInetCfg(), unlike one that is absent.
    for (const Case& c : cases) {
        Ipc::ServerRequest cmd(p);
        cmd.deserializeReq(parse(c.doc));
        try {
            cmd.callName();
            cmd.jParams();
            cmd.pInetCfg();
            ADD_FAILURE() << c.doc;
        } catch (const json::Exc& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << c.doc << ": " << e.what();
        }
    }
}

TEST_F(QuodraCmds, IsRunning) {
    for (bool running : {false, true}) {
        svc.listener->running = running;
        auto cmd = std::make_shared<Ipc::IsRunning>(replies);
        exchange(cmd);
        // The reply is read into the very object that was sent, so the test looks at its own
        // command once exchange() has returned.
        EXPECT_EQ(running, cmd->running);
    }
    EXPECT_EQ((std::vector<std::string>{"IsRunning", "IsRunning"}), replies->seen());
}

TEST_F(QuodraCmds, GetCfgNeverCarriesPasswords) {
    svc.listener->settings.reset(new Settings(sampleSettings()));
    auto cmd = std::make_shared<Ipc::GetCfg>(replies);
    exchange(cmd);
    EXPECT_EQ((std::vector<std::string>{"GetCfg"}), replies->seen());

    // The expected document goes through the same filter as the service's answer, so a password
    // the filter let through would appear on both sides and still compare equal. The two
    // isAbsent() checks further down do not depend on the filter and catch that.
    json::Object expected = Settings::withoutPasswords(sampleSettings().serialize());
    expected.setAt(Ipc::GetCfg::PROXY_PWD_HELD, json::Value(true));
    expected.setAt(Ipc::GetCfg::SMTP_PWD_HELD, json::Value(true));
    EXPECT_EQ(compact(expected), compact(cmd->jSetts));
    EXPECT_TRUE(cmd->jSetts["ProxyPassword"].isAbsent());
    EXPECT_TRUE(cmd->jSetts["SmtpPass"].isAbsent());
    EXPECT_EQ("PUBKEY", cmd->jSetts["PublicKey"].asStringSafe());

    std::unique_ptr<Settings> got = cmd->pSetts();
    // The two blanked passwords are the whole difference allowed between what the service holds
    // and what the client reads; the flags checked after the comparison tell the client that the
    // blanks stand for values still held.
    Settings want = sampleSettings();
    want.inetCfg.proxyPassword.clear();
    want.emailCfg.smtpPass.clear();
    EXPECT_TRUE(*got == want);
    EXPECT_TRUE(got->proxyPasswordHeld);
    EXPECT_TRUE(got->smtpPassHeld);
}

TEST_F(QuodraCmds, SaveCfgCarriesTheSettingsAndTheOkMsgReply) {
    const Settings settings = sampleSettings();
    // ok and msg travel independently of each other, so the cases include a refusal with no reason
    // and a success that carries a remark.
    struct Case {
        bool ok;
        const char* msg;
    } cases[] = {{true, ""}, {false, ""}, {false, "Invalid settings"}, {true, "1 current upload likely"}};
    for (const Case& c : cases) {
        svc.listener->replyOk = c.ok;
        svc.listener->replyMsg = c.msg;
        auto cmd = std::make_shared<Ipc::SaveCfg>(replies, settings);
        exchange(cmd);
        EXPECT_EQ(c.ok, cmd->ok);
        EXPECT_EQ(c.msg, cmd->msg);
    }
    // The service received the document as the client serialised it,
    // passwords included (they are the user's new values).
    const std::string sent = "SaveCfg " + compact(settings.serialize());
    EXPECT_EQ(std::vector<std::string>(4, sent), svc.listener->seen());
    // Guards the comparison above: if serialize() dropped the passwords, the sent and the expected
    // text would lack them alike and still match.
    EXPECT_NE(std::string::npos, sent.find("proxy-secret"));

    Ipc::SaveCfg received(replies);
    received.deserializeReq(settings.serialize());
    EXPECT_TRUE(*received.pSetts() == settings);
}

TEST_F(QuodraCmds, PauseAndResume) {
    svc.listener->replyOk = true;
    svc.listener->replyMsg = "2 current uploads likely to be discontinued";
    auto pauseAll = std::make_shared<Ipc::Pause>(replies, true);
    auto pause = std::make_shared<Ipc::Pause>(replies);
    exchange(pauseAll);
    exchange(pause);
    // Each exchange() has waited for its outcome, so both pauses were answered with the earlier
    // reply and the new values reach the resume alone.
    svc.listener->replyOk = false;
    svc.listener->replyMsg = "Current service state does not permit resume requests";
    auto resume = std::make_shared<Ipc::Resume>(replies);
    exchange(resume);

    EXPECT_EQ((std::vector<std::string>{"Pause delAll=1", "Pause delAll=0", "Resume"}), svc.listener->seen());
    EXPECT_EQ((std::vector<std::string>{"Pause", "Pause", "Resume"}), replies->seen());
    EXPECT_TRUE(pauseAll->ok);
    EXPECT_EQ("2 current uploads likely to be discontinued", pause->msg);
    EXPECT_FALSE(resume->ok);
    EXPECT_EQ("Current service state does not permit resume requests", resume->msg);
}

TEST_F(QuodraCmds, ServerRequestIsReplacedByTheReply) {
    Inet::InetCfg inet("7.0.1");
    inet.srvURL = "https://mine.example/";
    auto withInet = std::make_shared<Ipc::ServerRequest>(replies, "register_node", parse(R"({"code":"X1"})"), &inet);
    auto plain = std::make_shared<Ipc::ServerRequest>(replies, "recent_uploads", json::Object(), nullptr);
    exchange(withInet);
    exchange(plain);
    EXPECT_EQ((std::vector<std::string>{"ServerRequest register_node {\"code\":\"X1\"} inet=https://mine.example/",
                                        "ServerRequest recent_uploads {} inet=none"}),
              svc.listener->seen());
    // jCall holds the request before the exchange and the reply after it. callName() therefore now
    // reads the method out of the reply, and a caller who still needs the request's own method or
    // params has to keep them before sending.
    EXPECT_EQ(svc.listener->serverReply, compact(withInet->jCall));
    EXPECT_EQ("reply", withInet->callName());
    EXPECT_EQ(nullptr, plain->pInetCfg());
}

TEST_F(QuodraCmds, GetUploads) {
    auto cmd = std::make_shared<Ipc::GetUploads>(replies);
    exchange(cmd);
    EXPECT_EQ(svc.listener->uploads, compact(cmd->jUploads));
    EXPECT_EQ((std::vector<std::string>{"GetUploads"}), replies->seen());
}

// The commands without request bytes are answered on their tag alone, and
// every reply is a JSON half ("{}" when empty).
TEST_F(QuodraCmds, TagOnlyCommandsOnTheWire) {
    svc.listener->settings.reset(new Settings(sampleSettings()));
    json::Object readOut = Settings::withoutPasswords(sampleSettings().serialize());
    readOut.setAt(Ipc::GetCfg::PROXY_PWD_HELD, json::Value(true));
    readOut.setAt(Ipc::GetCfg::SMTP_PWD_HELD, json::Value(true));
    // One connection serves the four commands in turn, so a byte too many or too few in one reply
    // would shift the length read for the next and fail that case.
    RawConn conn(svc.port());
    struct Case {
        char tag;
        std::string doc;
    } cases[] = {
        {3, "{}"},
        {6, "{}"},
        {11, svc.listener->uploads},
        {4, compact(readOut)},
    };
    for (const Case& c : cases) {
        // The request is the single tag byte, with no length or document after it. The service
        // must answer at once; if it waited for a request half, the read below would get nothing.
        ASSERT_TRUE(conn.send(std::string(1, c.tag)));
        std::string len = conn.recv(8);
        ASSERT_EQ(8u, len.size());
        uint64_t n = 0;
        // The length is copied straight into an integer, so the eight bytes are in the machine's
        // own byte order. For "{}" it is 2, and exactly that many bytes are then read as the
        // document.
        std::memcpy(&n, len.data(), 8);
        EXPECT_EQ(c.doc, conn.recv(n)) << int(c.tag);
    }
}

// ---- the configuration test ------------------------------------------------------

namespace {

// Runs a list of tests; each test appends its lines.  With `waitFor` set, a
// test first waits until the client has received every line sent before it.
class ListRunner : public Ipc::TestCfg::TestRunnerI {
public:
    ListRunner(Ipc::TestCfg& cmd, std::vector<std::vector<std::string>> tests,
               std::function<bool(size_t)> waitFor = nullptr)
        : m_cmd(cmd), m_tests(std::move(tests)), m_waitFor(std::move(waitFor)) {}

    // Returns whether tests remain after this one, not whether this one passed. With two tests the
    // first call returns true (1 < 2) and the second false (2 < 2).
    bool execNextTest() override {
        // With an empty list the first call ends here without adding a line. The same check keeps
        // a call made after the end from reading past the list.
        if (m_next >= m_tests.size())
            return false;
        // The wait comes before the next test's lines and asks for those of the earlier tests. On
        // a time-out the runner adds a line of its own, which makes the comparison of the received
        // lines fail and says where streaming stopped. That line is not counted in m_sent.
        if (m_waitFor && !m_waitFor(m_sent))
            m_cmd.lockAndAddToLines("client did not see line " + std::to_string(m_sent) + " in time");
        for (const auto& line : m_tests[m_next]) {
            m_cmd.lockAndAddToLines(std::string(line));
            ++m_sent;
        }
        return ++m_next < m_tests.size();
    }

private:
    // Held by reference, so the command has to outlive the runner made for it.
    Ipc::TestCfg& m_cmd;
    std::vector<std::vector<std::string>> m_tests;
    std::function<bool(size_t)> m_waitFor;
    size_t m_next = 0;
    size_t m_sent = 0;
};

}  // namespace

TEST_F(QuodraCmds, TestCfgStreamsEachLineAsItIsProduced) {
    // Atomic, because the client's side raises it while the runner on the service's side reads it.
    std::atomic<size_t> linesAtClient{0};
    replies->onLine = [&](const std::string&) { ++linesAtClient; };
    svc.listener->makeRunner = [&](Ipc::TestCfg& cmd) {
        std::vector<std::vector<std::string>> tests = {
            {"  Testing log folder ...", "+ Passed Log folder test."},
            {},  // a test without lines sends nothing
            {"  Testing access ...", "* Failed primary service test.", "    -> Error: x"},
            {std::string(70000, 'L')},  // longer than one read piece
        };
        // This makes the streaming itself testable. The four tests wait for 0, 2, 2 and 5 lines at
        // the client before they go on. A service that kept the lines back until the end would
        // stall at the second test, run into the ten seconds and add the runner's complaint to the
        // output.
        return std::unique_ptr<Ipc::TestCfg::TestRunnerI>(new ListRunner(cmd, tests, [&](size_t sent) {
            return waitUntil([&] { return linesAtClient.load() >= sent; }, std::chrono::milliseconds(10000));
        }));
    };
    const Settings settings = sampleSettings();
    auto cmd = std::make_shared<Ipc::TestCfg>(replies, settings);
    proxy->sendCmd(cmd);
    // Seven outcomes: 2 + 0 + 3 + 1 lines, then the end. exchange() would not do here, as it
    // returns after the first one.
    ASSERT_TRUE(replies->waitCount(7));

    EXPECT_EQ((std::vector<std::string>{"line   Testing log folder ...", "line + Passed Log folder test.",
                                        "line   Testing access ...", "line * Failed primary service test.",
                                        "line     -> Error: x", "line " + std::string(70000, 'L'), "end"}),
              replies->seen());
    EXPECT_TRUE(replies->errors().empty());
    EXPECT_EQ((std::vector<std::string>{"TestCfg " + compact(settings.serialize())}), svc.listener->seen());

    // Six copies, then the command itself; all share the queue, which keeps
    // its closing entry.
    auto cmds = replies->cmds();
    ASSERT_EQ(7u, cmds.size());
    EXPECT_EQ(cmd, cmds.back());
    // Every line is handed to the client on a separate copy of the command, so a receiver can hold
    // on to one while more arrive. The copies share the queue but take neither the settings, with
    // their passwords, nor the runner.
    for (size_t i = 0; i < 6; ++i) {
        auto copy = std::dynamic_pointer_cast<Ipc::TestCfg>(cmds[i]);
        ASSERT_TRUE(copy);
        EXPECT_NE(cmd, copy);
        EXPECT_EQ(cmd->respMsgs, copy->respMsgs);
        EXPECT_EQ("{}", compact(copy->jSetts));
        EXPECT_FALSE(copy->runner);
    }
    std::string line;
    EXPECT_FALSE(cmd->getRespLine(line));
    EXPECT_EQ(1u, cmd->respMsgs->lines.size());
    EXPECT_EQ("", cmd->respMsgs->lines.front());
}

TEST_F(QuodraCmds, TestCfgWithoutLinesEndsAtOnce) {
    svc.listener->makeRunner = [](Ipc::TestCfg& cmd) {
        // The first call of the runner returns false with nothing queued, so the end is the one
        // outcome and exchange() fits.
        return std::unique_ptr<Ipc::TestCfg::TestRunnerI>(new ListRunner(cmd, {}));
    };
    auto cmd = std::make_shared<Ipc::TestCfg>(replies, Settings{json::Object()});
    exchange(cmd);
    EXPECT_EQ((std::vector<std::string>{"end"}), replies->seen());
    ASSERT_EQ(1u, replies->cmds().size());
    EXPECT_EQ(cmd, replies->cmds()[0]);

    // A service that installs no runner answers with the end alone.
    svc.listener->makeRunner = nullptr;
    auto bare = std::make_shared<Ipc::TestCfg>(replies, Settings{json::Object()});
    exchange(bare);
    EXPECT_EQ((std::vector<std::string>{"end", "end"}), replies->seen());
}

TEST(QuodraCmdFacts, TestCfgLineQueue) {
    auto p = std::make_shared<FakeReplies>();
    Ipc::TestCfg cmd(p);
    std::string line = "unchanged";
    // An empty queue and a finished one both answer false and leave the caller's string as it was,
    // so the return value has to be looked at before the line is used.
    EXPECT_FALSE(cmd.getRespLine(line));
    EXPECT_EQ("unchanged", line);
    cmd.lockAndAddToLines("a");
    Ipc::TestCfg copy(cmd);
    copy.lockAndAddToLines("b");
    // The empty string is the closing entry. It goes through the same call as ordinary lines, so a
    // test cannot send an empty line: the reader would take it for the end.
    copy.lockAndAddToLines("");
    EXPECT_TRUE(cmd.getRespLine(line));
    EXPECT_EQ("a", line);
    EXPECT_TRUE(copy.getRespLine(line));
    EXPECT_EQ("b", line);
    // The closing entry is looked at but not taken out, so however often the queue is read, and
    // through whichever copy, the end is reported again.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(cmd.getRespLine(line));
    EXPECT_EQ(1u, cmd.respMsgs->lines.size());

    Ipc::TestCfg received(p);
    received.deserializeReq(parse(R"({"SpoolerId":5})"));
    EXPECT_EQ(5, received.pSetts()->nodeId);
    EXPECT_EQ("{}", compact(received.serializeResp()));
}

// A service announcing a line above the bound of a response fails the test.
TEST(QuodraCmdWire, TestCfgRefusesAnOversizedLine) {
    // A one-connection stand-in service that answers with raw bytes.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free one; getsockname() then writes the chosen port back into
    // the same structure, from which the proxy's address is built.
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(lfd, 4));
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    std::thread server([lfd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        char buf[65536];
        // The tag and the request half, then one line of 1 GiB + 1.
        uint64_t len = 0;
        ::recv(fd, buf, 1, MSG_WAITALL);
        ::recv(fd, &len, 8, MSG_WAITALL);
        // The request half is read to its end in pieces of up to 64 KiB, because one recv() may
        // return less than was asked for. MSG_WAITALL does the same job for the tag and the length
        // above.
        while (len > 0) {
            ssize_t got = ::recv(fd, buf, std::min<uint64_t>(len, sizeof buf), 0);
            if (got <= 0)
                break;
            len -= static_cast<uint64_t>(got);
        }
        // 2^30 is 1073741824, so this is one byte more. The length is sent without any body behind
        // it: the client has to refuse on the number alone, before it waits for the bytes or makes
        // room for them.
        uint64_t lineLen = 1073741825ULL;
        ::send(fd, &lineLen, 8, MSG_NOSIGNAL);
        ::recv(fd, buf, 1, 0);  // until the client closes
        ::close(fd);
    });

    auto replies = std::make_shared<FakeReplies>();
    {
        Ipc::SvcProxy proxy("127.0.0.1", std::to_string(ntohs(a.sin_port)), Ipc::Timeouts());
        proxy.sendCmd(std::make_shared<Ipc::TestCfg>(replies, Settings{json::Object()}));
        ASSERT_TRUE(replies->waitCount(1));
        ASSERT_EQ(1u, replies->errors().size());
        EXPECT_EQ(0u, replies->errors()[0].find("\"Test Configuration\" request failed. "));
        EXPECT_NE(std::string::npos, replies->errors()[0].find("1073741825"));
        EXPECT_TRUE(replies->seen().empty());
    }
    server.join();
    ::close(lfd);
    replies->clear();
}

// ---- the file drop ----------------------------------------------------------------

namespace {

// Bytes that show a lost, repeated or swapped chunk. i * 131 alone repeats every 256 bytes, so
// chunks would look alike; i / 977 adds a slow drift. With seed 3 the first byte is 21, and the
// one at 1048576 is 21 + 1073 = 1094, which is 70 modulo 256. The seed tells files apart: seeds 4
// and 5 begin with 28 and 35.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
    return s;
}

}  // namespace

TEST_F(QuodraCmds, FileDropOfOneFile) {
    TempDir src;
    writeFile(src.path() / "a.pdf", "%PDF-1.4 one");
    auto cmd = std::make_shared<Ipc::FileDrop>(replies, src.path() / "a.pdf");
    // prepareReq() looks at the disk and fixes the list of names and sizes, so it has to run
    // before the command is serialised or sent. The name goes out without its folder, and the size
    // is the 12 bytes written above.
    ASSERT_TRUE(cmd->prepareReq());
    EXPECT_EQ(R"({"files":[{"name":"a.pdf","size":12}]})", compact(cmd->serializeReq()));
    exchange(cmd);
    EXPECT_TRUE(cmd->ok);
    EXPECT_EQ("", cmd->msg);
    EXPECT_EQ(src.path() / "a.pdf", cmd->path);
    EXPECT_EQ((std::vector<std::string>{"a.pdf"}), svc.incomingNames());
    EXPECT_EQ("%PDF-1.4 one", readFile(svc.incoming / "a.pdf"));

    // The same name again takes the next free one.
    auto again = std::make_shared<Ipc::FileDrop>(replies, src.path() / "a.pdf");
    ASSERT_TRUE(again->prepareReq());
    exchange(again);
    EXPECT_TRUE(again->ok);
    EXPECT_EQ((std::vector<std::string>{"a.pdf", "a_1.pdf"}), svc.incomingNames());
    EXPECT_EQ((std::vector<std::string>{"FileDrop", "FileDrop"}), replies->seen());
}

TEST_F(QuodraCmds, FileDropOfAFolderWithAnInMemoryFile) {
    TempDir src;
    fs::path folder = src.path() / "Invoices March";
    fs::create_directories(folder / "sub");
    writeFile(folder / "a.pdf", pattern(5000, 1));
    writeFile(folder / "b.xml", "<b/>");
    writeFile(folder / "empty.pdf", "");
    writeFile(folder / "set_title.json", "on disk, not sent");
    fs::remove(folder / "set_title.json");  // the in-memory item is what travels

    auto cmd = std::make_shared<Ipc::FileDrop>(replies, folder);
    // The folder part of the given name is dropped, as it is for files on disk: the item is listed
    // as "set_title.json", with the 26 bytes of its text as its size.
    cmd->addMemFile("dir/set_title.json", R"({"title":"Invoices March"})");
    ASSERT_TRUE(cmd->prepareReq());
    json::Object req = cmd->serializeReq();
    // Three entries: the in-memory item, which comes first, then a.pdf and b.xml. The empty file
    // and the subfolder are passed over without an error.
    ASSERT_EQ(3u, req["files"].size());
    EXPECT_EQ(R"({"name":"set_title.json","size":26})", compact(req["files"].asArray().at(0).asObject()));
    exchange(cmd);
    ASSERT_TRUE(cmd->ok) << cmd->msg;

    EXPECT_EQ((std::vector<std::string>{"tmp"}), svc.incomingNames());
    fs::path got = svc.incoming / "tmp";
    EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.xml", "set_title.json"}), namesIn(got));
    EXPECT_EQ(pattern(5000, 1), readFile(got / "a.pdf"));
    EXPECT_EQ("<b/>", readFile(got / "b.xml"));
    EXPECT_EQ(R"({"title":"Invoices March"})", readFile(got / "set_title.json"));
}

TEST_F(QuodraCmds, FileDropInChunks) {
    TempDir src;
    const std::string big = pattern(2621440, 3);  // 2.5 MiB: two full chunks and a half one
    writeFile(src.path() / "big.pdf", big);
    auto cmd = std::make_shared<Ipc::FileDrop>(replies, src.path() / "big.pdf");
    ASSERT_TRUE(cmd->prepareReq());
    exchange(cmd);
    ASSERT_TRUE(cmd->ok) << cmd->msg;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2.5 MiB.
    EXPECT_TRUE(big == readFile(svc.incoming / "big.pdf"));
    // The buffer stays at one chunk although the file is two and a half times as large, so memory
    // does not grow with the size of the file.
    EXPECT_EQ(size_t(Ipc::FileDrop::CHUNK_SIZE), cmd->chunkBufSize);

    // A command after the drop on the same connection still finds the
    // stream in step.
    auto running = std::make_shared<Ipc::IsRunning>(replies);
    exchange(running);
    EXPECT_EQ("IsRunning", replies->seen().back());
}

TEST_F(QuodraCmds, ConcurrentDropsOfOneNameGetDistinctNames) {
    TempDir src;
    writeFile(src.path() / "one/a.pdf", "");
    fs::create_directories(src.path() / "one");
    fs::create_directories(src.path() / "two");
    writeFile(src.path() / "one/a.pdf", pattern(300000, 4));
    writeFile(src.path() / "two/a.pdf", pattern(200000, 5));
    svc.listener->dropsToGather = 2;  // both hold their temporary files at once

    // The second drop needs a connection of its own, since both have to be under way at the same
    // time.
    auto other = svc.newProxy();
    auto first = std::make_shared<Ipc::FileDrop>(replies, src.path() / "one/a.pdf");
    auto second = std::make_shared<Ipc::FileDrop>(replies, src.path() / "two/a.pdf");
    ASSERT_TRUE(first->prepareReq());
    ASSERT_TRUE(second->prepareReq());
    // Sent without waiting in between: the service gathers two drops before it goes on, so an
    // exchange() here would wait for an outcome that needs the second drop first.
    proxy->sendCmd(first);
    other->sendCmd(second);
    ASSERT_TRUE(replies->waitCount(2));
    other.reset();
    EXPECT_TRUE(first->ok);
    EXPECT_TRUE(second->ok);

    EXPECT_EQ((std::vector<std::string>{"a.pdf", "a_1.pdf"}), svc.incomingNames());
    std::string x = readFile(svc.incoming / "a.pdf");
    std::string y = readFile(svc.incoming / "a_1.pdf");
    // Which drop gets the plain name depends on timing, so either order is right. What must hold
    // is that each name has one file's bytes complete, with neither drop overwritten by the other
    // or mixed with it.
    EXPECT_TRUE((x == pattern(300000, 4) && y == pattern(200000, 5)) ||
                (x == pattern(200000, 5) && y == pattern(300000, 4)));
}

TEST_F(QuodraCmds, FileDropClientFailures) {
    TempDir src;
    writeFile(src.path() / "gone.pdf", "abc");
    auto gone = std::make_shared<Ipc::FileDrop>(replies, src.path() / "gone.pdf");
    ASSERT_TRUE(gone->prepareReq());
    // Removed after the listing, so prepareReq() has succeeded and the failure comes when the file
    // is opened for sending. The message is then a different one from that for a file which is
    // there but has changed.
    fs::remove(src.path() / "gone.pdf");
    exchange(gone);

    writeFile(src.path() / "shrinks.pdf", "abcdef");
    auto shrinks = std::make_shared<Ipc::FileDrop>(replies, src.path() / "shrinks.pdf");
    ASSERT_TRUE(shrinks->prepareReq());
    // The list promises six bytes and the file now has three. The service has been told the larger
    // size, so the drop has to fail instead of sending a short file.
    writeFile(src.path() / "shrinks.pdf", "abc");
    exchange(shrinks);

    auto errors = replies->errors();
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("\"Drop File\" request failed. Failed to open " + (src.path() / "gone.pdf").string(), errors[0]);
    EXPECT_EQ("\"Drop File\" request failed. \"" + (src.path() / "shrinks.pdf").string() +
                  "\" changed while it was being sent; it was not handed over",
              errors[1]);
    EXPECT_FALSE(gone->ok);

    // The service lets go of both half-arrived drops.
    ASSERT_TRUE(waitUntil([&] { return svc.incomingNames().empty(); }));
}

// The settings read-out with and without the node's key: a client that read
// none still sees a registered node, an unregistered node never looks
// registered, and the key never comes back as anything but itself.
TEST(GetCfgReadOut, TheKeyIsLeftOutOnlyWithWordThatItIsHeld) {
    // Account, spooler id and key id stay in place; the missing public key alone makes the node
    // count as unregistered.
    Settings unregistered = sampleSettings();
    unregistered.publicKey.clear();
    const struct {
        const char* name;
        Settings settings;
        bool withKey;
        const char* keyRead;
        bool withheldWord;
        bool registered;
    } cases[] = {
        {"with the key", sampleSettings(), true, "PUBKEY", false, true},
        {"key left out", sampleSettings(), false, "", true, true},
        {"no key held, with", unregistered, true, "", false, false},
        {"no key held, left out", unregistered, false, "", false, false},
    };
    // Three of the four cases read back an empty key, but just one of them is a registered node.
    // The difference is the word, which is set when a key is held and was left out, and not when
    // there was none to leave out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ipc::GetCfg cmd(nullptr);
        cmd.setSetts(c.settings, c.withKey);
        EXPECT_EQ(c.withheldWord, cmd.jSetts[Ipc::GetCfg::KEY_WITHHELD].isTrue());
        EXPECT_TRUE(cmd.jSetts["ProxyPassword"].isAbsent());
        std::unique_ptr<Settings> read = cmd.pSetts();
        EXPECT_EQ(c.keyRead, read->publicKey);
        EXPECT_EQ(c.registered, isNodeRegistered(*read));
        EXPECT_EQ("acc", read->accountId);
        // What a client saves back never carries the word.
        EXPECT_TRUE(read->serialize()[Ipc::GetCfg::KEY_WITHHELD].isAbsent());
    }
    // The word from a document is no key to a settings file: only the
    // read-out's reader takes it.
    Settings fromFile(parse(R"({"AccountId":"acc","SpoolerId":7,"KeyId":3,"PublicKeyWithheld":true})"));
    EXPECT_FALSE(isNodeRegistered(fromFile));
}

namespace {

// File times come from a coarse clock: it must have moved on since `file`
// was last changed for a further change to show in them.  Returns: false
// when it has not within the wait's bound.
bool clockPassedChangeTimeOf(const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return false;
    return waitUntil([&] {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // Strictly later, not equal: a change made within the same tick would be stamped with the
        // very time the file already has and could not be told from no change at all.
        return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
}

// Rewrites the file's first bytes at the same size and puts its modification
// time back: only its change time tells.
void rewriteKeepingTimes(const fs::path& p) {
    // The times are taken before the write, which would otherwise replace the modification time
    // that is to be put back.
    struct stat st;
    ASSERT_EQ(0, ::stat(p.c_str(), &st));
    {
        // Opened for reading and writing together, which keeps the content; out alone would empty
        // the file. Nine bytes are overwritten, so the size stays the same for any file at least
        // that long. The inner block closes the stream first: a flush after the times were
        // restored would set a new modification time.
        std::fstream f(p.string(), std::ios::in | std::ios::out | std::ios::binary);
        f << "rewritten";
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // This call can set the access and modification times but not the change time, which the
    // system moves to the present. That is the one trace left for the sender to find.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0));
}

}  // namespace

// A file written to between the look that listed it and its last byte sent
// never reaches the incoming folder, whatever kind of write it was; the
// file's own bytes decide nothing, only its facts do.
TEST_F(QuodraCmds, FileDropOfAFileChangedAfterItWasListedFails) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    // Three full chunks and seven bytes, so the file takes more than one read to send.
    const std::string content(3 * Ipc::FileDrop::CHUNK_SIZE + 7, 'a');
    const Case cases[] = {
        {"appended", [](const fs::path& p) { std::ofstream(p.string(), std::ios::app) << "more"; }},
        {"rewritten at the same size", [&](const fs::path& p) { writeFile(p, std::string(content.size(), 'b')); }},
        {"rewritten with its modification time put back",
         [&](const fs::path& p) {
             struct stat st;
             ASSERT_EQ(0, ::stat(p.c_str(), &st));
             writeFile(p, std::string(content.size(), 'c'));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0));
         }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 5); }},
        {"replaced by another file of the same size",
         [&](const fs::path& p) {
             // The new file has the same size and the same bytes, so a comparison of content would
             // find nothing. The drop must still fail, since the path now leads to another file
             // than the one listed.
             writeFile(p.string() + ".new", content);
             fs::rename(p.string() + ".new", p);
         }},
    };
    TempDir src;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = src.path() / "doc.pdf";
        writeFile(file, content);
        auto drop = std::make_shared<Ipc::FileDrop>(replies, file);
        ASSERT_TRUE(drop->prepareReq());
        // Without this wait the change could fall into the tick in which the file was written.
        // With the modification time put back and the size unchanged, it would then leave no sign
        // and the case would fail at random.
        ASSERT_TRUE(clockPassedChangeTimeOf(file));
        c.change(file);
        const size_t errorsBefore = replies->errors().size();
        exchange(drop);
        const auto errors = replies->errors();
        ASSERT_EQ(errorsBefore + 1, errors.size());
        EXPECT_EQ("\"Drop File\" request failed. \"" + file.string() +
                      "\" changed while it was being sent; it was not handed over",
                  errors.back());
        EXPECT_FALSE(drop->ok);
        // The client's error is reported before the service has necessarily cleaned up, so the
        // empty folder is waited for. The next case also needs to start from an empty one.
        ASSERT_TRUE(waitUntil([&] { return svc.incomingNames().empty(); }));
        fs::remove(file);
    }
}

// A change that lands while the last (or only) chunk of a file is read:
// the bytes just read may be the new ones and nothing reads the file again,
// so the look at the file after that read is what keeps the drop from being
// handed over.
TEST_F(QuodraCmds, AFileChangedWhileItsLastChunkIsReadIsNotHandedOver) {
    const size_t CHUNK = Ipc::FileDrop::CHUNK_SIZE;
    const struct {
        const char* what;
        size_t size;
        size_t chunks;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"only chunk, appended", 5000, 1, [](const fs::path& p) { std::ofstream(p.string(), std::ios::app) << "x"; }},
        {"only chunk, rewritten with its modification time put back", 5000, 1, rewriteKeepingTimes},
        {"only chunk, truncated", 5000, 1, [](const fs::path& p) { fs::resize_file(p, 10); }},
        {"last of three chunks, appended", 2 * CHUNK + 1000, 3,
         [](const fs::path& p) { std::ofstream(p.string(), std::ios::app) << "x"; }},
        {"last of three chunks, rewritten with its modification time put back", 2 * CHUNK + 1000, 3,
         rewriteKeepingTimes},
        {"last of three chunks, truncated", 2 * CHUNK + 1000, 3,
         [&](const fs::path& p) { fs::resize_file(p, 2 * CHUNK); }},
    };
    TempDir src;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case, as the files stay in the source folder when a case is
        // done.
        const fs::path file = src.path() / ("doc" + std::to_string(++n) + ".pdf");
        writeFile(file, pattern(c.size, 6));
        auto drop = std::make_shared<Ipc::FileDrop>(replies, file);
        ASSERT_TRUE(drop->prepareReq());
        ASSERT_TRUE(clockPassedChangeTimeOf(file));
        size_t reads = 0;
        // The hook runs after each chunk has been read and strikes when that chunk reaches the
        // listed end. For 5000 bytes that is 0 + 5000 on the first read; for the larger files it
        // is the third, at offset 2 * CHUNK with 1000 bytes. The change thus comes too late for
        // any later read to notice it.
        drop->m_afterChunkRead = [&](const Ipc::FileDrop::FileInf& f, uint64_t offset, size_t chunk) {
            ++reads;
            if (offset + chunk == f.size)
                c.change(f.path);
        };
        const size_t errorsBefore = replies->errors().size();
        exchange(drop);
        // Shows that the hook ran and that the change came at the last read: a sender that gave up
        // sooner or read the file again would give another count.
        EXPECT_EQ(c.chunks, reads);
        EXPECT_FALSE(drop->ok);
        const std::vector<std::string> errors = replies->errors();
        ASSERT_EQ(errorsBefore + 1, errors.size());
        EXPECT_EQ("\"Drop File\" request failed. \"" + file.string() +
                      "\" changed while it was being sent; it was not handed over",
                  errors.back());
        // The service never placed it, and lets go of what arrived.
        EXPECT_TRUE(waitUntil([&] { return svc.incomingNames().empty(); }));
        // find() must not return 0, meaning no entry may begin with this text; an entry without it
        // gives npos and passes.
        for (const std::string& s : svc.listener->seen())
            EXPECT_NE(0u, s.find("FileDrop ok=")) << s;
    }
}

// A file some process holds open for writing is not even listed.
TEST_F(QuodraCmds, FileDropRefusesAFileStillOpenForWriting) {
    TempDir src;
    const fs::path file = src.path() / "growing.pdf";
    writeFile(file, "%PDF-1.4 start");
    // Nothing is written through this descriptor. The open handle alone has to be enough for the
    // refusal, since size and times show nothing yet.
    UniqueFd writer(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    Ipc::FileDrop drop(replies, file);
    try {
        // The refusal comes as an exception out of prepareReq(), not as a false result, so callers
        // have to be ready for both.
        drop.prepareReq();
        ADD_FAILURE() << "a file open for writing was listed";
    } catch (const Ipc::FileDrop::FileChanged& e) {
        EXPECT_EQ("\"" + file.string() + "\" is still being written", std::string(e.what()));
    }
    writer.close();
    // Same file, same content, a new command: the closed handle is the one difference, so the
    // refusal came from the open writer and does not outlast it.
    Ipc::FileDrop closed(replies, file);
    EXPECT_TRUE(closed.prepareReq());
}
