/*
 * Moves lines of text from the service to the client, each side as a chain of completion handlers
 * around its own line queue. The service runs a test, writes the length and then the bytes of each
 * queued line, and comes back for the next test once the queue is drained. The client collects a
 * line in pieces, queues it, hands a copy of the command to the processor and reads on. An empty
 * line ends both chains.
 */
#include "CfgTestCmd.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

namespace Ipc {

TestCfg::TestCfg(std::shared_ptr<CmdProcessorI> processor, const Settings& settings)
    : CmdQuodraBase(TAG, std::move(processor)),
      jSetts(settings.serialize()),
      respMsgs(std::make_shared<SharedRespMsgs>()) {}

TestCfg::TestCfg(std::shared_ptr<CmdProcessorI> processor)
    : CmdQuodraBase(TAG, std::move(processor)), respMsgs(std::make_shared<SharedRespMsgs>()) {}

// The copy points at the same queue, so a line taken through one copy is gone for the command and
// its other copies.
TestCfg::TestCfg(const TestCfg& other) : CmdQuodraBase(TAG, other.processor), respMsgs(other.respMsgs) {}

const char* TestCfg::name() const {
    return "\"Test Configuration\"";
}

void TestCfg::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

std::unique_ptr<Settings> TestCfg::pSetts() const {
    return std::make_unique<Settings>(jSetts);
}

void TestCfg::lockAndAddToLines(std::string&& line) {
    boost::lock_guard<boost::mutex> lock(respMsgs->mutex);
    respMsgs->lines.push_back(std::move(line));
}

bool TestCfg::getRespLine(std::string& line) {
    boost::lock_guard<boost::mutex> lock(respMsgs->mutex);
    std::deque<std::string>& lines = respMsgs->lines;
    if (lines.empty() || lines.front().empty())
        return false;
    line = std::move(lines.front());
    lines.pop_front();
    return true;
}

// ---- service: the line stream ---------------------------------------------------
//
// The runner, these steps and the writes all run in turn on the
// connection's strand, so the queue is not contended here; the runner still
// appends through the lock.

void TestCfg::sendResp() {
    execOneTest();
}

void TestCfg::execOneTest() {
    for (;;) {
        // False comes back with the last test's own lines already queued, so the closing entry
        // lands behind them. With two tests adding A and then B, the calls return true and false:
        // A is sent, then B, then the empty line. A test that returns true without adding a line
        // just sends the loop round to the next one.
        if (!runner || !runner->execNextTest())
            lockAndAddToLines(std::string());
        const std::string* front = nullptr;
        {
            boost::lock_guard<boost::mutex> lock(respMsgs->mutex);
            if (!respMsgs->lines.empty())
                front = &respMsgs->lines.front();  // a deque keeps its elements in place
        }
        if (front) {
            sendRespLine(front);
            return;
        }
    }
}

void TestCfg::sendRespLine(const std::string* line) {
    std::shared_ptr<CmdI> self = shared_from_this();
    // sendRaw gets a bare pointer, so the handler's capture keeps the length alive until it runs.
    auto cell = std::make_shared<uint64_t>(line->size());
    broker->sendRaw(self, cell.get(), sizeof(uint64_t), [this, self, cell, line] { sendRespLineBody(line); });
}

void TestCfg::sendRespLineBody(const std::string* line) {
    std::shared_ptr<CmdI> self = shared_from_this();
    if (line->empty()) {
        broker->onDone(self);  // the closing entry stays in the queue
        return;
    }
    // The bytes go out straight from the front of the queue, so the line may be popped only in the
    // handler.
    broker->sendRaw(self, line->data(), line->size(), [this, self] {
        const std::string* next = nullptr;
        {
            boost::lock_guard<boost::mutex> lock(respMsgs->mutex);
            respMsgs->lines.pop_front();
            if (!respMsgs->lines.empty())
                next = &respMsgs->lines.front();
        }
        if (next)
            sendRespLine(next);
        else
            execOneTest();
    });
}

// ---- client: reading the stream -------------------------------------------------

void TestCfg::readResp() {
    std::shared_ptr<CmdI> self = shared_from_this();
    auto cell = std::make_shared<uint64_t>(0);
    broker->readRaw(self, cell.get(), sizeof(uint64_t), [this, self, cell] {
        const uint64_t len = *cell;
        if (len == 0) {
            lockAndAddToLines(std::string());
            broker->onDone(self);
            return;
        }
        if (len > MAX_RESP_SIZE) {
            onTransferError("Invalid test response line size " + std::to_string(len));
            return;
        }
        readLineBody(len);
    });
}

void TestCfg::readLineBody(uint64_t len) {
    // The line grows as its bytes arrive: a service that announces a long
    // line and sends little costs little.
    auto line = std::make_shared<std::string>();
    readLinePiece(line, len);
}

void TestCfg::readLinePiece(std::shared_ptr<std::string> line, uint64_t len) {
    std::shared_ptr<CmdI> self = shared_from_this();
    const size_t have = line->size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len - have, READ_CHUNK));
    // Resizing can move the buffer, so the read's address is taken afterwards. A line of
    // READ_CHUNK + 1 bytes takes two reads, the second of one byte.
    line->resize(have + n);
    broker->readRaw(self, &(*line)[have], n, [this, self, line, len] {
        if (line->size() < len)
            readLinePiece(line, len);
        else
            lineArrived(std::move(*line));
    });
}

void TestCfg::lineArrived(std::string&& line) {
    // Queued before the dispatch, so that whoever handles the copy finds the line.
    lockAndAddToLines(std::move(line));
    if (processor)
        processor->dispatch(std::make_shared<TestCfg>(*this));
    readResp();
}

}  // namespace Ipc
