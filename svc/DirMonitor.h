#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "Config.h"
#include "NoCopyAssign.h"

// Watches the incoming folder during a run (inotify, a wake-up pipe, one
// blocking poll) and reports, one at a time and smallest name first, the
// items closed after writing or moved into it, the folders made in it, and
// every entry there at set-up.
class DirMonitor : private Config::RunningChangeListenerI, private NoCopyAssignMove {
public:
    explicit DirMonitor(Config& config);
    ~DirMonitor() override;

    // Sets the monitor up on the first call, then returns the next pending
    // path, or an empty path when woken, interrupted or `running` is clear.
    // Throws std::runtime_error when set-up, waiting or reading fails.
    boost::filesystem::path waitNextChange(const std::atomic<bool>& running);

    // True when the last element of `p` starts with a dot.
    static bool isSystemFile(const boost::filesystem::path& p);

    // Whether an event of the incoming folder with the inotify mask `mask`
    // reports an item: a file closed after writing, anything moved in, a
    // folder made in place (whose files are written inside it, where no
    // event of the incoming folder tells of them; the worker waits until
    // it is filled).  A file just made is reported once it is closed.
    static bool isItemEvent(uint32_t mask);

private:
    void onRunningChanged() override;

    class PImpl;
    std::atomic<PImpl*> m_published{nullptr};
    std::unique_ptr<PImpl> pImpl;
};
