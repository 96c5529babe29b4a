#include "IpcListener.h"

#include <unistd.h>

#include "Log.h"
#include "PeerAccount.h"
#include "QuodraSvc.h"
#include "SvcStub.h"

namespace {

// How long after a refusal line is held back its count is looked at: the
// gate's own interval, so that a count is written within two seconds of the
// burst's last written line.
constexpr std::chrono::seconds HELD_BACK_LOOK{1};

}  // namespace

IpcListener::IpcListener(QuodraSvc& svc) : m_svc(svc), m_settings(svc.config.settings()) {
    m_quota->onHeldBack = [this] { lookForHeldBackSoon(); };
}

IpcListener::~IpcListener() {
    stop();
}

void IpcListener::onSvcInited(std::shared_ptr<const Settings> settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(*settings == *m_settings)) {
        if (m_stub && (settings->ipcPort != m_settings->ipcPort || settings->ipcForceIP4 != m_settings->ipcForceIP4)) {
            // Closing is immediate; the joining of its threads waits for
            // stop(), since the caller may hold the service's state lock.
            m_stub->signalStop();
            m_retired.push_back(std::move(m_stub));
        }
        m_settings = settings;
    }
    if (!m_stub) {
        // The server belongs to this listener, so the plain pointer outlives
        // every call of the factory.
        Ipc::SvcStub::Factory factory = [this](uint8_t tag) { return cmdFactory(tag); };
        Ipc::SvcStub::Hooks hooks;
        hooks.admit = [this](Ipc::Socket& sock) { return admitConn(sock); };
        hooks.takeOver = [this](const std::shared_ptr<Ipc::CmdI>& cmd) { return takeOverRelay(cmd); };
        hooks.peerOf = [](Ipc::Socket& sock) { return admittedPeer(sock); };
        m_stub = std::make_unique<Ipc::SvcStub>(m_settings->ipcPort, m_settings->ipcForceIP4, factory,
                                                m_settings->maxConnIdleSecs, hooks);
    }
}

void IpcListener::stop() {
    m_stopping = true;
    {
        std::lock_guard<std::mutex> lock(m_upkeepMutex);
        m_upkeepOpen = false;
        m_heldBackTimer.cancel();
    }
    m_upkeep.drainAndJoin();
    {
        std::lock_guard<std::mutex> lock(m_relayMutex);
        m_relaysOpen = false;
    }
    // Relays under way are cut (serving() is false) and answer through their
    // servers, which must still be there; no new one is handed over.
    m_relays.drainAndJoin();
    std::unique_ptr<Ipc::SvcStub> stub;
    std::vector<std::unique_ptr<Ipc::SvcStub>> retired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stub = std::move(m_stub);
        retired.swap(m_retired);
    }
    // Destroyed outside the lock: each joins its threads.
    stub.reset();
    retired.clear();
}

unsigned short IpcListener::port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stub ? m_stub->port() : 0;
}

// ---- bounds per peer ------------------------------------------------------------

PeerKey IpcListener::peerKeyOf(const Ipc::Socket& sock) {
    return peerKeyOf(identifyPeer(sock), sock.peerAddress());
}

PeerKey IpcListener::peerKeyOf(const PeerIdentity& id, boost::asio::ip::address addr) {
    PeerKey key;
    if (id.uid) {
        key.unbounded = *id.uid == 0 || *id.uid == static_cast<uint32_t>(::geteuid());
        key.name = "account " + std::to_string(*id.uid);
        return key;
    }
    if (id.kind != PeerKind::remote) {
        key.name = "peer of unknown account";
        return key;
    }
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    key.name = "remote peer " + addr.to_string();
    return key;
}

PeerKey IpcListener::admittedPeer(Ipc::Socket& sock) {
    if (const auto* ticket = dynamic_cast<const PeerQuota::Ticket*>(sock.pConnInf().get()))
        return ticket->peer();
    // Not reached while every connection is admitted first; counted with
    // the peers nobody vouches for rather than left unbounded.
    return peerKeyOf(PeerIdentity(), sock.peerAddress());
}

bool IpcListener::admitConn(Ipc::Socket& sock) {
    std::unique_ptr<PeerQuota::Ticket> ticket = PeerQuota::admit(m_quota, peerKeyOf(sock));
    if (!ticket)
        return false;
    sock.pConnInf() = std::move(ticket);
    return true;
}

// ---- held-back refusal counts ----------------------------------------------------

std::optional<uint64_t> IpcListener::admitRefusalLine(const std::string& peerName) const {
    std::optional<uint64_t> leftOut;
    {
        std::lock_guard<std::mutex> lock(m_refusalLogMutex);
        leftOut = m_refusalLog.admit(peerName, LogRateGate::Clock::now());
    }
    if (!leftOut)
        lookForHeldBackSoon();
    return leftOut;
}

void IpcListener::lookForHeldBackSoon() const {
    std::lock_guard<std::mutex> lock(m_upkeepMutex);
    if (!m_upkeepOpen || m_heldBackLookSet)
        return;
    m_heldBackLookSet = true;
    m_heldBackTimer.expires_after(HELD_BACK_LOOK);
    m_heldBackTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;  // cancelled by stop()
        {
            std::lock_guard<std::mutex> lock(m_upkeepMutex);
            m_heldBackLookSet = false;
        }
        writeHeldBack();
    });
}

void IpcListener::writeHeldBack() const {
    const LogRateGate::Clock::time_point now = LogRateGate::Clock::now();
    std::vector<LogRateGate::HeldBack> due;
    bool stillHeld = false;
    {
        std::lock_guard<std::mutex> gateLock(m_refusalLogMutex);
        due = m_refusalLog.takeHeldBack(now);
        stillHeld = m_refusalLog.holdsBack();
    }
    for (const LogRateGate::HeldBack& d : due)
        LOG_WARN("Ipc requests of " << LogRateGate::keyText(d.key) << " refused: " << d.count
                                    << " more since the last such line");
    m_quota->writeHeldBack(now);
    // A line held back since the look was set may not be due yet.
    if (stillHeld || m_quota->holdsBack())
        lookForHeldBackSoon();
}
