#pragma once

// The service end of the IPC connection: a TCP listener that accepts any
// number of client connections, reads each command's tag byte, has the
// service's factory build the command, lets the command read its request,
// hands it to its processor and writes the responses back strictly in
// request order per connection.  The next tag of a connection is read as
// soon as a request has arrived, so one connection's commands may be handled
// at the same time, but only while the connection holds fewer than
// MAX_HELD_CMDS commands: read and not yet answered, or answered with a
// reply not yet written out whole.  A client that sends without waiting for
// its replies, or never reads them, otherwise has the stub keep every
// request and reply it cannot send: a tag byte alone can cost a reply of
// kilobytes, so one connection could make the service hold gigabytes.  At
// the bound the stub stops reading that connection, and the client's own
// writes stall in the kernel until it takes its replies; reading goes on as
// soon as one of its commands is done.  A request its command refused early
// (CmdI::refusedEarly) is the connection's last: its refusal is answered in
// turn, then the stub ends its own half and discards what the client still
// sends (bounded, see REFUSAL_DRAIN_SECS) before closing, so that the reply
// is not lost to a reset.
//
// Running out of descriptors (or of kernel memory) does not make the accept
// loop spin: accepting pauses for a moment at a time until a connection can
// be taken again, with one log line when the shortage starts and one with
// the count of failed accepts when it ends.  The allocator keeps what is
// freed for reuse instead of giving it back to the system, so what a
// closed connection held would stay with the service for good: a moment
// after connections close (TRIM_DELAY_MS, at most once in that time) the
// freed memory is handed back.  Which peers may hold how many
// connections, and which commands run off the connections' threads, the
// owner decides through the hooks.
//
// The bound on held commands is per connection, and a peer may hold many
// connections, each reading a request of up to the wire's 10 MiB: without
// more, what the service holds would grow with every connection and every
// further account.  So the bytes a peer makes the stub hold are bounded for
// the peer as a whole (over all its connections, the owner says who is
// whose: Hooks::peerOf) and for all bounded peers together (ByteBudget):
// requests from the moment their length has been read until their command
// ends, a drop's chunk buffer while its bytes arrive, and replies until the
// client has taken them.  A request's length is read, then its bytes only
// once they fit; a peer that holds its whole budget has not even its next
// tag read, on any connection, until it holds less.  Nothing is refused or
// cut: the peer's writes stall in the kernel, as at the bound on held
// commands.  PEER_BYTES holds a request of the wire's bound with a reply as
// large and room for small commands beside them, so that every command a
// client may send still works; it is far above what a client's drops,
// settings and server calls hold at once, and low enough that an account's
// whole share of connections costs the service a few tens of MiB.
// ALL_PEERS_BYTES bounds what many accounts (or remote hosts) add up to,
// about five peers at their full budget, on a machine of a few GiB.
// Unbounded peers (root, the service's own account) are counted against
// neither and go on while the others wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/mutex.hpp>

#include "ByteBudget.h"
#include "IpcCmds.h"
#include "IpcSocket.h"
#include "PeerKey.h"
#include "ThreadPool.h"

namespace Ipc {

// One accepted connection on the service.  Its TCP socket lives on a strand
// of its own: every completion of its reads and writes, the processor's
// dispatch and its closing run there, one at a time.
class SvcSocket : public Socket {
public:
    // Takes: the pool's I/O context; the socket gets a new strand on it.
    explicit SvcSocket(boost::asio::io_context& ctx);
    ~SvcSocket() override;

    // Returns: this connection's own (always empty) information slot.
    std::unique_ptr<ConnInf>& pConnInf() override;

    // Records `now` as the time of the last activity (accept, command
    // created, transfer completed).  Safe from any thread.
    void updateLastOpTime(long now) override;

    // Returns: the time of the last activity; 0 before any.
    long lastOpTime() const override;

    // The budget account of the connection's peer: set by the stub when the
    // connection is accepted, before it is published; null for a peer that
    // is not bounded.
    ByteBudget::AccountPtr account;

private:
    std::atomic<time_t> m_lastOp{0};
    std::unique_ptr<ConnInf> m_connInf;
};

class SvcStub : public CmdBrokerI, private NoCopyAssign {
public:
    // Makes the command for a tag byte; an empty pointer for a tag no
    // command has.
    typedef std::function<std::shared_ptr<CmdI>(uint8_t)> Factory;

    // What the owner decides about connections and commands; an empty hook
    // leaves the stub's default.
    struct Hooks {
        // Takes: a connection just accepted (both ends noted), before
        // anything is read from it; runs on the accepting thread, so it
        // delays the next accept while it runs.  It may fill the
        // connection's information slot (pConnInf), which is emptied when
        // the connection is closed.
        // Returns: false to close the connection at once, unread.  Must not
        // throw.  Default: every connection is taken.
        std::function<bool(Socket&)> admit;
        // Takes: a command whose request has arrived, on its connection's
        // strand, instead of the processor's dispatch there.
        // Returns: true when the hook has taken the command over: it then
        // answers it with onRespReady() (or fails it) from any thread,
        // before the stub is destroyed.  False: the processor's dispatch
        // runs on the strand as usual.  Default: never taken over.
        std::function<bool(const std::shared_ptr<CmdI>&)> takeOver;
        // Takes: a connection just admitted, on the accepting thread.
        // Returns: who the bytes it makes the stub hold count against (the
        // same peer as for the admission).  Must not throw.  Default: every
        // connection is unbounded.
        std::function<PeerKey(Socket&)> peerOf;
    };

    // How long accepting pauses while descriptors or kernel memory run out.
    static constexpr int ACCEPT_PAUSE_MS = 200;

    // The commands one connection holds at most before the stub stops
    // reading it: enough for a client's pipelining, few enough that what a
    // connection can make the service keep stays small.
    static constexpr size_t MAX_HELD_CMDS = 8;

    // What one bounded peer may make the stub hold, and all bounded peers
    // together (see the head comment).
    static constexpr uint64_t PEER_BYTES = uint64_t(24) << 20;
    static constexpr uint64_t ALL_PEERS_BYTES = uint64_t(128) << 20;

    // How long after a connection closed the freed memory is handed back;
    // the connections closed meanwhile share that one trim.
    static constexpr int TRIM_DELAY_MS = 1000;

    // After the reply to a request refused early (CmdI::refusedEarly), what
    // the client still sends is read and discarded until it closes its end,
    // for at most this long and this many bytes; then the connection closes.
    // A client that reads the refusal stops within one piece of its
    // request, far below the bound.
    static constexpr int REFUSAL_DRAIN_SECS = 10;
    static constexpr uint64_t REFUSAL_DRAIN_BYTES = uint64_t(64) << 20;

    // Takes: the error of a failed accept.
    // Returns: true for a lack of descriptors or kernel memory (EMFILE,
    // ENFILE, ENOBUFS, ENOMEM), which trying again at once cannot mend.
    // Never throws.
    static bool acceptShortage(const boost::system::error_code& ec);

    // Takes: the error that opening, binding or listening on the IPv6
    // listener gave.
    // Returns: true only when IPv6 itself is unavailable on this machine
    // (no address family, protocol or address for it), so that an IPv4
    // listener serves instead; false for everything else, a port that is
    // taken or not permitted first of all: an IPv4 listener beside another
    // program's IPv6 one would leave part of the port's addresses to that
    // program.  Never throws.
    static bool ipv4FallbackAllowed(const boost::system::error_code& ec);

    // Takes: the port (0: one chosen by the system, see port()); whether to
    // listen on IPv4 only (otherwise a dual-stack IPv6 listener, falling back
    // to IPv4 when IPv6 cannot be opened); the factory (must be set); the
    // idle limit in seconds of a connection; the owner's hooks; the budget
    // of bytes per bounded peer and for all of them.  Starts
    // max(hardware threads, 3) threads, opens the listener and starts
    // accepting.  The IPv6 listener takes IPv4 peers too (never IPv6 only),
    // so one socket holds the whole port.
    // Throws std::invalid_argument for an empty factory, and the system error
    // (or other standard exception) when no listener can be opened, after
    // the level 3 line "IpcStub failed to setup listener: <text>"; the text
    // names the port ("IPC port <port>").
    SvcStub(uint16_t port, bool forceIPv4, Factory factory, unsigned maxConnIdleSecs, Hooks hooks = Hooks(),
            ByteBudget::Sizes budget = ByteBudget::Sizes{PEER_BYTES, ALL_PEERS_BYTES});

    // signalStop(), then waits for every thread.  Commands must not outlive
    // the stub: their sockets belong to its I/O context.
    ~SvcStub() override;

    // Returns: the port the listener is bound to.
    uint16_t port() const { return m_port; }

    // The processor has handled `cmd`; its response may be sent.  Called by
    // the processor after it has filled the reply, from any thread; the
    // response goes out on the connection's strand once every older command
    // of that connection has been answered.
    void onRespReady(std::shared_ptr<CmdI> cmd);

    // Stops accepting, closes the listener and every connection; the threads
    // end once their handlers have run.  Returns: false when the stub was
    // already stopping (nothing is done then).
    bool signalStop();

    // Waits until every thread of the stub has ended.  Must not be called
    // from a handler of the stub.
    void waitToFinish();

    // CmdBrokerI, called by the commands on their connection's strand.
    void onError(std::shared_ptr<CmdI> cmd) override;
    void onOneDirectionDone(std::shared_ptr<CmdI> cmd) override;
    void onDone(std::shared_ptr<CmdI> cmd) override;
    void sendRaw(std::shared_ptr<CmdI> cmd, const void* data, size_t n, std::function<void()> whenDone) override;
    void readRaw(std::shared_ptr<CmdI> cmd, void* data, size_t n, std::function<void()> whenDone) override;
    // Runs `whenFits` at once, within the command's step, when the bytes fit
    // its peer's budget; otherwise later, on the command's strand.  A
    // connection closed first fails the command.
    void whenRoomFor(std::shared_ptr<CmdI> cmd, uint64_t n, std::function<void(ByteBudget::Charge)> whenFits) override;

    // What the peer `peerName` holds, and all bounded peers together; for
    // tests.
    uint64_t heldBy(const std::string& peerName) const { return m_budget.heldBy(peerName); }
    uint64_t heldByAll() const { return m_budget.heldByAll(); }

private:
    typedef std::shared_ptr<Socket> SocketPtr;

    void openListener(uint16_t port, bool forceIPv4);
    void asyncAccept();
    void onAccept(const SocketPtr& sock, const boost::system::error_code& ec);
    void pauseAccepting();
    void refuse(const SocketPtr& sock);
    // Reads the connection's next tag once its peer holds less than its
    // budget.
    void readNextCmd(const SocketPtr& sock);
    void readTag(const SocketPtr& sock);
    static const ByteBudget::AccountPtr& accountOf(const Socket& sock);
    void onTag(const SocketPtr& sock, uint8_t tag, const boost::system::error_code& ec);
    void readNextFailed(const SocketPtr& sock, std::string text, bool isError);
    void socketFailed(const SocketPtr& sock, const std::string& text, bool isError);
    void closeSocket(const SocketPtr& sock);
    struct Drain;
    void drainAndClose(const SocketPtr& sock);
    void drainSome(const SocketPtr& sock, const std::shared_ptr<Drain>& drain);
    void removeFromSocks(const SocketPtr& sock);
    // Hands freed memory back to the system TRIM_DELAY_MS from now, unless a
    // trim is due already.  Any thread.
    void trimSoon();
    void cleanExpiredSockets();
    void sendNextResp(const std::shared_ptr<CmdI>& cmd, const char* verb);
    // Forgets an answered or failed command and lets the next response of
    // its connection go, and its next request be read when reading waited
    // for room.
    void endCmd(const std::shared_ptr<CmdI>& cmd);
    // Takes: a connection one of whose commands has just left m_cmdQueue;
    // m_queueMutex held.  Returns: true when reading that connection waited
    // for room and may go on now (once per wait).
    bool releaseHeld(const SocketPtr& sock);
    void runStep(const std::shared_ptr<CmdI>& cmd, const std::function<void()>& step);
    std::function<void(const boost::system::error_code&, size_t)> rawDone(
        std::shared_ptr<CmdI> cmd, std::function<void()> whenDone,
        std::shared_ptr<ByteBudget::Charge> held = nullptr);
    bool stopping() const { return m_stopping.load(); }

    Factory m_factory;
    Hooks m_hooks;
    const unsigned m_maxIdleSecs;
    time_t m_lastIdleCheck = 0;
    ThreadPool m_pool;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    // Orders starting an accept (or its pause) against closing the
    // listener.
    boost::mutex m_acceptMutex;
    // Runs out a pause of accepting; guarded by m_acceptMutex.
    boost::asio::steady_timer m_acceptPause;
    // Accepts failed for a shortage since the last one that worked; only
    // the accept chain (one accept or pause at a time) touches it.
    size_t m_shortAccepts = 0;

    // Runs out the delay of the next trim; both guarded by m_trimMutex.
    boost::mutex m_trimMutex;
    boost::asio::steady_timer m_trimTimer;
    bool m_trimDue = false;

    // Commands handed to the processor whose response may not be sent yet.
    std::unordered_set<CmdI*> m_inProgress;
    // Commands whose request has arrived and whose response is not complete,
    // of every connection, in arrival order.
    std::deque<std::shared_ptr<CmdI>> m_cmdQueue;
    // Per connection with commands in m_cmdQueue: how many, and whether
    // reading its next command waits until they are fewer than
    // MAX_HELD_CMDS.  Guarded by m_queueMutex.
    struct HeldCmds {
        size_t count = 0;
        bool readWaits = false;
    };
    std::unordered_map<SocketPtr, HeldCmds> m_held;
    boost::mutex m_queueMutex;

    // The open connections.
    std::unordered_set<SocketPtr> m_socks;
    boost::mutex m_socksMutex;

    // After the pool: its waits hold connections of the pool's context,
    // and go before it.
    ByteBudget m_budget;
};

}  // namespace Ipc
