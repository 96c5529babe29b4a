#pragma once

// What the service grants a peer of its IPC connection: whether the peer is
// on this machine, and which stored passwords settings from a peer keep.

#include <boost/asio/ip/address.hpp>

#include "InetCfg.h"
#include "Settings.h"

// Takes: the address of a connection's other end.
// Returns: true when it is on this machine: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address.  Everything else, the
// unspecified address of a peer that could not be read included, is remote.
// Never throws.
bool isLocalPeer(const boost::asio::ip::address& peer);

// Settings read out to peers never carry the two passwords, so a peer that
// saves or tests settings sends them back empty.  An empty password of
// `fromPeer` is taken from `stored` only when it would go where it went
// before: "SmtpPass" for the same SMTP host and user, "ProxyPassword" for the
// same proxy choice, proxy address and user.  So no peer can have a stored
// password sent to a server of its own choosing.  A password the peer typed
// is kept as it is.  Never throw.
void keepStoredPasswords(Settings& fromPeer, const Settings& stored);
void keepStoredProxyPassword(Inet::InetCfg& fromPeer, const Inet::InetCfg& stored);
