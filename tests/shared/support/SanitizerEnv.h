#pragma once

// The sanitizer runtime options of this test process (set by
// scripts/sanitize.sh), for a child started with an environment of its own:
// without them the service or the client under test would run with the
// runtime's defaults and report where no test looks.

#include <cstdlib>
#include <string>
#include <vector>

namespace qdtest {

// Takes: a child's whole environment ("NAME=value").  Returns it with each
// sanitizer option variable of this process added that it does not set
// itself; unchanged outside sanitizer runs.
inline std::vector<std::string> withSanitizerOptions(std::vector<std::string> env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value)
            continue;
        const std::string prefix = std::string(name) + "=";
        bool own = false;
        for (const std::string& e : env)
            own = own || e.compare(0, prefix.size(), prefix) == 0;
        if (!own)
            env.push_back(prefix + value);
    }
    return env;
}

}  // namespace qdtest
