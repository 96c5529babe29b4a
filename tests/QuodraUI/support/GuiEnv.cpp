#include "GuiEnv.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace qdtest {

GuiEnv* GuiEnv::current = nullptr;

GuiEnv::GuiEnv() {
    namespace fs = boost::filesystem;
    useTempRoot();
    const fs::path h = m_home.path();
    for (const char* sub : {".config", ".cache", ".local/share", "runtime"})
        fs::create_directories(h / sub);
    fs::permissions(h / "runtime", fs::owner_all);
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (h / "runtime").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");

    // Xvfb picks a free display and writes its number to standard output.
    m_xvfb = std::make_unique<Spawned>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                "1024x768x24", "-nolisten", "tcp"});
    std::string number;
    if (!m_xvfb->readLine(number, std::chrono::seconds(20)) || number.empty())
        throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);
    current = this;
}

}  // namespace qdtest
