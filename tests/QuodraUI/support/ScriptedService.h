#pragma once

// A stand-in upload service on 127.0.0.1 for the replies the real service
// never gives: silence, a held-back reply, a reply that is not what the
// client expects (any bytes), a dropped connection.  Built on the project's
// own Ipc::SvcStub; each request is recorded as one JSON line
// {"tag": <tag>, "body": <request document or null>}.
//
// The script is per tag: a queue of answers, the last of which repeats.
// Without a script a ping is answered with the byte 1 and every other
// command with the empty object {}.  Commands with a request half (tags 5,
// 7, 8, 9) have it read as JSON; a file drop (tag 10) has its JSON list read
// and then the bytes of every listed file, which its line carries as
// "contents" (a list of texts in request order: tests drop text files);
// unknown tags close the connection.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "IpcCmds.h"
#include "SeenList.h"
#include "SvcStub.h"
#include "zjson.h"

namespace qdtest {

class ScriptedService {
public:
    // One scripted answer.
    struct Answer {
        enum Act { REPLY, HOLD, SILENCE, CLOSE } act = REPLY;
        std::string bytes;  // the response half, written as it is
    };

    // The response `jsonText` framed as a JSON half (8-byte length in host
    // order, then the text as it is: it need not be valid JSON).
    static Answer reply(const std::string& jsonText) { return {Answer::REPLY, jsonHalf(jsonText)}; }
    // These bytes as the whole response (a ping's byte, a line stream, ...).
    static Answer rawReply(const std::string& bytes) { return {Answer::REPLY, bytes}; }
    // Held until releaseHeld(), then answered with `jsonText`.
    static Answer hold(const std::string& jsonText = "{}") { return {Answer::HOLD, jsonHalf(jsonText)}; }
    // Never answered; the connection stays open.
    static Answer silence() { return {Answer::SILENCE, std::string()}; }
    // The connection is closed instead of an answer: a transfer error.
    static Answer close() { return {Answer::CLOSE, std::string()}; }

    // Returns: `text` behind its 8-byte length.
    static std::string jsonHalf(const std::string& text) {
        const uint64_t len = text.size();
        std::string half(reinterpret_cast<const char*>(&len), sizeof len);
        return half + text;
    }

    ScriptedService()
        : m_listener(std::make_shared<Listener>()),
          m_stub(std::make_unique<Ipc::SvcStub>(0, true, factory(m_listener), 600)) {
        m_listener->stub = m_stub.get();
    }

    ~ScriptedService() {
        // Commands must not outlive the stub: their connections are its.
        m_listener->dropAll();
        m_stub.reset();
    }

    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    uint16_t port() const { return m_stub->port(); }
    std::string portText() const { return std::to_string(port()); }

    // Appends answers for `tag`.
    void script(uint8_t tag, const std::vector<Answer>& answers) { m_listener->script(tag, answers); }

    // Answers every held command, oldest first.
    void releaseHeld() { m_listener->releaseHeld(); }

    size_t heldCount() { return m_listener->heldCount(); }

    // The requests so far, one JSON line each, in arrival order.
    std::vector<std::string> requests() { return m_listener->seen.seen(); }

    // Waits (bounded) until `n` requests have arrived.
    bool waitRequests(size_t n) { return m_listener->seen.waitCount(n, std::chrono::seconds(15)); }

private:
    // The service's side of any command: an optional JSON request half and a
    // scripted response.
    class Cmd : public Ipc::JsonCmdBase {
    public:
        Cmd(uint8_t tag, std::shared_ptr<Ipc::CmdProcessorI> p, bool hasReq)
            : JsonCmdBase(tag, std::move(p)), hasReq(hasReq) {}

        const char* name() const override { return "Scripted"; }
        void sendReq() override { hasReq ? JsonCmdBase::sendReq() : CmdI::sendReq(); }
        void readReq() override { hasReq ? JsonCmdBase::readReq() : CmdI::readReq(); }
        void deserializeReq(const json::Object& doc) override { req = doc; }
        void accept(Ipc::CmdProcessorI&) override {}

        void sendResp() override {
            std::shared_ptr<CmdI> self = shared_from_this();
            if (resp.empty()) {
                sendRespDone();
                return;
            }
            broker->sendRaw(self, resp.data(), resp.size(), [this, self] { sendRespDone(); });
        }

        const bool hasReq;
        json::Object req;
        std::string resp;
    };

    // A file drop: the JSON list, then each listed file's bytes.
    class DropCmd : public Cmd {
    public:
        explicit DropCmd(std::shared_ptr<Ipc::CmdProcessorI> p) : Cmd(10, std::move(p), true) {}

        void readReqDone() override { readNextFile(); }

        std::vector<std::string> contents;

    private:
        void readNextFile() {
            json::Value files = req["files"];
            if (contents.size() >= files.size()) {
                JsonCmdBase::readReqDone();
                return;
            }
            const json::Value size = files.asArray().at(contents.size()).asObject()["size"];
            m_buf.assign(size_t(size.asInt()), '\0');
            if (m_buf.empty()) {
                contents.emplace_back();
                readNextFile();
                return;
            }
            std::shared_ptr<CmdI> self = shared_from_this();
            broker->readRaw(self, &m_buf[0], m_buf.size(), [this, self] {
                contents.push_back(m_buf);
                readNextFile();
            });
        }

        std::string m_buf;
    };

    class Listener : public Ipc::CmdProcessorI {
    public:
        Ipc::SvcStub* stub = nullptr;
        SeenList<std::string> seen;

        void script(uint8_t tag, const std::vector<Answer>& answers) {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto& q = m_scripts[tag];
            q.insert(q.end(), answers.begin(), answers.end());
        }

        void dispatch(std::shared_ptr<Ipc::CmdI> cmdI) override {
            auto cmd = std::static_pointer_cast<Cmd>(cmdI);
            json::Object line;
            line.setAt("tag", json::Value(int(cmd->tag)));
            line.setAt("body", cmd->hasReq ? static_cast<json::Value>(cmd->req) : json::Value::NULL_VALUE);
            if (auto drop = std::dynamic_pointer_cast<DropCmd>(cmd)) {
                json::Array contents;
                for (const std::string& c : drop->contents)
                    contents.push_back(json::Value(c));
                line.setAt("contents", contents);
            }
            seen.record(json::jsonToString(line, false));

            const Answer a = next(cmd->tag);
            switch (a.act) {
            case Answer::CLOSE:
                throw std::runtime_error("scripted close");
            case Answer::SILENCE: {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_silent.push_back(cmd);
                return;
            }
            case Answer::HOLD: {
                cmd->resp = a.bytes;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(cmd);
                return;
            }
            case Answer::REPLY:
                cmd->resp = a.bytes;
                stub->onRespReady(cmd);
                return;
            }
        }

        void releaseHeld() {
            std::deque<std::shared_ptr<Cmd>> held;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                held.swap(m_held);
            }
            for (auto& cmd : held)
                stub->onRespReady(cmd);
        }

        size_t heldCount() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_held.size();
        }

        void dropAll() {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held.clear();
            m_silent.clear();
        }

    private:
        Answer next(uint8_t tag) {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_scripts.find(tag);
            if (it == m_scripts.end() || it->second.empty())
                return tag == Ipc::PingPong::TAG ? rawReply("\x01") : reply("{}");
            const Answer a = it->second.front();
            if (it->second.size() > 1)
                it->second.pop_front();
            return a;
        }

        std::mutex m_mutex;
        std::map<uint8_t, std::deque<Answer>> m_scripts;
        std::deque<std::shared_ptr<Cmd>> m_held;
        std::deque<std::shared_ptr<Cmd>> m_silent;
    };

    static Ipc::SvcStub::Factory factory(std::shared_ptr<Listener> listener) {
        return [listener](uint8_t tag) -> std::shared_ptr<Ipc::CmdI> {
            switch (tag) {
            case 1: case 3: case 4: case 6: case 11:
                return std::make_shared<Cmd>(tag, listener, false);
            case 5: case 7: case 8: case 9:
                return std::make_shared<Cmd>(tag, listener, true);
            case 10:
                return std::make_shared<DropCmd>(listener);
            default:
                return nullptr;
            }
        };
    }

    std::shared_ptr<Listener> m_listener;
    std::unique_ptr<Ipc::SvcStub> m_stub;
};

}  // namespace qdtest
