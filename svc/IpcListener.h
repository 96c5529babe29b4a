#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Settings.h"

namespace Ipc {
class SvcStub;
}

class QuodraSvc;

// The service's end of the IPC link with the desktop client: it owns the IPC
// server (Ipc::SvcStub), builds each received command through its factory
// and handles it.  Created once by the first successful initSvc().
class IpcListener : public std::enable_shared_from_this<IpcListener> {
public:
    explicit IpcListener(QuodraSvc& svc);
    ~IpcListener();

    // Takes over freshly loaded settings and opens the IPC server, or opens
    // it anew when its port or IPv4 setting changed.  Never joins the old
    // server's threads on the calling thread while it holds the service's
    // state lock.  Throws when the port cannot be opened.
    void onSvcInited(std::shared_ptr<const Settings> settings);

    // Closes the server and every connection.
    void stop();

    // The port the IPC server listens on (0 while closed).
    unsigned short port() const;

private:
    QuodraSvc& m_svc;
    // Guards the server pointers and the settings copy against readers on
    // other threads.
    mutable std::mutex m_mutex;
    std::unique_ptr<Ipc::SvcStub> m_stub;
    // Servers replaced while the state lock was held: stopped at once,
    // joined by stop() on a thread that holds no lock.
    std::vector<std::unique_ptr<Ipc::SvcStub>> m_retired;
    std::shared_ptr<const Settings> m_settings;
};
