/*
 * Checks that the guard runs its function when the scope is left, normally or by an exception, and
 * lets no exception of that function out.
 */
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "CallOnScopeEnd.h"

TEST(CallOnScopeEnd, RunsOnceOnEveryWayOut) {
    int runs = 0;
    { CallOnScopeEnd guard([&] { ++runs; }); }
    EXPECT_EQ(1, runs);

    try {
        CallOnScopeEnd guard([&] { ++runs; });
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("leaving", e.what());
    }
    EXPECT_EQ(2, runs);

    { CallOnScopeEnd empty{std::function<void()>()}; }
}

TEST(CallOnScopeEnd, ExceptionOfTheFunctionIsDropped) {
    EXPECT_NO_THROW({ CallOnScopeEnd guard([] { throw std::runtime_error("in guard"); }); });

    // An exception already unwinding goes on unchanged.
    try {
        // An exception leaving a destructor during unwinding would end the program through
        // std::terminate, so the guard must stop it inside.
        CallOnScopeEnd guard([] { throw std::logic_error("in guard"); });
        throw std::runtime_error("original");
    } catch (const std::exception& e) {
        EXPECT_STREQ("original", e.what());
    }
}
