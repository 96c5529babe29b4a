#pragma once

// The SMTP sink (fixtures/smtp_sink.py) for one test: records every message
// it receives.

#include <string>
#include <vector>

#include "Fixture.h"
#include "TempDir.h"

namespace qdtest {

class SmtpSink {
public:
    // Takes: extra switches of the sink ("--offer-starttls", "--auth").
    explicit SmtpSink(const std::vector<std::string>& options = {}) : m_proc(command(options)) {}

    // "smtp://127.0.0.1:<port>"
    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(m_proc.port("port")); }
    // "127.0.0.1:<port>" (a host setting without the scheme).
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_proc.port("port")); }

    // Every message received so far, oldest first.
    std::vector<json::Object> messages() const { return readJsonLines(logPath()); }

    // The exact bytes of a recorded message.
    static std::string dataOf(const json::Object& message) {
        std::string hex = message["data_hex"].asStringSafe();
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

private:
    boost::filesystem::path logPath() const { return m_dir.path() / "messages.jsonl"; }

    std::vector<std::string> command(const std::vector<std::string>& options) const {
        std::vector<std::string> argv{"python3", fixturePath("smtp_sink.py"), "--log", logPath().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    TempDir m_dir;
    Fixture m_proc;
};

}  // namespace qdtest
