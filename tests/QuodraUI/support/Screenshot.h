#pragma once

// Pictures of windows for a look at their layout: when QUODRA_UI_SHOTS
// names a folder, saveShot() writes the window as the X server shows it
// into "<name>.png" there (with imagemagick's import, a client of its own:
// grabbing the screen from this process stops its windows from being
// repainted); otherwise it does nothing.

#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <wx/window.h>

#include "ChildProcess.h"
#include "GuiPump.h"

namespace qdtest {

// The same for the area `r` of the screen (a picture of more than one
// window), after `settle` of painting.
inline void saveShot(const wxRect& r, const std::string& name, std::chrono::milliseconds settle) {
    const char* dir = std::getenv("QUODRA_UI_SHOTS");
    if (!dir || !*dir)
        return;
    boost::filesystem::create_directories(dir);
    pumpFor(settle);  // laid out and painted
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    ChildProcess import({"/usr/bin/import", "-window", "root", "-crop", crop, std::string(dir) + "/" + name + ".png"},
                        {std::string("DISPLAY=") + std::getenv("DISPLAY")});
    bool done = false;
    ChildResult result;
    // The picture is taken while this thread keeps the windows painted.
    pumpUntil([&] { return !import.running(); }, std::chrono::seconds(20));
    result = import.finish(std::chrono::seconds(5));
    done = result.exited && result.exitCode == 0;
    EXPECT_TRUE(done) << "import failed: " << result.err;
}

inline void saveShot(wxWindow* win, const std::string& name) {
    if (std::getenv("QUODRA_UI_SHOTS"))
        pumpFor(std::chrono::milliseconds(300));  // laid out, so the rectangle is final
    saveShot(win->GetScreenRect(), name, std::chrono::milliseconds(0));
}

}  // namespace qdtest
