#pragma once

// The end every service test expects of the program it started: a normal
// stop, the process ending by exit with status 0.

#include <memory>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "SvcProcess.h"

namespace qdtest {

// Stops `svc` when it still runs and expects its clean end; nothing when it
// has ended already.
inline void expectCleanStop(SvcProcess& svc) {
    if (!svc.running())
        return;
    const ChildResult r = svc.stop();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode) << r.err;
}

// The same for a service a test may not have made yet.
inline void expectCleanStop(const std::unique_ptr<SvcProcess>& svc) {
    if (svc)
        expectCleanStop(*svc);
}

}  // namespace qdtest
