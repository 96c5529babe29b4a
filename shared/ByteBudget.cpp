#include "ByteBudget.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

class ByteBudget::Account {
public:
    Account(std::shared_ptr<Core> core, std::string name) : core(std::move(core)), name(std::move(name)) {}

    const std::shared_ptr<Core> core;
    const std::string name;
    // Both guarded by the core's mutex.
    uint64_t held = 0;
    size_t waiting = 0;
};

struct ByteBudget::Core {
    explicit Core(Sizes sizes) : sizes(sizes) {}

    struct Wait {
        AccountPtr account;
        uint64_t n;
        const void* waiter;
        Go go;
    };
    // A wait that may go on, with its bytes taken.
    struct Ready {
        Go go;
        Charge charge;
    };

    const Sizes sizes;
    mutable std::mutex mutex;
    uint64_t allHeld = 0;
    // Accounts by name while anything holds them; expired entries are swept
    // when the map has doubled since the last sweep, so that the names of
    // peers gone long ago (remote hosts without end) do not pile up.
    std::map<std::string, std::weak_ptr<Account>> accounts;
    size_t sweepAt = 64;
    std::list<Wait> waits;

    // With the mutex held.
    bool fitsBoth(const Account& a, uint64_t n) const {
        return fits(a.held, n, sizes.perPeer) && fits(allHeld, n, sizes.allPeers);
    }
    void take(Account& a, uint64_t n) {
        a.held += n;
        allHeld += n;
    }

    // Gives `n` bytes of `a` back and takes, in order, the waits that fit
    // now; their `go` must run once the mutex is let go.  With the mutex
    // held.
    void giveBack(Account& a, uint64_t n, std::vector<Ready>& ready) {
        a.held -= std::min(a.held, n);
        allHeld -= std::min(allHeld, n);
        // An account whose first wait does not fit keeps its later ones
        // waiting too; other accounts' waits are still looked at.
        std::unordered_set<const Account*> stuck;
        for (auto it = waits.begin(); it != waits.end();) {
            Account& w = *it->account;
            if (stuck.count(&w) || !fitsBoth(w, it->n)) {
                stuck.insert(&w);
                ++it;
                continue;
            }
            take(w, it->n);
            --w.waiting;
            ready.push_back(Ready{std::move(it->go), Charge(it->account, it->n)});
            it = waits.erase(it);
        }
    }
};

namespace {

// Runs the waits that may go on; outside the core's mutex, since each may
// take or give back bytes itself.
template <typename ReadyList>
void runReady(ReadyList& ready) {
    for (auto& r : ready)
        r.go(std::move(r.charge));
}

}  // namespace

// ---- Charge --------------------------------------------------------------------

ByteBudget::Charge::Charge(Charge&& other) noexcept
    : m_account(std::move(other.m_account)), m_bytes(std::exchange(other.m_bytes, 0)) {}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        reset();
        m_account = std::move(other.m_account);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

ByteBudget::Charge::~Charge() {
    reset();
}

void ByteBudget::Charge::reset() {
    AccountPtr account = std::move(m_account);
    const uint64_t n = std::exchange(m_bytes, 0);
    if (!account || n == 0)
        return;
    std::vector<Core::Ready> ready;
    {
        std::lock_guard<std::mutex> lock(account->core->mutex);
        account->core->giveBack(*account, n, ready);
    }
    runReady(ready);
}

// ---- ByteBudget ----------------------------------------------------------------

ByteBudget::ByteBudget(Sizes sizes) : m_core(std::make_shared<Core>(sizes)) {}

ByteBudget::~ByteBudget() {
    std::list<Core::Wait> dropped;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        dropped.swap(m_core->waits);
    }
    // Destroyed here, outside the mutex: a wait may hold the last reference
    // to what it would have gone on with.
}

bool ByteBudget::fits(uint64_t held, uint64_t n, uint64_t bound) {
    if (held == 0)
        return true;
    const uint64_t want = std::max<uint64_t>(n, 1);
    return held < bound && want <= bound - held;
}

ByteBudget::AccountPtr ByteBudget::accountOf(const PeerKey& peer) {
    if (peer.unbounded)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_core->mutex);
    std::weak_ptr<Account>& slot = m_core->accounts[peer.name];
    AccountPtr account = slot.lock();
    if (account)
        return account;
    account = std::make_shared<Account>(m_core, peer.name);
    slot = account;
    if (m_core->accounts.size() >= m_core->sweepAt) {
        for (auto it = m_core->accounts.begin(); it != m_core->accounts.end();)
            it = it->second.expired() ? m_core->accounts.erase(it) : std::next(it);
        m_core->sweepAt = std::max<size_t>(64, 2 * m_core->accounts.size());
    }
    return account;
}

std::optional<ByteBudget::Charge> ByteBudget::takeOrWait(const AccountPtr& account, uint64_t n, const void* waiter,
                                                          Go go) {
    if (!account)
        return Charge();
    Core& core = *account->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (account->waiting != 0 || !core.fitsBoth(*account, n)) {
        core.waits.push_back(Core::Wait{account, n, waiter, std::move(go)});
        ++account->waiting;
        return std::nullopt;
    }
    core.take(*account, n);
    return Charge(account, n);
}

ByteBudget::Charge ByteBudget::chargeNow(const AccountPtr& account, uint64_t n) {
    if (!account || n == 0)
        return Charge();
    std::lock_guard<std::mutex> lock(account->core->mutex);
    account->core->take(*account, n);
    return Charge(account, n);
}

void ByteBudget::dropWaits(const void* waiter) {
    std::vector<Core::Wait> dropped;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (auto it = m_core->waits.begin(); it != m_core->waits.end();) {
            if (it->waiter != waiter) {
                ++it;
                continue;
            }
            --it->account->waiting;
            dropped.push_back(std::move(*it));
            it = m_core->waits.erase(it);
        }
    }
    // A dropped wait may have been the first of its account: the ones
    // behind it may fit now.
    std::vector<Core::Ready> ready;
    if (!dropped.empty()) {
        // Giving back nothing looks at every wait once.
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->giveBack(*dropped.front().account, 0, ready);
    }
    for (Core::Wait& w : dropped)
        w.go(std::nullopt);
    runReady(ready);
}

uint64_t ByteBudget::heldBy(const std::string& peerName) const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    auto it = m_core->accounts.find(peerName);
    if (it == m_core->accounts.end())
        return 0;
    AccountPtr account = it->second.lock();
    return account ? account->held : 0;
}

uint64_t ByteBudget::heldByAll() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->allHeld;
}

size_t ByteBudget::waits() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->waits.size();
}

const ByteBudget::Sizes& ByteBudget::sizes() const {
    return m_core->sizes;
}
