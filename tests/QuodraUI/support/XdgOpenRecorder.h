#pragma once

// A recording xdg-open first on PATH: every call writes its arguments, as
// one line, to a file and succeeds.  Made without it (`installed` false),
// PATH holds no xdg-open at all, so that opening an address fails.  The
// desktop's own handlers are hidden (empty XDG data and configuration
// folders), so that the window framework falls back to xdg-open instead of
// starting a real browser.  PATH and the
// XDG folders come back when the object goes.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "TempDir.h"
#include "WaitUntil.h"

namespace qdtest {

class XdgOpenRecorder {
public:
    explicit XdgOpenRecorder(bool installed = true) {
        namespace fs = boost::filesystem;
        fs::create_directories(m_dir.path() / "bin");
        fs::create_directories(m_dir.path() / "empty");
        const fs::path script = m_dir.path() / "bin" / "xdg-open";
        if (installed) {
            writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() + "'\nexit 0\n");
            fs::permissions(script,
                            fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
            keep("PATH", (m_dir.path() / "bin").string() + ":" + env("PATH"));
        } else {
            keep("PATH", (m_dir.path() / "bin").string());
        }
        keep("XDG_DATA_DIRS", (m_dir.path() / "empty").string());
        keep("XDG_CONFIG_DIRS", (m_dir.path() / "empty").string());
    }

    ~XdgOpenRecorder() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

    XdgOpenRecorder(const XdgOpenRecorder&) = delete;
    XdgOpenRecorder& operator=(const XdgOpenRecorder&) = delete;

    // The argument lines of the calls so far, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(log().string());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits (bounded) until `n` calls have been recorded.
    bool waitCount(size_t n) const {
        return waitUntil([&] { return opened().size() >= n; }, std::chrono::seconds(15));
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };

    boost::filesystem::path log() const { return m_dir.path() / "opened.txt"; }

    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "";
    }

    void keep(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        m_saved.push_back({name, old != nullptr, old ? old : ""});
        setenv(name, value.c_str(), 1);
    }

    TempDir m_dir;
    std::vector<Saved> m_saved;
};

}  // namespace qdtest
