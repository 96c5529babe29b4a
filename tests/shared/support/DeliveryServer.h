#pragma once

// The stand-in delivery server (fixtures/delivery_server.py) for one test:
// two sites, a fault script the test may rewrite at any time, the log of
// every request it received, the folder of uploaded files and the summary of
// every upload session it ended.  Its header comment is its manual.

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Fixture.h"
#include "TempDir.h"

namespace qdtest {

// Who the server takes the node for.  Without a private key it opens a
// session for any token.
struct DeliveryNode {
    boost::filesystem::path privateKey;  // PEM file (NodeKeys::privatePem()), or empty
    std::string account = "TESTACCT";
    std::string nodeId = "101";  // decimal text
    std::string keyId = "1";     // decimal text
    // Further nodes of the account whose tokens (under the same key) open
    // sessions of their own.
    std::vector<std::string> otherNodes;
};

class DeliveryServer {
public:
    // Starts the server for `node`.  Throws std::runtime_error when it does
    // not start (a key it cannot read included).
    explicit DeliveryServer(const DeliveryNode& node = DeliveryNode()) : m_proc(argv(node)) {}

    // "http://127.0.0.1:<port>/" of site 1 or 2.
    std::string site(int n = 1) const {
        return "http://127.0.0.1:" + std::to_string(m_proc.port(n == 2 ? "site2" : "site1")) + "/";
    }

    // Replaces the fault script (see the fixture's description); written
    // whole, so the server never reads half of it.  Every call starts the
    // "times" counts over, also for the same text again.
    void script(const std::string& jsonText) const {
        boost::filesystem::path tmp = scriptPath().string() + ".new";
        writeFile(tmp, jsonText);
        std::rename(tmp.c_str(), scriptPath().c_str());
    }

    // Every request received so far, oldest first.
    std::vector<json::Object> requests() const { return readJsonLines(logPath()); }

    // The requests so far that called the JSON-RPC method `rpc`.
    std::vector<json::Object> calls(const std::string& rpc) const {
        std::vector<json::Object> out;
        for (auto& r : requests())
            if (r["rpc"].asStringSafe() == rpc)
                out.push_back(r);
        return out;
    }

    // Every session ended so far ("end_session"), oldest first: session_id,
    // node, site, end_site, discard, files (name, sz, sha1 as stored), reported,
    // upload_completed, ended.
    std::vector<json::Object> sessions() const { return readJsonLines(m_dir.path() / "sessions.jsonl"); }

    // Where the server stores the upload of `name` in `session`.
    boost::filesystem::path stored(const std::string& session, const std::string& name) const {
        return m_dir.path() / "store" / session / name;
    }

private:
    boost::filesystem::path scriptPath() const { return m_dir.path() / "script.json"; }
    boost::filesystem::path logPath() const { return m_dir.path() / "requests.jsonl"; }

    std::vector<std::string> argv(const DeliveryNode& node) const {
        std::vector<std::string> a{"python3", fixturePath("delivery_server.py"),
                                   "--store", (m_dir.path() / "store").string(),
                                   "--script", scriptPath().string(),
                                   "--log", logPath().string(),
                                   "--sessions", (m_dir.path() / "sessions.jsonl").string(),
                                   "--account", node.account,
                                   "--node-id", node.nodeId,
                                   "--key-id", node.keyId};
        for (const std::string& other : node.otherNodes) {
            a.push_back("--other-node");
            a.push_back(other);
        }
        if (!node.privateKey.empty()) {
            a.push_back("--node-key");
            a.push_back(node.privateKey.string());
        }
        return a;
    }

    TempDir m_dir;
    Fixture m_proc;
};

}  // namespace qdtest
