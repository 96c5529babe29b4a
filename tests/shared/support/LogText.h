#pragma once

// Reading and searching what this test process wrote into its log file.

#include <string>

#include "Log.h"
#include "TempDir.h"

namespace qdtest {

// The whole log file of this process so far ("" when none was written).
inline std::string logText() {
    return readFile(Log::getLogFilePath());
}

// How often `needle` occurs in `haystack`; occurrences that overlap each
// count.
inline size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        ++n;
    return n;
}

// True when `needle` occurs in `haystack`.
inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace qdtest
