#pragma once

// Commands, processors and helpers shared by the IPC tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IpcCmds.h"
#include "Log.h"
#include "LogText.h"
#include "SeenList.h"
#include "SvcStub.h"
#include "TempDir.h"
#include "WaitUntil.h"

namespace qdtest {

// A command with JSON request and response halves, tag 5.  The service side
// copies the request's "id" into the response.
class EchoCmd : public Ipc::JsonCmdBase {
public:
    static const uint8_t TAG = 5;
    json::Object req;
    json::Object resp;
    int timeoutId = Ipc::Timeouts::DEFAULT;

    explicit EchoCmd(std::shared_ptr<Ipc::CmdProcessorI> p, uint8_t tag = TAG) : JsonCmdBase(tag, std::move(p)) {}

    static std::shared_ptr<EchoCmd> withId(std::shared_ptr<Ipc::CmdProcessorI> p, int id) {
        auto cmd = std::make_shared<EchoCmd>(std::move(p));
        cmd->req.setAt("id", json::Value(id));
        return cmd;
    }

    const char* name() const override { return "Echo"; }
    int reqTimeoutId() const override { return timeoutId; }
    json::Object serializeReq() const override { return req; }
    void deserializeReq(const json::Object& doc) override { req = doc; }
    json::Object serializeResp() const override { return resp; }
    void deserializeResp(const json::Object& doc) override { resp = doc; }
    void accept(Ipc::CmdProcessorI&) override {}

    int reqId() const { return req["id"].isInteger() ? static_cast<int>(req["id"].asInt()) : -1; }
    int respId() const { return resp["id"].isInteger() ? static_cast<int>(resp["id"].asInt()) : -1; }
};

// A command without request bytes and with a JSON response, tag 3 (or any
// tag given, such as one the service does not know).
class BareCmd : public Ipc::JsonCmdBase {
public:
    static const uint8_t TAG = 3;
    json::Object resp;

    explicit BareCmd(std::shared_ptr<Ipc::CmdProcessorI> p, uint8_t tag = TAG) : JsonCmdBase(tag, std::move(p)) {}

    const char* name() const override { return "Bare"; }
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }
    json::Object serializeResp() const override { return resp; }
    void deserializeResp(const json::Object& doc) override { resp = doc; }
    void accept(Ipc::CmdProcessorI&) override {}
};

// One outcome seen by a processor.
struct Outcome {
    std::shared_ptr<Ipc::CmdI> cmd;
    bool failed;
    std::string text;
};

// A processor that records every dispatch and failure, in order.
class Collector : public Ipc::CmdProcessorI {
public:
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override { m_outcomes.record({cmd, false, ""}); }

    bool errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override {
        m_outcomes.record({cmd, true, text});
        return false;
    }

    // Waits (bounded) until `n` outcomes have arrived.
    bool waitCount(size_t n) { return m_outcomes.waitCount(n, std::chrono::seconds(15)); }

    std::vector<Outcome> outcomes() { return m_outcomes.seen(); }

    // Forgets every outcome; the commands held here hold this processor.
    void clear() { m_outcomes.clear(); }

    // The outcomes of one command.
    std::vector<Outcome> outcomesOf(const std::shared_ptr<Ipc::CmdI>& cmd) {
        std::vector<Outcome> out;
        for (const auto& o : outcomes())
            if (o.cmd == cmd)
                out.push_back(o);
        return out;
    }

private:
    SeenList<Outcome> m_outcomes;
};

// The service's processor in the tests.  An echo request may ask to be held
// ("hold": true, answered by release()), to throw ("throw": true), to take
// its time ("sleepMs": n) or for a reply padded with n bytes ("replyPad":
// n, the reply's "pad"); a bare command may be told to throw with
// bareThrows.  Everything else is answered at once.
class TestListener : public Ipc::CmdProcessorI {
public:
    Ipc::SvcStub* stub = nullptr;
    std::atomic<bool> bareThrows{false};

    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only values are kept: a command holds its connection, which
            // must not outlive the stub.
            m_names.push_back(cmd->name());
            if (auto e = std::dynamic_pointer_cast<EchoCmd>(cmd))
                m_echoIds.push_back(e->reqId());
            m_peers.push_back(cmd->socket ? cmd->socket->peerAddress().to_string() : "");
        }
        if (auto echo = std::dynamic_pointer_cast<EchoCmd>(cmd)) {
            if (echo->req["throw"].isTrue())
                throw std::runtime_error("boom");
            if (echo->req["sleepMs"].isInteger())
                std::this_thread::sleep_for(std::chrono::milliseconds(echo->req["sleepMs"].asInt()));
            echo->resp.setAt("id", json::Value(echo->reqId()));
            if (echo->req["replyPad"].isInteger())
                echo->resp.setAt("pad", json::Value(std::string(static_cast<size_t>(echo->req["replyPad"].asInt()), 'r')));
            if (echo->req["hold"].isTrue()) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(cmd);
                return;
            }
        } else if (auto bare = std::dynamic_pointer_cast<BareCmd>(cmd)) {
            if (bareThrows)
                throw std::runtime_error("bare boom");
            bare->resp.setAt("bare", json::Value(true));
        }
        stub->onRespReady(cmd);
    }

    bool errorInTransit(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(text);
        return false;
    }

    // Answers every held command, from the calling thread.
    void release() {
        std::vector<std::shared_ptr<Ipc::CmdI>> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (auto& cmd : held)
            stub->onRespReady(cmd);
    }

    // Forgets the held commands without answering (before the stub goes:
    // commands must not outlive it).
    void dropHeld() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.clear();
    }

    size_t heldCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }

    // Names of the commands dispatched, in order (pings are not dispatched).
    std::vector<std::string> seenNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }

    std::vector<int> seenEchoIds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_echoIds;
    }

    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peers;
    }

    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
    std::vector<int> m_echoIds;
    std::vector<std::string> m_peers;
    std::vector<std::shared_ptr<Ipc::CmdI>> m_held;
    std::vector<std::string> m_errors;
};

// The service's factory in the tests: ping, bare and echo; every other tag
// has no command.  Records each tag byte it is asked for.
class TestFactory {
public:
    explicit TestFactory(std::shared_ptr<TestListener> listener) : m_listener(std::move(listener)) {}

    Ipc::SvcStub::Factory factory() {
        return [this](uint8_t tag) -> std::shared_ptr<Ipc::CmdI> {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_tags.push_back(tag);
            }
            switch (tag) {
            case Ipc::PingPong::TAG: return std::make_shared<Ipc::PingPong>();
            case BareCmd::TAG: return std::make_shared<BareCmd>(m_listener);
            case EchoCmd::TAG: return std::make_shared<EchoCmd>(m_listener);
            default: return nullptr;
            }
        };
    }

    std::vector<int> tags() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::vector<int>(m_tags.begin(), m_tags.end());
    }

private:
    std::shared_ptr<TestListener> m_listener;
    std::mutex m_mutex;
    std::vector<uint8_t> m_tags;
};

} // namespace qdtest
