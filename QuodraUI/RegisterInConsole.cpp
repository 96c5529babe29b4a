#include "RegisterInConsole.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "ClientSettings.h"
#include "IpcCmdsQuodra.h"
#include "Log.h"
#include "RegHelper.h"
#include "Service.h"
#include "Settings.h"
#include "SvcProxy.h"

namespace {

// What the signal handler needs to put the terminal back; set only while
// a TerminalEchoOff is active.
int g_echoFd = -1;
struct termios g_savedTermios;
const int ECHO_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_oldActions[sizeof ECHO_SIGNALS / sizeof ECHO_SIGNALS[0]];

extern "C" void restoreEchoAndDie(int sig) {
    if (g_echoFd >= 0)
        tcsetattr(g_echoFd, TCSANOW, &g_savedTermios);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Reads one blank-separated word; empty once the input has ended.
std::string readWord() {
    std::string word;
    if (!(std::cin >> word))
        word.clear();
    return word;
}

class SvcRegProc : public Ipc::CmdProcessorQuodraI {
public:
    explicit SvcRegProc(Ipc::SvcProxy* proxy) : proxy(proxy) {}

    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override {
        // Whatever a step throws ends the run, so the waiting thread always
        // gets its result.
        try {
            cmd->accept(*this);
        } catch (const std::exception& e) {
            LOG_ERR("Terminal registration failed handling the " << cmd->name() << " reply. " << e.what());
            finish(false, e.what());
        }
    }

    bool errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override {
        cmd.reset();
        finish(false, text);
        return false;
    }

    void visit(Ipc::GetCfg& cmd) override {
        settings = cmd.pSetts();
        if (isNodeRegistered(*settings)) {
            finish(true, Service::TERM4SVC + " already registered");
            return;
        }
        std::cout << "\nRegistration email: " << std::flush;
        const std::string email = readWord();
        std::cout << "Account ID: " << std::flush;
        const std::string account = readWord();
        std::string code;
        {
            // Off before the prompt shows, so that a code typed as soon as
            // it appears is never echoed.
            TerminalEchoOff echoOff(STDIN_FILENO);
            std::cout << "Registration code: " << std::flush;
            code = readWord();
        }
        std::cout << "\nUpload node registration... " << std::flush;
        regHelper = std::make_unique<RegHelper>(*settings);
        send(regHelper->genReqCmd(self(), account.c_str(), email.c_str(), code.c_str()));
    }

    void visit(Ipc::ServerRequest& cmd) override {
        std::string text;
        if (!regHelper->parseResponse(cmd.jCall, text)) {
            finish(false, text);
            return;
        }
        std::cout << "Success.\nResetting " << Service::TERM4SVC << " ..." << std::flush;
        send(std::make_shared<Ipc::Pause>(self(), false));
    }

    // The pause reply is not examined: a service that is paused already
    // refuses the pause, and the settings must be saved all the same.
    void visit(Ipc::Pause&) override { send(std::make_shared<Ipc::SaveCfg>(self(), *settings)); }

    void visit(Ipc::SaveCfg& cmd) override {
        if (cmd.ok)
            send(std::make_shared<Ipc::Resume>(self()));
        else
            finish(false, cmd.msg);
    }

    void visit(Ipc::Resume& cmd) override { finish(cmd.ok, cmd.msg); }

    // Prints the final line and sets the exit code, once per run.
    void finish(bool ok, const std::string& msg) {
        std::unique_lock<std::mutex> lock(mutex);
        if (exitCode != PENDING)
            return;
        std::cout << "\nQuodra registration finished with ";
        if (ok)
            std::cout << "success." << (msg.empty() ? "" : " ") << msg;
        else
            std::cout << "failure: " << msg;
        std::cout << std::endl;
        exitCode = ok ? 0 : 1;
        done.notify_all();
    }

    // Blocks until the run has ended.  Returns: the exit code.
    int wait() {
        std::unique_lock<std::mutex> lock(mutex);
        while (exitCode == PENDING)
            done.wait(lock);
        return exitCode;
    }

    void start() { send(std::make_shared<Ipc::GetCfg>(self())); }

    // Set right after construction: the processor's own shared pointer,
    // handed to the commands it sends.
    std::weak_ptr<SvcRegProc> weakSelf;

private:
    static constexpr int PENDING = INT_MIN;

    std::shared_ptr<SvcRegProc> self() { return weakSelf.lock(); }

    void send(std::shared_ptr<Ipc::CmdI> cmd) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (exitCode != PENDING)
                return;
        }
        proxy->sendCmd(std::move(cmd));
    }

    Ipc::SvcProxy* proxy;
    int exitCode = PENDING;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<RegHelper> regHelper;
    std::mutex mutex;
    std::condition_variable done;
};

}  // namespace

TerminalEchoOff::TerminalEchoOff(int fd) {
    struct termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0)
        return;
    g_savedTermios = t;
    g_echoFd = fd;
    struct sigaction sa = {};
    sa.sa_handler = restoreEchoAndDie;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof ECHO_SIGNALS / sizeof ECHO_SIGNALS[0]; ++i)
        sigaction(ECHO_SIGNALS[i], &sa, &g_oldActions[i]);
    t.c_lflag &= ~tcflag_t(ECHO);
    t.c_lflag |= ECHONL;
    m_active = tcsetattr(fd, TCSANOW, &t) == 0;
    if (!m_active) {
        for (size_t i = 0; i < sizeof ECHO_SIGNALS / sizeof ECHO_SIGNALS[0]; ++i)
            sigaction(ECHO_SIGNALS[i], &g_oldActions[i], nullptr);
        g_echoFd = -1;
    }
}

TerminalEchoOff::~TerminalEchoOff() {
    if (!m_active)
        return;
    tcsetattr(g_echoFd, TCSANOW, &g_savedTermios);
    for (size_t i = 0; i < sizeof ECHO_SIGNALS / sizeof ECHO_SIGNALS[0]; ++i)
        sigaction(ECHO_SIGNALS[i], &g_oldActions[i], nullptr);
    g_echoFd = -1;
}

int registerInConsole() {
    std::cout << "Quodra registration checking " << Service::TERM4SVC << " configuration... " << std::flush;
    const ClientSettings& cs = ClientSettings::inst();
    int rc;
    {
        Ipc::SvcProxy proxy(cs.svcHost, cs.svcPort, cs.timeouts);
        std::shared_ptr<SvcRegProc> proc = std::make_shared<SvcRegProc>(&proxy);
        proc->weakSelf = proc;
        proc->start();
        rc = proc->wait();
    }
    return rc;
}
