#pragma once

// What the service grants a peer of its IPC connection: whether the peer is
// on this machine, whether it may change or control the service, and which
// stored secrets (passwords, the node's key) settings from a peer keep.

#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "InetCfg.h"
#include "Settings.h"
#include "TcpSocketTable.h"


// The account behind a local peer, as far as the service could learn it.
struct PeerAccountFacts {
    // The kernel's socket table named the account; without it, `uid` and
    // `admin` mean nothing.
    bool found = false;
    uint32_t uid = 0;
    // A member of the administrators' group.
    bool admin = false;
};

// Who the peer of a connection is, as far as the service can tell.
enum class PeerKind {
    // Its end or its account cannot be read: the connection was reset
    // before the peer's end was read, or its socket is on this machine
    // (loopback or one of this machine's addresses) but not in the table.
    unreadable,
    // A socket of this machine whose account the kernel's table names,
    // whatever address it used.
    thisMachine,
    // Not on this machine: neither loopback nor one of its addresses, and
    // not in its socket table.
    remote,
};

// Takes: the peer's end as the connection gives it ([::]:0 when it could not
// be read); whether the kernel's socket table named the account behind it
// (localPeerUid); whether its address is one of this machine's own
// (isThisMachineAddress).
// Returns: thisMachine for a named account; unreadable for an unspecified
// address or port 0, and for a loopback or own address whose account was
// not named; remote otherwise.  Never throws.
PeerKind peerKindOf(const boost::asio::ip::tcp::endpoint& peer, bool accountFound, bool ownAddress);

// Which refusal a command that changes or controls the service gets.
enum class CfgRefusal {
    none,              // it may go ahead
    remote,            // a remote peer, and remote configuration is off
    notAdministrator,  // a peer on this machine whose account is no administrator
    unreadablePeer,    // a peer whose end or account cannot be read
};

// Takes: who the peer is (peerKindOf); the setting AllowRemoteConfig; the
// account of a peer on this machine (ignored for the others); the service's
// own effective uid.
// Returns: for a remote peer, remote unless remote configuration is allowed;
// for an unreadable one, unreadablePeer whatever the setting; for one on
// this machine, none when its account is root, the service's own or an
// administrator's, notAdministrator otherwise, an account that could not be
// found included.  Never throws.
CfgRefusal judgeCfgAccess(PeerKind peer, bool allowRemoteConfig, const PeerAccountFacts& account, uint32_t svcUid);

// Settings read out to peers never carry the two passwords, so a peer that
// saves or tests settings sends them back empty.  An empty password of
// `fromPeer` is taken from `stored` only when it would go where it went
// before: "SmtpPass" for the same SMTP host and user, "ProxyPassword" for the
// same proxy choice, proxy address and user.  So no peer can have a stored
// password sent to a server of its own choosing.  A password the peer typed
// is kept as it is.  Never throw.
void keepStoredPasswords(Settings& fromPeer, const Settings& stored);
void keepStoredProxyPassword(Inet::InetCfg& fromPeer, const Inet::InetCfg& stored);

// The node's key is its credential (the get_session token is made with it),
// so it is read out only to peers that may reconfigure the service, and a
// peer that saves or tests settings without it sends it back empty.  An
// empty key of `fromPeer` is taken from `stored` only for the same node:
// the same account, node id and key id; a key the peer sent is kept as it
// is (a registration).  Never throws.
void keepStoredKey(Settings& fromPeer, const Settings& stored);

// keepStoredPasswords and keepStoredKey: what settings from a peer keep of
// the stored ones before they are saved or tested.  Never throws.
void keepStoredSecrets(Settings& fromPeer, const Settings& stored);
