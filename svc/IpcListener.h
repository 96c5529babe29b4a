#pragma once

#include <memory>

#include "Settings.h"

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
};
