#pragma once

// A window manager (openbox) on the test process's display, for the tests
// that need one: without it GTK never reports a window as iconized, and a
// resized window is not always repainted.  It ends with the object (and
// with the test process).

#include <stdexcept>
#include <string>

#include "Spawned.h"

namespace qdtest {

class WindowManager {
public:
    // Starts openbox and waits (bounded) until it manages the display.
    // Throws std::runtime_error when it does not.
    WindowManager() : m_wm({"openbox", "--sm-disable", "--startup", "echo managing"}) {
        std::string line;
        while (m_wm.readLine(line, std::chrono::seconds(15)))
            if (line == "managing")
                return;
        throw std::runtime_error("openbox did not start");
    }

private:
    Spawned m_wm;
};

}  // namespace qdtest
