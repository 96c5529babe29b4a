#pragma once

// Reads what this process has logged since a given moment.

#include <string>

#include "Log.h"
#include "ScratchDir.h"

namespace testkit {

// Marks the current end of the process's log file; text() is what was
// logged since.
class LogMark {
public:
    LogMark() : m_start(readFile(Log::getLogFilePath()).size()) {}
    std::string text() const {
        std::string all = readFile(Log::getLogFilePath());
        return all.size() > m_start ? all.substr(m_start) : std::string();
    }

private:
    size_t m_start;
};

}  // namespace testkit
