/*
 * Builds the parameters of the register_node call and writes the server's answer back into the
 * caller's Settings. genReqCmd() stores the account, gathers the machine facts and passes them to
 * reqParams(), which sends a digest in place of the code itself. parseResponse() later completes
 * the same Settings object with the node id, key id and key. The static functions touch no
 * settings and work from their arguments alone.
 */
#include "RegHelper.h"

#include <ctime>

#include "Log.h"
#include "Platform.h"
#include "Sha2.h"

namespace {

json::Array fillJArray(const std::vector<std::string>& items) {
    json::Array a;
    for (const std::string& s : items)
        a.push_back(json::Value(s));
    return a;
}

}  // namespace

// Code "AB", account "7" and time 1000 are hashed as "AB71000". The server can only repeat this
// with the same time, which is why reqParams() sends `now` as well.
std::string RegHelper::codeDigest(const std::string& code, const std::string& account, int64_t now) {
    return Encrypt::sha256(code + account + std::to_string(now));
}

json::Object RegHelper::reqParams(const std::string& account, const std::string& email, const std::string& code,
                                  int64_t now, int64_t prevNodeId, const MachineFacts& facts) {
    json::Object p;
    p.setAt("account", json::Value(account));
    p.setAt("user", json::Value(email));
    p.setAt("time", json::Value(now));
    // With an id of 0 the member is left out altogether, not sent as 0.
    if (prevNodeId >= 1)
        p.setAt("prev_node_id", json::Value(prevNodeId));
    p.setAt("os_host", json::Value(facts.host));
    p.setAt("os_user", json::Value(facts.user));
    p.setAt("os_version", json::Value(facts.os));
    p.setAt("app_version", json::Value("Quodra 7.0.1"));
    json::Object hw;
    hw.setAt("MACs", fillJArray(facts.macs));
    hw.setAt("IPs", fillJArray(facts.ips));
    p.setAt("hw_info", hw);
    p.setAt("code", json::Value(codeDigest(code, account, now)));
    return p;
}

std::shared_ptr<Ipc::CmdI> RegHelper::genReqCmd(std::shared_ptr<Ipc::CmdProcessorI> proc, const char* account,
                                                const char* email, const char* code) {
    // Written before any answer arrives, so the account stays in the settings even when the
    // registration fails.
    m_settings.accountId = account;
    Platform& platform = *Platform::inst();
    platform.initNetAddrs();
    MachineFacts facts{platform.fullHostName(), platform.osUser(), platform.osNameWithVersion(),
                       platform.macAddrs(), platform.ipAddrs()};
    // One reading of the clock serves both "time" and the digest.
    const int64_t now = int64_t(std::time(nullptr));
    // nodeId still holds the id from an earlier registration here; parseResponse() overwrites it
    // only when the answer comes.
    const json::Object params = reqParams(account, email, code, now, m_settings.nodeId, facts);
    return std::make_shared<Ipc::ServerRequest>(std::move(proc), "register_node", params, &m_settings.inetCfg);
}

// An error of another type, or an object without a text message, gives an empty reason, and the
// user then sees just the fixed sentence from parseResponse().
std::string RegHelper::errorReason(const json::Value& error) {
    if (error.isObject()) {
        const json::Value msg = error.asObject()["message"];
        return msg.isString() ? msg.asStringSafe() : std::string();
    }
    return error.isString() ? error.asStringSafe() : std::string();
}

bool RegHelper::parseResponse(const json::Object& reply, std::string& text) {
    const json::Value error = reply["error"];
    // Tested before the result: a reply with an error leaves the settings untouched.
    if (!error.isAbsent()) {
        LOG_INFO("Register call returned with srv error: " << reply);
        text = "Server returned error. " + errorReason(error);
        return false;
    }
    try {
        const json::Object result = reply["result"].asObject();
        const json::Value reconf = result["reconfig"];
        if (!reconf.isAbsent()) {
            const json::Object jReconf = reconf.asObject();
            LOG_TRACE("Registration reconfig:" << jReconf);
            // Applied ahead of the ids and the key, so those members of the reply are written
            // last.
            text = m_settings.reconfig(jReconf, nullptr);
        }
        m_settings.setNodeId(result["node_id"]);
        m_settings.setKeyId(result["key_id"]);
        const json::Value key = result["key_data"];
        // A missing or non-text key empties the stored one, so a key from an earlier registration
        // does not linger beside the new ids.
        m_settings.publicKey = key.isString() ? key.asStringSafe() : std::string();
        LOG_INFO("Registration call response with node:" << m_settings.nodeId << ", key:" << m_settings.keyId
                                                         << "; account:" << m_settings.accountId);
        // Success is judged by the settings as they now stand, not by the reply's form. On failure
        // the message below replaces any reconfiguration summary.
        if (isNodeRegistered(m_settings))
            return true;
        text = "Invalid server response.";
        return false;
    } catch (const std::exception& e) {
        LOG_WARN("Invliad registration response! " << e.what());
        text = e.what();
        return false;
    }
}
