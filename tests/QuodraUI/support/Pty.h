#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace qdtest {

// Opens a new pseudo-terminal.  Returns: its master end (close-on-exec, not
// this process's controlling terminal); *slaveName is the path of its other
// end.  Throws std::runtime_error when none can be had.
inline int openPty(std::string* slaveName) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal");
    *slaveName = name;
    return master;
}

}  // namespace qdtest
