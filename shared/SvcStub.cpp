#include "SvcStub.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Log.h"

namespace Ipc {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

int fdOf(const CmdI& cmd) {
    return cmd.socket ? cmd.socket->handle() : -1;
}

size_t poolSize() {
    return std::max(boost::thread::hardware_concurrency(), 3u);
}

}  // namespace

// ---- SvcSocket -------------------------------------------------------------

SvcSocket::SvcSocket(asio::io_context& ctx) : Socket(asio::any_io_executor(asio::make_strand(ctx))) {}

SvcSocket::~SvcSocket() {
    m_connInf.reset();
}

std::unique_ptr<ConnInf>& SvcSocket::pConnInf() {
    return m_connInf;
}

void SvcSocket::updateLastOpTime(long now) {
    m_lastOp.store(static_cast<time_t>(now));
}

long SvcSocket::lastOpTime() const {
    return static_cast<long>(m_lastOp.load());
}

// ---- SvcStub: life -----------------------------------------------------------

bool SvcStub::acceptShortage(const error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

bool SvcStub::ipv4FallbackAllowed(const error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

SvcStub::SvcStub(uint16_t port, bool forceIPv4, Factory factory, unsigned maxConnIdleSecs, Hooks hooks,
                 ByteBudget::Sizes budget)
    : m_factory(std::move(factory)),
      m_hooks(std::move(hooks)),
      m_maxIdleSecs(maxConnIdleSecs),
      m_pool(poolSize()),
      m_acceptPause(m_pool.ioContext),
      m_trimTimer(m_pool.ioContext),
      m_budget(budget) {
    if (!m_factory)
        throw std::invalid_argument("IpcStub needs a command factory");
    try {
        openListener(port, forceIPv4);
        asyncAccept();
    } catch (const std::exception& e) {
        LOG_ERR("IpcStub failed to setup listener: " << e.what());
        // The pool's threads must be gone before the members they use are.
        m_stopping = true;
        if (m_acceptor) {
            error_code ec;
            m_acceptor->close(ec);
        }
        m_pool.drainAndJoin();
        throw;
    }
}

SvcStub::~SvcStub() {
    if (signalStop())
        waitToFinish();
    else
        m_pool.drainAndJoin();  // a caller that stopped us may not have waited
}

void SvcStub::openListener(uint16_t port, bool forceIPv4) {
    const char* kind = nullptr;
    auto open = [this](const tcp::endpoint& ep) {
        auto acc = std::make_unique<tcp::acceptor>(m_pool.ioContext);
        acc->open(ep.protocol());
        if (ep.protocol() == tcp::v6()) {
            // Never IPv6 only, whatever the system's default: the bind then
            // fails when another program holds the port on an IPv4 address,
            // instead of leaving those addresses to it.
            acc->set_option(asio::ip::v6_only(false));
        }
        acc->set_option(asio::socket_base::reuse_address(true));
        acc->bind(ep);
        acc->listen(asio::socket_base::max_listen_connections);
        m_acceptor = std::move(acc);
    };
    // The port goes into the text: the log line and the service's failed
    // start must say which one could not be had.
    auto named = [port](const boost::system::system_error& e) {
        return boost::system::system_error(e.code(), "cannot listen on IPC port " + std::to_string(port));
    };
    if (!forceIPv4) {
        try {
            open(tcp::endpoint(tcp::v6(), port));
            kind = "IPv6/4";
        } catch (const boost::system::system_error& e) {
            if (!ipv4FallbackAllowed(e.code()))
                throw named(e);
            LOG_WARN("IpcStub failed to open IPv6 listener (OS error: " << e.code().value()
                                                                        << "), falling back to IPv4");
        }
    }
    if (!m_acceptor) {
        try {
            open(tcp::endpoint(tcp::v4(), port));
        } catch (const boost::system::system_error& e) {
            throw named(e);
        }
        kind = "IPv4";
    }
    m_port = m_acceptor->local_endpoint().port();
    LOG_TRACE("IpcStub listener: " << kind << " socket opened on port " << m_port);
}

bool SvcStub::signalStop() {
    if (m_stopping.exchange(true))
        return false;
    m_pool.release();
    LOG_TRACE("Stopping Svc stub...");
    {
        boost::lock_guard<boost::mutex> lock(m_socksMutex);
        for (const SocketPtr& sock : m_socks) {
            LOG_TRACE("IpcStub stop terminating connection " << sock->handle());
            asio::post(sock->tcp().get_executor(), [this, sock] { closeSocket(sock); });
        }
    }
    {
        boost::lock_guard<boost::mutex> lock(m_trimMutex);
        m_trimTimer.cancel();
    }
    {
        boost::lock_guard<boost::mutex> lock(m_acceptMutex);
        m_acceptPause.cancel();
        error_code ec;
        m_acceptor->close(ec);
        if (ec)
            LOG_WARN("IpcStub failed to close listener, ignored. " << ec.message());
    }
    return true;
}

void SvcStub::waitToFinish() {
    m_pool.drainAndJoin();
    LOG_TRACE("IpcStub stopped");
}

// ---- SvcStub: connections ----------------------------------------------------

void SvcStub::asyncAccept() {
    boost::lock_guard<boost::mutex> lock(m_acceptMutex);
    if (stopping())
        return;
    SocketPtr sock = std::make_shared<SvcSocket>(m_pool.ioContext);
    m_acceptor->async_accept(sock->tcp(), [this, sock](const error_code& ec) { onAccept(sock, ec); });
}

void SvcStub::onAccept(const SocketPtr& sock, const error_code& ec) {
    if (stopping()) {
        if (ec)
            return;
        sock->noteHandle();
        LOG_TRACE("IpcStub stop preventing new connection " << sock->handle());
        closeSocket(sock);
        return;
    }
    cleanExpiredSockets();
    if (ec && acceptShortage(ec)) {
        // The connection waits in the kernel's queue; trying again at once
        // would only fail again, as fast as the loop can run.
        if (m_shortAccepts++ == 0)
            LOG_ERR("IpcStub accept failed! " << ec.message() << ". Accepting pauses " << ACCEPT_PAUSE_MS
                                              << " ms at a time until a connection can be taken");
        pauseAccepting();
        return;
    }
    if (ec) {
        LOG_ERR("IpcStub accept failed! " << ec.message());
    } else {
        if (m_shortAccepts > 0) {
            LOG_WARN("IpcStub accepting again after " << m_shortAccepts << " accepts failed for want of resources");
            m_shortAccepts = 0;
        }
        sock->noteHandle();
        sock->notePeer();
        if (m_hooks.admit && !m_hooks.admit(*sock)) {
            refuse(sock);
            asyncAccept();
            return;
        }
        if (m_hooks.peerOf)
            static_cast<SvcSocket&>(*sock).account = m_budget.accountOf(m_hooks.peerOf(*sock));
        LOG_TRACE("IpcStub received new connection " << sock->handle() << " from " << sock->peerAddress().to_string());
        sock->updateLastOpTime(time(nullptr));
        {
            boost::lock_guard<boost::mutex> lock(m_socksMutex);
            m_socks.insert(sock);
        }
        // From here on the connection is only touched on its strand.
        asio::dispatch(sock->tcp().get_executor(), [this, sock] { readNextCmd(sock); });
    }
    asyncAccept();
}

void SvcStub::pauseAccepting() {
    boost::lock_guard<boost::mutex> lock(m_acceptMutex);
    if (stopping())
        return;
    m_acceptPause.expires_after(std::chrono::milliseconds(ACCEPT_PAUSE_MS));
    m_acceptPause.async_wait([this](const error_code& ec) {
        if (!ec)
            asyncAccept();
    });
}

void SvcStub::refuse(const SocketPtr& sock) {
    // Never published: no strand, no command and no slot entry to undo.
    LOG_TRACE("IpcStub refusing connection " << sock->handle() << " from " << sock->peerAddress().to_string());
    sock->pConnInf().reset();
    error_code ec;
    sock->tcp().close(ec);
}

const ByteBudget::AccountPtr& SvcStub::accountOf(const Socket& sock) {
    // Every connection of the stub is one it accepted.
    return static_cast<const SvcSocket&>(sock).account;
}

void SvcStub::readNextCmd(const SocketPtr& sock) {
    if (!sock->tcp().is_open())
        return;
    // Given room later, the read starts on the strand, never inside the
    // step that gave the bytes back.
    auto later = [this, sock](std::optional<ByteBudget::Charge> room) {
        if (room)
            asio::post(sock->tcp().get_executor(), [this, sock] { readTag(sock); });
    };
    if (m_budget.takeOrWait(accountOf(*sock), 0, sock.get(), later))
        readTag(sock);
    else
        LOG_TRACE("IpcStub connection " << sock->handle() << " waits until its peer holds less");
}

void SvcStub::readTag(const SocketPtr& sock) {
    if (!sock->tcp().is_open())
        return;
    auto cell = std::make_shared<uint8_t>(0);
    asio::async_read(sock->tcp(), asio::buffer(cell.get(), 1),
                     [this, sock, cell](const error_code& ec, size_t) { onTag(sock, *cell, ec); });
}

void SvcStub::onTag(const SocketPtr& sock, uint8_t tag, const error_code& ec) {
    if (ec) {
        readNextFailed(sock, ec.message(), false);
        return;
    }
    std::shared_ptr<CmdI> cmd;
    std::string why = "Failed to generate next command";
    try {
        cmd = m_factory(tag);
    } catch (const std::exception& e) {
        why += " - ";
        why += e.what();
    }
    if (!cmd) {
        readNextFailed(sock, why, true);
        return;
    }
    LOG_TRACE("IpcStub connection " << sock->handle() << " receiving " << cmd->name() << " request");
    cmd->init4Transfer(sock, *this);
    sock->updateLastOpTime(cmd->startTime);
    runStep(cmd, [&cmd] { cmd->readReq(); });
}

void SvcStub::runStep(const std::shared_ptr<CmdI>& cmd, const std::function<void()>& step) {
    // A command's step includes the processor's handling; whatever it throws
    // ends this command and its connection, never a thread of the pool.
    try {
        step();
    } catch (const std::exception& e) {
        cmd->onTransferError(std::string("Failed to process request - ") + e.what());
    }
}

void SvcStub::readNextFailed(const SocketPtr& sock, std::string text, bool isError) {
    if (!isError)
        text = "Closed client side. " + text;
    std::vector<std::shared_ptr<CmdI>> waiting;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        for (auto it = m_cmdQueue.begin(); it != m_cmdQueue.end();) {
            if ((*it)->socket == sock && !m_inProgress.count(it->get())) {
                waiting.push_back(*it);
                it = m_cmdQueue.erase(it);
                releaseHeld(sock);
            } else {
                ++it;
            }
        }
    }
    for (const auto& cmd : waiting)
        cmd->onTransferError(text);
    socketFailed(sock, text, isError);
}

void SvcStub::socketFailed(const SocketPtr& sock, const std::string& text, bool isError) {
    if (isError)
        LOG_WARN("IpcStub terminating connection " << sock->handle() << ". " << text);
    else
        LOG_TRACE("IpcStub terminating connection " << sock->handle() << ". " << text);
    if (!stopping())
        asio::dispatch(sock->tcp().get_executor(), [this, sock] { closeSocket(sock); });
}

void SvcStub::closeSocket(const SocketPtr& sock) {
    LOG_TRACE("IpcStub closing connection " << sock->handle());
    // A wait for the peer's budget would otherwise hold the connection
    // until the peer gives bytes back, which may be never.
    m_budget.dropWaits(sock.get());
    if (sock->tcp().is_open()) {
        error_code ec;
        // A peer that has gone already makes shutdown fail; only the close
        // itself is worth a line.
        sock->tcp().shutdown(tcp::socket::shutdown_both, ec);
        sock->tcp().close(ec);
        if (ec)
            LOG_WARN("IpcStub error while closing connection. " << ec.message());
    }
    // What the owner keeps per connection counts open descriptors: it goes
    // with the descriptor, not with the last command that holds the socket.
    sock->pConnInf().reset();
    asio::post(m_pool.ioContext, [this, sock] { removeFromSocks(sock); });
}

// The discarding end of a connection whose last request was refused early;
// lives as long as a read or the deadline of the connection needs it.
struct SvcStub::Drain {
    explicit Drain(const asio::any_io_executor& ex) : deadline(ex) {}

    asio::steady_timer deadline;
    char buf[65536];
    uint64_t discarded = 0;
};

void SvcStub::drainAndClose(const SocketPtr& sock) {
    if (!sock->tcp().is_open())
        return;
    LOG_TRACE("IpcStub connection " << sock->handle() << " refused a request; ending it once the client stops sending");
    error_code ec;
    // The client sees the end of the replies at once, and the reply already
    // written stays readable for it.
    sock->tcp().shutdown(tcp::socket::shutdown_send, ec);
    auto drain = std::make_shared<Drain>(sock->tcp().get_executor());
    drain->deadline.expires_after(std::chrono::seconds(REFUSAL_DRAIN_SECS));
    drain->deadline.async_wait([this, sock, drain](const error_code& ec) {
        if (!ec)
            closeSocket(sock);
    });
    drainSome(sock, drain);
}

void SvcStub::drainSome(const SocketPtr& sock, const std::shared_ptr<Drain>& drain) {
    sock->tcp().async_read_some(asio::buffer(drain->buf), [this, sock, drain](const error_code& ec, size_t n) {
        drain->discarded += n;
        if (ec || drain->discarded >= REFUSAL_DRAIN_BYTES) {
            drain->deadline.cancel();
            closeSocket(sock);
            return;
        }
        drainSome(sock, drain);
    });
}

void SvcStub::removeFromSocks(const SocketPtr& sock) {
    {
        boost::lock_guard<boost::mutex> lock(m_socksMutex);
        m_socks.erase(sock);
    }
    trimSoon();
}

void SvcStub::trimSoon() {
    boost::lock_guard<boost::mutex> lock(m_trimMutex);
    // A stopping stub's timer has been cancelled: a new wait would hold up
    // the end of its threads.
    if (m_trimDue || stopping())
        return;
    m_trimDue = true;
    m_trimTimer.expires_after(std::chrono::milliseconds(TRIM_DELAY_MS));
    m_trimTimer.async_wait([this](const error_code& ec) {
        {
            boost::lock_guard<boost::mutex> lock(m_trimMutex);
            m_trimDue = false;
        }
        if (!ec)
            ::malloc_trim(0);
    });
}

void SvcStub::cleanExpiredSockets() {
    const time_t now = time(nullptr);
    boost::lock_guard<boost::mutex> lock(m_socksMutex);
    if (m_socks.empty() || m_lastIdleCheck + static_cast<time_t>(m_maxIdleSecs / 2) >= now)
        return;
    for (const SocketPtr& sock : m_socks) {
        if (sock->lastOpTime() + static_cast<time_t>(m_maxIdleSecs) < now) {
            LOG_TRACE("IpcStub found connection that has been idle too long. Closing " << sock->handle());
            asio::post(sock->tcp().get_executor(), [this, sock] { closeSocket(sock); });
        }
    }
    m_lastIdleCheck = now;
}

// ---- SvcStub: commands -------------------------------------------------------

void SvcStub::onOneDirectionDone(std::shared_ptr<CmdI> cmd) {
    LOG_TRACE("IpcStub connection " << fdOf(*cmd) << " dispatching " << cmd->name() << " request");
    bool readNext = false;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        m_cmdQueue.push_back(cmd);
        m_inProgress.insert(cmd.get());
        HeldCmds& held = m_held[cmd->socket];
        ++held.count;
        // Past a refused request the connection holds only what the client
        // sent before it learnt of the refusal: no further command is read.
        if (!cmd->refusedEarly) {
            readNext = held.count < MAX_HELD_CMDS;
            held.readWaits = !readNext;
        }
    }
    if (readNext)
        readNextCmd(cmd->socket);
    if (m_hooks.takeOver && m_hooks.takeOver(cmd))
        return;
    if (cmd->processor)
        cmd->processor->dispatch(cmd);
    else
        onRespReady(cmd);
}

void SvcStub::onRespReady(std::shared_ptr<CmdI> cmd) {
    bool itsTurn = false;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        m_inProgress.erase(cmd.get());
        for (const auto& queued : m_cmdQueue) {
            if (queued->socket == cmd->socket) {
                itsTurn = queued == cmd;
                break;
            }
        }
    }
    // Otherwise an older command of the connection still owes its response;
    // its onDone lets this one go.
    if (itsTurn)
        sendNextResp(cmd, "replying to");
}

void SvcStub::sendNextResp(const std::shared_ptr<CmdI>& cmd, const char* verb) {
    if (!cmd->socket)
        return;
    // The processor may answer from a thread of its own; the response goes
    // out on the connection's strand (at once when already there).
    asio::dispatch(cmd->socket->tcp().get_executor(), [this, cmd, verb] {
        LOG_TRACE("IpcStub connection " << fdOf(*cmd) << " " << verb << " " << cmd->name() << " request");
        runStep(cmd, [&cmd] { cmd->sendResp(); });
    });
}

void SvcStub::onDone(std::shared_ptr<CmdI> cmd) {
    LOG_TRACE("IpcStub connection " << fdOf(*cmd) << " finished " << cmd->name() << " request for "
                                    << (time(nullptr) - cmd->startTime) << "s");
    endCmd(cmd);
    // Its reply is out: only now may the connection end.
    if (cmd->refusedEarly && cmd->socket)
        drainAndClose(cmd->socket);
}

void SvcStub::endCmd(const std::shared_ptr<CmdI>& cmd) {
    std::shared_ptr<CmdI> next;
    bool readNext = false;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        auto it = std::find(m_cmdQueue.begin(), m_cmdQueue.end(), cmd);
        if (it == m_cmdQueue.end())
            return;
        m_cmdQueue.erase(it);
        readNext = releaseHeld(cmd->socket);
        // A command that failed while its processor had it leaves no stale
        // entry behind.
        m_inProgress.erase(cmd.get());
        for (const auto& queued : m_cmdQueue) {
            if (queued->socket == cmd->socket) {
                if (!m_inProgress.count(queued.get()))
                    next = queued;
                break;
            }
        }
    }
    if (next)
        sendNextResp(next, "replying");
    if (readNext) {
        const SocketPtr sock = cmd->socket;
        asio::dispatch(sock->tcp().get_executor(), [this, sock] { readNextCmd(sock); });
    }
}

bool SvcStub::releaseHeld(const SocketPtr& sock) {
    auto it = m_held.find(sock);
    if (it == m_held.end())
        return false;
    HeldCmds& held = it->second;
    --held.count;
    const bool readNext = held.readWaits && held.count < MAX_HELD_CMDS;
    if (readNext)
        held.readWaits = false;
    // The entry holds the socket: it goes with the connection's last command.
    if (held.count == 0)
        m_held.erase(it);
    return readNext;
}

void SvcStub::onError(std::shared_ptr<CmdI> cmd) {
    if (cmd->socket)
        socketFailed(cmd->socket, "", true);
    endCmd(cmd);
}

// The completion of a raw read or write: what the transfer held is given
// back; a failure ends the command, else the socket counts as active and
// the command's next step runs.
std::function<void(const error_code&, size_t)> SvcStub::rawDone(std::shared_ptr<CmdI> cmd,
                                                                std::function<void()> whenDone,
                                                                std::shared_ptr<ByteBudget::Charge> held) {
    SocketPtr sock = cmd->socket;
    return [this, cmd, sock, whenDone, held](const error_code& ec, size_t) {
        if (held)
            held->reset();
        if (ec) {
            cmd->onTransferError(ec.message());
            return;
        }
        sock->updateLastOpTime(time(nullptr));
        if (whenDone)
            runStep(cmd, whenDone);
    };
}

void SvcStub::sendRaw(std::shared_ptr<CmdI> cmd, const void* data, size_t n, std::function<void()> whenDone) {
    // A reply stays with the service until the client has taken it: a
    // client that never reads its replies holds them against its budget.
    auto held = std::make_shared<ByteBudget::Charge>(m_budget.chargeNow(accountOf(*cmd->socket), n));
    asio::async_write(cmd->socket->tcp(), asio::buffer(data, n), rawDone(cmd, std::move(whenDone), std::move(held)));
}

void SvcStub::readRaw(std::shared_ptr<CmdI> cmd, void* data, size_t n, std::function<void()> whenDone) {
    asio::async_read(cmd->socket->tcp(), asio::buffer(data, n), rawDone(cmd, std::move(whenDone)));
}

void SvcStub::whenRoomFor(std::shared_ptr<CmdI> cmd, uint64_t n, std::function<void(ByteBudget::Charge)> whenFits) {
    const SocketPtr sock = cmd->socket;
    auto later = [this, cmd, sock, whenFits](std::optional<ByteBudget::Charge> room) {
        const bool granted = room.has_value();
        auto cell = std::make_shared<ByteBudget::Charge>(granted ? std::move(*room) : ByteBudget::Charge());
        // On the strand, and never inside the step that gave the bytes back
        // or closed the connection (failing there would close it again).
        asio::post(sock->tcp().get_executor(), [this, cmd, whenFits, cell, granted] {
            if (!granted) {
                cmd->onTransferError("Connection closed while its peer held its budget");
                return;
            }
            runStep(cmd, [&] { whenFits(std::move(*cell)); });
        });
    };
    if (std::optional<ByteBudget::Charge> room = m_budget.takeOrWait(accountOf(*sock), n, sock.get(), later)) {
        whenFits(std::move(*room));
        return;
    }
    LOG_TRACE("IpcStub connection " << sock->handle() << " waits until its peer holds less to read " << n
                                    << " bytes of " << cmd->name());
}

}  // namespace Ipc
