#include "GuiEnv.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

namespace qdtest {

namespace {

namespace fs = boost::filesystem;

// The entries of the folder list in variable `name`, or of `fallback` (what
// the desktop libraries take) when it is unset or empty.
std::vector<std::string> folderList(const char* name, const std::string& fallback) {
    const char* set = std::getenv(name);
    const std::string list = set && *set ? set : fallback;
    std::vector<std::string> folders;
    for (size_t start = 0;;) {
        const size_t colon = list.find(':', start);
        folders.push_back(list.substr(start, colon - start));
        if (colon == std::string::npos)
            return folders;
        start = colon + 1;
    }
}

std::string joined(const std::vector<std::string>& folders) {
    std::string list;
    for (const std::string& f : folders)
        list += (list.empty() ? "" : ":") + f;
    return list;
}

// Replaces every folder of the list that holds something `hidden` takes by
// a stand-in folder under `base`: links to all its other entries.
template <class Hidden>
void standIns(std::vector<std::string>& folders, const fs::path& base, const char* kind, Hidden hidden) {
    for (size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].empty() || !fs::is_directory(folders[i]))
            continue;
        std::vector<fs::path> kept;
        bool hides = false;
        for (const fs::directory_entry& e : fs::directory_iterator(fs::absolute(folders[i]))) {
            if (hidden(e.path().filename().string()))
                hides = true;
            else
                kept.push_back(e.path());
        }
        if (!hides)
            continue;
        const fs::path standIn = base / (kind + std::to_string(i));
        fs::create_directories(standIn);
        for (const fs::path& p : kept)
            fs::create_symlink(p, standIn / p.filename());
        folders[i] = standIn.string();
    }
}

}  // namespace

GuiEnv* GuiEnv::current = nullptr;

GuiEnv::GuiEnv() {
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

    // The desktop's handlers: GLib's defaults stand for unset lists.
    std::vector<std::string> data = folderList("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
    standIns(data, m_desktop.path(), "data", [](const std::string& name) { return name == "applications"; });
    setenv("XDG_DATA_DIRS", joined(data).c_str(), 1);
    std::vector<std::string> config = folderList("XDG_CONFIG_DIRS", "/etc/xdg");
    standIns(config, m_desktop.path(), "config",
             [](const std::string& name) { return boost::algorithm::ends_with(name, "mimeapps.list"); });
    setenv("XDG_CONFIG_DIRS", joined(config).c_str(), 1);
    std::vector<std::string> path = folderList("PATH", "/usr/bin:/bin");
    standIns(path, m_desktop.path(), "path", [](const std::string& name) { return name == "xdg-open"; });
    fs::create_directories(programs());
    path.insert(path.begin(), programs().string());
    setenv("PATH", joined(path).c_str(), 1);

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
