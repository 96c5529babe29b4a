#pragma once

// Readying the web client for tests against local stand-ins: short limits,
// so that a fault shows within seconds, and this thread's handle pointed at
// the stand-in delivery server.

#include <chrono>

#include "DeliveryServer.h"
#include "InetCfg.h"
#include "InetRequests.h"
#include "ThreadInet.h"

namespace qdtest {

// Sets the process-wide limits the next handle configuration takes: 5 s to
// connect, a stalled transfer given up after `lowSpeedSecs`; and the pause
// step between upload attempts to 10 ms.  Throws nothing.
inline void quickTransfers(long lowSpeedSecs) {
    Inet::TransferLimits limits;
    limits.connectTimeoutSecs = 5;
    limits.lowSpeedTimeSecs = lowSpeedSecs;
    Inet::ThreadInet::setTransferLimits(limits);
    Inet::UploadFileRequest::setRetryStep(std::chrono::milliseconds(10));
}

// Configures this thread's web handle for both sites of `server`, with no
// proxy.  Throws what ThreadInet::init throws.
inline void useWebFor(const DeliveryServer& server) {
    Inet::InetCfg cfg("test");
    cfg.useProxy = false;
    cfg.srvURL = server.site(1);
    cfg.srvURL2 = server.site(2);
    Inet::ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});
}

}  // namespace qdtest
