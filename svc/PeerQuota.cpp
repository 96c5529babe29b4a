/*
 * Shares out connections and server calls among peers. peerBudget turns the descriptor limit into
 * shares; admit counts a connection and returns a Ticket whose destructor gives it back, while
 * server calls are counted by hand, with one endRelay for each startRelay that returned true. One
 * mutex guards the counts and the refusal log. Unbounded peers pass through uncounted.
 */
#include "PeerQuota.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "Log.h"

// With 1024 descriptors, 128 are kept back, 896 go to the bounded peers together and one peer gets
// 224, or CONNS_PER_PEER_MAX if that is less. With 64 or fewer nothing is left, and the last clamp
// takes the per-peer minimum of 1 down to 0.
PeerBudget peerBudget(uint64_t fdLimit) {
    const uint64_t reserve = std::max<uint64_t>(64, fdLimit / 8);
    const uint64_t bounded = fdLimit > reserve ? fdLimit - reserve : 0;
    PeerBudget b;
    b.connsAllBounded = static_cast<size_t>(std::min<uint64_t>(bounded, std::numeric_limits<size_t>::max()));
    b.connsPerPeer = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(bounded / 4, 1), CONNS_PER_PEER_MAX));
    if (b.connsPerPeer > b.connsAllBounded)
        b.connsPerPeer = b.connsAllBounded;
    b.relaysPerPeer = RELAYS_PER_PEER;
    return b;
}

uint64_t softDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 1024;
    if (rl.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rl.rlim_cur);
}

PeerQuota::PeerQuota(const PeerBudget& budget) : m_budget(budget) {}

PeerQuota::Ticket::Ticket(std::shared_ptr<PeerQuota> quota, PeerKey peer)
    : m_quota(std::move(quota)), m_peer(std::move(peer)) {}

// The ticket shares ownership of the quota, so the quota is still there however late the last
// connection closes.
PeerQuota::Ticket::~Ticket() {
    m_quota->release(m_peer);
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::admit(const std::shared_ptr<PeerQuota>& quota, const PeerKey& peer) {
    {
        std::lock_guard<std::mutex> lock(quota->m_mutex);
        if (!peer.unbounded) {
            Held& held = quota->m_held[peer.name];
            if (held.conns >= quota->m_budget.connsPerPeer) {
                quota->noteRefusal(peer.name, "Ipc refusing a connection of " + peer.name + ": it holds " +
                                   std::to_string(held.conns) + " connections, its share");
                return nullptr;
            }
            if (quota->m_boundedConns >= quota->m_budget.connsAllBounded) {
                quota->noteRefusal(peer.name, "Ipc refusing a connection of " + peer.name +
                                   ": the connections of accounts other than root's hold their whole share (" +
                                   std::to_string(quota->m_boundedConns) + ")");
                return nullptr;
            }
            // Both counts rise together, after both tests and under the same lock, so a refusal
            // changes neither.
            ++held.conns;
            ++quota->m_boundedConns;
        }
    }
    return std::unique_ptr<Ticket>(new Ticket(quota, peer));
}

void PeerQuota::release(const PeerKey& peer) {
    if (peer.unbounded)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_held.find(peer.name);
    if (it == m_held.end() || it->second.conns == 0)
        return;
    --it->second.conns;
    --m_boundedConns;
    // The entry goes only when neither count is left: a server call can outlast the connection it
    // came by, and endRelay must still find its count.
    if (it->second.conns == 0 && it->second.relays == 0)
        m_held.erase(it);
}

bool PeerQuota::startRelay(const PeerKey& peer) {
    if (peer.unbounded)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    Held& held = m_held[peer.name];
    if (held.relays >= m_budget.relaysPerPeer) {
        noteRefusal(peer.name, "Ipc refusing a server call of " + peer.name + ": it has " + std::to_string(held.relays) +
                    " under way, its share");
        // Both are zero here only when relaysPerPeer is 0; this drops the empty entry that the
        // lookup above may have made.
        if (held.conns == 0 && held.relays == 0)
            m_held.erase(peer.name);
        return false;
    }
    ++held.relays;
    return true;
}

void PeerQuota::endRelay(const PeerKey& peer) {
    if (peer.unbounded)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_held.find(peer.name);
    if (it == m_held.end() || it->second.relays == 0)
        return;
    --it->second.relays;
    if (it->second.conns == 0 && it->second.relays == 0)
        m_held.erase(it);
}

size_t PeerQuota::connsOf(const std::string& peerName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_held.find(peerName);
    return it == m_held.end() ? 0 : it->second.conns;
}

size_t PeerQuota::boundedConns() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boundedConns;
}

bool PeerQuota::holdsBack() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusalLog.holdsBack();
}

// Called with m_mutex held, which guards m_refusalLog. onHeldBack runs under it too, so it must
// not call a method that locks, such as holdsBack or writeHeldBack, on the same thread: that would
// deadlock.
void PeerQuota::noteRefusal(const std::string& peerName, const std::string& what) {
    // A peer that keeps knocking must not fill the log instead.
    const std::optional<uint64_t> leftOut = m_refusalLog.admit(peerName, LogRateGate::Clock::now());
    if (leftOut)
        LOG_WARN(what << LogRateGate::moreNote(*leftOut));
    else if (onHeldBack)
        onHeldBack();
}

void PeerQuota::writeHeldBack(LogRateGate::Clock::time_point now) {
    std::vector<LogRateGate::HeldBack> due;
    {
        // The lock covers only the taking of the counts; the lines are written after it, so slow
        // logging here does not hold up admit or release.
        std::lock_guard<std::mutex> lock(m_mutex);
        due = m_refusalLog.takeHeldBack(now);
    }
    for (const LogRateGate::HeldBack& d : due)
        LOG_WARN("Ipc connections and server calls of " << LogRateGate::keyText(d.key) << " refused: " << d.count
                                                        << " more since the last such line");
}
