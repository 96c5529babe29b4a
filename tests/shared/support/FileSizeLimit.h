#pragma once

// Caps the size of every file this process writes, for as long as it lives:
// a write past the cap fails (EFBIG) as on a full disk, for root as well.
// The limit and SIGXFSZ are process-wide: other threads writing files
// meanwhile meet the same cap.

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace qdtest {

class FileSizeLimit {
public:
    // Takes the cap in bytes.  Throws std::runtime_error when the limit
    // cannot be set.  The calling thread only.
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &m_old) != 0)
            throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
        // The signal would end the process instead of failing the write.
        m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit capped = m_old;
        capped.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &capped) != 0) {
            std::signal(SIGXFSZ, m_oldSignal);
            throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
        }
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit m_old;
    void (*m_oldSignal)(int);
};

}  // namespace qdtest
