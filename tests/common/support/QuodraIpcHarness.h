#pragma once

// A real service stub with a stand-in listener, and a stand-in reply
// processor for real client proxies, all in one process on 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "CfgTestCmd.h"
#include "FileDropCmd.h"
#include "FileFacts.h"
#include "IpcCmdsQuodra.h"
#include "IpcTestSupport.h"
#include "SeenList.h"
#include "Settings.h"
#include "SvcProxy.h"
#include "SvcStub.h"
#include "TempDir.h"
#include "TestData.h"

namespace qdtest {

// The service's side: answers every command as the test sets it up and
// records what the requests held (values only: commands must not outlive
// the stub).
class FakeListener : public Ipc::CmdProcessorQuodraI {
public:
    Ipc::SvcStub* stub = nullptr;

    // Replies.
    bool running = false;
    std::unique_ptr<Settings> settings;
    bool replyOk = false;
    std::string replyMsg;
    std::string serverReply = R"({"result":{"answer":42},"method":"reply"})";
    std::string uploads = R"({"queued":[{"name":"a.pdf"}]})";
    // Makes the runner of a configuration test.
    std::function<std::unique_ptr<Ipc::TestCfg::TestRunnerI>(Ipc::TestCfg&)> makeRunner;
    // How many file drops must have arrived before any is placed, and how
    // many drops were placed after waiting for them in vain.
    size_t dropsToGather = 1;
    std::atomic<int> gatherTimeouts{0};

    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        cmd->accept(*this);
        stub->onRespReady(cmd);
    }

    bool errorInTransit(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        record("error: " + text);
        return false;
    }

    void visit(Ipc::IsRunning& cmd) override {
        record("IsRunning");
        cmd.running = running;
    }
    void visit(Ipc::GetCfg& cmd) override {
        record("GetCfg");
        cmd.setSetts(*settings, true);
    }
    void visit(Ipc::SaveCfg& cmd) override {
        record("SaveCfg " + compact(cmd.jSetts));
        cmd.ok = replyOk;
        cmd.msg = replyMsg;
    }
    void visit(Ipc::Pause& cmd) override {
        record(std::string("Pause delAll=") + (cmd.delAll ? "1" : "0"));
        cmd.ok = replyOk;
        cmd.msg = replyMsg;
    }
    void visit(Ipc::Resume& cmd) override {
        record("Resume");
        cmd.ok = replyOk;
        cmd.msg = replyMsg;
    }
    void visit(Ipc::ServerRequest& cmd) override {
        std::unique_ptr<Inet::InetCfg> inet = cmd.pInetCfg();
        record("ServerRequest " + cmd.callName() + " " + compact(cmd.jParams()) + " inet=" +
               (inet ? inet->srvURL : std::string("none")));
        cmd.jCall = parse(serverReply);
    }
    void visit(Ipc::TestCfg& cmd) override {
        record("TestCfg " + compact(cmd.jSetts));
        if (makeRunner)
            cmd.runner = makeRunner(cmd);
    }
    void visit(Ipc::FileDrop& cmd) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_dropsArrived;
            m_cv.notify_all();
            // Drops gathered here hold their temporary items at the same time.
            if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_dropsArrived >= dropsToGather; }))
                ++gatherTimeouts;
        }
        cmd.setResp();
        record(std::string("FileDrop ok=") + (cmd.ok ? "1" : "0"));
    }
    void visit(Ipc::GetUploads& cmd) override {
        record("GetUploads");
        cmd.jUploads = parse(uploads);
    }

    std::vector<std::string> seen() { return m_seen.seen(); }

    bool waitSeen(size_t n) { return m_seen.waitCount(n, std::chrono::seconds(15)); }

private:
    void record(const std::string& what) { m_seen.record(what); }

    SeenList<> m_seen;
    // The file drops gathered so far, guarded by m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_dropsArrived = 0;
};

// The service's factory, as the service's listener builds commands.
inline Ipc::SvcStub::Factory quodraFactory(std::shared_ptr<FakeListener> listener, boost::filesystem::path incoming) {
    return [listener, incoming](uint8_t tag) -> std::shared_ptr<Ipc::CmdI> {
        switch (tag) {
        case Ipc::PingPong::TAG: return std::make_shared<Ipc::PingPong>();
        case Ipc::IsRunning::TAG: return std::make_shared<Ipc::IsRunning>(listener);
        case Ipc::GetCfg::TAG: return std::make_shared<Ipc::GetCfg>(listener);
        case Ipc::SaveCfg::TAG: return std::make_shared<Ipc::SaveCfg>(listener);
        case Ipc::Resume::TAG: return std::make_shared<Ipc::Resume>(listener);
        case Ipc::Pause::TAG: return std::make_shared<Ipc::Pause>(listener);
        case Ipc::ServerRequest::TAG: return std::make_shared<Ipc::ServerRequest>(listener);
        case Ipc::TestCfg::TAG: return std::make_shared<Ipc::TestCfg>(listener);
        case Ipc::FileDrop::TAG: return std::make_shared<Ipc::FileDrop>(listener, incoming);
        case Ipc::GetUploads::TAG: return std::make_shared<Ipc::GetUploads>(listener);
        default: return nullptr;
        }
    };
}

// The client's side: every reply goes through accept to the visit of its
// class, which records it.  A configuration test's dispatch takes one line.
class FakeReplies : public Ipc::CmdProcessorQuodraI {
public:
    // Called on the proxy's thread for every line of a configuration test,
    // before it is recorded.
    std::function<void(const std::string&)> onLine;

    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        keep(cmd);
        cmd->accept(*this);
    }

    bool errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override {
        keep(cmd);
        m_replies.record({true, text});
        return false;
    }

    void visit(Ipc::IsRunning&) override { record("IsRunning"); }
    void visit(Ipc::GetCfg&) override { record("GetCfg"); }
    void visit(Ipc::SaveCfg&) override { record("SaveCfg"); }
    void visit(Ipc::Pause&) override { record("Pause"); }
    void visit(Ipc::Resume&) override { record("Resume"); }
    void visit(Ipc::ServerRequest&) override { record("ServerRequest"); }
    void visit(Ipc::FileDrop&) override { record("FileDrop"); }
    void visit(Ipc::GetUploads&) override { record("GetUploads"); }
    void visit(Ipc::TestCfg& cmd) override {
        std::string line;
        if (cmd.getRespLine(line)) {
            if (onLine)
                onLine(line);
            record("line " + line);
        } else {
            record("end");
        }
    }

    // Waits (bounded) until `n` replies and failures together have arrived.
    bool waitCount(size_t n) { return m_replies.waitCount(n, std::chrono::seconds(15)); }

    // The replies, in order.
    std::vector<std::string> seen() { return texts(false); }
    // The texts of the failures, in order.
    std::vector<std::string> errors() { return texts(true); }
    std::vector<std::shared_ptr<Ipc::CmdI>> cmds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cmds;
    }
    // Lets go of the commands, which hold this processor.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cmds.clear();
    }

private:
    // One reply, or with `failed` one failure's text.
    struct Reply {
        bool failed;
        std::string text;
    };

    void record(const std::string& what) { m_replies.record({false, what}); }

    void keep(std::shared_ptr<Ipc::CmdI> cmd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cmds.push_back(std::move(cmd));
    }

    std::vector<std::string> texts(bool failed) {
        std::vector<std::string> out;
        for (const Reply& r : m_replies.seen())
            if (r.failed == failed)
                out.push_back(r.text);
        return out;
    }

    SeenList<Reply> m_replies;
    std::mutex m_mutex;  // guards m_cmds
    std::vector<std::shared_ptr<Ipc::CmdI>> m_cmds;
};

// A stub with the stand-in listener and its incoming folder.
class FakeService {
public:
    TempDir dir;
    boost::filesystem::path incoming = dir.path() / "in";
    std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
    std::unique_ptr<Ipc::SvcStub> stub;

    // Every connection is unbounded; with `budget`, every connection is of
    // the one bounded peer PEER, with that budget.
    static constexpr const char* PEER = "peer";
    explicit FakeService(std::optional<ByteBudget::Sizes> budget = std::nullopt) {
        boost::filesystem::create_directory(incoming);
        Ipc::SvcStub::Hooks hooks;
        if (budget)
            hooks.peerOf = [](Ipc::Socket&) { return PeerKey{false, PEER}; };
        stub.reset(new Ipc::SvcStub(0, true, quodraFactory(listener, incoming), 600, hooks,
                                    budget.value_or(ByteBudget::Sizes{Ipc::SvcStub::PEER_BYTES,
                                                                      Ipc::SvcStub::ALL_PEERS_BYTES})));
        listener->stub = stub.get();
    }
    ~FakeService() {
        stub.reset();
        listener->stub = nullptr;
    }

    uint16_t port() const { return stub->port(); }

    std::unique_ptr<Ipc::SvcProxy> newProxy() const {
        return std::unique_ptr<Ipc::SvcProxy>(new Ipc::SvcProxy("127.0.0.1", std::to_string(port()), Ipc::Timeouts()));
    }

    // Names in the incoming folder.
    std::vector<std::string> incomingNames() const { return namesIn(incoming); }
};

}  // namespace qdtest
