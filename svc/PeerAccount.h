#pragma once

// The local account behind a TCP connection on this machine, read from the
// kernel's socket table (TcpSocketTable.h), and whether an account belongs to
// a group.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "TcpSocketTable.h"

// Takes: both ends of a connection on this machine as the service sees them:
// its own end and the peer's.
// Returns: the uid of the account whose socket is the other end of that
// connection, when the kernel's table has that socket and vouches for its
// owner (ownerVouchedFor); nothing otherwise: no such socket, no table
// readable, an end with port 0.  Asks sock_diag first, then the table files
// (findPeerSocket).  Blocks for at most a few netlink exchanges of a second
// each and a read of the table files.  Any thread.  Never throws but for
// memory.
std::optional<uint32_t> localPeerUid(const boost::asio::ip::tcp::endpoint& svcEnd,
                                     const boost::asio::ip::tcp::endpoint& peerEnd);

// Takes: a uid and a group's name.
// Returns: true when the account of that uid has that group as its primary
// group or among its supplementary ones, as the system's account database
// says; false for a group or an account that does not exist and when a
// lookup fails.  May block on the account database.  Any thread.  Never
// throws but for memory.
bool isGroupMember(uint32_t uid, const std::string& group);
