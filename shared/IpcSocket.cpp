/*
 * Wraps one TCP socket and keeps copies of its descriptor and both endpoints. notePeer() fills the
 * endpoint copies, and the getters query the socket itself while a copy is not known. The
 * descriptor copy is atomic; the endpoints and their flags are plain members without a lock.
 */
#include "IpcSocket.h"

namespace Ipc {

Socket::Socket(boost::asio::io_context& ctx) : m_sock(ctx) {}

Socket::Socket(const boost::asio::any_io_executor& ex) : m_sock(ex) {}

Socket::~Socket() {
    // Closing with an error code keeps a failed close from throwing out of the destructor.
    boost::system::error_code ec;
    if (m_sock.is_open())
        m_sock.close(ec);
}

std::unique_ptr<ConnInf>& Socket::pConnInf() {
    // Shared by every base socket; nothing ever fills it.
    static std::unique_ptr<ConnInf> emptySlot;
    return emptySlot;
}

void Socket::updateLastOpTime(long) {}

long Socket::lastOpTime() const {
    return 0;
}

void Socket::noteHandle() {
    m_handle.store(m_sock.is_open() ? static_cast<int>(m_sock.native_handle()) : -1);
}

void Socket::notePeer() {
    boost::system::error_code ec;
    m_peer = m_sock.remote_endpoint(ec);
    // Taken before the next call overwrites ec; with a flag for each end, one can be known when
    // the other could not be read.
    m_peerKnown = !ec;
    m_local = m_sock.local_endpoint(ec);
    m_localKnown = !ec;
}

void Socket::notePeer(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
    m_peer = peer;
    m_peerKnown = true;
    m_local = local;
    m_localKnown = true;
}

boost::asio::ip::address Socket::peerAddress() const {
    return peerEndpoint().address();
}

boost::asio::ip::tcp::endpoint Socket::peerEndpoint() const {
    if (m_peerKnown)
        return m_peer;
    boost::system::error_code ec;
    auto ep = m_sock.remote_endpoint(ec);
    if (ec)
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), 0);
    return ep;
}

boost::asio::ip::tcp::endpoint Socket::localEndpoint() const {
    if (m_localKnown)
        return m_local;
    boost::system::error_code ec;
    auto ep = m_sock.local_endpoint(ec);
    if (ec)
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), 0);
    return ep;
}

} // namespace Ipc
