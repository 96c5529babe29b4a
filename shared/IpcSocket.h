#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "NoCopyAssign.h"

namespace Ipc {

// The type of a connection's information slot.  Nothing derives from it yet;
// the slot stays empty.
class ConnInf {
public:
    virtual ~ConnInf() = default;
};

// Owner of one IPC connection's TCP socket.  Created closed; the client
// proxy reopens the same object for every connection, the service stub makes
// one per accepted connection.  Destroying it closes the TCP socket if it is
// still open.
class Socket : private NoCopyAssign {
public:
    // Takes: the I/O context of the broker's worker pool.
    explicit Socket(boost::asio::io_context& ctx);

    // Takes: the executor the socket's completions run on (the service stub
    // passes the connection's strand).
    explicit Socket(const boost::asio::any_io_executor& ex);

    virtual ~Socket();

    // Returns: the slot for per-connection information.  This base returns
    // one process-wide empty slot, the same for every base socket.
    virtual std::unique_ptr<ConnInf>& pConnInf();

    // Records the time of the last completed transfer (seconds since the
    // epoch).  This base keeps nothing.
    virtual void updateLastOpTime(long now);

    // Returns: the time recorded by updateLastOpTime; 0 in this base.
    virtual long lastOpTime() const;

    // The TCP socket itself.  Only the thread (or strand) that runs the
    // connection's transfers may use it.
    boost::asio::ip::tcp::socket& tcp() { return m_sock; }
    const boost::asio::ip::tcp::socket& tcp() const { return m_sock; }

    // Returns: the descriptor noted by the last noteHandle() (-1 before and
    // after a close).  Safe to read from any thread; log lines use it.
    int handle() const { return m_handle.load(); }

    // Copies the TCP socket's current descriptor (-1 when closed) into
    // handle().  Called by the connection's own thread or strand.
    void noteHandle();

    // Remembers both ends of the connection (remote and local address and
    // port), read when it was accepted or connected; forgets older ones that
    // cannot be read.  Called by the connection's own thread or strand.
    void notePeer();
    // The same with both ends given: a test seam, for a remote peer cannot
    // be had on loopback.
    void notePeer(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local);

    // Returns: the address of the connection's other end as noted by
    // notePeer(); when nothing was noted, the remote endpoint read now; the
    // unspecified IPv6 address (::) when neither is known.  Never throws.
    // The service's listener reads it, through a command's `socket`, while it
    // handles the command; on the service it never changes after the accept.
    boost::asio::ip::address peerAddress() const;

    // Returns: the connection's other end (address and port), or its own
    // end on this machine, as noted by notePeer(); when nothing was noted,
    // the endpoint read now; [::]:0 when neither is known.  Never throws.
    // Same threads as peerAddress(); the listener learns the local account
    // behind a connection from the two.
    boost::asio::ip::tcp::endpoint peerEndpoint() const;
    boost::asio::ip::tcp::endpoint localEndpoint() const;

private:
    boost::asio::ip::tcp::socket m_sock;
    std::atomic<int> m_handle{-1};
    bool m_peerKnown = false;
    boost::asio::ip::tcp::endpoint m_peer;
    bool m_localKnown = false;
    boost::asio::ip::tcp::endpoint m_local;
};

} // namespace Ipc
