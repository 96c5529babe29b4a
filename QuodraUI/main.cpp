// QuodraUI: the desktop client.  From a terminal the command line is parsed
// here, so that help, a bad switch and the terminal registration need no
// display; otherwise the window framework runs the application.

#include <unistd.h>

#include <memory>

#include <wx/cmdline.h>
#include <wx/init.h>
#include <wx/msgout.h>

#include "Log.h"
#include "QuodraUIApp.h"
#include "RegisterInConsole.h"
#include "WxStrings.h"

namespace {

// The framework's messages (usage, parse errors) go to standard error while
// it lives; the default output comes back afterwards.
class StderrMessages {
public:
    StderrMessages() : m_old(wxMessageOutput::Set(&m_stderr)) {}
    ~StderrMessages() { wxMessageOutput::Set(m_old); }
    StderrMessages(const StderrMessages&) = delete;
    StderrMessages& operator=(const StderrMessages&) = delete;

private:
    wxMessageOutputStderr m_stderr;
    wxMessageOutput* m_old;
};

// Returns: -1 after help or a command-line error, the result of the terminal
// registration for the register switch, and 0 when the window run is to
// follow.
int parseInTerminal(int argc, char** argv, bool& windowRun) {
    windowRun = false;
    StderrMessages toStderr;
    wxCmdLineParser parser(argc, argv);
    QuodraUIApp::initCmdLineParser(parser);
    if (parser.Parse(true) != 0)
        return -1;
    if (parser.Found(QuodraUIApp::POSTINSTALL_CMD_ARG))
        return registerInConsole();
    windowRun = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    useUtf8Paths();
    if (!isatty(STDIN_FILENO)) {
        LOG_INFO("Started with " << (argc - 1) << " argument(s): " << dumpArgs(argc, argv));
        return wxEntry(argc, argv);
    }
    LOG_INFO("Started in console with " << (argc - 1) << " argument(s): " << dumpArgs(argc, argv));
    bool windowRun = false;
    const int rc = parseInTerminal(argc, argv, windowRun);
    if (!windowRun)
        return rc;
    return wxEntry(argc, argv);
}
