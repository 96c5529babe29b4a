// The listener's command factory and its handling of every command but the
// server relay (IpcListenerRelay.cpp) and the configuration test's tests
// (TestsRunner.cpp).

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/filesystem/path.hpp>

#include "CfgTestCmd.h"
#include "FileDropCmd.h"
#include "IpcListener.h"
#include "Log.h"
#include "PeerAccount.h"
#include "PeerRules.h"
#include "Platform.h"
#include "QuodraSvc.h"
#include "SvcStub.h"
#include "TestsRunner.h"

namespace fs = boost::filesystem;

const char* const IpcListener::REMOTE_CFG_REFUSED_MSG =
    "Remote clients are not allowed to configure this service";
const char* const IpcListener::NOT_ADMIN_REFUSED_MSG =
    "Only an administrator may change or control this service";

namespace {

// "<n> current upload" or "<n> current uploads", and the rest of the text;
// empty when nothing is queued.
std::string uploadsAffected(uint32_t n, const char* what) {
    if (n == 0)
        return std::string();
    return std::to_string(n) + " current upload" + (n == 1 ? "" : "s") + " likely to be " + what;
}

// Starts the answer of a command that answers with ok and msg: not done and
// no text, or the refusal's text.  Returns: true when refused.
template <class Cmd>
bool startAnswer(Cmd& cmd, const char* refusalText) {
    cmd.ok = false;
    cmd.msg = refusalText ? refusalText : "";
    return refusalText != nullptr;
}

}  // namespace

// ---- factory and dispatch ------------------------------------------------------

std::shared_ptr<Ipc::CmdI> IpcListener::cmdFactory(uint8_t tag) {
    std::shared_ptr<Ipc::CmdProcessorI> self = shared_from_this();
    switch (tag) {
    case Ipc::PingPong::TAG:
        return std::make_shared<Ipc::PingPong>();
    case Ipc::IsRunning::TAG:
        return std::make_shared<Ipc::IsRunning>(self);
    case Ipc::GetCfg::TAG:
        return std::make_shared<Ipc::GetCfg>(self);
    case Ipc::SaveCfg::TAG:
        return std::make_shared<Ipc::SaveCfg>(self);
    case Ipc::Resume::TAG:
        return std::make_shared<Ipc::Resume>(self);
    case Ipc::Pause::TAG:
        return std::make_shared<Ipc::Pause>(self);
    case Ipc::ServerRequest::TAG:
        return std::make_shared<Ipc::ServerRequest>(self);
    case Ipc::TestCfg::TAG:
        return std::make_shared<Ipc::TestCfg>(self);
    case Ipc::FileDrop::TAG:
        return std::make_shared<Ipc::FileDrop>(self, settingsCopy()->receiveFolder);
    case Ipc::GetUploads::TAG:
        return std::make_shared<Ipc::GetUploads>(self);
    default:
        break;
    }
    LOG_ERR("Ipc attempt to generate command with unknown tag: " << static_cast<unsigned>(tag));
    return std::shared_ptr<Ipc::CmdI>();
}

void IpcListener::dispatch(std::shared_ptr<Ipc::CmdI> cmd) {
    std::string failure;
    try {
        cmd->accept(*this);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        // No half-made reply goes out: the command fails, which closes its
        // connection, and the service goes on.
        LOG_ERR("Ipc " << cmd->name() << " request could not be handled. " << failure);
        cmd->onTransferError("Failed to process request - " + failure);
        return;
    }
    // The reply goes through the server the command arrived on, which is
    // not the current one when the server was replaced meanwhile.
    if (Ipc::SvcStub* stub = dynamic_cast<Ipc::SvcStub*>(cmd->broker))
        stub->onRespReady(cmd);
}

bool IpcListener::errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    // A peer fails requests as fast as it sends them (a drop's refused list,
    // a cut connection): its failures are gated with its refusals.
    if (const std::optional<uint64_t> leftOut = admitRefusalLine(peerNameOf(*cmd)))
        LOG_WARN("Ipc " << cmd->name() << " request transmission failure! " << text << LogRateGate::moreNote(*leftOut));
    return false;
}

// ---- peers and settings ----------------------------------------------------------

std::shared_ptr<const Settings> IpcListener::settingsCopy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

IpcListener::PeerIdentity IpcListener::identifyPeer(const Ipc::Socket& sock) {
    PeerIdentity id;
    const boost::asio::ip::tcp::endpoint peer = sock.peerEndpoint();
    id.uid = localPeerUid(sock.localEndpoint(), peer);
    const bool own = !id.uid && !isLoopbackAddress(peer.address()) && isThisMachineAddress(peer.address());
    id.kind = peerKindOf(peer, id.uid.has_value(), own);
    return id;
}

IpcListener::PeerJudgement IpcListener::judgePeer(const Ipc::CmdI& cmd) const {
    PeerJudgement j;
    // A command that lost its connection has no peer to trust.  Asked per
    // command, not per connection: a client that has closed its end by now
    // is no longer vouched for.
    if (cmd.socket) {
        const PeerIdentity id = identifyPeer(*cmd.socket);
        if (id.uid) {
            j.account.found = true;
            j.account.uid = *id.uid;
            j.account.admin = isGroupMember(*id.uid, QUODRA_ADMIN_GROUP);
        }
        j.kind = id.kind;
        j.peerName = peerKeyOf(id, cmd.socket->peerAddress()).name;
    } else {
        j.peerName = peerNameOf(cmd);
    }
    j.refusal =
        judgeCfgAccess(j.kind, settingsCopy()->allowRemoteConfig, j.account, static_cast<uint32_t>(::geteuid()));
    return j;
}

std::string IpcListener::peerNameOf(const Ipc::CmdI& cmd) {
    // A command that lost its connection counts as a peer whose account is
    // unknown.
    return cmd.socket ? peerKeyOf(*cmd.socket).name : peerKeyOf(PeerIdentity(), boost::asio::ip::address()).name;
}

CfgRefusal IpcListener::cfgRefusal(const Ipc::CmdI& cmd) const {
    const PeerJudgement j = judgePeer(cmd);
    if (j.refusal == CfgRefusal::none)
        return j.refusal;

    const std::optional<uint64_t> leftOut = admitRefusalLine(j.peerName);
    if (!leftOut)
        return j.refusal;
    const std::string more = LogRateGate::moreNote(*leftOut);

    switch (j.refusal) {
    case CfgRefusal::remote:
        LOG_WARN("Ipc " << cmd.name() << " request refused to the remote peer " << cmd.socket->peerAddress().to_string()
                        << ": remote configuration is not allowed" << more);
        break;
    case CfgRefusal::notAdministrator:
        if (j.account.found)
            LOG_WARN("Ipc " << cmd.name() << " request refused to local account " << j.account.uid
                            << ": not an administrator" << more);
        else
            LOG_WARN("Ipc " << cmd.name() << " request refused to a local peer whose account is unknown" << more);
        break;
    case CfgRefusal::unreadablePeer:
    case CfgRefusal::none:
        LOG_WARN("Ipc " << cmd.name() << " request refused to a peer whose address or account cannot be read" << more);
        break;
    }
    return j.refusal;
}

const char* IpcListener::refusalText(CfgRefusal refusal) {
    switch (refusal) {
    case CfgRefusal::remote:
        return REMOTE_CFG_REFUSED_MSG;
    case CfgRefusal::notAdministrator:
    case CfgRefusal::unreadablePeer:
        return NOT_ADMIN_REFUSED_MSG;
    case CfgRefusal::none:
        break;
    }
    return nullptr;
}

std::shared_ptr<const Settings> IpcListener::storedSettings() const {
    json::Object doc = Platform::inst()->loadCfg(fs::path(), Settings::OLD_CFG_FILE_PATH());
    if (doc.isObject()) {
        try {
            auto s = std::make_shared<const Settings>(doc);
            if (Settings::usable(s.get()))
                return s;
        } catch (const std::exception& e) {
            LOG_WARN("The stored settings cannot be used; the settings in force stand in. " << e.what());
        }
    }
    return m_svc.config.settings();
}

// ---- the commands ------------------------------------------------------------------

void IpcListener::visit(Ipc::IsRunning& cmd) {
    cmd.running = !m_svc.notRunning;
}

void IpcListener::visit(Ipc::GetCfg& cmd) {
    // Without the two passwords, for every peer; the node's key only for a
    // peer that could save it anyway.  A read-out is no refusal: nothing is
    // logged.
    cmd.setSetts(*m_svc.config.settings(), judgePeer(cmd).refusal == CfgRefusal::none);
}

void IpcListener::visit(Ipc::SaveCfg& cmd) {
    if (startAnswer(cmd, refusalText(cfgRefusal(cmd))))
        return;
    std::unique_ptr<Settings> fresh;
    try {
        fresh = cmd.pSetts();
    } catch (const std::exception& e) {
        LOG_WARN("Settings of a \"Save Configuration\" request cannot be built. " << e.what());
    }
    if (!Settings::usable(fresh.get())) {
        LOG_WARN("Ignoring invalid \"Save Configuration\" request");
        cmd.msg = "Invalid settings";
        return;
    }

    bool saved = false;
    {
        std::lock_guard<std::mutex> lock(m_saveMutex);
        keepStoredSecrets(*fresh, *storedSettings());
        try {
            saved = Platform::inst()->saveCfg(fresh->serialize(), fs::path(), Settings::OLD_CFG_FILE_PATH());
        } catch (const std::exception& e) {
            LOG_ERR("Failed to write the settings of a \"Save Configuration\" request. " << e.what());
        }
    }
    if (!saved) {
        cmd.msg = "Failed to save settings to permanent media";
        return;
    }

    const uint32_t queued = m_svc.queuedUploads();
    // Refused or ignored while no run is active: the next resume reads the
    // new file anyway.
    m_svc.signalStateChange(SVC_RECONFIGURATING);
    cmd.ok = true;
    cmd.msg = uploadsAffected(queued, "restarted with the new settings");
}

void IpcListener::visit(Ipc::Pause& cmd) {
    if (startAnswer(cmd, refusalText(cfgRefusal(cmd))))
        return;
    // Counted before the change: once the run ends, its workers leave the
    // queue, and the count would miss the very uploads being stopped.
    const uint32_t queued = m_svc.queuedUploads();
    if (!m_svc.signalStateChange(cmd.delAll ? SVC_CLEANING : SVC_PAUSING)) {
        cmd.msg = "Current service state does not permit pause requests";
        return;
    }
    cmd.ok = true;
    cmd.msg = uploadsAffected(queued, "discontinued");
}

void IpcListener::visit(Ipc::Resume& cmd) {
    if (startAnswer(cmd, refusalText(cfgRefusal(cmd))))
        return;
    if (!m_svc.signalStateChange(SVC_RESUMING)) {
        cmd.msg = "Current service state does not permit resume requests";
        return;
    }
    const int MAX_WAITS = 50;
    for (int waits = 0;; ++waits) {
        if (!m_svc.notRunning) {
            cmd.ok = true;
            return;
        }
        if (m_svc.reqState != SVC_RESUMING || waits >= MAX_WAITS)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(101));
    }
    // The main loop clears notRunning before it sets the state to running:
    // a run that started between the two reads above is seen now.
    if (!m_svc.notRunning) {
        cmd.ok = true;
        return;
    }
    cmd.msg = "Service could not resume. Please contact customer service for troubleshooting.";
}

void IpcListener::visit(Ipc::TestCfg& cmd) {
    if (const char* refused = refusalText(cfgRefusal(cmd))) {
        cmd.runner = makeRefusalRunner(cmd, Ipc::TST_LINE_START_ERR + refused);
        return;
    }
    cmd.runner = std::make_unique<TestsRunner>(cmd, storedSettings().get(), [this] { return serving(); });
}

void IpcListener::visit(Ipc::FileDrop& cmd) {
    if (cmd.refusedEarly) {
        // Refused from its list, before any byte (FileDrop::takeRefusal):
        // the refusal is its reply.  Its line goes through the same gate as
        // every refusal of the peer, which may send drops as fast as it likes.
        const std::string peerName = peerNameOf(cmd);
        if (const std::optional<uint64_t> leftOut = admitRefusalLine(peerName))
            LOG_WARN("Ipc " << cmd.name() << " request refused. " << cmd.msg << " [" << peerName << "]"
                            << LogRateGate::moreNote(*leftOut));
        return;
    }
    // The command has stored every file under the last component of the name
    // the peer sent, inside a temporary item; this gives the item its final,
    // unique name.
    cmd.setResp();
}

void IpcListener::visit(Ipc::GetUploads& cmd) {
    cmd.jUploads = m_svc.queuedUploadsDesc();
}
