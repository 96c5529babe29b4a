#include "SvcProxy.h"

#include "ThreadInet.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Log.h"

namespace Ipc {

namespace asio = boost::asio;
namespace pt = boost::posix_time;
using asio::ip::tcp;
using boost::system::error_code;

const std::string SvcProxy::LOCALHOST = "localhost";

namespace {

const char* const UNASKED_REPLY = "IPC service sent a reply that no request sent whole asked for";

// An early refusal is a short ok/msg reply; anything longer is no refusal.
const uint64_t MAX_EARLY_REFUSAL = 65536;

// Runs on the I/O thread as its last piece of work.  The web client keeps one
// transfer handle per thread, and this thread's must be freed before the
// thread goes.
void onIoThreadEnd() {
    Inet::threadShutdown();
}

} // namespace

// ---- HostPort ----------------------------------------------------------------

SvcProxy::HostPort::HostPort(const std::string& h, const std::string& p) : host(h.empty() ? LOCALHOST : h), port(p) {}

SvcProxy::HostPort::HostPort(const std::string& text, bool, const char* defPort) {
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos && allAreDigits(text.begin() + colon + 1, text.end())) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
        port = defPort ? defPort : "";
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        host = LOCALHOST;
}

bool SvcProxy::HostPort::allAreDigits(std::string::const_iterator begin, std::string::const_iterator end) {
    for (auto it = begin; it != end; ++it)
        if (*it < '0' || *it > '9')
            return false;
    return true;
}

std::string SvcProxy::refusalOfListener(const tcp::endpoint& svc, const std::vector<TcpSocketFacts>& table,
                                        uint32_t self, bool ownAddress) {
    if (!ownAddress && !isLoopbackAddress(svc.address()))
        return std::string();
    const ListenerVerdict verdict = judgeListeners(listenersFor(table, svc), self);
    if (verdict == ListenerVerdict::trusted)
        return std::string();
    std::ostringstream text;
    text << "The program on port " << svc.port() << " of " << svc.address().to_string()
         << " is not the upload service: "
         << (verdict == ListenerVerdict::foreign ? "it belongs to another account"
                                                 : "no listener of root or of this account was found");
    return text.str();
}

// ---- life ----------------------------------------------------------------------

SvcProxy::SvcProxy(const HostPort& hp, const Timeouts& t, HandshakeFactory handshake)
    : pool(1),
      hostPort(hp),
      timeouts(t),
      handshakeFactory(std::move(handshake)),
      resolver(pool.ioContext),
      socket(std::make_shared<Socket>(pool.ioContext)),
      sendTimer(pool.ioContext, pt::ptime(pt::pos_infin)),
      readTimer(pool.ioContext, pt::ptime(pt::pos_infin)) {
    // Two long-lived timers whose one handler waits again after every wake;
    // arming a deadline only moves the expiry.
    asio::post(pool.ioContext, [this] {
        keepWaiting(sendTimer);
        keepWaiting(readTimer);
    });
}

SvcProxy::SvcProxy(const std::string& host, const std::string& port, const Timeouts& t)
    : SvcProxy(HostPort(host, port), t, HandshakeFactory()) {}

SvcProxy::~SvcProxy() {
    try {
        disconnect(false);
        asio::post(pool.ioContext, [this] {
            // A timer without a deadline stops now; one still guarding an
            // operation keeps waiting, so a silent service cannot hold the
            // join below for longer than that operation's time-out.
            m_timersStopping = true;
            if (sendTimer.expires_at().is_pos_infinity())
                sendTimer.cancel();
            if (readTimer.expires_at().is_pos_infinity())
                readTimer.cancel();
        });
        asio::post(pool.ioContext, [] { onIoThreadEnd(); });
        pool.drainAndJoin();
    } catch (const std::exception& e) {
        LOG_CRIT("IpcProxy failed to stop. " << e.what());
        std::abort();
    }
}

void SvcProxy::sendCmd(std::shared_ptr<CmdI> cmd) {
    LOG_TRACE("IpcProxy connection " << socket->handle() << " queuing " << cmd->name() << " request");
    asio::post(pool.ioContext, [this, cmd] {
        const bool wasEmpty = sendQueue.empty();
        sendQueue.push_back(cmd);
        if (wasEmpty)
            sendNextCmd();
    });
}

void SvcProxy::disconnect(bool forceful) {
    if (m_stopping.exchange(true))
        return;
    pool.release();
    LOG_TRACE("IpcProxy closing connection " << socket->handle() << (forceful ? " forcefully" : " gracefully"));
    if (forceful) {
        asio::post(pool.ioContext, [this] {
            // Also a connection still being set up after an earlier close.
            closing = false;
            closeSocket();
        });
    }
}

void SvcProxy::resetConnection() {
    asio::post(pool.ioContext, [this] { closeSocket(); });
}

// ---- sending -------------------------------------------------------------------

void SvcProxy::chkSendNext() {
    if (sendQueue.empty()) {
        clearDeadline(sendTimer);
        return;
    }
    sendNextCmd();
}

void SvcProxy::sendNextCmd() {
    // A front command already bound is on its way (a write, or the read of
    // an early refusal, is pending) and a connection being set up is not
    // there yet: either one's completion carries the queue on.  Starting
    // again here would put a request on the wire twice.
    if (m_connecting || sendQueue.front()->broker)
        return;
    if (!chekConnectionIsAlive())
        return;
    std::shared_ptr<CmdI> cmd = sendQueue.front();
    cmd->init4Transfer(socket, *this);
    LOG_TRACE("IpcProxy connection " << socket->handle() << " sending " << cmd->name() << " request");
    sendRaw(cmd, &cmd->tag, 1, [cmd] { cmd->sendReq(); });
}

bool SvcProxy::chekConnectionIsAlive() {
    if (!socket->tcp().is_open()) {
        if (stopping())
            onConnectFail();
        else if (replyQueue.empty())
            resolve();
        else
            closeSocket();  // replies still awaited on a dead connection fail first
        return false;
    }
    if (time(nullptr) - lastOpTime < static_cast<int64_t>(keepAliveSecs))
        return true;
    // Idle long enough for the service to have dropped us: a ping goes
    // first, and what is queued follows its answer (or a new connection).
    sendQueue.push_front(std::make_shared<PingPong>());
    return true;
}

// ---- connecting ----------------------------------------------------------------

void SvcProxy::resolve() {
    timedOut = false;
    m_connecting = true;
    LOG_TRACE("IpcProxy connecting to " << hostPort.host << ":" << hostPort.port);
    armDeadline(sendTimer, timeouts.connectSecs);
    resolver.async_resolve(hostPort.host, hostPort.port, tcp::resolver::canonical_name,
                           [this](const error_code& ec, const tcp::resolver::results_type& results) {
                               connect(ec, results);
                           });
}

void SvcProxy::connect(const error_code& ec, const tcp::resolver::results_type& results) {
    if (ec) {
        onConnectFail(ec);
        return;
    }
    armDeadline(sendTimer, timeouts.connectSecs);
    asio::async_connect(socket->tcp(), results,
                        [this](const error_code& ec, const tcp::endpoint&) { onConnected(ec); });
}

void SvcProxy::onConnected(const error_code& ec) {
    m_connecting = false;
    if (ec) {
        // Never leave a half-tried socket open: "open" means connected here.
        error_code ignored;
        socket->tcp().close(ignored);
        socket->noteHandle();
        onConnectFail(ec);
        return;
    }
    socket->noteHandle();
    LOG_TRACE("IpcProxy connection " << socket->handle() << " connected to " << hostPort.host << ":"
                                     << hostPort.port);
    error_code aec;
    const tcp::endpoint peer = socket->tcp().remote_endpoint(aec);
    if (aec) {
        onConnectFail(aec);
        return;
    }
    socket->notePeer();
    const asio::ip::address addr = peer.address();
    peerIsLoopback = isLoopbackAddress(addr);
    // Another account may have taken the port first: nothing, not even a
    // tag byte, goes to a program that is not the service.
    const std::string refusal = refusalOfListener(peer, readTcpTable(), ::geteuid(), isThisMachineAddress(addr));
    if (!refusal.empty()) {
        LOG_WARN("IpcProxy connection " << socket->handle() << " refused. " << refusal);
        error_code ignored;
        socket->tcp().close(ignored);
        socket->noteHandle();
        closing = false;
        failFrontCmd(refusal);
        return;
    }
    lastOpTime = time(nullptr);
    closing = false;
    if (handshakeFactory) {
        std::shared_ptr<CmdI> hs = handshakeFactory();
        if (hs)
            sendQueue.push_front(hs);
    }
    chkSendNext();
}

void SvcProxy::onConnectFail(const error_code& ec) {
    closing = false;
    m_connecting = false;
    const std::string reason = errMsg(ec);
    LOG_WARN("IpcProxy failed to connect to " << hostPort.host << ":" << hostPort.port << ". " << reason);
    failFrontCmd(reason);
}

void SvcProxy::failFrontCmd(const std::string& reason) {
    if (sendQueue.empty())
        return;
    std::shared_ptr<CmdI> cmd = sendQueue.front();
    // Only a bound command reports a failure.
    if (!cmd->socket)
        cmd->init4Transfer(socket, *this);
    // Comes back to onError, which drops it and gives the next queued
    // command an attempt of its own.
    cmd->onTransferError(reason);
}

// ---- transfers -----------------------------------------------------------------

unsigned SvcProxy::timeoutOf(const CmdI& cmd) const {
    return timeouts.at(cmd.reqTimeoutId());
}

void SvcProxy::sendRaw(std::shared_ptr<CmdI> cmd, const void* data, size_t n, std::function<void()> whenDone) {
    // With no reply awaited, the service holds no request whole yet: what
    // it sent is an answer to something it never got.
    if (replyQueue.empty() && unaskedBytesWaiting()) {
        LOG_WARN("IpcProxy connection " << socket->handle() << " got a reply before the " << cmd->name()
                                        << " request was sent whole");
        readEarlyRefusal(cmd, UNASKED_REPLY);
        return;
    }
    armDeadline(sendTimer, timeoutOf(*cmd));
    m_writing = true;
    asio::async_write(cmd->socket->tcp(), asio::buffer(data, n), [this, cmd, whenDone](const error_code& ec, size_t) {
        m_writing = false;
        // A service that refused the request may have stopped reading it;
        // its refusal may be waiting behind the failed write.
        if (ec && cmd->broker && replyQueue.empty() && unaskedBytesWaiting()) {
            readEarlyRefusal(cmd, errMsg(ec));
            return;
        }
        onRawDone(cmd, ec, whenDone);
    });
}

// A reply read before its command's request was written whole, and what
// the command fails with unless the reply is its refusal.
struct SvcProxy::EarlyReply {
    std::shared_ptr<CmdI> cmd;
    std::string otherwise;
    uint64_t len = 0;
    std::string text;
};

void SvcProxy::readEarlyRefusal(const std::shared_ptr<CmdI>& cmd, const std::string& otherwise) {
    if (!cmd->canBeRefusedEarly()) {
        cmd->onTransferError(otherwise);
        return;
    }
    clearDeadline(sendTimer);
    armDeadline(readTimer, timeoutOf(*cmd));
    auto reply = std::make_shared<EarlyReply>();
    reply->cmd = cmd;
    reply->otherwise = otherwise;
    asio::async_read(socket->tcp(), asio::buffer(&reply->len, sizeof reply->len),
                     [this, reply](const error_code& ec, size_t) { onEarlyLength(reply, ec); });
}

void SvcProxy::onEarlyLength(const std::shared_ptr<EarlyReply>& reply, const error_code& ec) {
    if (ec || !reply->cmd->broker || reply->len == 0 || reply->len > MAX_EARLY_REFUSAL) {
        earlyReplyNotTaken(*reply);
        return;
    }
    reply->text.resize(static_cast<size_t>(reply->len));
    asio::async_read(socket->tcp(), asio::buffer(&reply->text[0], reply->text.size()),
                     [this, reply](const error_code& ec, size_t) { onEarlyText(reply, ec); });
}

void SvcProxy::onEarlyText(const std::shared_ptr<EarlyReply>& reply, const error_code& ec) {
    if (ec || !reply->cmd->broker) {
        earlyReplyNotTaken(*reply);
        return;
    }
    json::Object doc;
    try {
        doc = json::strToObject(reply->text.data(), reply->text.size());
    } catch (const std::exception&) {
        earlyReplyNotTaken(*reply);
        return;
    }
    if (!reply->cmd->takeEarlyRefusal(doc)) {
        earlyReplyNotTaken(*reply);
        return;
    }
    clearDeadline(readTimer);
    earlyRefusalTaken(reply->cmd);
}

void SvcProxy::earlyReplyNotTaken(const EarlyReply& reply) {
    // Anything but a refusal of this very command fails it as before.
    clearDeadline(readTimer);
    reply.cmd->onTransferError(reply.otherwise);
}

void SvcProxy::earlyRefusalTaken(const std::shared_ptr<CmdI>& cmd) {
    LOG_WARN("IpcProxy connection " << socket->handle() << " " << cmd->name()
                                    << " request refused by the service before it was sent whole");
    lastOpTime = time(nullptr);
    if (!sendQueue.empty() && sendQueue.front() == cmd)
        sendQueue.pop_front();
    dispatchReply(cmd);
    cmd->uninitTransfer();
    // The rest of the request is never sent: the connection is spent.
    closeSocket();
}

void SvcProxy::dispatchReply(const std::shared_ptr<CmdI>& cmd) {
    if (!cmd->processor)
        return;
    // The exchange is complete: a processor that fails on the reply must
    // not turn it into a transfer failure as well, or the command would end
    // twice (a reply and an error).
    try {
        cmd->processor->dispatch(cmd);
    } catch (const std::exception& e) {
        LOG_ERR("IpcProxy " << cmd->name() << " reply processing failed: " << e.what());
    }
}

bool SvcProxy::unaskedBytesWaiting() const {
    error_code ec;
    return socket->tcp().is_open() && socket->tcp().available(ec) > 0 && !ec;
}

void SvcProxy::readRaw(std::shared_ptr<CmdI> cmd, void* data, size_t n, std::function<void()> whenDone) {
    armDeadline(readTimer, timeoutOf(*cmd));
    asio::async_read(cmd->socket->tcp(), asio::buffer(data, n),
                     [this, cmd, whenDone](const error_code& ec, size_t) { onRawDone(cmd, ec, whenDone); });
}

void SvcProxy::onRawDone(const std::shared_ptr<CmdI>& cmd, const error_code& ec,
                         const std::function<void()>& whenDone) {
    if (ec) {
        cmd->onTransferError(errMsg(ec));
        return;
    }
    if (!cmd->broker) {
        // Torn down meanwhile; an unbound command only traces this.
        cmd->onTransferError(errMsg(error_code()));
        return;
    }
    if (!whenDone)
        return;
    // A step that throws fails its command instead of stalling the queue
    // behind it.
    try {
        whenDone();
    } catch (const std::exception& e) {
        cmd->onTransferError(std::string("Failed to process request - ") + e.what());
    }
}

void SvcProxy::onOneDirectionDone(std::shared_ptr<CmdI> cmd) {
    if (closing) {
        // The last piece was written just before the connection was closed;
        // no reply can come on it, and a read begun now would leave its
        // deadline to the next connection.
        cmd->onTransferError(errMsg(error_code()));
        return;
    }
    LOG_TRACE("IpcProxy connection " << socket->handle() << " sent " << cmd->name() << " request");
    if (!sendQueue.empty() && sendQueue.front() == cmd)
        sendQueue.pop_front();
    const bool wasEmpty = replyQueue.empty();
    replyQueue.push_back(cmd);
    if (wasEmpty) {
        LOG_TRACE("IpcProxy connection " << socket->handle() << " reading response of " << cmd->name()
                                         << " request");
        cmd->readResp();
    }
    if (!cmd->sendNextReqAfterDone())
        chkSendNext();  // pipelining: the service answers in sending order
    else
        clearDeadline(sendTimer);  // nothing more goes out before this reply
}

void SvcProxy::onDone(std::shared_ptr<CmdI> cmd) {
    lastOpTime = time(nullptr);
    LOG_TRACE("IpcProxy connection " << socket->handle() << " " << cmd->name() << " svc request replied for "
                                     << (time(nullptr) - cmd->startTime) << "s");
    if (!replyQueue.empty() && replyQueue.front() == cmd)
        replyQueue.pop_front();
    // Nothing else is awaited and no request is being written, so no
    // further byte may have come: a service that answers more than it was
    // asked cannot be trusted with this answer either.
    if (replyQueue.empty() && !m_writing && unaskedBytesWaiting()) {
        LOG_WARN("IpcProxy connection " << socket->handle() << " got more than the reply of the " << cmd->name()
                                        << " request");
        cmd->onTransferError(UNASKED_REPLY);
        return;
    }
    if (cmd->endsConnection()) {
        LOG_TRACE("IpcProxy connection " << socket->handle() << " ends with the reply of the " << cmd->name()
                                         << " request");
        dispatchReply(cmd);
        cmd->uninitTransfer();
        closeSocket();  // what was sent after it is never read; it fails
        return;
    }
    if (cmd->sendNextReqAfterDone())
        chkSendNext();
    dispatchReply(cmd);
    cmd->uninitTransfer();
    if (!replyQueue.empty()) {
        std::shared_ptr<CmdI> next = replyQueue.front();
        LOG_TRACE("IpcProxy connection " << socket->handle() << " reading response of " << next->name()
                                         << " request");
        next->readResp();
    } else {
        clearDeadline(readTimer);
    }
}

void SvcProxy::onError(std::shared_ptr<CmdI> cmd) {
    cmd->uninitTransfer();
    if (!sendQueue.empty() && sendQueue.front() == cmd)
        sendQueue.pop_front();
    else if (!replyQueue.empty() && replyQueue.front() == cmd)
        replyQueue.pop_front();
    if (!closing) {
        closeSocket();
        return;
    }
    // The connection was closed while this command was on its way; the
    // close left the queue to its end, and what was queued behind it goes
    // on now.
    chkSendNext();
}

// ---- closing -------------------------------------------------------------------

void SvcProxy::closeSocket() {
    if (closing)
        return;
    closing = true;
    if (socket->tcp().is_open())
        closeSocketHandle();
    while (!replyQueue.empty()) {
        std::shared_ptr<CmdI> cmd = replyQueue.front();
        if (cmd->broker)
            cmd->onTransferError(errMsg(error_code()));  // removes it through onError
        if (!replyQueue.empty() && replyQueue.front() == cmd)
            replyQueue.pop_front();
    }
    // No read is left; a stale deadline must not close the next connection.
    clearDeadline(readTimer);
    chkSendNext();
}

void SvcProxy::closeSocketHandle() {
    LOG_TRACE("IpcProxy connection " << socket->handle() << " closing");
    error_code ec;
    // Fails whenever the service has gone first; only the close matters.
    socket->tcp().shutdown(tcp::socket::shutdown_both, ec);
    ec.clear();
    socket->tcp().close(ec);
    if (ec)
        LOG_WARN("IpcProxy error while closing socket connection: " << ec.message());
    socket->noteHandle();
}

std::string SvcProxy::errMsg(const error_code& ec) const {
    std::vector<std::string> parts;
    if (ec)
        parts.push_back("IPC error " + ec.message());
    if (timedOut)
        parts.push_back("IPC operation timed out");
    if (stopping())
        parts.push_back("IPC client is stopping");
    if (parts.empty())
        return "IPC connection was reset";
    std::string text = parts[0];
    for (size_t i = 1; i < parts.size(); ++i)
        text += ". Also " + parts[i];
    return text;
}

// ---- deadlines -----------------------------------------------------------------

void SvcProxy::armDeadline(Timer& timer, unsigned secs) {
    timer.expires_from_now(pt::seconds(secs));
    keepWaiting(timer);
}

void SvcProxy::clearDeadline(Timer& timer) {
    timer.expires_at(pt::ptime(pt::pos_infin));
}

void SvcProxy::keepWaiting(Timer& timer) {
    bool& waiting = &timer == &sendTimer ? m_sendTimerWaiting : m_readTimerWaiting;
    if (waiting)
        return;
    waiting = true;
    timer.async_wait([this, &timer](const error_code& ec) { checkTimeout(timer, ec); });
}

void SvcProxy::checkTimeout(Timer& timer, const error_code& ec) {
    (&timer == &sendTimer ? m_sendTimerWaiting : m_readTimerWaiting) = false;
    if (!ec) {
        const pt::ptime now = pt::microsec_clock::universal_time();
        if (now >= timer.expires_at()) {
            clearDeadline(timer);
            LOG_WARN("IpcProxy connection " << socket->handle() << " timeout detected.Closing it forcefully.");
            timedOut = true;
            // The operations pending on the socket now end with errors and
            // fail their commands.
            closeSocketHandle();
        } else {
            LOG_TRACE("IpcProxy connection " << socket->handle()
                                             << " timeout triggered, but it has not expired yet. Remaining "
                                             << (timer.expires_at() - now).total_milliseconds() << "msecs");
        }
    }
    // Woken because the deadline moved or was cleared: wait again, unless
    // the proxy is going and this timer guards nothing.
    if (m_timersStopping && timer.expires_at().is_pos_infinity())
        return;
    keepWaiting(timer);
}

} // namespace Ipc
