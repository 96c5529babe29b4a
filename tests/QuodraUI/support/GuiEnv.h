#pragma once

// The private desktop of one GUI test process: an X server of its own
// (Xvfb, which dies with the process), and a home, XDG folders and system
// root (QUODRA_ROOT) of its own, with no session bus but the one a test
// may start (sessionBus()) and none of the desktop's handlers for
// addresses and files, so that nothing a test runs reaches the user's
// display, desktop services, browser or home, and parallel test processes
// never share a display.
//
// The environment is set here, once, before the window framework starts:
// its threads (GLib's among them) read the environment at any time, and
// setenv() under a reader is a crash.  What a test changes instead is the
// content of a folder named here (programs()), or whether anything listens
// at an address named here (sessionBus()).  A value every test of one
// program needs is handed here before main (ForProgram).  The GUI test
// main fails a test that changes the environment (keepEnvironment()).

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Spawned.h"
#include "TempDir.h"

namespace qdtest {

class GuiEnv {
public:
    // Sets QUODRA_ROOT (useTempRoot), HOME and the XDG folders to fresh
    // temporary folders, GDK_BACKEND=x11, NO_AT_BRIDGE=1 and
    // GSETTINGS_BACKEND=memory, DBUS_SESSION_BUS_ADDRESS to sessionBus(),
    // puts programs() first on PATH, hides the desktop's handlers (below),
    // sets the program's own variables (ForProgram), starts Xvfb
    // (1024x768x24, no TCP) and sets DISPLAY.  Call before the window
    // framework starts.  Throws std::runtime_error when Xvfb does not start.
    //
    // Hidden handlers: a folder of XDG_DATA_DIRS or XDG_CONFIG_DIRS that
    // holds the desktop's handler lists (applications/, *mimeapps.list), and
    // a PATH folder that holds an xdg-open, is replaced by a stand-in: a
    // folder of links to all its other entries, so that GTK still finds its
    // themes, images and schemas and every other program still runs.  So the
    // only xdg-open the process can reach is one a test puts in programs().
    GuiEnv();

    GuiEnv(const GuiEnv&) = delete;
    GuiEnv& operator=(const GuiEnv&) = delete;

    // The process's home folder.
    const boost::filesystem::path& home() const { return m_home.path(); }
    // ":<n>".
    const std::string& display() const { return m_display; }
    // The folder first on PATH, empty at the start: the stand-ins of
    // desktop programs a test puts there are the ones the process and its
    // children run.
    boost::filesystem::path programs() const { return m_desktop.path() / "bin"; }
    // The process's session bus address: a socket in its own runtime
    // folder, where nothing listens until a test starts a bus there
    // (NotificationRecorder.h), so that until then the desktop libraries
    // find no bus, and never the user's.
    const std::string& sessionBus() const { return m_sessionBus; }

    // A variable that every test of one GUI test program needs, such as
    // its time zone, made at namespace scope in that program, so before
    // main:
    //     const qdtest::GuiEnv::ForProgram utc("TZ", "UTC0");
    // GuiEnv sets it after its own variables.  Throws std::logic_error when
    // made after GuiEnv has set the environment.
    class ForProgram {
    public:
        ForProgram(const std::string& name, const std::string& value);
    };

    // Takes a copy of the whole environment, for changedSinceKept(): call
    // once the window framework has started.
    void keepEnvironment();
    // The names of the variables set, changed or removed since
    // keepEnvironment(), which then takes the environment as it is now.
    std::vector<std::string> changedSinceKept();
    // Takes: two environments ("NAME=value" each).  Returns: the names of the
    // variables `now` sets, changes or removes against `before`, sorted.
    static std::vector<std::string> changedSince(const std::vector<std::string>& before,
                                                 const std::vector<std::string>& now);

    // The one of this process (made by the GUI test main); null in a test
    // binary without a display.
    static GuiEnv* current;

private:
    TempDir m_home;
    TempDir m_desktop;  // programs() and the stand-ins of system folders
    std::unique_ptr<Spawned> m_xvfb;
    std::string m_display;
    std::string m_sessionBus;
    std::vector<std::string> m_kept;  // keepEnvironment()
};

}  // namespace qdtest
