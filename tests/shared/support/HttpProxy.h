#pragma once

// The forward proxy (fixtures/http_proxy.py) for one test: records every
// request it receives, and may demand Basic credentials.

#include <string>
#include <vector>

#include "Fixture.h"
#include "TempDir.h"

namespace qdtest {

class HttpProxy {
public:
    // Takes: "user:password" the proxy demands, or "" for none.
    explicit HttpProxy(const std::string& requireAuth = "") : m_proc(command(requireAuth)) {}

    // "http://127.0.0.1:<port>"
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_proc.port("port")); }

    // Every request received so far, oldest first.
    std::vector<json::Object> requests() const { return readJsonLines(logPath()); }

private:
    boost::filesystem::path logPath() const { return m_dir.path() / "proxy.jsonl"; }

    std::vector<std::string> command(const std::string& requireAuth) const {
        std::vector<std::string> argv{"python3", fixturePath("http_proxy.py"), "--log", logPath().string()};
        if (!requireAuth.empty()) {
            argv.push_back("--require-auth");
            argv.push_back(requireAuth);
        }
        return argv;
    }

    TempDir m_dir;
    Fixture m_proc;
};

}  // namespace qdtest
