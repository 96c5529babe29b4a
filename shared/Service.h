#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "NoCopyAssign.h"

// The daemon host: turns one program into a Linux system service.  The
// program hands its daemon object and command line to Service::main, which
// runs the daemon (no argument, or "-test" in a terminal) or carries out one
// of the verbs install, uninstall, start and stop against the system's
// service manager (systemd, else SysV init.d).  A run installs the crash
// report, and stops the daemon cleanly on SIGTERM or SIGINT.
//
// Every fixed system location (the log folder, the systemd unit folder, the
// init.d folder) honours QUODRA_ROOT; the service manager's commands are
// looked up along PATH.
class Service : private NoCopyAssignMove {
public:
    // The interface a daemon implements.
    class I : public NoCopyAssignMove {
    public:
        // Preparation every verb needs.  Returns: false to refuse the verb.
        // Base: true.
        virtual bool init4Upkeep();
        // Preparation of a run.  Returns: false to end the run before
        // svcMain.  Base: init4Upkeep().
        virtual bool initSvc();
        // Runs the daemon on the calling (main) thread; returns once it has
        // stopped.
        virtual void svcMain() = 0;
        // Asks svcMain to return.  Called on the signal thread, possibly
        // before svcMain has started.
        virtual void signalStop() = 0;
        // The service name: unit file, init script, service manager argument.
        virtual const std::string& svcName() const = 0;
        // A description; the host does not read it.  Base: empty text.
        virtual const std::string& svcDescription() const;
        // The program that the service manager starts.  Base: this
        // executable's full path.
        virtual const boost::filesystem::path& fullPathToSvcExe() const;
        virtual ~I();
    };

    // "daemon": the word for the service in every text of the host.
    static const std::string TERM4SVC;
    // "-test": the test-run verb.
    static const std::string TEST_MODE_ARG;

    // Returns: the process-wide host, built on first use.
    static Service* inst();

    // The whole life of the program: takes over `impl`, carries out the
    // command line, reports errorText (standard error and log) and infoText
    // (standard output and log).
    // Returns: 1 when an error was reported, else 0 (the exit status).
    // Throws: whatever the implementation throws.
    int main(int argc, const char** argv, std::unique_ptr<I> impl);

    // Carries out a verb of the command line.  Returns: true when the daemon
    // is to run afterwards (no verb, or "-test" as the last argument).
    bool checkProgramArgs(int argc, const char** argv);

    // Replaces infoText with the usage text.
    void setUsage();

    // The four verbs: initialise the implementation for upkeep, do the work,
    // report through errorText and infoText.
    void callInstall();
    void callUninstall();
    // Waits `seconds` first when not 0.
    void callStartOSSvc(unsigned long seconds);
    void callStopOSSvc();

    // The work of the verbs against the service manager.  Each sets
    // errorText to its failure text (empty on success).
    // Returns: true when errorText is empty.
    bool install();
    bool uninstall();
    bool startOSSvc();
    bool stopOSSvc();

    // Starts "<service executable> start <seconds>" without waiting for it;
    // that process waits and then starts the installed service.
    void queueOSSvcStartAfter(unsigned int seconds);

    // One run of the daemon under the service manager, or in the terminal.
    // Failures set errorText (as a service also the usage).
    void runAsService();
    void runInConsole();

    // Forwards to the implementation's signalStop(), when one is held.
    void signalStop();

    // Returns: false: the service runs under the manager's default account.
    static bool canSetSvcCredentials();
    // Returns: false.
    static bool installNeedsPass();

    virtual ~Service();

private:
    Service();

    bool testMode = false;
    std::unique_ptr<I> impl;
    std::string accountUser;
    std::string accountPassword;
    std::string errorText;
    std::string infoText;

    // Guards `impl` against the signal thread: a signal that arrives while
    // the run ends must not reach a deleted implementation.
    std::mutex implMutex;
};
