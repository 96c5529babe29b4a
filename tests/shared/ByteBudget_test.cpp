// The budget of bytes the service's IPC peers may make it hold: the rule of
// what fits, and a script of takes, waits and give-backs with the order in
// which the waits go on.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ByteBudget.h"

namespace {

PeerKey peer(const std::string& name, bool unbounded = false) {
    PeerKey k;
    k.unbounded = unbounded;
    k.name = name;
    return k;
}

// Takes that record, by name, when they went on (at once or after a wait),
// and keep their charges.
class Waits {
public:
    // Returns: whether the take went on at once.
    bool take(ByteBudget& budget, const ByteBudget::AccountPtr& a, uint64_t n, const void* waiter,
              const std::string& name) {
        std::optional<ByteBudget::Charge> now = budget.takeOrWait(a, n, waiter, go(name));
        if (now)
            go(name)(std::move(now));
        return now.has_value();
    }
    void giveBack(const std::string& name) { charges.at(name)->reset(); }

    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<ByteBudget::Charge>> charges;

private:
    ByteBudget::Go go(const std::string& name) {
        return [this, name](std::optional<ByteBudget::Charge> c) {
            order.push_back(c ? name : name + " dropped");
            if (c)
                charges[name] = std::make_shared<ByteBudget::Charge>(std::move(*c));
        };
    }
};

}  // namespace

TEST(ByteBudgetRule, WhatFits) {
    const struct {
        uint64_t held, n, bound;
        bool fits;
    } cases[] = {
        {0, 0, 100, true},
        {0, 100, 100, true},
        {0, 1000, 100, true},  // a peer that holds nothing may take any request
        {40, 60, 100, true},
        {40, 61, 100, false},
        {99, 0, 100, true},    // a look: something is left
        {100, 0, 100, false},  // a look: nothing is left
        {150, 0, 100, false},  // over, by a reply charged at once
        {150, 1, 100, false},
        {1, UINT64_MAX, 100, false},  // no overflow
        {UINT64_MAX, 1, UINT64_MAX, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fits, ByteBudget::fits(c.held, c.n, c.bound))
            << "held " << c.held << ", n " << c.n << ", bound " << c.bound;
}

TEST(ByteBudget, EachPeerAndAllPeersTogetherAreBounded) {
    ByteBudget budget({100, 250});
    Waits w;
    auto a = budget.accountOf(peer("a"));
    auto b = budget.accountOf(peer("b"));
    auto c = budget.accountOf(peer("c"));
    const int conn[8] = {};

    EXPECT_TRUE(w.take(budget, a, 60, &conn[0], "a1"));
    EXPECT_FALSE(w.take(budget, a, 60, &conn[1], "a2"));  // a's own bound
    EXPECT_TRUE(w.take(budget, b, 100, &conn[2], "b1"));  // a's wait holds up no other peer
    EXPECT_TRUE(w.take(budget, c, 80, &conn[3], "c1"));
    EXPECT_FALSE(w.take(budget, c, 20, &conn[4], "c2"));  // 240 + 20 > 250 together
    EXPECT_EQ(240u, budget.heldByAll());
    EXPECT_EQ(2u, budget.waits());

    // Unbounded peers are counted nowhere and never wait.
    auto root = budget.accountOf(peer("account 0", true));
    EXPECT_EQ(nullptr, root);
    EXPECT_TRUE(w.take(budget, root, 1000, &conn[5], "root"));
    EXPECT_EQ(0u, w.charges.at("root")->bytes());
    EXPECT_EQ(240u, budget.heldByAll());

    // b gives back: a2 still over a's own bound, c2 fits together now.
    w.giveBack("b1");
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1", "root", "c2"}), w.order);
    // a gives back: its wait goes on.
    w.giveBack("a1");
    EXPECT_EQ("a2", w.order.back());
    EXPECT_EQ(60u, budget.heldBy("a"));
    EXPECT_EQ(100u, budget.heldBy("c"));
    EXPECT_EQ(0u, budget.waits());
}

TEST(ByteBudget, WaitsOfOnePeerGoOnInOrderSoThatALargeOneIsNotPassed) {
    ByteBudget budget({100, 1000});
    Waits w;
    auto a = budget.accountOf(peer("a"));
    const int conn[4] = {};
    ASSERT_TRUE(w.take(budget, a, 90, &conn[0], "held"));
    EXPECT_FALSE(w.take(budget, a, 80, &conn[1], "large"));
    // Would fit (90 + 10), but the large one waits before it.
    EXPECT_FALSE(w.take(budget, a, 10, &conn[2], "small"));
    EXPECT_FALSE(w.take(budget, a, 0, &conn[3], "look"));
    w.giveBack("held");
    EXPECT_EQ((std::vector<std::string>{"held", "large", "small", "look"}), w.order);
    EXPECT_EQ(90u, budget.heldBy("a"));
}

TEST(ByteBudget, AChargeMadeAtOnceMayGoOverAndStopsEvenALook) {
    ByteBudget budget({100, 1000});
    Waits w;
    auto a = budget.accountOf(peer("a"));
    const int conn = 0;
    {
        ByteBudget::Charge reply = budget.chargeNow(a, 150);
        EXPECT_EQ(150u, budget.heldBy("a"));
        EXPECT_FALSE(w.take(budget, a, 0, &conn, "next tag"));
        EXPECT_TRUE(w.order.empty());
    }
    EXPECT_EQ((std::vector<std::string>{"next tag"}), w.order);
    EXPECT_EQ(0u, budget.heldByAll());
}

TEST(ByteBudget, ADroppedWaitGoesOnWithNothingAndLetsTheNextOneGo) {
    ByteBudget budget({100, 1000});
    Waits w;
    auto a = budget.accountOf(peer("a"));
    const int conn[3] = {};
    ASSERT_TRUE(w.take(budget, a, 50, &conn[0], "held"));
    EXPECT_FALSE(w.take(budget, a, 80, &conn[1], "closed"));
    EXPECT_FALSE(w.take(budget, a, 40, &conn[2], "behind"));
    budget.dropWaits(&conn[1]);
    EXPECT_EQ((std::vector<std::string>{"held", "closed dropped", "behind"}), w.order);
    EXPECT_EQ(90u, budget.heldBy("a"));
    EXPECT_EQ(0u, budget.waits());
}

TEST(ByteBudget, APeersAccountIsOneWhileHeldAndItsNameIsForgottenAfter) {
    ByteBudget budget({100, 1000});
    auto a1 = budget.accountOf(peer("a"));
    auto a2 = budget.accountOf(peer("a"));
    EXPECT_EQ(a1, a2);
    ByteBudget::Charge c = budget.chargeNow(a1, 30);
    a1.reset();
    a2.reset();
    // The charge keeps the account: a new connection of the peer shares it.
    auto again = budget.accountOf(peer("a"));
    ByteBudget::Charge more = budget.chargeNow(again, 5);
    EXPECT_EQ(35u, budget.heldBy("a"));
    c.reset();
    more.reset();
    EXPECT_EQ(0u, budget.heldBy("a"));
    // Many peers come and go; the count stays right for those still there.
    auto kept = budget.accountOf(peer("kept"));
    ByteBudget::Charge k = budget.chargeNow(kept, 7);
    for (int i = 0; i < 1000; ++i)
        budget.chargeNow(budget.accountOf(peer("remote peer " + std::to_string(i))), 5);
    EXPECT_EQ(7u, budget.heldBy("kept"));
    EXPECT_EQ(7u, budget.heldByAll());
}

TEST(ByteBudget, ChargesMayOutliveTheBudget) {
    ByteBudget::Charge c;
    {
        ByteBudget budget({100, 1000});
        c = budget.chargeNow(budget.accountOf(peer("a")), 10);
        const int conn = 0;
        Waits w;
        w.take(budget, budget.accountOf(peer("a")), 95, &conn, "never");
    }
    c.reset();
    EXPECT_EQ(0u, c.bytes());
}
