#pragma once

// The base of test cases that drive the real service through the client's
// own proxy, as the desktop client does: the service started in a root of
// its own, a proxy on its IPC port, and at the end the proxy gone before
// the service is stopped, which must end cleanly.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "CleanStop.h"
#include "SvcProcess.h"
#include "SvcProxy.h"

namespace qdtest {

class SvcViaProxy : public ::testing::Test {
protected:
    SvcProcess svc;
    std::unique_ptr<Ipc::SvcProxy> proxy;

    void SetUp() override {
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
        proxy.reset(new Ipc::SvcProxy("127.0.0.1", std::to_string(svc.ipcPort), Ipc::Timeouts()));
    }

    void TearDown() override {
        proxy.reset();
        expectCleanStop(svc);
    }
};

}  // namespace qdtest
