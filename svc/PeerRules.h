#pragma once

// What the service grants a peer of its IPC connection: whether the peer is
// on this machine, whether it may change or control the service, and which
// stored passwords settings from a peer keep.

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "InetCfg.h"
#include "Settings.h"

// Takes: the address of a connection's other end.
// Returns: true when it is on this machine: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address.  Everything else, the
// unspecified address of a peer that could not be read included, is remote.
// Never throws.
bool isLocalPeer(const boost::asio::ip::address& peer);

// The account behind a local peer, as far as the service could learn it.
struct PeerAccountFacts {
    // The kernel's socket table named the account; without it, `uid` and
    // `admin` mean nothing.
    bool found = false;
    uint32_t uid = 0;
    // A member of the administrators' group.
    bool admin = false;
};

// Which refusal a command that changes or controls the service gets.
enum class CfgRefusal {
    none,              // it may go ahead
    remote,            // a remote peer, and remote configuration is off
    notAdministrator,  // a local peer whose account is no administrator
};

// Takes: whether the peer is on this machine (isLocalPeer); the setting
// AllowRemoteConfig; the local peer's account (ignored for a remote peer);
// the service's own effective uid.
// Returns: for a remote peer, remote unless remote configuration is allowed;
// for a local one, none when its account is root, the service's own or an
// administrator's, notAdministrator otherwise, an account that could not be
// found included.  Never throws.
CfgRefusal judgeCfgAccess(bool local, bool allowRemoteConfig, const PeerAccountFacts& account, uint32_t svcUid);

// Settings read out to peers never carry the two passwords, so a peer that
// saves or tests settings sends them back empty.  An empty password of
// `fromPeer` is taken from `stored` only when it would go where it went
// before: "SmtpPass" for the same SMTP host and user, "ProxyPassword" for the
// same proxy choice, proxy address and user.  So no peer can have a stored
// password sent to a server of its own choosing.  A password the peer typed
// is kept as it is.  Never throw.
void keepStoredPasswords(Settings& fromPeer, const Settings& stored);
void keepStoredProxyPassword(Inet::InetCfg& fromPeer, const Inet::InetCfg& stored);
