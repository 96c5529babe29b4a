#pragma once

// Desktop notifications of a test process, recorded: a private session bus
// (dbus-daemon) with a stand-in notification server on it
// (fixtures/notification_recorder.py).  The bus listens at the address
// DBUS_SESSION_BUS_ADDRESS has named since the process started
// (GuiEnv::sessionBus()), where nothing listened before; the environment
// never changes here (see GuiEnv.h).  Both are started on first use and
// stay until the process ends: the desktop libraries keep the bus they
// first reached, and end the process when that bus goes away.

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GuiEnv.h"
#include "Spawned.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "zjson.h"

namespace qdtest {

class NotificationRecorder {
public:
    // Starts the bus and the recorder when this is the process's first
    // recorder.  Throws std::runtime_error when either does not start, or
    // outside a GUI test program (no GuiEnv).
    NotificationRecorder() : m_start(all().size()) {}

    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    // The notifications since this object was made, in order:
    // {"app", "summary", "body", "id"}.
    std::vector<json::Object> notifications() const {
        std::vector<json::Object> since = all();
        since.erase(since.begin(), since.begin() + long(std::min(m_start, since.size())));
        return since;
    }

    // Waits (bounded) until `n` notifications have been recorded.
    bool waitCount(size_t n) const {
        return waitUntil([&] { return notifications().size() >= n; }, std::chrono::seconds(15));
    }

private:
    // The bus and the recorder of the process.
    class Desktop {
    public:
        Desktop() {
            if (!GuiEnv::current)
                throw std::runtime_error("NotificationRecorder needs the GUI test main's GuiEnv");
            m_bus = std::make_unique<Spawned>(std::vector<std::string>{
                "dbus-daemon", "--session", "--nofork", "--address=" + GuiEnv::current->sessionBus(),
                "--print-address=1"});
            // Printed once it listens.
            std::string address;
            if (!m_bus->readLine(address, std::chrono::seconds(15)) || address.empty())
                throw std::runtime_error("dbus-daemon did not start at " + GuiEnv::current->sessionBus());
            m_recorder = std::make_unique<Spawned>(
                std::vector<std::string>{"/usr/bin/python3",
                                         std::string(QUODRA_FIXTURES_DIR) + "/notification_recorder.py",
                                         log().string()},
                true);
            std::string line;
            if (!m_recorder->readLine(line, std::chrono::seconds(15)) || line != "ready")
                throw std::runtime_error("the notification recorder did not start");
        }

        // Both run on until the process ends (see above).
        ~Desktop() {
            if (m_recorder)
                m_recorder->detach();
            if (m_bus)
                m_bus->detach();
        }

        boost::filesystem::path log() const { return m_dir.path() / "notifications.jsonl"; }

    private:
        TempDir m_dir;
        std::unique_ptr<Spawned> m_bus;
        std::unique_ptr<Spawned> m_recorder;
    };

    static const Desktop& desktop() {
        static const Desktop d;
        return d;
    }

    static std::vector<json::Object> all() {
        std::vector<json::Object> notes;
        std::ifstream in(desktop().log().string());
        for (std::string line; std::getline(in, line);)
            notes.push_back(json::strToObject(line.data(), line.size()));
        return notes;
    }

    size_t m_start;
};

}  // namespace qdtest
