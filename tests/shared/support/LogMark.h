#pragma once

#include <string>

#include "Log.h"
#include "TempDir.h"

namespace qdtest {

// Marks the current end of this process's log file; text() is what has been
// logged since.
class LogMark {
public:
    LogMark() : start_(readFile(Log::getLogFilePath()).size()) {}
    std::string text() const {
        std::string all = readFile(Log::getLogFilePath());
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

private:
    size_t start_;
};

}  // namespace qdtest
