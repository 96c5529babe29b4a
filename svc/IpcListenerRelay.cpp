// The server relay: a JSON-RPC call of the client, posted to one server site
// and then, when that gives nothing, to the other.

#include "CallOnScopeEnd.h"
#include "InetRequests.h"
#include "IpcListener.h"
#include "Log.h"
#include "PeerRules.h"
#include "QuodraSvc.h"
#include "RandomBool.h"
#include "SvcStub.h"
#include "ThreadInet.h"

#include <boost/asio/post.hpp>

const char* const IpcListener::RELAYS_BUSY_MSG =
    "Too many server requests of this client are under way; try again when they have been answered";

namespace {

json::Object errorReply(const std::string& text) {
    json::Object reply;
    reply.setAt("error", json::Value(text));
    return reply;
}

bool hasMembers(const json::Object& o) {
    return o.isObject() && o.size() > 0;
}

}  // namespace

bool IpcListener::takeOverRelay(const std::shared_ptr<Ipc::CmdI>& cmd) {
    auto relay = std::dynamic_pointer_cast<Ipc::ServerRequest>(cmd);
    if (!relay)
        return false;
    // Every connection of the server got its ticket when it was accepted;
    // none in the slot means it has been closed meanwhile.
    const auto* ticket = dynamic_cast<const PeerQuota::Ticket*>(cmd->socket ? cmd->socket->pConnInf().get() : nullptr);
    if (!ticket) {
        cmd->onTransferError("Connection closed before the server call could start");
        return true;
    }
    bool handed = false;
    if (m_quota->startRelay(ticket->peer())) {
        const PeerKey peer = ticket->peer();
        std::lock_guard<std::mutex> lock(m_relayMutex);
        if (m_relaysOpen) {
            // Not a shared pointer to the listener: its last owner could then
            // be this thread, and its stop() would wait for itself.
            boost::asio::post(m_relays.ioContext, [this, cmd, peer] {
                CallOnScopeEnd done([this, &peer] { m_quota->endRelay(peer); });
                dispatch(cmd);
            });
            handed = true;
        } else {
            m_quota->endRelay(peer);
        }
    }
    if (!handed) {
        relay->jCall = errorReply(serving() ? RELAYS_BUSY_MSG : "The service is stopping");
        if (Ipc::SvcStub* stub = dynamic_cast<Ipc::SvcStub*>(cmd->broker))
            stub->onRespReady(cmd);
    }
    return true;
}

void IpcListener::visit(Ipc::ServerRequest& cmd) {
    // Server addresses and a proxy chosen by the peer are configuration.
    const bool peerWebCfg = !cmd.jCall["inetCfg"].isAbsent();
    if (peerWebCfg) {
        if (const char* refused = refusalText(cfgRefusal(cmd))) {
            cmd.jCall = errorReply(refused);
            return;
        }
    }

    json::Object envelope;
    std::unique_ptr<Inet::InetCfg> peerCfg;
    try {
        envelope.setAt("method", json::Value(cmd.callName()));
        envelope.setAt("jsonrpc", json::Value("2.0"));
        envelope.setAt("id", json::Value(1));
        json::Object params = cmd.jParams();
        if (params.size() > 0)
            envelope.setAt("params", params);
        peerCfg = cmd.pInetCfg();
    } catch (const json::Exc& e) {
        LOG_WARN("Ignoring invalid " << cmd.name() << " request. " << e.what());
        cmd.jCall = errorReply("Invalid server request");
        return;
    }
    if (g_LogVerbose) {
        // The parameters may hold the peer's secrets: never in the log.
        json::Object shown;
        shown.setAt("method", envelope["method"]);
        shown.setAt("jsonrpc", envelope["jsonrpc"]);
        shown.setAt("id", envelope["id"]);
        LOG_TRACE("Server request: " << json::jsonToString(shown, false));
    }

    std::shared_ptr<const Settings> current;
    const Inet::InetCfg* web = nullptr;
    if (peerCfg) {
        if (peerCfg->proxyPassword.empty())
            keepStoredProxyPassword(*peerCfg, storedSettings()->inetCfg);
        web = peerCfg.get();
    } else {
        current = m_svc.config.settings();
        web = &current->inetCfg;
    }

    const bool secondFirst = randomBool();
    const std::string& first = secondFirst ? web->srvURL2 : web->srvURL;
    const std::string& other = secondFirst ? web->srvURL : web->srvURL2;
    json::Object reply = sendSrvReqTo(*web, first + Inet::InetCfg::DEFAULT_URL_SUFFIX, envelope);
    if (!hasMembers(reply))
        reply = sendSrvReqTo(*web, other + Inet::InetCfg::DEFAULT_URL_SUFFIX, envelope);
    cmd.jCall = hasMembers(reply) ? reply : errorReply("Server request failed for all configured sites");
}

json::Object IpcListener::sendSrvReqTo(const Inet::InetCfg& cfg, const std::string& url,
                                       const json::Object& envelope) const {
    try {
        Inet::ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});
        Inet::PostRequest req(url, envelope);
        req.keepGoing = [this] { return serving(); };
        req.make();
        const std::string body = req.response.str();
        return json::strToObject(body.data(), body.size());
    } catch (const std::exception& e) {
        LOG_WARN("Server RPC call to \"" << url << "\" failed with: " << e.what());
    }
    return json::Object();
}
