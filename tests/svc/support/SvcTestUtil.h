#pragma once

// Small helpers of the service tests: a TCP connection attempt, and (from
// the shared helpers) a port on which nothing listens and waiting for a
// condition with a bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RawSocket.h"
#include "WaitUntil.h"

namespace qdtest {

// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool canConnect(unsigned short port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace qdtest
