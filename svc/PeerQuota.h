#pragma once

// How much of the service one peer of its IPC port may hold, so that no
// account can take the descriptors or the relayed calls that other
// accounts, root and the service's own work need.
//
// A peer is an account of this machine (from the kernel's socket table,
// whatever address it used), a peer whose account cannot be read (all such
// together), or a remote host (by its address): IpcListener::identifyPeer.  Root and the service's own account are not
// bounded.  Every other peer may hold a share of the descriptor limit in
// connections, and all of them together the limit less a reserve, which is
// kept for the service's own work (log, spool, uploads, relays) and for the
// unbounded accounts.  A connection over its share is closed as soon as it
// is accepted, before anything is read from it.
//
// Relayed server calls wait on slow sites for as long as a web time-out, so
// they never run on the IPC connections' threads (a ping would wait behind
// them): they run on a small pool of their own, and each bounded peer may
// have RELAYS_PER_PEER of them under way; a further one is answered at once
// with a refusal.  Root's calls are bounded by the pool only.
//
// The memory the same peers' connections make the service hold is bounded
// by the IPC server itself (Ipc::SvcStub, ByteBudget), told by the listener
// whose each connection is (IpcListener::admittedPeer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "IpcSocket.h"
#include "LogRateGate.h"
#include "PeerKey.h"

// The bounds that follow from a descriptor limit.
struct PeerBudget {
    // Connections one bounded peer may hold.
    size_t connsPerPeer = 0;
    // Connections all bounded peers together may hold.
    size_t connsAllBounded = 0;
    // Relayed calls one bounded peer may have under way.
    size_t relaysPerPeer = 0;
};

// Takes: the process's soft limit of open descriptors.
// Returns: the bounds: a reserve of max(64, limit / 8) descriptors stays
// with the service; the rest is for the bounded peers together, a quarter
// of it (at least 1, at most CONNS_PER_PEER_MAX) for each.  Never throws.
PeerBudget peerBudget(uint64_t fdLimit);

// The most connections one bounded peer may hold however high the limit: a
// client needs a handful.
constexpr size_t CONNS_PER_PEER_MAX = 256;
// Relayed calls of one bounded peer under way at once.
constexpr size_t RELAYS_PER_PEER = 2;
// Threads that run relayed calls.
constexpr size_t RELAY_THREADS = 4;

// Returns: the process's soft limit of open descriptors (RLIMIT_NOFILE);
// 1024 when it cannot be read, the largest value when unlimited.
uint64_t softDescriptorLimit();

// Counts what each peer holds against a budget.  All operations are safe
// from any thread and never throw but for memory.
class PeerQuota {
public:
    explicit PeerQuota(const PeerBudget& budget);

    // One admitted connection: kept in the connection's information slot;
    // its end gives the connection's place back.
    class Ticket : public Ipc::ConnInf {
    public:
        ~Ticket() override;
        const PeerKey& peer() const { return m_peer; }

    private:
        friend class PeerQuota;
        Ticket(std::shared_ptr<PeerQuota> quota, PeerKey peer);
        std::shared_ptr<PeerQuota> m_quota;
        PeerKey m_peer;
    };

    // Takes: the quota (shared, since tickets outlive their listener's
    // calls) and the peer of a connection just accepted.
    // Returns: its ticket, or null when the peer (or all bounded peers
    // together) hold their share already; the refusal is logged as a
    // warning at most once a second, with the count of refusals not logged.
    static std::unique_ptr<Ticket> admit(const std::shared_ptr<PeerQuota>& quota, const PeerKey& peer);

    // Takes: the peer of a server call about to be relayed.
    // Returns: true when it may start (endRelay() must follow); false, after
    // a warning at most once a second, when the peer has its share under way.
    bool startRelay(const PeerKey& peer);
    void endRelay(const PeerKey& peer);

    // Takes: the time now.  Writes a warning with the count of refusals
    // held back for each peer that has had no refusal line for a second
    // (LogRateGate::takeHeldBack); for a timer, about once a second.
    void writeHeldBack(LogRateGate::Clock::time_point now);

    // Returns: whether a refusal line is held back whose count is not
    // written yet.
    bool holdsBack() const;

    // Called whenever a refusal line is held back, so that its owner has
    // the count written later (writeHeldBack) without looking while
    // nothing is held.  Runs under the quota's lock: it must not call back
    // into the quota.  Set before the first connection is admitted.
    std::function<void()> onHeldBack;

    // Connections held by `peerName` (0 for an unknown one), and by all
    // bounded peers together.
    size_t connsOf(const std::string& peerName) const;
    size_t boundedConns() const;

private:
    struct Held {
        size_t conns = 0;
        size_t relays = 0;
    };

    void release(const PeerKey& peer);
    // Logs `what` unless a refusal of the same peer was logged less than a
    // second ago; then it is only counted.  Called with m_mutex held.
    void noteRefusal(const std::string& peerName, const std::string& what);

    const PeerBudget m_budget;
    mutable std::mutex m_mutex;
    std::map<std::string, Held> m_held;
    size_t m_boundedConns = 0;
    LogRateGate m_refusalLog;
};
