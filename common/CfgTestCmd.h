#pragma once

// Tag 9: the service tests a set of settings and streams the result lines
// back while the tests run.  The request is the settings document; the
// response is a run of lines, each an 8-byte length (host byte order) and
// that many bytes, ended by the length 0.  On the client every line is
// dispatched to the processor as a copy of the command sharing one line
// queue; the end dispatches the command itself.

#include <deque>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "IpcCmdsQuodra.h"
#include "MsgsUItoSvc.h"

namespace Ipc {

class TestCfg : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 9;

    // The service's test sequence, supplied by its listener.
    class TestRunnerI {
    public:
        // Runs the next test, appends its lines to the command's queue with
        // lockAndAddToLines (never an empty line: that would end the
        // response), and returns whether tests remain; false when none is
        // left.
        virtual bool execNextTest() = 0;
        virtual ~TestRunnerI() = default;
    };

    // The line queue shared by a command and its copies.  An empty line is
    // the closing entry, the last ever added.
    struct SharedRespMsgs {
        std::deque<std::string> lines;
        boost::mutex mutex;
    };

    // The settings to test (the request).
    json::Object jSetts;
    // Service only: the tests; owned, null on the client and in copies.
    std::unique_ptr<TestRunnerI> runner;
    // The result lines.
    std::shared_ptr<SharedRespMsgs> respMsgs;

    // The client's command: the request is settings.serialize().  Throws
    // json::Exc.
    TestCfg(std::shared_ptr<CmdProcessorI> processor, const Settings& settings);
    // The service's command, with an empty document until the request arrives.
    explicit TestCfg(std::shared_ptr<CmdProcessorI> processor);
    // A copy for dispatching one line: same tag, processor and line queue;
    // unbound, no request document, no runner.
    TestCfg(const TestCfg& other);

    const char* name() const override;
    int reqTimeoutId() const override { return Timeouts::WEB; }

    json::Object serializeReq() const override { return jSetts; }
    void deserializeReq(const json::Object& doc) override { jSetts = doc; }
    // Not used: the response is the line stream.
    json::Object serializeResp() const override { return json::Object(); }
    void deserializeResp(const json::Object&) override {}

    // Service: runs the tests and writes their lines, the next test only
    // when every line so far has been written.  Without a runner the
    // response is the closing entry alone.
    void sendResp() override;
    // Client: reads the lines, dispatching a copy of the command per line.
    // A line longer than JsonCmdBase::MAX_RESP_SIZE fails the transfer.
    void readResp() override;

    void accept(CmdProcessorQuodraI& p) override;

    // Returns: new settings built from the request.  Throws what the
    // Settings constructor throws.
    std::unique_ptr<Settings> pSetts() const;

    // Appends `line` to the queue under its mutex.
    void lockAndAddToLines(std::string&& line);

    // Takes the oldest line out of the queue into `line` and returns true;
    // returns false, changing nothing, when the queue is empty or its oldest
    // line is the closing entry.
    bool getRespLine(std::string& line);

private:
    void execOneTest();
    void sendRespLine(const std::string* line);
    void sendRespLineBody(const std::string* line);
    void readLineBody(uint64_t len);
    void readLinePiece(std::shared_ptr<std::string> line, uint64_t len);
    void lineArrived(std::string&& line);
};

}  // namespace Ipc
