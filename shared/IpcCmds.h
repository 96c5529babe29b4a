#pragma once

// The command objects that travel on the IPC connection between the desktop
// client and the upload service, and the framing they use.
//
// Per command the client writes the tag byte and then the request half; the
// service answers with the response half, strictly in request order per
// connection.  A JSON half is the raw 8 bytes of an unsigned 64-bit length in
// host byte order followed by that many bytes of compact JSON (one object).
// The ping has no request bytes and a one-byte response.  The same class
// serves both ends; the broker (client proxy or service stub) moves the bytes.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ByteBudget.h"
#include "IpcSocket.h"
#include "Timeouts.h"
#include "zjson.h"

namespace Ipc {

class CmdI;
class PingPong;

// Thrown by a command's deserializeReq for a request that is well formed but
// refused from the part read so far, when the command answers it with a
// reply of its own (takeRefusal) instead of failing.  what() is the text for
// the peer.
class RequestRefused : public json::Exc {
public:
    using json::Exc::Exc;
};

// The receiver of commands: on the client it gets each command whose
// response has been read, on the service each command whose request has been
// read.  Held by shared pointers (commands hold their processor).
class CmdProcessorI : public std::enable_shared_from_this<CmdProcessorI> {
public:
    // A command has arrived where the processor must act.  Runs on the
    // broker's thread (client) or on the connection's strand (service).  On
    // the service an exception thrown here fails the command and closes its
    // connection.
    virtual void dispatch(std::shared_ptr<CmdI> cmd) = 0;

    // A transfer of `cmd` failed with `text` ("<name> request failed. <why>").
    // Returns: anything; the framework ignores it.  This default does nothing
    // and returns false.
    virtual bool errorInTransit(std::shared_ptr<CmdI> cmd, const std::string& text) {
        (void)cmd;
        (void)text;
        return false;
    }

    // The ping's visitor; this default does nothing.
    virtual void visit(PingPong& ping) { (void)ping; }

    virtual ~CmdProcessorI() = default;
};

// The transport a command drives: the client proxy and the service stub.
// sendRaw/readRaw start the transfer and return at once; on an error the
// broker calls the command's onTransferError with its own text and not
// `whenDone`.  All steps of one command run one after another on one thread
// or strand; the notices below are called by the command from its steps.
class CmdBrokerI {
public:
    // The command failed; the broker forgets it and deals with its connection.
    virtual void onError(std::shared_ptr<CmdI> cmd) = 0;

    // The first half of the exchange is complete (client: request written;
    // service: request read).
    virtual void onOneDirectionDone(std::shared_ptr<CmdI> cmd) = 0;

    // The second half is complete (client: response read; service: response
    // written).
    virtual void onDone(std::shared_ptr<CmdI> cmd) = 0;

    // Writes exactly `n` bytes from `data` on the command's connection; the
    // caller keeps `data` valid until completion.  `whenDone` may be empty.
    virtual void sendRaw(std::shared_ptr<CmdI> cmd, const void* data, size_t n,
                         std::function<void()> whenDone) = 0;

    // Reads exactly `n` bytes into `data` from the command's connection; the
    // caller keeps `data` valid until completion.  `whenDone` may be empty.
    virtual void readRaw(std::shared_ptr<CmdI> cmd, void* data, size_t n,
                         std::function<void()> whenDone) = 0;

    // Takes: a command about to read `n` bytes it will hold (a request
    // half, a drop's chunk buffer), and what it goes on with.  Runs
    // `whenFits` once the bytes fit what the command's peer may make this
    // end hold, with the charge it then keeps for as long as it holds them;
    // on the service's stub that may be later, on the command's connection,
    // or never when the connection closes first (the command fails then).
    // This default (the client's) runs it at once with an empty charge.
    virtual void whenRoomFor(std::shared_ptr<CmdI> cmd, uint64_t n,
                             std::function<void(ByteBudget::Charge)> whenFits) {
        (void)cmd;
        (void)n;
        whenFits(ByteBudget::Charge());
    }

    virtual ~CmdBrokerI() = default;
};

// One IPC exchange: tag byte, request half, response half.  Always owned by a
// std::shared_ptr; every asynchronous step holds one, so the command lives
// until its last step has run.  It has no lock: one thread at a time uses it.
class CmdI : public std::enable_shared_from_this<CmdI> {
public:
    // The command's code on the wire: 1 ping, 3 to 11 the commands of the
    // settings library.
    uint8_t tag;

    // The connection the command travels on while bound (see init4Transfer).
    // On the service it stays set until the command ends, so the listener
    // can read the peer's address: socket->peerAddress().
    std::shared_ptr<Socket> socket;

    // Seconds since the epoch when the command was last bound; 0 before.
    time_t startTime = 0;

    // Who receives the finished or failed command; may be empty only for a
    // ping.
    std::shared_ptr<CmdProcessorI> processor;

    // The transport driving the command while bound; not owned; null
    // otherwise.
    CmdBrokerI* broker = nullptr;

    // Set on the client, before the processor hears of the failure, when the
    // response half arrived but could not be read (a length out of bounds, a
    // text that is not one JSON object, a document deserializeResp refused):
    // a reply of the wrong shape, not a failed connection.
    bool badResp = false;

    // Set on the service when the command refused its request from the part
    // read so far and answers with that refusal (see RequestRefused): the
    // rest of the request is never read, so the connection carries no
    // further command.  The stub sends the reply in its turn, then ends its
    // own half and discards what the client still sends, for a bounded time
    // and amount, before it closes the connection: closing on unread bytes
    // would reset it, and the client could lose the reply.
    bool refusedEarly = false;

    // Service: the bytes of its request half that the command holds against
    // its peer's budget (CmdBrokerI::whenRoomFor), from before the half is
    // read until the command ends: the document it was read into stays
    // with the command meanwhile.
    ByteBudget::Charge reqCharge;

    // Takes: the tag and the processor (moved in).  Unbound.
    CmdI(uint8_t tag, std::shared_ptr<CmdProcessorI> processor)
        : tag(tag), processor(std::move(processor)) {}

    // Releases the processor and the socket; tells nobody.
    virtual ~CmdI() = default;

    CmdI(const CmdI&) = delete;
    CmdI& operator=(const CmdI&) = delete;

    // Returns: the display name for log lines and failure texts.
    virtual const char* name() const = 0;

    // Returns: the index into Ipc::Timeouts whose value bounds each transfer
    // step of this command on the client; Timeouts::DEFAULT here.
    virtual int reqTimeoutId() const { return Timeouts::DEFAULT; }

    // A transfer step failed with `text`.  Bound: tells the broker
    // (onError), then the processor (errorInTransit with name() + " request
    // failed. " + text); a standard exception from either is logged and
    // swallowed.  Unbound: a trace line only.  Never throws.
    virtual void onTransferError(std::string text);

    // Writes the request half.  Here the empty half: nothing is written and
    // the broker's onOneDirectionDone is called at once.
    virtual void sendReq();

    // Reads the request half.  Here the empty half: nothing is read and the
    // broker's onOneDirectionDone is called at once.
    virtual void readReq();

    // Writes the response half (service).
    virtual void sendResp() = 0;

    // Reads the response half (client).
    virtual void readResp() = 0;

    // Double dispatch: calls the `visit` of `p` for the command's own class.
    virtual void accept(CmdProcessorI& p) = 0;

    // Returns: true when the client must not send the next request before
    // this command's response has been read; false here.
    virtual bool sendNextReqAfterDone() const { return false; }

    // Client: whether a reply arriving before this command's request is
    // written whole may be its refusal: true only once the service holds
    // enough of the request to refuse it.  False here.
    virtual bool canBeRefusedEarly() const { return false; }

    // Client: takes `doc`, a reply that arrived before the request was
    // written whole.  Returns: true when it refuses this command, and then
    // holds it as the command's reply, which can only make the command fail;
    // false (here always) for anything else, never taken.  Never throws.
    virtual bool takeEarlyRefusal(const json::Object& doc) {
        (void)doc;
        return false;
    }

    // Client, after the reply has been read: true when the service may have
    // stopped reading this connection (a refusal of a request it did not
    // read whole), so nothing more may be sent on it; false here.
    virtual bool endsConnection() const { return false; }

    // Binds the command to a connection and a broker, stamps startTime and
    // clears badResp.
    void init4Transfer(std::shared_ptr<Socket> s, CmdBrokerI& b);

    // Unbinds: socket emptied, broker null.  A failure reported afterwards
    // reaches nobody.
    void uninitTransfer();
};

// A command whose request and response halves, where present, are
// length-prefixed compact JSON.  Derived commands override the serialize and
// deserialize steps; the framing is here.
class JsonCmdBase : public CmdI {
public:
    // Member names a command may use in its halves: "req" and "resp".
    static const char* const FIELD_REQ;
    static const char* const FIELD_RESP;

    // Largest JSON request half the service accepts: 10 MiB.
    static constexpr uint64_t MAX_REQ_SIZE = 10485760;
    // Largest JSON response half the client accepts: 1 GiB.
    static constexpr uint64_t MAX_RESP_SIZE = 1073741824;
    // A received half is read in pieces of at most this many bytes, each
    // allocated only when it is about to be read: a peer that announces a
    // large half and sends little costs little.  Large enough that the
    // service maps each whole piece of its own (the upload service's
    // allocator threshold), so that pieces freed once their half is parsed
    // go back at once instead of staying with a thread's heap.
    static constexpr size_t READ_CHUNK = 131072;

    // The text of the half last written (the received text is not kept).
    std::unique_ptr<char[]> buff;
    // Bytes in `buff`; while a half is read, the length announced.
    uint64_t buffSize = 0;

    JsonCmdBase(uint8_t tag, std::shared_ptr<CmdProcessorI> processor)
        : CmdI(tag, std::move(processor)) {}

    // Write the 8-byte length of serializeReq()/serializeResp() and the
    // compact text; then sendReqDone()/sendRespDone().  Failures reach
    // onTransferError.  Throws std::bad_weak_ptr for a command not owned by a
    // shared pointer, and json::Exc when the document cannot be written.
    void sendReq() override;
    void sendResp() override;

    // Read the 8-byte length, check it (request 1 to MAX_REQ_SIZE, response
    // 1 to MAX_RESP_SIZE), read the text, parse one object and hand it to
    // deserializeReq()/deserializeResp(), then readReqDone()/readRespDone().
    // A bad length, a text that is not an object and a standard exception
    // from those steps (on the service this includes the processor's
    // handling) become onTransferError; on the response half a bad length
    // or a document that cannot be read also sets badResp.  A
    // RequestRefused from deserializeReq that takeRefusal takes ends the
    // request half instead (refusedEarly set, readReqDone skipped).
    void readReq() override;
    void readResp() override;

    // Returns: the request document; a new empty object here.
    virtual json::Object serializeReq() const;
    // The request half has been written; tells the broker (onOneDirectionDone).
    virtual void sendReqDone();
    // Takes the received request document; does nothing here.
    virtual void deserializeReq(const json::Object& doc);
    // Service: takes the text of a RequestRefused that deserializeReq threw
    // and makes it the command's reply.  Returns: true when taken; false
    // (here always) lets the refusal fail the request like any other error.
    virtual bool takeRefusal(const std::string& text);
    // The request half has been read and taken; tells the broker
    // (onOneDirectionDone).
    virtual void readReqDone();
    // Returns: the response document; a new empty object here.
    virtual json::Object serializeResp() const;
    // The response half has been written; tells the broker (onDone).
    virtual void sendRespDone();
    // Takes the received response document; does nothing here.
    virtual void deserializeResp(const json::Object& doc);
    // The response half has been read and taken; tells the broker (onDone).
    virtual void readRespDone();

    // Replaces `buff` by the compact text of `doc` (keys in the object's own
    // order) and sets `buffSize`.  Throws json::Exc when writing fails.
    void fillBuff(const json::Object& doc);

    // Write `buff` after its length has gone out.
    void sendReqBody();
    void sendRespBody();

    // The length has arrived in `buffSize`: check it and read the text.
    void readReqBody();
    void readRespBody();

private:
    void sendHalf(bool isReq);
    void readLength(bool isReq);
    void readNextPiece(bool isReq);
    void bodyArrived(bool isReq);

    // The pieces of the half being read, and how many bytes have arrived.
    std::vector<std::unique_ptr<char[]>> m_rxPieces;
    uint64_t m_rxArrived = 0;
};

// The keep-alive command, tag 1: no request bytes; the service answers the
// single byte 1.  The client sends nothing after a ping until its answer has
// arrived.
class PingPong : public CmdI {
public:
    static constexpr uint8_t TAG = 1;

    // The byte the client received as the response; 0 until then.
    uint8_t respByte = 0;

    // A ping whose result goes to `processor` (liveness check).
    explicit PingPong(std::shared_ptr<CmdProcessorI> processor) : CmdI(TAG, std::move(processor)) {}

    // A ping without processor: the proxy's keep-alive ping and every ping
    // the service builds.
    PingPong() : CmdI(TAG, nullptr) {}

    // Returns: "Ping".
    const char* name() const override;

    // Returns: Timeouts::PING.
    int reqTimeoutId() const override { return Timeouts::PING; }

    // Trace lines; tells the broker; then, with a processor, dispatches the
    // failed ping to it (respByte still 0) instead of errorInTransit.
    void onTransferError(std::string text) override;

    // Service: writes the byte 1 (the tag), then onDone.
    void sendResp() override;

    // Client: reads one byte into respByte, then onDone.  Any byte completes
    // the ping; the processor judges respByte.
    void readResp() override;

    // Calls p.visit(*this).
    void accept(CmdProcessorI& p) override;

    // Returns: true.
    bool sendNextReqAfterDone() const override { return true; }
};

} // namespace Ipc
