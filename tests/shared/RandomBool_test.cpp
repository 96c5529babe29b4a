#include <gtest/gtest.h>

#include "RandomBool.h"

// 20000 fair draws fall outside 9400..10600 trues with a chance far below
// one in a billion.
TEST(RandomBool, TrueAboutAsOftenAsFalse) {
    const int draws = 20000;
    int trues = 0;
    for (int i = 0; i < draws; ++i)
        trues += randomBool() ? 1 : 0;
    EXPECT_GT(trues, 9400);
    EXPECT_LT(trues, 10600);
}
