#pragma once

// The kernel's TCP socket table: one socket found by its two ends, through a
// sock_diag query (netlink) or /proc/net/tcp and /proc/net/tcp6, and what an
// entry says of the account that holds it; and which addresses are this
// machine's, whose sockets that table lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Takes: an address.
// Returns: true when it is a loopback address: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 written as an IPv4-mapped IPv6 address (as a dual-stack
// socket shows IPv4 peers).  Who is behind it takes the socket table.
// Never throws.
bool isLoopbackAddress(const boost::asio::ip::address& address);

// Takes: an address (IPv4-mapped IPv6 addresses read as IPv4).
// Returns: true when an interface of this machine (in the calling thread's
// network namespace) has that address, as getifaddrs(3) lists them now;
// false when none has or the list cannot be read.  Only the addresses
// themselves count: 127.0.0.2 is no interface's (isLoopbackAddress).  IPv6
// addresses compare without their scope.  Any thread.  Never throws but for
// memory.
bool isThisMachineAddress(const boost::asio::ip::address& address);

// One socket of the kernel's TCP table.
struct TcpSocketFacts {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    // TCP_ESTABLISHED, TCP_FIN_WAIT1, ... (<netinet/tcp.h>).
    int state = 0;
    // The account that made the socket; 0 for a socket no process holds.
    uint32_t uid = 0;
    // The socket's inode; 0 once no process holds the socket.
    uint64_t inode = 0;
};

// One way to find a socket of the table by its own end and its remote end
// (findTcpSocketByDiag, findTcpSocketInProcNet).
typedef std::optional<TcpSocketFacts> (*TcpSocketFinder)(const boost::asio::ip::tcp::endpoint& local,
                                                          const boost::asio::ip::tcp::endpoint& remote);

// Takes: the two ends as for localPeerUid; the way to search the table.
// Returns: the socket whose own end is `peerEnd` and whose remote end is
// `svcEnd`, vouched for or not; nothing when `find` finds none or an end has
// port 0.  IPv4 ends, also when written IPv4-mapped as the dual-stack
// listener sees them, are sought as an IPv4 socket first, then as an IPv6
// socket with mapped addresses (a client that connected from an IPv6
// socket).  Throws what `find` throws.
std::optional<TcpSocketFacts> findPeerSocket(const boost::asio::ip::tcp::endpoint& svcEnd,
                                             const boost::asio::ip::tcp::endpoint& peerEnd, TcpSocketFinder find);

// Takes: a socket's own end and its remote end, both in the family of the
// socket sought: IPv4 for an IPv4 socket, IPv6 (mapped addresses included)
// for an IPv6 one.
// Returns: that socket as the kernel's sock_diag answers for it (the exact
// lookup, no cookie); nothing when the kernel knows no such socket, when the
// two ends are of different families, or when the query fails.  Any thread.
// Never throws but for memory.
std::optional<TcpSocketFacts> findTcpSocketByDiag(const boost::asio::ip::tcp::endpoint& local,
                                                  const boost::asio::ip::tcp::endpoint& remote);

// The same through the table files: /proc/net/tcp for IPv4 ends,
// /proc/net/tcp6 for IPv6 ones.  Nothing also when the file cannot be read.
std::optional<TcpSocketFacts> findTcpSocketInProcNet(const boost::asio::ip::tcp::endpoint& local,
                                                     const boost::asio::ip::tcp::endpoint& remote);

// Takes: one line of /proc/net/tcp or /proc/net/tcp6.
// Returns: the socket it describes (both ends, state, uid, inode); nothing
// for the heading and for any line that does not read as a socket (columns
// missing, an address that is neither 8 nor 32 hexadecimal digits, ends of
// different families, a port that is not 4 digits, numbers that do not
// read).  Each 32-bit word of an address is read as the kernel writes it:
// the word, in network byte order, printed as this machine's integer.
// Never throws but for memory.
std::optional<TcpSocketFacts> parseProcNetTcpLine(const std::string& line);

// Returns: true when the socket's uid may be taken as the account behind the
// connection: a process still holds the socket (inode not 0) and it is
// connected (established, or being closed by either side).  A socket that no
// process holds any more (the orphan or time-wait entry of a client that has
// closed) shows uid 0, which would pass for root; a listening or connecting
// socket with the same ends is not the peer of an accepted connection.
// Never throws.
bool ownerVouchedFor(const TcpSocketFacts& socket);

// Takes: every socket of /proc/net/tcp and /proc/net/tcp6 (readTcpTable)
// and the end a client connects to.
// Returns: the listening sockets that could take that connection: those on
// its port whose own address is the address connected to, or the wildcard
// of either family (an IPv4 address is also sought IPv4-mapped, as an IPv6
// socket holds it; an IPv6 address that maps none is taken only by IPv6
// sockets).  Every one is returned, several listeners sharing a port
// included.  A connection the listener has not accepted yet shows no owner
// of its own, so the listeners are what tells who will answer.  Never
// throws but for memory.
std::vector<TcpSocketFacts> listenersFor(const std::vector<TcpSocketFacts>& table,
                                         const boost::asio::ip::tcp::endpoint& target);

// What the listeners of an address tell of the program behind it.
enum class ListenerVerdict {
    trusted,  // every one belongs to root or to `self`
    foreign,  // at least one belongs to another account
    none      // none found: who answers cannot be told
};

// Takes: listenersFor's answer and the account of the asking process.
// Returns: the verdict; a socket whose uid is `self` or 0 counts as
// trusted.  Never throws.
ListenerVerdict judgeListeners(const std::vector<TcpSocketFacts>& listeners, uint32_t self);

// Returns: every socket line of /proc/net/tcp and /proc/net/tcp6 that
// reads (parseProcNetTcpLine); a file that cannot be read adds nothing.
// Never throws but for memory.  Any thread.
std::vector<TcpSocketFacts> readTcpTable();
