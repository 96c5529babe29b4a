#pragma once

// The client end of the IPC connection to the upload service.  A caller
// hands it command objects; the proxy connects on demand, writes each
// command's tag byte and request half, reads the response half and gives the
// finished command to the command's processor.  Requests are pipelined (a
// ping holds back what follows it); every single read or write runs under
// the command's deadline.  Nothing is thrown to the caller over a transfer
// problem: every failure reaches the command's processor as a text.
//
// Before anything is written to a service on an address of this machine
// (loopback or any of its interfaces'), the kernel's socket table must show
// every listener that could have taken the connection as root's or this
// account's (refusalOfListener); otherwise the front command fails with the
// refusal.  A reply counts only for the
// command awaited, and only once that command's whole request is written:
// bytes found while no reply is awaited (checked before every write, and
// after each reply when nothing is being written) fail the command in hand
// and close the connection.  The one exception is a refusal: when such bytes
// appear (or a write fails with bytes waiting) while a command that may be
// refused early (CmdI::canBeRefusedEarly) is being written, they are read
// as one reply, and a reply the command takes as its refusal
// (takeEarlyRefusal) ends it as answered, never as a success; the rest of
// its request is not sent and the connection is closed.  Anything else
// fails the command as above.  A reply after which the command says the
// connection ends (endsConnection) also closes it; what was sent after that
// command then fails.
//
// All queue handling, connecting, transfers and deadlines run on the proxy's
// one I/O thread, so the proxy takes no locks.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "IpcCmds.h"
#include "IpcSocket.h"
#include "TcpSocketTable.h"
#include "ThreadPool.h"
#include "Timeouts.h"

namespace Ipc {

class SvcProxy : public CmdBrokerI, private NoCopyAssign {
public:
    // Service host and port, both text (the port in decimal digits).
    struct HostPort {
        std::string host;
        std::string port;

        // Takes: host and port; an empty host becomes LOCALHOST.
        HostPort(const std::string& host, const std::string& port);

        // Takes: "host:port", "[v6 address]:port" or a bare host (which gets
        // `defPort`).  The text is split at its last ':' when everything
        // after it is digits (an empty rest included); otherwise the whole
        // text is the host.  Brackets around the host are dropped; an empty
        // host becomes LOCALHOST.  `flag` is not used.
        HostPort(const std::string& text, bool flag, const char* defPort);

        // Returns: true when every character in [begin, end) is '0' to '9'
        // (true for an empty range).
        static bool allAreDigits(std::string::const_iterator begin, std::string::const_iterator end);
    };

    // Makes the command sent first on every new connection.
    typedef std::function<std::shared_ptr<CmdI>()> HandshakeFactory;

    // "localhost".
    static const std::string LOCALHOST;

    // An open connection idle this long gets a keep-alive ping before the
    // next command.
    static constexpr unsigned KEEP_ALIVE_SECS = 60;

private:
    ThreadPool pool;  // first: every other member lives on its I/O context

public:
    // Read by users that build a second proxy to the same service.
    const HostPort hostPort;
    const Timeouts timeouts;
    const HandshakeFactory handshakeFactory;

    // The connected service address is 127.x.x.x, ::1 or 127.x.x.x written
    // IPv4-mapped.  Written on the I/O thread when a connection opens.
    std::atomic<bool> peerIsLoopback{false};

    // Test seam: the idle time that triggers a keep-alive ping; set it before
    // the first sendCmd.
    unsigned keepAliveSecs = KEEP_ALIVE_SECS;

    // Takes: service host and port, the time-outs (copied) and a handshake
    // function (may be empty).  Starts the I/O thread; does not connect.
    // Throws the thread library's resource error when the thread cannot start.
    SvcProxy(const HostPort& hp, const Timeouts& t, HandshakeFactory handshake);

    // The same from two texts, without handshake.
    SvcProxy(const std::string& host, const std::string& port, const Timeouts& t);

    // Disconnects gracefully, ends the deadline timers once nothing is in
    // flight (an operation still running keeps its deadline, so a silent
    // service cannot hold this up longer than that), frees the I/O thread's
    // web transfer handle and joins the thread.  After it returns no
    // processor is called by this proxy.  Must not run on the proxy's own
    // I/O thread.  Ends the process (critical line "IpcProxy failed to
    // stop. ...") when stopping fails.
    ~SvcProxy() override;

    // Queues `cmd` (which carries its processor) and returns at once.  Never
    // throws over a transfer problem; the processor learns the outcome.
    // Commands given after disconnect() may never be handled.
    void sendCmd(std::shared_ptr<CmdI> cmd);

    // Stops the proxy: graceful lets the open connection finish what is in
    // flight and still send what is queued while it stays open; forceful
    // closes it at once, so replies in flight and queued commands fail with
    // "IPC client is stopping".  A second call does nothing.
    void disconnect(bool forceful);

    // Closes the current connection (on the I/O thread); queued commands
    // open a new one.
    void resetConnection();

    // Takes: the service end a connection reached; the kernel's table
    // (readTcpTable); this process's account; whether an interface of this
    // machine has the end's address (isThisMachineAddress).
    // Returns: empty when the service may be given anything: an end on
    // another machine (whose listeners this table does not show), or one
    // whose listening sockets all belong to root or to this process's
    // account (judgeListeners over `table`); otherwise the text that refuses
    // it, saying that the program on that port is not the upload service.
    // A loopback end is this machine's whatever `ownAddress` says.  Never
    // throws but for memory.
    static std::string refusalOfListener(const boost::asio::ip::tcp::endpoint& svc,
                                         const std::vector<TcpSocketFacts>& table, uint32_t self, bool ownAddress);

    // CmdBrokerI, called by the commands on the I/O thread.
    void onError(std::shared_ptr<CmdI> cmd) override;
    void onOneDirectionDone(std::shared_ptr<CmdI> cmd) override;
    void onDone(std::shared_ptr<CmdI> cmd) override;
    void sendRaw(std::shared_ptr<CmdI> cmd, const void* data, size_t n, std::function<void()> whenDone) override;
    void readRaw(std::shared_ptr<CmdI> cmd, void* data, size_t n, std::function<void()> whenDone) override;

private:
    typedef boost::asio::deadline_timer Timer;

    void chkSendNext();
    void sendNextCmd();
    bool chekConnectionIsAlive();
    void resolve();
    void connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void onConnected(const boost::system::error_code& ec);
    void onConnectFail(const boost::system::error_code& ec = boost::system::error_code());
    void failFrontCmd(const std::string& reason);
    bool unaskedBytesWaiting() const;
    // Bytes arrived (or a write failed with bytes waiting) before `cmd`'s
    // request was written whole, no reply being awaited: reads them as one
    // reply and, when `cmd` takes it as its refusal, ends `cmd` with it and
    // closes the connection; otherwise fails `cmd` with `otherwise`.
    void readEarlyRefusal(const std::shared_ptr<CmdI>& cmd, const std::string& otherwise);
    struct EarlyReply;
    void onEarlyLength(const std::shared_ptr<EarlyReply>& reply, const boost::system::error_code& ec);
    void onEarlyText(const std::shared_ptr<EarlyReply>& reply, const boost::system::error_code& ec);
    void earlyReplyNotTaken(const EarlyReply& reply);
    void earlyRefusalTaken(const std::shared_ptr<CmdI>& cmd);
    // Gives the command's processor its reply; what the processor throws is
    // logged.
    void dispatchReply(const std::shared_ptr<CmdI>& cmd);
    void checkTimeout(Timer& timer, const boost::system::error_code& ec);
    void armDeadline(Timer& timer, unsigned secs);
    void clearDeadline(Timer& timer);
    void keepWaiting(Timer& timer);
    void closeSocket();
    void closeSocketHandle();
    std::string errMsg(const boost::system::error_code& ec) const;
    void onRawDone(const std::shared_ptr<CmdI>& cmd, const boost::system::error_code& ec,
                   const std::function<void()>& whenDone);
    unsigned timeoutOf(const CmdI& cmd) const;
    bool stopping() const { return m_stopping.load(); }

    boost::asio::ip::tcp::resolver resolver;
    std::shared_ptr<Socket> socket;
    Timer sendTimer;
    Timer readTimer;
    std::deque<std::shared_ptr<CmdI>> sendQueue;
    std::deque<std::shared_ptr<CmdI>> replyQueue;
    int64_t lastOpTime = 0;
    bool closing = false;
    bool timedOut = false;
    // A write of a request piece is under way: until it completes, the
    // service may hold that request whole and answer it.
    bool m_writing = false;
    // From the start of a resolve until its connect has ended, either way:
    // the connect's end carries the queue on.
    bool m_connecting = false;

    std::atomic<bool> m_stopping{false};
    // Set by the destructor: a timer with no deadline stops waiting.
    bool m_timersStopping = false;
    bool m_sendTimerWaiting = false;
    bool m_readTimerWaiting = false;
};

} // namespace Ipc
