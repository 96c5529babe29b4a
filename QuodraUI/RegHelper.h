#pragma once

// The node registration's server call `register_node`: builds the request
// for a settings value and applies the server's reply to that value.  Used
// by the registration dialog (GUI thread) and the terminal registration
// (the proxy's I/O thread); one RegHelper is used by one thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IpcCmdsQuodra.h"
#include "Settings.h"
#include "zjson.h"

class RegHelper {
public:
    // What the request says about this machine, looked up by genReqCmd.
    struct MachineFacts {
        std::string host;
        std::string user;
        std::string os;
        std::vector<std::string> macs;
        std::vector<std::string> ips;
    };

    // Takes: the settings to read and fill; not owned, they must outlive
    // this object.
    explicit RegHelper(Settings& settings) : m_settings(settings) {}

    // Writes `account` into the settings' accountId and returns a new server
    // call `register_node` whose replies go to `proc`, with the settings'
    // web settings.  The clock is read once.  The e-mail address and the
    // registration code go only into the request (the code only inside its
    // digest).  Takes: UTF-8 texts, never null.  Throws: json::Exc.
    std::shared_ptr<Ipc::CmdI> genReqCmd(std::shared_ptr<Ipc::CmdProcessorI> proc, const char* account,
                                         const char* email, const char* code);

    // Applies a reply (the server's JSON-RPC answer or the relay's error
    // object) to the settings.  Returns: true when the node is now
    // registered; `text` (given empty) receives the reconfiguration summary
    // on success and the reason on failure.  Never throws a standard
    // exception; values written before a failure stay.
    bool parseResponse(const json::Object& reply, std::string& text);

    // The request's parameters, in the server's order, for the time `now`
    // (seconds since the epoch) and the previous node id `prevNodeId`
    // (sent only when at least 1).  Throws: json::Exc.
    static json::Object reqParams(const std::string& account, const std::string& email, const std::string& code,
                                  int64_t now, int64_t prevNodeId, const MachineFacts& facts);

    // Returns: the hex SHA-256 of the code, the account and the time in
    // decimal, written one after the other.
    static std::string codeDigest(const std::string& code, const std::string& account, int64_t now);

    // Returns: the reason of a reply's "error" member: its "message" when
    // it is an object with a string "message", the string itself, else
    // empty.
    static std::string errorReason(const json::Value& error);

private:
    Settings& m_settings;
};
