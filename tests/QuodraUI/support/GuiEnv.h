#pragma once

// The private desktop of one GUI test process: an X server of its own
// (Xvfb, which dies with the process), and a home, XDG folders and system
// root (QUODRA_ROOT) of its own, with no session bus, so that nothing a test
// runs reaches the user's display, desktop services or home, and parallel
// test processes never share a display.

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Spawned.h"
#include "TempDir.h"

namespace qdtest {

class GuiEnv {
public:
    // Sets QUODRA_ROOT (useTempRoot), HOME and the XDG folders to fresh
    // temporary folders, GDK_BACKEND=x11, NO_AT_BRIDGE=1 and
    // GSETTINGS_BACKEND=memory, removes DBUS_SESSION_BUS_ADDRESS, starts Xvfb
    // (1024x768x24, no TCP) and sets DISPLAY.  Call before the window
    // framework starts.  Throws std::runtime_error when Xvfb does not start.
    GuiEnv();

    GuiEnv(const GuiEnv&) = delete;
    GuiEnv& operator=(const GuiEnv&) = delete;

    // The process's home folder.
    const boost::filesystem::path& home() const { return m_home.path(); }
    // ":<n>".
    const std::string& display() const { return m_display; }

    // The one of this process (made by the GUI test main); null in a test
    // binary without a display.
    static GuiEnv* current;

private:
    TempDir m_home;
    std::unique_ptr<Spawned> m_xvfb;
    std::string m_display;
};

}  // namespace qdtest
