#pragma once

// The stand-in delivery server (fixtures/delivery_server.py) for one test:
// two sites, a fault script the test may rewrite at any time, the log of
// every request it received and the folder of uploaded files.

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Fixture.h"
#include "TempDir.h"

namespace qdtest {

class DeliveryServer {
public:
    DeliveryServer()
        : m_proc({"python3", fixturePath("delivery_server.py"), "--store", (m_dir.path() / "store").string(),
                  "--script", scriptPath().string(), "--log", logPath().string()}) {}

    // "http://127.0.0.1:<port>/" of site 1 or 2.
    std::string site(int n = 1) const {
        return "http://127.0.0.1:" + std::to_string(m_proc.port(n == 2 ? "site2" : "site1")) + "/";
    }

    // Replaces the fault script (see the fixture's description); written
    // whole, so the server never reads half of it.
    void script(const std::string& jsonText) const {
        boost::filesystem::path tmp = scriptPath().string() + ".new";
        writeFile(tmp, jsonText);
        std::rename(tmp.c_str(), scriptPath().c_str());
    }

    // Every request received so far, oldest first.
    std::vector<json::Object> requests() const { return readJsonLines(logPath()); }

    // Where the server stores the upload of `name` in `session`.
    boost::filesystem::path stored(const std::string& session, const std::string& name) const {
        return m_dir.path() / "store" / session / name;
    }

private:
    boost::filesystem::path scriptPath() const { return m_dir.path() / "script.json"; }
    boost::filesystem::path logPath() const { return m_dir.path() / "requests.jsonl"; }

    TempDir m_dir;
    Fixture m_proc;
};

}  // namespace qdtest
