// The bounds per peer of the IPC port: what a descriptor limit leaves each
// peer, and that the counts follow connections and relayed calls as they
// come and go.

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogMark.h"
#include "LogText.h"
#include "PeerQuota.h"
#include "TempDir.h"

namespace {

const boost::filesystem::path& g_root = qdtest::useTempRoot();

TEST(PeerQuota, BudgetFollowsTheDescriptorLimit) {
    struct Case {
        uint64_t limit;
        size_t perPeer, allBounded;
    } cases[] = {
        // The reserve is 64 up to 512 descriptors, an eighth above.
        {0, 0, 0},
        {64, 0, 0},
        {65, 1, 1},
        {68, 1, 4},
        {256, 48, 192},
        {1024, 224, 896},
        // One peer never holds more than a client could want.
        {524288, CONNS_PER_PEER_MAX, 458752},
        {std::numeric_limits<uint64_t>::max(), CONNS_PER_PEER_MAX,
         static_cast<size_t>(std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() / 8)},
    };
    for (const Case& c : cases) {
        const PeerBudget b = peerBudget(c.limit);
        EXPECT_EQ(c.perPeer, b.connsPerPeer) << c.limit;
        EXPECT_EQ(c.allBounded, b.connsAllBounded) << c.limit;
        EXPECT_EQ(RELAYS_PER_PEER, b.relaysPerPeer) << c.limit;
        EXPECT_LE(b.connsPerPeer, b.connsAllBounded) << c.limit;
    }
}

PeerKey peer(const std::string& name, bool unbounded = false) {
    PeerKey k;
    k.name = name;
    k.unbounded = unbounded;
    return k;
}

TEST(PeerQuota, ConnectionsAreBoundedPerPeerAndTogether) {
    PeerBudget budget;
    budget.connsPerPeer = 2;
    budget.connsAllBounded = 3;
    budget.relaysPerPeer = 1;
    auto quota = std::make_shared<PeerQuota>(budget);
    std::vector<std::unique_ptr<PeerQuota::Ticket>> held;

    // Each step: a peer connects; whether it is admitted.
    struct Step {
        PeerKey who;
        bool admitted;
    } steps[] = {
        {peer("account 65534"), true},         {peer("account 65534"), true},
        {peer("account 65534"), false},                                        // its share
        {peer("remote peer 192.0.2.7"), true}, {peer("account 1000"), false},  // all bounded peers' share
        {peer("account 0", true), true},                                       // root: never refused
        {peer("account 0", true), true},       {peer("account 0", true), true},
    };
    for (const Step& s : steps) {
        auto t = PeerQuota::admit(quota, s.who);
        EXPECT_EQ(s.admitted, t != nullptr) << s.who.name;
        if (t)
            held.push_back(std::move(t));
    }
    EXPECT_EQ(2u, quota->connsOf("account 65534"));
    EXPECT_EQ(0u, quota->connsOf("account 0"));
    EXPECT_EQ(3u, quota->boundedConns());

    // A connection's end gives its place back, to its peer and to all.
    held.erase(held.begin());
    EXPECT_EQ(1u, quota->connsOf("account 65534"));
    auto again = PeerQuota::admit(quota, peer("account 1000"));
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(nullptr, PeerQuota::admit(quota, peer("account 65534")));
    held.clear();
    again.reset();
    EXPECT_EQ(0u, quota->boundedConns());
    EXPECT_NE(nullptr, PeerQuota::admit(quota, peer("account 65534")));
}

TEST(PeerQuota, RelaysAreBoundedPerPeer) {
    auto quota = std::make_shared<PeerQuota>(peerBudget(1024));
    const PeerKey nobody = peer("account 65534"), other = peer("account 1000"), root = peer("account 0", true);
    for (size_t i = 0; i < RELAYS_PER_PEER; ++i)
        EXPECT_TRUE(quota->startRelay(nobody));
    EXPECT_FALSE(quota->startRelay(nobody));
    EXPECT_TRUE(quota->startRelay(other));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(quota->startRelay(root));
    quota->endRelay(nobody);
    EXPECT_TRUE(quota->startRelay(nobody));
    EXPECT_FALSE(quota->startRelay(nobody));
    // Relays do not count as connections.
    EXPECT_EQ(0u, quota->boundedConns());
}

// A burst of refusals that stops has its count written by the look that
// follows a second on, once, under the peer's name.
TEST(PeerQuota, HeldBackRefusalsAreWrittenASecondOn) {
    auto quota = std::make_shared<PeerQuota>(peerBudget(1024));
    const PeerKey nobody = peer("account 65534");
    for (size_t i = 0; i < RELAYS_PER_PEER; ++i)
        EXPECT_TRUE(quota->startRelay(nobody));
    qdtest::LogMark mark;
    const auto start = LogRateGate::Clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(quota->startRelay(nobody));
    quota->writeHeldBack(start);
    EXPECT_EQ(1u, qdtest::countOf(mark.text(), "Ipc refusing a server call of account 65534")) << mark.text();
    EXPECT_EQ(std::string::npos, mark.text().find("more since")) << mark.text();

    quota->writeHeldBack(start + std::chrono::seconds(2));
    quota->writeHeldBack(start + std::chrono::seconds(4));
    EXPECT_EQ(1u, qdtest::countOf(mark.text(),
                                  "Ipc connections and server calls of account 65534 refused: 4 more since the last "
                                  "such line"))
        << mark.text();
}

}  // namespace
