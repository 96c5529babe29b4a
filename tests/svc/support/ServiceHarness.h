#pragma once

// The real upload service, QuodraSvc, run inside this test process: its
// settings file in the test's QUODRA_ROOT, initSvc() on the calling thread
// and svcMain() on a thread of its own, stopped as the exit signal stops
// it.  Its IPC server listens on a port that was free a moment ago.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "DeliveryServer.h"
#include "IpcListener.h"
#include "IpcTestSupport.h"
#include "NodeKeys.h"
#include "Platform.h"
#include "QuodraSvc.h"
#include "RawSocket.h"
#include "SmtpSink.h"
#include "TempDir.h"
#include "zjson.h"

namespace qdtest {

// The settings of a node that the stand-in server and the SMTP sink serve:
// credentials, both sites, no proxy, notification e-mail to the sink.
inline json::Object registeredNode(const DeliveryServer& server, const NodeKeys& keys, const SmtpSink* sink) {
    json::Object doc;
    doc.setAt("AccountId", json::Value("TESTACCT"));
    doc.setAt("SpoolerId", json::Value(101));
    doc.setAt("KeyId", json::Value(1));
    doc.setAt("PublicKey", json::Value(keys.publicDer64));
    doc.setAt("SrvURL", json::Value(server.site(1)));
    doc.setAt("SrvURL2", json::Value(server.site(2)));
    if (sink) {
        doc.setAt("SmtpHost", json::Value(sink->url()));
        doc.setAt("SmtpSender", json::Value("svc@example.test"));
        doc.setAt("SmtpRecipient", json::Value("admin@example.test"));
    }
    return doc;
}

// Sets every member of `extra` in `doc`.
inline json::Object merged(json::Object doc, const json::Object& extra) {
    for (const std::string& key : extra.keys())
        doc.setAt(key, extra[key]);
    return doc;
}

class ServiceHarness {
public:
    // Takes: the settings document to start with.  The harness adds the
    // IPC port and, when `isolated`, spool folders inside a folder of its
    // own and (unless the document says otherwise) no proxy.  Writes the settings file, initialises the service and
    // starts its main loop.  Throws std::runtime_error when initSvc fails.
    explicit ServiceHarness(json::Object settings, bool isolated = true) : m_port(closedPort()) {
        useTempRoot();
        settings.setAt("IpcPort", json::Value(m_port));
        if (isolated) {
            settings.setAt("ReceiveFolder", json::Value(incoming().string()));
            settings.setAt("SpoolFolder", json::Value(outgoing().string()));
            settings.setAt("BackupFolder", json::Value(backup().string()));
            if (settings["UseProxy"].isAbsent())
                settings.setAt("UseProxy", json::Value(false));
        }
        writeSettings(settings);
        svc.reset(new QuodraSvc());
        if (!svc->initSvc())
            throw std::runtime_error("initSvc failed");
        m_main = std::thread([this] { svc->svcMain(); });
    }

    ~ServiceHarness() { stop(); }

    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // Requests "shutting down", as SIGTERM does, and waits for the main loop.
    void stop() {
        if (m_main.joinable()) {
            svc->signalStop();
            m_main.join();
        }
    }

    // The settings file, written whole.
    static void writeSettings(const json::Object& doc) {
        const boost::filesystem::path p = Platform::inst()->defCfgPath();
        boost::filesystem::create_directories(p.parent_path());
        writeFile(p, json::jsonToString(doc, true));
    }

    // What the settings file holds now.
    static json::Object settingsFile() {
        return Platform::inst()->loadCfg(Platform::inst()->defCfgPath(), boost::filesystem::path());
    }

    uint16_t port() const { return m_port; }
    boost::filesystem::path incoming() const { return m_spool.path() / "in"; }
    boost::filesystem::path outgoing() const { return m_spool.path() / "out"; }
    boost::filesystem::path backup() const { return m_spool.path() / "backup"; }

    // Waits (bounded) until a run is active.
    bool waitRunning() const {
        return waitUntil([&] { return !svc->notRunning && svc->reqState == SVC_RUNNING; });
    }

    // Waits (bounded) until the service pauses with no run active.
    bool waitPaused() const {
        return waitUntil([&] { return svc->notRunning && svc->reqState == SVC_PAUSING; });
    }

    std::unique_ptr<QuodraSvc> svc;

private:
    TempDir m_spool;
    uint16_t m_port;
    std::thread m_main;
};

}  // namespace qdtest
