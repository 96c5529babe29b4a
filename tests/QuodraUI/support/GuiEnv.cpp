/*
 * Builds the private desktop by rewriting the process environment in one pass and then starting an
 * X server. The constructor first points home and the XDG folders at temporary ones, then reads
 * the inherited folder lists, swaps folders that hold desktop handlers for folders of links, and
 * writes the lists back. Variables queued before main are applied after that, and DISPLAY comes
 * last, once Xvfb has named its display. A separate pair of calls keeps a copy of the environment
 * and later compares it with the current one by variable name.
 */
#include "GuiEnv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

// POSIX leaves it to the program to declare this; wholeEnvironment() walks it up to its null end.
extern char** environ;

namespace qdtest {

namespace {

namespace fs = boost::filesystem;

// The entries of the folder list in variable `name`, or of `fallback` (what
// the desktop libraries take) when it is unset or empty.
std::vector<std::string> folderList(const char* name, const std::string& fallback) {
    const char* set = std::getenv(name);
    // A variable that is set but empty counts as unset.
    const std::string list = set && *set ? set : fallback;
    std::vector<std::string> folders;
    for (size_t start = 0;;) {
        const size_t colon = list.find(':', start);
        // Empty entries are kept: "a::b" gives "a", "" and "b". At the last entry colon is npos,
        // and substr cuts the oversized count to what is left.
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
    // Each folder is replaced at its own index, so the search order of the list stays the same.
    // Empty entries and those that are no folder are left as they are.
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
        // The list's kind and the index keep the names apart under the shared base: with the
        // default data folders, a replaced /usr/share/ becomes "data1".
        const fs::path standIn = base / (kind + std::to_string(i));
        fs::create_directories(standIn);
        for (const fs::path& p : kept)
            fs::create_symlink(p, standIn / p.filename());
        folders[i] = standIn.string();
    }
}

// A path as a value of a D-Bus address: every byte outside the set the
// address syntax takes as it is written as %XX.
std::string busAddressValue(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string value;
    for (const char ch : path) {
        // Plain char may be signed, and a byte such as C3 would then give a negative index into
        // hex. As unsigned it is written as %c3, and a space (0x20) as %20.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::strchr("-_/.*", ch)) {
            value += ch;
        } else {
            value += '%';
            value += hex[c >> 4];
            value += hex[c & 15];
        }
    }
    return value;
}

// The variables handed over by ForProgram, in the order they were made.
struct ProgramVariables {
    std::vector<std::pair<std::string, std::string>> list;
    bool set = false;  // by GuiEnv: too late for another
};

// The static inside the function is built on first use, so ForProgram objects at namespace scope
// can add to it whatever order the source files are initialised in.
ProgramVariables& programVariables() {
    static ProgramVariables vars;
    return vars;
}

// Copies the strings, so a later setenv() doesn't alter a list taken earlier.
std::vector<std::string> wholeEnvironment() {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e)
        all.push_back(*e);
    return all;
}

std::map<std::string, std::string> byName(const std::vector<std::string>& env) {
    std::map<std::string, std::string> vars;
    for (const std::string& e : env) {
        // Splits at the first equals sign only: "A=b=c" is A with the value "b=c". If a name
        // occurs twice, emplace keeps the first.
        const size_t eq = e.find('=');
        vars.emplace(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
    }
    return vars;
}

}  // namespace

GuiEnv* GuiEnv::current = nullptr;

GuiEnv::ForProgram::ForProgram(const std::string& name, const std::string& value) {
    // The constructor of GuiEnv goes through the list once, so a later entry would never reach the
    // environment; it is refused with an exception instead.
    if (programVariables().set)
        throw std::logic_error(name + " is handed to GuiEnv after it has set the environment");
    programVariables().list.emplace_back(name, value);
}

void GuiEnv::keepEnvironment() {
    m_kept = wholeEnvironment();
}

std::vector<std::string> GuiEnv::changedSinceKept() {
    std::vector<std::string> now = wholeEnvironment();
    std::vector<std::string> changed = changedSince(m_kept, now);
    // The current state becomes the new base, so a change is reported by one call only and isn't
    // blamed on the next test.
    m_kept = std::move(now);
    return changed;
}

std::vector<std::string> GuiEnv::changedSince(const std::vector<std::string>& before,
                                              const std::vector<std::string>& now) {
    const std::map<std::string, std::string> was = byName(before), is = byName(now);
    std::vector<std::string> changed;
    // This pass finds removed and changed names, the next one added names, so no name comes twice.
    // From A=1, B=2 to B=3, C=4 the result is A, B, C. The sort is needed because the added names
    // land behind the others.
    for (const auto& v : was) {
        const auto it = is.find(v.first);
        if (it == is.end() || it->second != v.second)
            changed.push_back(v.first);
    }
    for (const auto& v : is)
        if (!was.count(v.first))
            changed.push_back(v.first);
    std::sort(changed.begin(), changed.end());
    return changed;
}

GuiEnv::GuiEnv() {
    useTempRoot();
    const fs::path h = m_home.path();
    for (const char* sub : {".config", ".cache", ".local/share", "runtime"})
        fs::create_directories(h / sub);
    // The XDG rules want the runtime folder open to its owner alone.
    fs::permissions(h / "runtime", fs::owner_all);
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (h / "runtime").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The socket's folder exists from here on but the socket doesn't, so a connection fails until
    // a test starts a bus at this path.
    m_sessionBus = "unix:path=" + busAddressValue((h / "runtime" / "bus").string());
    setenv("DBUS_SESSION_BUS_ADDRESS", m_sessionBus.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    // The desktop's handlers: GLib's defaults stand for unset lists.
    std::vector<std::string> data = folderList("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
    standIns(data, m_desktop.path(), "data", [](const std::string& name) { return name == "applications"; });
    setenv("XDG_DATA_DIRS", joined(data).c_str(), 1);
    std::vector<std::string> config = folderList("XDG_CONFIG_DIRS", "/etc/xdg");
    // Matching the end of the name also catches lists with a desktop's prefix, such as
    // gnome-mimeapps.list.
    standIns(config, m_desktop.path(), "config",
             [](const std::string& name) { return boost::algorithm::ends_with(name, "mimeapps.list"); });
    setenv("XDG_CONFIG_DIRS", joined(config).c_str(), 1);
    std::vector<std::string> path = folderList("PATH", "/usr/bin:/bin");
    standIns(path, m_desktop.path(), "path", [](const std::string& name) { return name == "xdg-open"; });
    fs::create_directories(programs());
    // Put in after standIns() has run, so this folder is never replaced by links and a test can
    // add programs to it later.
    path.insert(path.begin(), programs().string());
    setenv("PATH", joined(path).c_str(), 1);

    // Closes the list before it is applied. The program's values overwrite those set above, but
    // DISPLAY, set further down, overwrites theirs.
    programVariables().set = true;
    for (const auto& v : programVariables().list)
        setenv(v.first.c_str(), v.second.c_str(), 1);
    // The C library keeps the zone it read first.
    tzset();

    // Xvfb picks a free display and writes its number to standard output.
    m_xvfb = std::make_unique<Spawned>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                "1024x768x24", "-nolisten", "tcp"});
    std::string number;
    // Waits up to 20 seconds for the line; no line or an empty one ends the constructor with an
    // exception. The number 7 gives the display ":7".
    if (!m_xvfb->readLine(number, std::chrono::seconds(20)) || number.empty())
        throw std::runtime_error("Xvfb did not start");
    m_display = ":" + number;
    setenv("DISPLAY", m_display.c_str(), 1);
    // Set last, so a constructor that throws leaves no pointer to a half-built object.
    current = this;
}

}  // namespace qdtest
