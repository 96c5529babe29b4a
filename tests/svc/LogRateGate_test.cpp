// The gate that lets one refusal line a second through per account.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogRateGate.h"

namespace {

using ms = std::chrono::milliseconds;
const LogRateGate::Clock::time_point T0{};

}  // namespace

// Each step: a key, its time, and what the gate answers: -1 held back, else
// the count of lines held back since that key's last line.
TEST(LogRateGate, OneLineASecondPerKeyWithTheCountLeftOut) {
    const struct {
        const char* name;
        std::vector<std::tuple<const char*, int, long long>> steps;  // key, ms, answer
    } cases[] = {
        {"a first line passes", {{"a", 0, 0}}},
        {"a flood within a second is held back and counted",
         {{"a", 0, 0}, {"a", 1, -1}, {"a", 500, -1}, {"a", 999, -1}, {"a", 1000, 3}, {"a", 1001, -1}}},
        {"the count restarts after each line",
         {{"a", 0, 0}, {"a", 10, -1}, {"a", 1000, 1}, {"a", 2000, 0}, {"a", 2500, -1}, {"a", 9000, 1}}},
        {"keys are counted apart",
         {{"a", 0, 0},
          {"b", 1, 0},
          {"a", 2, -1},
          {"b", 3, -1},
          {"b", 4, -1},
          {"c", 5, 0},
          {"a", 1000, 1},
          {"b", 1003, 2}}},
        {"a quiet key passes at once with nothing left out", {{"a", 0, 0}, {"a", 60000, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRateGate gate;
        for (const auto& [key, at, expected] : c.steps) {
            SCOPED_TRACE(std::string(key) + " at " + std::to_string(at));
            const std::optional<uint64_t> got = gate.admit(key, T0 + ms(at));
            EXPECT_EQ(expected, got ? static_cast<long long>(*got) : -1);
        }
    }
}

// A peer with ever new keys (addresses) cannot grow the gate without bound,
// nor get more lines through by it.
TEST(LogRateGate, ManyKeysShareOneCountOnceTheGateIsFull) {
    LogRateGate gate(std::chrono::seconds(1), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::optional<uint64_t>(0), gate.admit("k" + std::to_string(i), T0));
    // Full, none quiet: the new keys share one line a second.
    EXPECT_EQ(std::optional<uint64_t>(0), gate.admit("x", T0 + ms(1)));
    EXPECT_EQ(std::nullopt, gate.admit("y", T0 + ms(2)));
    EXPECT_EQ(std::nullopt, gate.admit("z", T0 + ms(3)));
    // A key already known keeps its own count.
    EXPECT_EQ(std::nullopt, gate.admit("k0", T0 + ms(4)));
    // After a quiet second the keys that hold nothing back make room; the
    // one holding a count keeps it.
    EXPECT_EQ(std::optional<uint64_t>(0), gate.admit("w", T0 + ms(1500)));
    EXPECT_EQ(std::optional<uint64_t>(1), gate.admit("k0", T0 + ms(1600)));
    int passed = 0;
    for (int i = 0; i < 1000; ++i)
        passed += gate.admit("flood" + std::to_string(i), T0 + ms(1700)) ? 1 : 0;
    EXPECT_LE(passed, 4);
}

// The counts of keys that went quiet are taken at most once an interval
// after their last line; the taken count's line counts as the key's last.
// Each step admits a line of a key (-1: held back, else the count it
// carries) or, with key "take", takes what is due: "key=count" in key order.
TEST(LogRateGate, HeldBackCountsAreDueAnIntervalAfterTheKeysLastLine) {
    struct Step {
        const char* key;
        int at;  // ms
        long long admitted;
        std::string taken;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing held back, nothing due", {{"a", 0, 0, ""}, {"take", 5000, 0, ""}}},
        {"a burst's count is due an interval after its line",
         {{"a", 0, 0, ""},
          {"a", 1, -1, ""},
          {"a", 300, -1, ""},
          {"take", 999, 0, ""},
          {"take", 1000, 0, "a=2"},
          {"take", 1001, 0, ""}}},
        {"a taken count counts as the key's line",
         {{"a", 0, 0, ""},
          {"a", 10, -1, ""},
          {"take", 1500, 0, "a=1"},
          {"a", 2000, -1, ""},
          {"a", 2499, -1, ""},
          {"take", 2499, 0, ""},
          {"a", 2500, 2, ""},
          {"take", 9000, 0, ""}}},
        {"a line let through takes its count with it",
         {{"a", 0, 0, ""}, {"a", 10, -1, ""}, {"a", 1000, 1, ""}, {"take", 5000, 0, ""}}},
        {"keys fall due apart",
         {{"a", 0, 0, ""},
          {"b", 500, 0, ""},
          {"a", 600, -1, ""},
          {"b", 700, -1, ""},
          {"b", 800, -1, ""},
          {"take", 1000, 0, "a=1"},
          {"take", 1500, 0, "b=2"}}},
        {"several keys at once",
         {{"b", 0, 0, ""}, {"a", 0, 0, ""}, {"a", 1, -1, ""}, {"b", 1, -1, ""}, {"take", 3000, 0, "a=1 b=1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRateGate gate;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at));
            if (std::string(s.key) != "take") {
                const std::optional<uint64_t> got = gate.admit(s.key, T0 + ms(s.at));
                EXPECT_EQ(s.admitted, got ? static_cast<long long>(*got) : -1);
                continue;
            }
            std::vector<LogRateGate::HeldBack> due = gate.takeHeldBack(T0 + ms(s.at));
            std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
            std::string taken;
            for (const auto& d : due)
                taken += (taken.empty() ? "" : " ") + d.key + "=" + std::to_string(d.count);
            EXPECT_EQ(s.taken, taken);
        }
    }
}

// The keys that share one count once the gate is full have it written too,
// under the key of them all.
TEST(LogRateGate, TheSharedCountOfAFullGateFallsDueToo) {
    LogRateGate gate(std::chrono::seconds(1), 1);
    EXPECT_EQ(std::optional<uint64_t>(0), gate.admit("a", T0));
    EXPECT_EQ(std::optional<uint64_t>(0), gate.admit("x", T0 + ms(1)));
    EXPECT_EQ(std::nullopt, gate.admit("y", T0 + ms(2)));
    EXPECT_EQ(std::nullopt, gate.admit("z", T0 + ms(3)));
    const std::vector<LogRateGate::HeldBack> due = gate.takeHeldBack(T0 + ms(1001));
    ASSERT_EQ(1u, due.size());
    EXPECT_EQ(LogRateGate::OTHERS_KEY, due[0].key);
    EXPECT_EQ(2u, due[0].count);
}

// Whoever writes the counts looks again only while some are held: a count
// held back, then taken or carried by a line let through, ends the looking.
TEST(LogRateGate, HoldsBackOnlyWhileACountIsUnwritten) {
    LogRateGate gate;
    EXPECT_FALSE(gate.holdsBack());
    gate.admit("a", T0);
    gate.admit("b", T0 + ms(500));
    EXPECT_FALSE(gate.holdsBack());
    EXPECT_EQ(std::nullopt, gate.admit("a", T0 + ms(10)));
    EXPECT_EQ(std::nullopt, gate.admit("b", T0 + ms(600)));
    EXPECT_TRUE(gate.holdsBack());
    ASSERT_EQ(1u, gate.takeHeldBack(T0 + ms(1000)).size());
    EXPECT_TRUE(gate.holdsBack()) << "b's count is not due yet";
    EXPECT_EQ(std::optional<uint64_t>(1), gate.admit("b", T0 + ms(1500)));
    EXPECT_FALSE(gate.holdsBack());
}
