// The count that tells when a drop is over: which items are left, and
// whether every one of them has been answered, whatever the order of
// confirmations, failures and the items never sent.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

#include "DropTally.h"

namespace fs = boost::filesystem;

namespace {

// The steps run on a new tally; then the paths still listed, in order, and the complete flag are
// compared.
struct TallyCase {
    const char* name;
    std::function<void(DropTally&)> steps;
    std::vector<std::string> paths;  // left at the end
    bool complete;
};

TEST(DropTallyTest, TheDropEndsOnceEveryItemLeftHasBeenAnswered) {
    // Lists all the items, then marks the first `sent` of them as sent. itemSent takes no name, so
    // items count as sent in the order they were added; the rest stay listed but unsent.
    const auto start = [](DropTally& t, std::vector<std::string> items, size_t sent) {
        for (auto& i : items)
            t.add(i);
        t.startSending();
        for (size_t i = 0; i < sent; ++i)
            t.itemSent();
    };
    const TallyCase cases[] = {
        {"not sending yet", [](DropTally& t) { t.add("a"); }, {"a"}, false},
        {"all confirmed",
         [&](DropTally& t) {
             start(t, {"a", "b"}, 2);
             t.confirmed();
             t.confirmed();
         },
         {"a", "b"}, true},
        {"one confirmed, one pending",
         [&](DropTally& t) {
             start(t, {"a", "b"}, 2);
             t.confirmed();
         },
         {"a", "b"}, false},
        {"a failure leaves the list",
         [&](DropTally& t) {
             // The failure takes "a" off the list yet still counts as its answer: one failure and
             // one confirmation settle the two items sent.
             start(t, {"a", "b"}, 2);
             t.failed("a");
             t.confirmed();
         },
         {"b"}, true},
        {"a failure of an item no longer listed counts as done",
         [&](DropTally& t) {
             // The unknown name removes nothing, but it is the one answer awaited for the one item
             // sent, so the drop is over.
             start(t, {"a"}, 1);
             t.failed("zzz");
         },
         {"a"}, true},
        {"an unsent item of the same name is never taken for the failed one",
         [&](DropTally& t) {
             // Only the first "a" was sent, so the failure has to remove that one. dropUnsent then
             // takes "x" and the second "a", and nothing is left.
             start(t, {"a", "x", "a"}, 1);
             t.failed("a");
             t.dropUnsent();
         },
         {}, true},
        {"the unsent rest goes after failures handled while the box was open",
         [&](DropTally& t) {
             // After "b" fails the list is "a", "empty", "c", with just one sent item in it. The
             // unsent part now starts at the second place; cutting at the original count of 2
             // would wrongly keep "empty".
             start(t, {"a", "b", "empty", "c"}, 2);
             t.failed("b");  // handled while the box was open
             t.confirmed();
             t.dropUnsent();
         },
         {"a"}, true},
        {"every sent item failed while the box was open",
         [&](DropTally& t) {
             // With both sent items gone, the unsent part starts at the very front, so the whole
             // list is cleared.
             start(t, {"a", "b", "empty", "c"}, 2);
             t.failed("a");
             t.failed("b");
             t.dropUnsent();
         },
         {}, true},
        {"the unsent rest goes while a sent item is still pending",
         [&](DropTally& t) {
             // Dropping the unsent item does not stand in for an answer: two were sent and one
             // confirmed, so the drop goes on.
             start(t, {"a", "b", "empty"}, 2);
             t.confirmed();
             t.dropUnsent();
         },
         {"a", "b"}, false},
    };
    for (const TallyCase& c : cases) {
        SCOPED_TRACE(c.name);
        DropTally t;
        c.steps(t);
        std::vector<std::string> left;
        for (const fs::path& p : t.paths())
            left.push_back(p.string());
        EXPECT_EQ(c.paths, left);
        EXPECT_EQ(c.complete, t.complete());
    }
}

}  // namespace
