#pragma once

// The bytes that the peers of the service's IPC port may make it hold in
// memory: each bounded peer (PeerKey) over all of its connections, and all
// bounded peers together.  What is counted is what a peer's bytes cost the
// service: a request from the moment its length is known until its command
// ends (announced bytes are taken before they are read, so that a request
// once begun can always be read whole), a drop's chunk buffer while its
// contents arrive, and a reply until the client has taken it.  Unbounded
// peers (root, the service's own account) are counted nowhere.
//
// Nothing is refused: a take that does not fit waits until enough has been
// given back, and its connection is read no further meanwhile, so the
// peer's own writes stall in the kernel.  Waits are served in order within
// a peer, so that small requests cannot keep a large one waiting for ever;
// a peer whose first wait does not fit holds up no other peer.  A peer that
// holds nothing, and all peers when together they hold nothing, may take
// any amount: whatever the sizes, every request a client may send can be
// read.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NoCopyAssign.h"
#include "PeerKey.h"

class ByteBudget : private NoCopyAssign {
    struct Core;

public:
    struct Sizes {
        // What one bounded peer may hold.
        uint64_t perPeer = 0;
        // What all bounded peers together may hold.
        uint64_t allPeers = 0;
    };

    // One bounded peer's count, shared by its connections and by what they
    // hold; it lives as long as any of them.
    class Account;
    typedef std::shared_ptr<Account> AccountPtr;

    // Bytes held against an account; given back when reset or destroyed.
    // Empty (holding nothing) when default-made or made for an unbounded
    // peer.  Used by one thread at a time; giving back is safe from any.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        ~Charge();

        uint64_t bytes() const { return m_bytes; }

        // Gives the bytes back (and lets waits that now fit go on).
        void reset();

    private:
        friend class ByteBudget;
        Charge(AccountPtr account, uint64_t bytes) : m_account(std::move(account)), m_bytes(bytes) {}
        AccountPtr m_account;
        uint64_t m_bytes = 0;
    };

    // What a wait goes on with: the bytes taken, or nothing when the wait
    // was dropped (dropWaits) before they fitted.
    typedef std::function<void(std::optional<Charge>)> Go;

    // Takes: the bounds.  Throws only for memory.
    explicit ByteBudget(Sizes sizes);

    // Drops every wait left without running it.  Charges may outlive the
    // budget; they are given back to nobody then.
    ~ByteBudget();

    // Takes: who a peer counts as.
    // Returns: its account (the same one while anything of the peer holds
    // it); null for an unbounded peer.  Any thread; throws only for memory.
    AccountPtr accountOf(const PeerKey& peer);

    // The rule: may `n` more bytes be taken where `held` are held against
    // `bound`?  Yes when nothing is held, else when held + n stays within
    // the bound; a take of 0 bytes asks whether anything is left (held
    // below the bound).  Never throws.
    static bool fits(uint64_t held, uint64_t n, uint64_t bound);

    // Takes: the account (null: unbounded), the bytes, who waits (its
    // connection; at most one wait each at a time), what to go on with
    // when they do not fit now.
    // Returns: the bytes taken, when they fit the account and all peers
    // together and the account has no earlier wait (`go` is dropped
    // unrun); nothing otherwise: `go` runs later, on the thread that gives
    // bytes back, as soon as they fit and every earlier wait of the account
    // has gone on, or with nothing on the thread of dropWaits().  `go` must
    // not block.  Any thread; throws only for memory (before anything is
    // taken or queued).
    std::optional<Charge> takeOrWait(const AccountPtr& account, uint64_t n, const void* waiter, Go go);

    // Takes `n` bytes at once, over the bounds if need be: for what the
    // service holds anyway (a reply it has made).  Any thread.
    Charge chargeNow(const AccountPtr& account, uint64_t n);

    // Forgets the waits of `waiter` (its connection has closed): each `go`
    // runs with nothing, on this thread.  Any thread.
    void dropWaits(const void* waiter);

    // What `peerName` holds (0 for a peer unknown here), what all bounded
    // peers hold together, and how many waits there are.  For log lines and
    // tests.
    uint64_t heldBy(const std::string& peerName) const;
    uint64_t heldByAll() const;
    size_t waits() const;

    const Sizes& sizes() const;

private:
    std::shared_ptr<Core> m_core;
};
