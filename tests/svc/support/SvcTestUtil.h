#pragma once

// Small helpers of the service tests: a TCP connection attempt, the
// refusals a log accounts for, and (from the shared helpers) a port on which
// nothing listens and waiting for a condition with a bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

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

// The refusals that the lines of `log` account for: each line containing
// `text` counts once, plus the number of refusals it says were left out
// since the last such line (refusal warnings are let through once a second
// per peer); each line that writes the count held back for `peer` (who the
// peer counts as, "account 65534") counts that many.
inline size_t refusalsLogged(const std::string& log, const std::string& text, const std::string& peer) {
    static const std::string MORE = " (";
    static const std::string MORE_END = " more refused since the last such line)";
    const std::string heldBack = "Ipc requests of " + peer + " refused: ";
    std::istringstream lines(log);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        const size_t held = line.find(heldBack);
        if (held != std::string::npos) {
            n += std::strtoul(line.c_str() + held + heldBack.size(), nullptr, 10);
            continue;
        }
        if (line.find(text) == std::string::npos)
            continue;
        ++n;
        const size_t end = line.rfind(MORE_END);
        if (end == std::string::npos)
            continue;
        const size_t start = line.rfind(MORE, end);
        if (start != std::string::npos)
            n += std::strtoul(line.c_str() + start + MORE.size(), nullptr, 10);
    }
    return n;
}

}  // namespace qdtest
