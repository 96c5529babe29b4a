#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "IpcCmdsQuodra.h"
#include "LogRateGate.h"
#include "PeerQuota.h"
#include "PeerRules.h"
#include "Settings.h"
#include "ThreadPool.h"
#include "zjson.h"

namespace Ipc {
class SvcStub;
}

class QuodraSvc;

// The service's end of the IPC link with the desktop client: it owns the IPC
// server (Ipc::SvcStub), builds each received command through its factory
// and, as the commands' processor, answers each finished request.  Created
// once by the first successful initSvc(); held by shared pointers (the
// service and every command in transfer).
class IpcListener : public Ipc::CmdProcessorQuodraI {
public:
    // The answer to a remote peer that may not configure the service.
    static const char* const REMOTE_CFG_REFUSED_MSG;
    // The answer to a peer on this machine whose account may not change or
    // control the service: neither root, nor the service's own account, nor
    // a member of the administrators' group (set when building), nor found
    // at all; and to a peer whose end or account cannot be read.
    static const char* const NOT_ADMIN_REFUSED_MSG;

    // Returns: the answer text of a refusal (one of the two above); null for
    // none.  Never throws.
    static const char* refusalText(CfgRefusal refusal);

    // Takes: the service, which outlives the listener.  Copies its current
    // settings; no IPC server yet.  Must be owned by a shared pointer before
    // the first onSvcInited() (the commands share it).
    explicit IpcListener(QuodraSvc& svc);

    // stop(), then the settings copy goes.
    ~IpcListener() override;

    // Takes over freshly loaded settings and opens the IPC server, or opens
    // it anew when its port or IPv4 setting changed.  Never joins the old
    // server's threads on the calling thread while it holds the service's
    // state lock.  Throws when the port cannot be opened.
    void onSvcInited(std::shared_ptr<const Settings> settings);

    // Closes the server and every connection, and waits for their threads.
    // A server call relayed or a configuration test under way is cut first
    // (see serving()), so that none holds the service's stop.  Must not run
    // on a thread of the IPC server.
    void stop();

    // False once stop() has begun: the network requests of the commands
    // (relayed calls, the configuration test's) ask it to go on.
    bool serving() const { return !m_stopping; }

    // The port the IPC server listens on (0 while closed).
    unsigned short port() const;

    // Takes: a tag byte read from a connection.
    // Returns: the command for that tag with this listener as its processor
    // (a ping without one); an empty pointer, after an error line, for a tag
    // no command has.  Never throws but for memory.
    std::shared_ptr<Ipc::CmdI> cmdFactory(uint8_t tag);

    // Handles a command whose request has arrived, then lets its server send
    // the reply.  A command whose handling fails unexpectedly is failed
    // instead, which closes its connection.  Never throws.
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override;

    // Logs the warning "Ipc <name> request transmission failure! <text>",
    // through the gate of the peer's refusal lines (admitRefusalLine).
    // Returns: false.
    bool errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

    // The handling of each command, on the IPC server's thread of the
    // command's connection; each fills the command's reply.  A request that
    // makes no sense gets a refusal in the reply (ok false with a text, an
    // "error" member, one result line).  Anything else they throw,
    // dispatch() catches.
    void visit(Ipc::IsRunning& cmd) override;
    void visit(Ipc::GetCfg& cmd) override;
    void visit(Ipc::SaveCfg& cmd) override;
    void visit(Ipc::Pause& cmd) override;
    void visit(Ipc::Resume& cmd) override;
    void visit(Ipc::ServerRequest& cmd) override;
    void visit(Ipc::TestCfg& cmd) override;
    void visit(Ipc::FileDrop& cmd) override;
    void visit(Ipc::GetUploads& cmd) override;
    using Ipc::CmdProcessorQuodraI::visit;

    // One relayed call: prepares the calling thread's web handle with `cfg`,
    // POSTs `envelope` to `url` and reads the reply as a JSON object; cut
    // when the listener stops serving.
    // Returns: the reply, or an empty object after a warning line on any
    // failure.  Never throws but for memory.
    json::Object sendSrvReqTo(const Inet::InetCfg& cfg, const std::string& url, const json::Object& envelope) const;

private:
    // The settings copy (port, IPv4 flag, idle limit, incoming folder,
    // remote configuration): an immutable snapshot.
    std::shared_ptr<const Settings> settingsCopy() const;
    // Who is at the other end of a connection.
    struct PeerIdentity {
        PeerKind kind = PeerKind::unreadable;
        // The account the kernel's socket table names for a peer of this
        // machine.
        std::optional<uint32_t> uid;
    };
    // Takes: a connection, on any thread.
    // Returns: its peer's account, asked of the kernel's socket table
    // whatever address the peer used (a client of this machine may reach
    // the service through any of its addresses, not only loopback), and its
    // kind (peerKindOf).  The one way the listener tells peers apart, for
    // what they may do and for what they may hold.  Never throws but for
    // memory.
    static PeerIdentity identifyPeer(const Ipc::Socket& sock);

    // Who sent a command and what it may do.
    struct PeerJudgement {
        PeerKind kind = PeerKind::unreadable;
        PeerAccountFacts account;
        CfgRefusal refusal = CfgRefusal::unreadablePeer;
        // Who the peer counts as (peerKeyOf).
        std::string peerName;
    };

    // Takes: a command, on its connection's thread.
    // Returns: who its peer is (peerKindOf: the kernel's socket table asked
    // whatever address the peer used, per command, for a client that has
    // closed its end by now is no longer vouched for) and whether it may
    // change or control the service (judgeCfgAccess).  Logs nothing.  Never
    // throws but for memory.
    PeerJudgement judgePeer(const Ipc::CmdI& cmd) const;

    // Takes: a command that changes or controls the service (save, pause,
    // resume, the configuration test, a server call with web settings of
    // its own), on its connection's thread.
    // Returns: the refusal its peer gets (judgePeer).  A refusal is logged
    // as a warning naming the command and the peer (the uid of one on this
    // machine, the address of a remote one), at most once a second for one
    // peer (admitRefusalLine); the next line, or a line of its own within
    // two seconds, says how many were left out.  Never throws but
    // for memory.
    CfgRefusal cfgRefusal(const Ipc::CmdI& cmd) const;

    // Takes: who a refused peer counts as (PeerKey::name).
    // Returns: the count of that peer's refusal lines held back since its
    // last one, when a line about this refusal may be written now (at most
    // one a second per peer, whatever it was refused); nothing when it is
    // held back and only counted.  Any thread.  Never throws but for memory.
    std::optional<uint64_t> admitRefusalLine(const std::string& peerName) const;

    // Has writeHeldBack() run a second from now, unless it is set to run
    // already or the listener stops: called when a refusal line is held
    // back, so that an idle service never wakes for it.  Any thread.
    void lookForHeldBackSoon() const;

    // Writes the counts of refusal lines held back for peers that have been
    // quiet for a second (this listener's and its quota's), and looks again
    // a second later while any are still held.  On m_upkeep's thread.
    void writeHeldBack() const;

    // The settings whose passwords and key count as stored: the settings file, or
    // the service's current settings when the file cannot be read.
    std::shared_ptr<const Settings> storedSettings() const;

    QuodraSvc& m_svc;
    // Guards the server pointers and the settings copy against readers on
    // other threads.
    mutable std::mutex m_mutex;
    std::unique_ptr<Ipc::SvcStub> m_stub;
    // Servers replaced while the state lock was held: stopped at once,
    // joined by stop() on a thread that holds no lock.
    std::vector<std::unique_ptr<Ipc::SvcStub>> m_retired;
    std::shared_ptr<const Settings> m_settings;
    std::atomic<bool> m_stopping{false};
    // Makes reading the stored passwords and writing the new file one step
    // among concurrent saves.
    std::mutex m_saveMutex;
    // The refusal warnings let through, per peer; cfgRefusal() is const and
    // runs on every IPC thread.
    mutable std::mutex m_refusalLogMutex;
    mutable LogRateGate m_refusalLog;

    // ---- bounds per peer (PeerQuota.h says what is bounded and why) ----
public:
    // The answer to a server call of a peer that has its share of relayed
    // calls under way.
    static const char* const RELAYS_BUSY_MSG;

private:
    // Takes: a connection just accepted, on the IPC server's accepting
    // thread.  Returns: false when its peer holds its share of connections;
    // otherwise true, the connection's ticket in its information slot.
    bool admitConn(Ipc::Socket& sock);
    // Takes: a command whose request has arrived, on its connection's
    // strand.  Returns: true for a server call, which is then relayed on the
    // relay threads, or refused at once when its peer has its share under
    // way; false for every other command.
    bool takeOverRelay(const std::shared_ptr<Ipc::CmdI>& cmd);
    // Returns: who the peer of `sock` counts as, its account read from the
    // kernel's socket table.
    static PeerKey peerKeyOf(const Ipc::Socket& sock);
    // Takes: a connection admitConn() took.  Returns: who its peer counts
    // as, from its ticket, for the bytes it makes the IPC server hold.
    static PeerKey admittedPeer(Ipc::Socket& sock);
    // Returns: who a peer found as `id`, at `addr`, counts as.
    static PeerKey peerKeyOf(const PeerIdentity& id, boost::asio::ip::address addr);
    // Returns: who the peer of `cmd` counts as (PeerKey::name).
    static std::string peerNameOf(const Ipc::CmdI& cmd);

    // From the descriptor limit in force when the listener is made (the
    // service raises it at its start).
    std::shared_ptr<PeerQuota> m_quota = std::make_shared<PeerQuota>(peerBudget(softDescriptorLimit()));
    // Guards handing relays to m_relays against stop() ending it.
    std::mutex m_relayMutex;
    bool m_relaysOpen = true;
    ThreadPool m_relays{RELAY_THREADS};

    // The look for held-back refusal counts, on a thread of its own so that
    // no relayed call that waits on a slow site holds it up.  The timer and
    // the flags are used under m_upkeepMutex only; stop() closes them.
    // Mutable: a refusal judged by a const check sets the look.
    ThreadPool m_upkeep{1};
    mutable std::mutex m_upkeepMutex;
    bool m_upkeepOpen = true;
    mutable bool m_heldBackLookSet = false;
    mutable boost::asio::steady_timer m_heldBackTimer{m_upkeep.ioContext};
};
