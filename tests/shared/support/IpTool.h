#pragma once

// The ip tool (iproute2), for tests that make network namespaces, links and
// addresses of their own.  Run from a thread, it acts in that thread's
// network namespace.

#include <unistd.h>

#include <string>
#include <vector>

#include "RunProgram.h"

namespace qdtest {

// Returns: the ip tool's path; empty when it is not installed.
inline std::string ipTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0)
            return p;
    return std::string();
}

// Takes: the ip tool's argument lists, one per step.
// Runs them in order until one fails.
// Returns: empty when all succeeded; otherwise why not (the tool missing,
// or the failed step and its error output).
inline std::string runIpSteps(const std::vector<std::vector<std::string>>& steps) {
    const std::string ip = ipTool();
    if (ip.empty())
        return "the ip tool is missing";
    for (std::vector<std::string> step : steps) {
        std::string text = "ip";
        for (const std::string& arg : step)
            text += " " + arg;
        step.insert(step.begin(), ip);
        const ProgramResult r = runProgram(step);
        if (r.status != 0)
            return text + " failed: " + r.err;
    }
    return std::string();
}

}  // namespace qdtest
