// The framing of the command objects, driven by an in-memory broker, and the
// time-out table.

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpcCmds.h"
#include "IpcTestSupport.h"
#include "Log.h"
#include "Timeouts.h"

using qdtest::BareCmd;
using qdtest::Collector;
using qdtest::EchoCmd;

namespace {

// Runs command objects through complete request and response halves with no socket or event loop.
// The fake broker moves bytes between strings and calls each continuation before it returns, so
// one sendReq, readReq, sendResp or readResp call has finished, failed or stalled by the time the
// test looks. Results show up in two places: the broker's strings and counters, and the outcomes
// gathered by the command's processor. A command has to be bound with init4Transfer before it can
// reach a broker. The closing tests need no broker and check how time-out values default, convert
// to JSON and reject bad input.
const boost::filesystem::path& g_root = qdtest::useTempRoot();

// A broker over two byte strings: what the command writes is appended to
// `out`; what it reads comes from `in`.  A read that asks for more than is
// left stalls (as a silent peer would) and is remembered.
class FakeBroker : public Ipc::CmdBrokerI {
public:
    std::string out;
    std::string in;
    size_t inPos = 0;
    // Sizes are recorded before the stall check, so a read that could not be served is listed too.
    // For a JSON half, entry 0 is the 8-byte length.
    std::vector<size_t> readSizes;
    bool stalled = false;
    int errors = 0, oneDirectionDone = 0, done = 0;
    std::function<void()> onOneDirection;  // runs inside onOneDirectionDone
    std::function<void()> onDoneHook;      // runs inside onDone

    void onError(std::shared_ptr<Ipc::CmdI>) override { ++errors; }
    // The counter rises before the hook runs, so a throwing hook still leaves the call counted.
    // The exception travels back through readRaw into the command's own code.
    void onOneDirectionDone(std::shared_ptr<Ipc::CmdI>) override {
        ++oneDirectionDone;
        if (onOneDirection)
            onOneDirection();
    }
    void onDone(std::shared_ptr<Ipc::CmdI>) override {
        ++done;
        if (onDoneHook)
            onDoneHook();
    }

    // The bytes are copied before whenDone runs, so the continuation may release or reuse the
    // sender's buffer.
    void sendRaw(std::shared_ptr<Ipc::CmdI>, const void* data, size_t n, std::function<void()> whenDone) override {
        out.append(static_cast<const char*>(data), n);
        if (whenDone)
            whenDone();
    }

    void readRaw(std::shared_ptr<Ipc::CmdI>, void* data, size_t n, std::function<void()> whenDone) override {
        readSizes.push_back(n);
        // The subtraction cannot wrap, because inPos only advances by amounts that passed this
        // check. Comparing against the remainder also avoids computing inPos + n, which could
        // overflow for a huge n.
        if (in.size() - inPos < n) {
            stalled = true;
            return;
        }
        std::memcpy(data, in.data() + inPos, n);
        // The position must move before whenDone, since the continuation may issue the next read
        // from inside this call and would otherwise receive the same bytes again.
        inPos += n;
        if (whenDone)
            whenDone();
    }

    // Queues a JSON half: the 8-byte length in host order and the text.
    void feedHalf(uint64_t announced, const std::string& text) {
        in.append(reinterpret_cast<const char*>(&announced), sizeof announced);
        in += text;
    }

    // Starts at index 1 to leave out the length read. Returns 0 when a refused length meant no
    // body was requested.
    size_t largestBodyRead() const {
        size_t m = 0;
        for (size_t i = 1; i < readSizes.size(); ++i)
            m = std::max(m, readSizes[i]);
        return m;
    }
};

// A JSON command that overrides nothing of the framing.
class PlainCmd : public Ipc::JsonCmdBase {
public:
    explicit PlainCmd(std::shared_ptr<Ipc::CmdProcessorI> p) : JsonCmdBase(7, std::move(p)) {}
    // This name is the prefix of the failure texts expected below, as in "Plain request failed.
    // ...".
    const char* name() const override { return "Plain"; }
    void accept(Ipc::CmdProcessorI&) override {}
};

std::string lengthBytes(uint64_t n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

// A JSON object text of exactly `size` bytes (at least 8).
std::string objectOfSize(size_t size) {
    // The fixed characters around the filler are 6 before and 2 after, so size 8 gives an empty
    // string value. Below 8 the unsigned subtraction wraps and std::string throws
    // std::length_error.
    return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

// Tests declare this before the command, so the command is destroyed first and never outlives the
// broker it is bound to.
struct Bound {
    std::shared_ptr<Collector> proc = std::make_shared<Collector>();
    FakeBroker broker;
    // A collected outcome holds its command, and the command holds the processor. Clearing the
    // collector breaks that ownership cycle, which would otherwise keep both alive after the test.
    ~Bound() { proc->clear(); }
};

} // namespace

TEST(IpcFraming, DefaultRequestIsLengthTwoAndEmptyObject) {
    Bound b;
    auto cmd = std::make_shared<PlainCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    cmd->sendReq();
    EXPECT_EQ(lengthBytes(2) + "{}", b.broker.out);
    EXPECT_EQ(1, b.broker.oneDirectionDone);

    // The service's response half of the same command ends the exchange.
    b.broker.out.clear();
    // Sending the request ends in onOneDirectionDone because an answer is still due, while sending
    // the response ends in onDone.
    cmd->sendResp();
    EXPECT_EQ(lengthBytes(2) + "{}", b.broker.out);
    EXPECT_EQ(1, b.broker.done);
}

TEST(IpcFraming, JsonHalfIsCompactInMemberOrder) {
    Bound b;
    auto cmd = std::make_shared<EchoCmd>(b.proc);
    // "z" is set before "a" so that a writer sorting its keys would fail. The expected text has 17
    // bytes, and that is the number in the length prefix.
    cmd->req.setAt("z", json::Value(1));
    cmd->req.setAt("a", json::Value("x y"));
    cmd->init4Transfer(nullptr, b.broker);
    cmd->sendReq();
    const std::string text = "{\"z\":1,\"a\":\"x y\"}";
    EXPECT_EQ(lengthBytes(text.size()) + text, b.broker.out);
}

TEST(IpcFraming, EmptyRequestHalfWritesAndReadsNothing) {
    Bound b;
    auto cmd = std::make_shared<BareCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    cmd->sendReq();
    cmd->readReq();
    EXPECT_EQ("", b.broker.out);
    EXPECT_TRUE(b.broker.readSizes.empty());
    // A half without content is skipped entirely, length prefix included, yet sending and reading
    // it each report completion. Without that report the exchange would not move on.
    EXPECT_EQ(2, b.broker.oneDirectionDone);
}

TEST(IpcFraming, RequestLengthBounds) {
    // As a signed 64-bit number this value would be negative and could slip under an upper limit.
    // The expected message shows that it is handled as unsigned.
    const uint64_t topBit = uint64_t(1) << 63;
    // The accepted range is 1 to 10485760 (10 MiB), both ends included. Length 1 passes the size
    // check and fails only in the parser, because a lone brace is not a complete object.
    struct Case {
        uint64_t announced;
        std::string body;
        std::string failure;  // empty: accepted and taken
    } cases[] = {
        {0, "", "Plain request failed. Invalid json request size0"},
        {1, "{", "Plain request failed. Failed to deserialize request - JSON error: Deserialization failure: "},
        {10485760, objectOfSize(10485760), ""},
        {10485761, "", "Plain request failed. Invalid json request size10485761"},
        {topBit, "", "Plain request failed. Invalid json request size9223372036854775808"},
        {std::numeric_limits<uint64_t>::max(), "", "Plain request failed. Invalid json request size18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        Bound b;
        auto cmd = std::make_shared<PlainCmd>(b.proc);
        cmd->init4Transfer(nullptr, b.broker);
        b.broker.feedHalf(c.announced, c.body);
        cmd->readReq();
        auto outcomes = b.proc->outcomes();
        if (c.failure.empty()) {
            EXPECT_TRUE(outcomes.empty());
            EXPECT_EQ(1, b.broker.oneDirectionDone);
            EXPECT_EQ(0, b.broker.errors);
            // An accepted request must consume its announced bytes exactly, since anything left
            // over would be taken for the start of the next message.
            EXPECT_EQ(b.broker.in.size(), b.broker.inPos);
        } else {
            ASSERT_EQ(1u, outcomes.size());
            EXPECT_TRUE(outcomes[0].failed);
            // Only the beginning is compared, because the parser's own detail may follow the fixed
            // part.
            EXPECT_EQ(0u, outcomes[0].text.find(c.failure)) << outcomes[0].text;
            EXPECT_EQ(1, b.broker.errors);
            EXPECT_EQ(0, b.broker.oneDirectionDone);
            if (c.body.empty()) {  // refused lengths read nothing more
                EXPECT_EQ(1u, b.broker.readSizes.size());
            }
        }
        EXPECT_LE(b.broker.largestBodyRead(), Ipc::JsonCmdBase::READ_CHUNK);
    }
}

TEST(IpcFraming, ResponseLengthBounds) {
    {
        // The largest response is accepted; its text is read piece by piece.
        Bound b;
        auto cmd = std::make_shared<PlainCmd>(b.proc);
        cmd->init4Transfer(nullptr, b.broker);
        // 1073741824 is 1 GiB, the upper limit for responses. No body is supplied, so the second
        // read stalls, but its size already shows that one piece was requested and not the whole
        // gigabyte.
        b.broker.feedHalf(1073741824, "");
        cmd->readResp();
        EXPECT_TRUE(b.broker.stalled);
        EXPECT_TRUE(b.proc->outcomes().empty());
        ASSERT_EQ(2u, b.broker.readSizes.size());
        EXPECT_EQ(Ipc::JsonCmdBase::READ_CHUNK, b.broker.readSizes[1]);
    }
    // The values just outside the range at either end. The response message has a space before the
    // number and the request message has none, so the two texts are not interchangeable.
    for (uint64_t bad : {uint64_t(0), uint64_t(1073741825)}) {
        Bound b;
        auto cmd = std::make_shared<PlainCmd>(b.proc);
        cmd->init4Transfer(nullptr, b.broker);
        b.broker.feedHalf(bad, "");
        cmd->readResp();
        auto outcomes = b.proc->outcomes();
        ASSERT_EQ(1u, outcomes.size());
        EXPECT_EQ("Plain request failed. Invalid json response size " + std::to_string(bad), outcomes[0].text);
        EXPECT_EQ(1u, b.broker.readSizes.size());
    }
}

TEST(IpcFraming, AnnouncedLengthAllocatesOnlyWhatArrives) {
    // A peer announces the largest request and sends a little of it: the
    // reads (and with them the buffers) follow what arrives, piece by piece.
    Bound b;
    auto cmd = std::make_shared<PlainCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    // One and a half pieces arrive: the first body read is served in full and the second finds
    // only half a piece.
    b.broker.feedHalf(10485760, std::string(Ipc::JsonCmdBase::READ_CHUNK * 3 / 2, ' '));
    cmd->readReq();
    EXPECT_TRUE(b.broker.stalled);
    // Missing bytes are not a failure for the command. It just waits, so no outcome is reported.
    EXPECT_TRUE(b.proc->outcomes().empty());
    EXPECT_EQ(3u, b.broker.readSizes.size());  // length, one full piece, the stalled one
    EXPECT_LE(b.broker.largestBodyRead(), Ipc::JsonCmdBase::READ_CHUNK);
}

TEST(IpcFraming, ReceivedTextSpanningPiecesIsParsedWhole) {
    Bound b;
    auto cmd = std::make_shared<EchoCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    // The wrapping adds 18 bytes to three full pieces, so the body needs at least four reads and
    // the string value crosses piece boundaries.
    const std::string text = "{\"id\":42,\"pad\":\"" + std::string(3 * Ipc::JsonCmdBase::READ_CHUNK, 'p') + "\"}";
    b.broker.feedHalf(text.size(), text);
    cmd->readResp();
    EXPECT_EQ(1, b.broker.done);
    EXPECT_EQ(42, cmd->respId());
    EXPECT_EQ(3 * Ipc::JsonCmdBase::READ_CHUNK, cmd->resp["pad"].asStringSafe().size());
}

TEST(IpcFraming, BodyThatIsNotAnObjectOrNotTakenFailsTheCommand) {
    struct Case {
        std::string body;
        // When set, the broker's hook throws after the document has parsed. The command catches
        // this as well and reports it with the same prefix, but without the "JSON error" part that
        // parser failures carry.
        bool throwInTaking;
        std::string failure;
    } cases[] = {
        {"[1]", false,
         "Plain request failed. Failed to deserialize request - JSON error: Deserialization failure: Expecting "
         "object but deserialized array"},
        {"{} x", false, "Plain request failed. Failed to deserialize request - JSON error: Deserialization failure: "},
        // On the service the processor's handling runs inside the step that
        // takes the request.
        {"{}", true, "Plain request failed. Failed to deserialize request - handler failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Bound b;
        auto cmd = std::make_shared<PlainCmd>(b.proc);
        cmd->init4Transfer(nullptr, b.broker);
        if (c.throwInTaking)
            b.broker.onOneDirection = [] { throw std::runtime_error("handler failed"); };
        b.broker.feedHalf(c.body.size(), c.body);
        cmd->readReq();
        auto outcomes = b.proc->outcomes();
        ASSERT_EQ(1u, outcomes.size());
        EXPECT_EQ(0u, outcomes[0].text.find(c.failure)) << outcomes[0].text;
        // The broker hears of the failure once, even when the exception came out of its own
        // callback.
        EXPECT_EQ(1, b.broker.errors);
    }
}

TEST(IpcFraming, ResponseReaderFailureNamesTheResponse) {
    Bound b;
    auto cmd = std::make_shared<PlainCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    b.broker.feedHalf(3, "[1]");
    // The same array body as in the request case, now read as a response: only the word naming the
    // half changes in the message.
    cmd->readResp();
    auto outcomes = b.proc->outcomes();
    ASSERT_EQ(1u, outcomes.size());
    EXPECT_EQ(0u, outcomes[0].text.find("Plain request failed. Failed to deserialize response - JSON error: "))
        << outcomes[0].text;
}

TEST(IpcFraming, OnlyAResponseThatCannotBeReadIsFlaggedAsTheWrongShape) {
    struct Case {
        const char* what;
        bool response;
        uint64_t announced;
        std::string body;
        bool endThrows;  // the step after the document was taken fails
        bool failed;
        // Expected flag: true only when the response itself was unusable, through its length,
        // syntax or top-level type. A failure after the document was taken, or in a request,
        // leaves it false.
        bool badResp;
    } cases[] = {
        {"a sound response", true, 2, "{}", false, false, false},
        {"a response that is an array", true, 3, "[1]", false, true, true},
        {"a response that is no JSON", true, 4, "{no ", false, true, true},
        {"a response of length 0", true, 0, "", false, true, true},
        {"a response read whole whose end fails", true, 2, "{}", true, true, false},
        {"a request that is an array", false, 3, "[1]", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bound b;
        auto cmd = std::make_shared<PlainCmd>(b.proc);
        // Set before binding on purpose, to show that init4Transfer resets it. A stale flag would
        // blame a reused command for an earlier response.
        cmd->badResp = true;  // left from an earlier binding
        cmd->init4Transfer(nullptr, b.broker);
        EXPECT_FALSE(cmd->badResp) << "each binding starts clean";
        if (c.endThrows)
            b.broker.onDoneHook = [] { throw std::runtime_error("end failed"); };
        b.broker.feedHalf(c.announced, c.body);
        if (c.response)
            cmd->readResp();
        else
            cmd->readReq();
        EXPECT_EQ(c.failed ? 1 : 0, b.broker.errors);
        EXPECT_EQ(c.badResp, cmd->badResp);
    }
}

TEST(IpcFraming, TracesShowNameAndSizeButNeverTheText) {
    // The trace lines looked for below need this switch. It is global, so it is turned off again
    // before the checks to keep later tests quiet.
    g_LogVerbose = true;
    Bound b;
    auto cmd = std::make_shared<EchoCmd>(b.proc);
    cmd->req.setAt("params", json::Value("hunter2-secret"));
    cmd->init4Transfer(nullptr, b.broker);
    cmd->sendReq();
    // Subtracts the 8-byte length prefix, because the traces report the size of the text alone: 27
    // of the 35 bytes written here.
    const uint64_t size = b.broker.out.size() - 8;

    auto back = std::make_shared<EchoCmd>(b.proc);
    FakeBroker reader;
    back->init4Transfer(nullptr, reader);
    reader.in = b.broker.out;
    back->readReq();
    g_LogVerbose = false;
    // Proves that the value really travelled, so its absence from the log below cannot come from a
    // lost body.
    EXPECT_EQ("hunter2-secret", back->req["params"].asStringSafe());

    const std::string log = qdtest::logText();
    EXPECT_NE(std::string::npos, log.find("TRACE:Ipc cmd Echo sending request contents, " + std::to_string(size) + " bytes"));
    EXPECT_NE(std::string::npos, log.find("TRACE:Ipc cmd Echo read request contents, " + std::to_string(size) + " bytes"));
    // Searching for just the first part of the value also catches a log line that cut the text
    // short.
    EXPECT_EQ(std::string::npos, log.find("hunter2"));
}

// Binding works for an object on the stack, but sending needs a shared pointer to the command to
// hand to the broker, and shared_from_this throws when none owns it.
TEST(IpcFraming, CommandNotOwnedBySharedPointerCannotTravel) {
    FakeBroker broker;
    PlainCmd cmd(nullptr);
    cmd.init4Transfer(nullptr, broker);
    EXPECT_THROW(cmd.sendReq(), std::bad_weak_ptr);
}

TEST(IpcFailure, BoundCommandTellsBrokerThenProcessor) {
    Bound b;
    auto cmd = std::make_shared<PlainCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    // One transport error reaches both listeners once, and the command puts its own name in front
    // of the text.
    cmd->onTransferError("IPC connection was reset");
    EXPECT_EQ(1, b.broker.errors);
    auto outcomes = b.proc->outcomes();
    ASSERT_EQ(1u, outcomes.size());
    EXPECT_EQ("Plain request failed. IPC connection was reset", outcomes[0].text);
}

TEST(IpcFailure, UnboundCommandReachesNobody) {
    Bound b;
    auto cmd = std::make_shared<PlainCmd>(b.proc);
    cmd->init4Transfer(nullptr, b.broker);
    cmd->uninitTransfer();
    EXPECT_EQ(nullptr, cmd->broker);
    // The command still holds its processor, yet after uninitTransfer it tells neither side. An
    // error that arrives late therefore cannot report a finished command a second time.
    cmd->onTransferError("late");
    EXPECT_EQ(0, b.broker.errors);
    EXPECT_TRUE(b.proc->outcomes().empty());
}

TEST(IpcFailure, ThrowingProcessorIsLoggedAndSwallowed) {
    class Thrower : public Ipc::CmdProcessorI {
    public:
        void dispatch(std::shared_ptr<Ipc::CmdI>) override {}
        bool errorInTransit(std::shared_ptr<Ipc::CmdI>, const std::string&) override {
            throw std::runtime_error("window gone");
        }
    };
    FakeBroker broker;
    // The command is the only owner of this processor, so it must keep a strong reference for the
    // call below to reach it.
    auto cmd = std::make_shared<PlainCmd>(std::make_shared<Thrower>());
    cmd->init4Transfer(nullptr, broker);
    // The exception must not leave onTransferError, whose caller is only passing on a transport
    // error. What remains of it is the log entry checked next.
    EXPECT_NO_THROW(cmd->onTransferError("x"));
    EXPECT_NE(std::string::npos, qdtest::logText().find("ERR:Exception while reporting transfer error. window gone"));
}

TEST(IpcPing, ServiceAnswersTheByteOne) {
    FakeBroker broker;
    auto ping = std::make_shared<Ipc::PingPong>();
    EXPECT_EQ(1, ping->tag);
    EXPECT_STREQ("Ping", ping->name());
    EXPECT_EQ(Ipc::Timeouts::PING, ping->reqTimeoutId());
    EXPECT_TRUE(ping->sendNextReqAfterDone());
    ping->init4Transfer(nullptr, broker);
    // The ping's request half is empty, so reading it completes at once without touching the
    // broker's input.
    ping->readReq();
    EXPECT_EQ(1, broker.oneDirectionDone);
    EXPECT_TRUE(broker.readSizes.empty());
    ping->sendResp();
    EXPECT_EQ(std::string("\x01", 1), broker.out);
    EXPECT_EQ(1, broker.done);
}

TEST(IpcPing, ClientCompletesOnAnyByteAndTracesIt) {
    g_LogVerbose = true;
    // Any byte completes the exchange, since its arrival alone shows that the peer is alive. The
    // value only decides which trace is written: 1 gives the "ok" line, 0 the "invalid" one.
    for (uint8_t byte : {uint8_t(1), uint8_t(0)}) {
        FakeBroker broker;
        auto ping = std::make_shared<Ipc::PingPong>();
        ping->init4Transfer(nullptr, broker);
        broker.in = std::string(1, static_cast<char>(byte));
        ping->readResp();
        EXPECT_EQ(byte, ping->respByte);
        EXPECT_EQ(1, broker.done);
    }
    g_LogVerbose = false;
    const std::string log = qdtest::logText();
    EXPECT_NE(std::string::npos, log.find("TRACE:Ipc Ping request ok - connection is alive"));
    EXPECT_NE(std::string::npos, log.find("TRACE:Ipc Ping request  received invalid svc response"));
}

TEST(IpcPing, FailedPingGoesToDispatchNotErrorInTransit) {
    {
        Bound b;
        auto ping = std::make_shared<Ipc::PingPong>(b.proc);
        ping->init4Transfer(nullptr, b.broker);
        ping->onTransferError("IPC error Connection refused");
        EXPECT_EQ(1, b.broker.errors);
        auto outcomes = b.proc->outcomes();
        ASSERT_EQ(1u, outcomes.size());
        // A failed ping arrives through dispatch like a successful one and is not marked as
        // failed. The receiver has to look at respByte, which stays 0 when no answer came.
        EXPECT_FALSE(outcomes[0].failed);
        EXPECT_EQ(0, std::static_pointer_cast<Ipc::PingPong>(outcomes[0].cmd)->respByte);
    }
    {
        // The keep-alive ping only informs the broker.
        FakeBroker broker;
        // Built without a processor, so a failure has only the broker to go to.
        auto ping = std::make_shared<Ipc::PingPong>();
        ping->init4Transfer(nullptr, broker);
        ping->onTransferError("x");
        EXPECT_EQ(1, broker.errors);
        // Once unbound nobody learns of it.
        ping->uninitTransfer();
        ping->onTransferError("y");
        EXPECT_EQ(1, broker.errors);
    }
}

TEST(IpcTimeouts, DefaultsAndZeros) {
    Ipc::Timeouts d;
    EXPECT_EQ(7u, d.connectSecs);
    EXPECT_EQ(5u, d.pingSecs);
    EXPECT_EQ(17u, d.defaultSecs);
    EXPECT_EQ(61u, d.webSecs);
    EXPECT_EQ(71u, d.fileSecs);
    for (int i = 0; i < Ipc::Timeouts::COUNT; ++i)
        EXPECT_EQ(Ipc::Timeouts::DEF_VALS[i], d.at(i));
    // Zero stands for "use the default" in each position, so five zeros equal a
    // default-constructed table.
    EXPECT_TRUE(Ipc::Timeouts(0, 0, 0, 0, 0) == d);
    EXPECT_EQ(Ipc::Timeouts(1, 2, 3, 4, 5).at(Ipc::Timeouts::WEB), 4u);
    EXPECT_EQ(Ipc::Timeouts(1, 0, 3, 4, 5).pingSecs, 5u);
    // Only values that differ from their defaults are written, which leaves an empty object here.
    EXPECT_EQ(0u, d.serialize().size());
    // The five values use indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_THROW(d.at(5), std::out_of_range);
}

TEST(IpcTimeouts, FromAndToJson) {
    // A missing or zero member falls back to its default, unknown members are ignored, and the
    // output order is fixed whatever the input order. A negative number wraps to 32 bits unsigned:
    // -1 becomes 4294967295 and is kept as a real value.
    struct Case {
        std::string in;
        std::string out;  // serialize() of the result
        uint32_t ping, web;
    } cases[] = {
        {"{}", "{}", 5, 61},
        {"{\"ping\":0}", "{}", 5, 61},
        {"{\"web\":120}", "{\"web\":120}", 5, 120},
        {"{\"ping\":-1}", "{\"ping\":4294967295}", 4294967295u, 61},
        {"{\"file\":70,\"connect\":3,\"other\":\"x\"}", "{\"connect\":3,\"file\":70}", 5, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Ipc::Timeouts t(json::strToObject(c.in.data(), c.in.size()));
        EXPECT_EQ(c.ping, t.pingSecs);
        EXPECT_EQ(c.web, t.webSecs);
        EXPECT_EQ(c.out, json::jsonToString(t.serialize(), false));
        // The round trip holds although defaults are left out of the JSON, because reading fills
        // absent members with those same defaults.
        EXPECT_TRUE(Ipc::Timeouts(t.serialize()) == t);
    }
}

TEST(IpcTimeouts, NonIntegerMemberThrows) {
    // A member that is present must be an integer: digits in a string, a fraction and an explicit
    // null are all refused. Null is thus not the same as leaving the member out.
    for (const char* text : {"{\"file\":\"70\"}", "{\"ping\":1.5}", "{\"web\":null}"}) {
        SCOPED_TRACE(text);
        try {
            Ipc::Timeouts t(json::strToObject(text, strlen(text)));
            ADD_FAILURE() << "no exception";
        } catch (const json::Exc& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Expected type: integer")) << e.what();
        }
    }
}
