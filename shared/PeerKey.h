#pragma once

#include <string>

// Who a peer of the service's IPC port counts as, for everything that is
// bounded per peer: an account of this machine, all peers whose account
// cannot be read together, or a remote host.  The service's listener tells
// peers apart (IpcListener::identifyPeer); the stub and the quota only count.
struct PeerKey {
    // Root or the service's own account: never refused, never counted.
    bool unbounded = false;
    // "account <uid>", "peer of unknown account" or "remote peer
    // <address>"; the bounds are kept per name, log lines show it.
    std::string name;
};
