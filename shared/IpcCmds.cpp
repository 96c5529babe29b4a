/*
 * Moves one command's request or response across a connection as an eight-byte length followed by
 * that many bytes of JSON text. Each step hands the broker a buffer and a completion callback, and
 * that callback starts the next step; the captured shared pointer keeps the command and its
 * buffers alive in between. A finished request half is reported with onOneDirectionDone and a
 * finished response with onDone, while failures go through onTransferError. The ping skips the
 * JSON framing and answers with a single byte.
 */
#include "IpcCmds.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>

#include "Log.h"

namespace Ipc {

const char* const JsonCmdBase::FIELD_REQ = "req";
const char* const JsonCmdBase::FIELD_RESP = "resp";

namespace {

// Reads the received pieces as one stream, so a large half is parsed where
// it arrived instead of being copied into one more buffer first.
class PiecesInBuf : public std::streambuf {
public:
    // Holds a reference to the vector and lends out the pieces' own memory, so the pieces must
    // outlive the buffer and any stream on it.
    PiecesInBuf(const std::vector<std::unique_ptr<char[]>>& pieces, uint64_t total, size_t pieceLen)
        : m_pieces(pieces), m_total(total), m_pieceLen(pieceLen) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (m_next >= m_pieces.size())
            return traits_type::eof();
        // Assumes every piece before the last is exactly m_pieceLen long. With a total of 10 and
        // pieces of 4, the starts are 0, 4 and 8 and the lengths 4, 4 and 2. The cast makes the
        // product 64 bits wide even where size_t is narrower.
        uint64_t start = static_cast<uint64_t>(m_next) * m_pieceLen;
        size_t len = static_cast<size_t>(std::min<uint64_t>(m_pieceLen, m_total - start));
        char* p = m_pieces[m_next++].get();
        setg(p, p, p + len);
        // An empty piece leaves no character to return, so it must end the stream before gptr() is
        // dereferenced.
        if (len == 0)
            return traits_type::eof();
        return traits_type::to_int_type(*gptr());
    }

private:
    const std::vector<std::unique_ptr<char[]>>& m_pieces;
    uint64_t m_total;
    size_t m_pieceLen;
    size_t m_next = 0;
};

} // namespace

// ---- CmdI ------------------------------------------------------------------

void CmdI::init4Transfer(std::shared_ptr<Socket> s, CmdBrokerI& b) {
    socket = std::move(s);
    // A plain pointer, not ownership: the broker has to stay alive until uninitTransfer clears it.
    broker = &b;
    startTime = time(nullptr);
    badResp = false;
}

// From here on a late failure is merely traced, because onTransferError tests broker. The send and
// read steps use broker without a test, so none may start after this call.
void CmdI::uninitTransfer() {
    socket.reset();
    broker = nullptr;
}

void CmdI::onTransferError(std::string text) {
    if (!broker) {
        LOG_TRACE("Ipc " << name()
                         << " ended with transfer failure, but no broker is available to notify "
                            "(probably connection was reset). ");
        return;
    }
    try {
        // Taken first so that the command survives both calls even if the broker drops its own
        // reference in onError.
        std::shared_ptr<CmdI> self = shared_from_this();
        broker->onError(self);
        if (processor)
            processor->errorInTransit(self, std::string(name()) + " request failed. " + text);
    } catch (const std::exception& e) {
        LOG_ERR("Exception while reporting transfer error. " << e.what());
    }
}

// A command without request contents has nothing to transfer, so this direction counts as done at
// once.
void CmdI::sendReq() {
    broker->onOneDirectionDone(shared_from_this());
}

void CmdI::readReq() {
    broker->onOneDirectionDone(shared_from_this());
}

// ---- JsonCmdBase -----------------------------------------------------------

void JsonCmdBase::fillBuff(const json::Object& doc) {
    // A fresh stream: compact text, keys in the object's own order.
    std::ostringstream os;
    os << doc;
    const std::string text = os.str();
    std::unique_ptr<char[]> b(new char[text.size()]);
    std::memcpy(b.get(), text.data(), text.size());
    // The text has no terminating zero; buffSize alone tells where it ends, so the two must change
    // together.
    buff = std::move(b);
    buffSize = text.size();
}

void JsonCmdBase::sendReq() {
    sendHalf(true);
}

void JsonCmdBase::sendResp() {
    sendHalf(false);
}

void JsonCmdBase::sendHalf(bool isReq) {
    std::shared_ptr<CmdI> self = shared_from_this();
    fillBuff(isReq ? serializeReq() : serializeResp());
    // The length lives until its write has completed.
    auto cell = std::make_shared<uint64_t>(buffSize);
    // The text may carry secrets (passwords, keys, server call parameters):
    // only its size is traced.
    LOG_TRACE("Ipc cmd " << name() << (isReq ? " sending request contents, " : " sending response contents, ")
                         << buffSize << " bytes");
    // The length goes out as the raw bytes of a uint64_t, so both ends must agree on byte order.
    // The body follows from the completion callback, and buff and buffSize must stay untouched
    // until that second write is done.
    broker->sendRaw(self, cell.get(), sizeof(uint64_t), [this, self, cell, isReq] {
        if (isReq)
            sendReqBody();
        else
            sendRespBody();
    });
}

void JsonCmdBase::sendReqBody() {
    std::shared_ptr<CmdI> self = shared_from_this();
    broker->sendRaw(self, buff.get(), static_cast<size_t>(buffSize), [this, self] { sendReqDone(); });
}

void JsonCmdBase::sendRespBody() {
    std::shared_ptr<CmdI> self = shared_from_this();
    broker->sendRaw(self, buff.get(), static_cast<size_t>(buffSize), [this, self] { sendRespDone(); });
}

void JsonCmdBase::readReq() {
    readLength(true);
}

void JsonCmdBase::readResp() {
    readLength(false);
}

void JsonCmdBase::readLength(bool isReq) {
    std::shared_ptr<CmdI> self = shared_from_this();
    auto cell = std::make_shared<uint64_t>(0);
    broker->readRaw(self, cell.get(), sizeof(uint64_t), [this, self, cell, isReq] {
        // This is the peer's number as received; readReqBody or readRespBody checks its range
        // before anything is allocated from it.
        buffSize = *cell;
        if (isReq)
            readReqBody();
        else
            readRespBody();
    });
}

void JsonCmdBase::readReqBody() {
    // 0 wraps round to the largest value, so one comparison refuses both 0
    // and anything above the bound.
    if (buffSize - 1 >= MAX_REQ_SIZE) {
        onTransferError("Invalid json request size" + std::to_string(buffSize));
        return;
    }
    // The whole half is counted before its first byte is read: a half once
    // begun can always be read to its end.
    std::shared_ptr<CmdI> self = shared_from_this();
    // Reading resumes in the callback, once the budget has granted room. Moving the charge into
    // reqCharge keeps those bytes counted beyond the callback's end.
    broker->whenRoomFor(self, buffSize, [this, self](ByteBudget::Charge room) {
        reqCharge = std::move(room);
        buff.reset();
        m_rxPieces.clear();
        m_rxArrived = 0;
        readNextPiece(true);
    });
}

void JsonCmdBase::readRespBody() {
    // The same wrap-around test as for requests: 0 and MAX_RESP_SIZE + 1 are refused,
    // MAX_RESP_SIZE itself passes. badResp is set before the error is reported, so whoever is
    // notified already sees it.
    if (buffSize - 1 >= MAX_RESP_SIZE) {
        badResp = true;
        onTransferError("Invalid json response size " + std::to_string(buffSize));
        return;
    }
    buff.reset();
    m_rxPieces.clear();
    m_rxArrived = 0;
    readNextPiece(false);
}

void JsonCmdBase::readNextPiece(bool isReq) {
    std::shared_ptr<CmdI> self = shared_from_this();
    // Memory grows with what has arrived, not with the announced length. For two and a half chunks
    // the pieces are one chunk, one chunk and a half, which is the layout PiecesInBuf expects.
    // Since buffSize exceeds m_rxArrived here, n is at least 1.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffSize - m_rxArrived, READ_CHUNK));
    m_rxPieces.emplace_back(new char[n]);
    // Stays valid when the vector grows, since only the owning pointers move, not the bytes.
    char* dst = m_rxPieces.back().get();
    broker->readRaw(self, dst, n, [this, self, n, isReq] {
        m_rxArrived += n;
        if (m_rxArrived < buffSize)
            readNextPiece(isReq);
        else
            bodyArrived(isReq);
    });
}

void JsonCmdBase::bodyArrived(bool isReq) {
    LOG_TRACE("Ipc cmd " << name() << (isReq ? " read request contents, " : " read response contents, ")
                         << buffSize << " bytes");
    bool taken = false;
    try {
        json::Object doc;
        {
            // The inner scope ends the stream before the pieces it reads from are freed.
            PiecesInBuf sb(m_rxPieces, buffSize, READ_CHUNK);
            std::istream is(&sb);
            is >> doc;
        }
        // Frees the raw text early, so it does not occupy memory beside the parsed document while
        // the command is processed.
        m_rxPieces.clear();
        if (isReq) {
            try {
                deserializeReq(doc);
            } catch (const RequestRefused& e) {
                if (!takeRefusal(e.what()))
                    throw;
                // Answered as it stands: what follows the request's JSON
                // is never read.
                refusedEarly = true;
                broker->onOneDirectionDone(shared_from_this());
                return;
            }
            taken = true;
            readReqDone();
        } else {
            deserializeResp(doc);
            taken = true;
            readRespDone();
        }
    } catch (const std::exception& e) {
        // Parsing may have thrown before the earlier clear was reached.
        m_rxPieces.clear();
        // What fails after the document was taken is the exchange's end,
        // not the reply's shape.
        if (!isReq && !taken)
            badResp = true;
        onTransferError(std::string(isReq ? "Failed to deserialize request - " : "Failed to deserialize response - ") +
                        e.what());
    }
}

json::Object JsonCmdBase::serializeReq() const {
    return json::Object();
}

// The response is still to come, so just one direction is reported. An override that sends more
// after the JSON has to make this report itself when finished.
void JsonCmdBase::sendReqDone() {
    broker->onOneDirectionDone(shared_from_this());
}

void JsonCmdBase::deserializeReq(const json::Object&) {}

// By default a refusal is not taken, so bodyArrived rethrows it.
bool JsonCmdBase::takeRefusal(const std::string&) {
    return false;
}

void JsonCmdBase::readReqDone() {
    broker->onOneDirectionDone(shared_from_this());
}

json::Object JsonCmdBase::serializeResp() const {
    return json::Object();
}

// The response is the last half, so this ends the whole exchange.
void JsonCmdBase::sendRespDone() {
    broker->onDone(shared_from_this());
}

void JsonCmdBase::deserializeResp(const json::Object&) {}

void JsonCmdBase::readRespDone() {
    broker->onDone(shared_from_this());
}

// ---- PingPong --------------------------------------------------------------

const char* PingPong::name() const {
    return "Ping";
}

// Unlike the base version, this hands the command to the processor through dispatch, and
// exceptions from either call reach the caller.
void PingPong::onTransferError(std::string text) {
    LOG_TRACE("Ipc Ping connection error! " << text);
    if (!broker) {
        LOG_TRACE("Ipc Ping ended with transfer failure, but no broker is available to notify "
                  "(probably connection was reset). ");
        return;
    }
    std::shared_ptr<CmdI> self = shared_from_this();
    broker->onError(self);
    // The processor learns of the failure from respByte still being 0.
    if (processor)
        processor->dispatch(self);
}

void PingPong::sendResp() {
    std::shared_ptr<CmdI> self = shared_from_this();
    // One bare byte without a length; tag is a member, so it outlives the write through self.
    broker->sendRaw(self, &tag, 1, [this, self] { broker->onDone(self); });
}

void PingPong::readResp() {
    std::shared_ptr<CmdI> self = shared_from_this();
    broker->readRaw(self, &respByte, 1, [this, self] {
        LOG_TRACE("Ipc " << name() << " request "
                         << (respByte == 1 ? "ok - connection is alive" : " received invalid svc response"));
        // A wrong byte still completes the exchange normally; the value left in respByte tells the
        // outcome.
        broker->onDone(self);
    });
}

void PingPong::accept(CmdProcessorI& p) {
    p.visit(*this);
}

} // namespace Ipc
