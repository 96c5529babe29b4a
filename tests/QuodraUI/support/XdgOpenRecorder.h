#pragma once

// A recording xdg-open in the test process's programs folder, first on PATH
// (GuiEnv.h): every call writes its arguments, as one line, to a file and
// succeeds.  Made without it (`installed` false), the process can reach no
// xdg-open at all, so that opening an address fails.  The desktop's own
// handlers are hidden from the whole process (GuiEnv.h), so that the window
// framework falls back to xdg-open instead of starting a real browser.
// Only that folder changes here, never the environment (see GuiEnv.h);
// what the folder held comes back when the object goes.

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "GuiEnv.h"
#include "TempDir.h"
#include "WaitUntil.h"

namespace qdtest {

class XdgOpenRecorder {
public:
    // Throws std::runtime_error outside a GUI test program (no GuiEnv).
    explicit XdgOpenRecorder(bool installed = true) : m_script(programs() / "xdg-open") {
        m_had = boost::filesystem::exists(m_script);
        if (m_had)
            m_before = readFile(m_script);
        if (installed)
            put("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() + "'\nexit 0\n");
        else
            boost::filesystem::remove(m_script);
    }

    ~XdgOpenRecorder() {
        try {
            if (m_had)
                put(m_before);
            else
                boost::filesystem::remove(m_script);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "xdg-open not put back: " << e.what();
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
    static boost::filesystem::path programs() {
        if (!GuiEnv::current)
            throw std::runtime_error("XdgOpenRecorder needs the GUI test main's GuiEnv");
        return GuiEnv::current->programs();
    }

    boost::filesystem::path log() const { return m_dir.path() / "opened.txt"; }

    // Written beside and then renamed into place: an xdg-open started
    // meanwhile runs the old script or the new one, never half of one.
    void put(const std::string& script) {
        namespace fs = boost::filesystem;
        const fs::path next = m_script.parent_path() / ".xdg-open.next";
        writeFile(next, script);
        fs::permissions(next, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
        fs::rename(next, m_script);
    }

    TempDir m_dir;
    boost::filesystem::path m_script;
    bool m_had = false;
    std::string m_before;
};

}  // namespace qdtest
