// QuodraUI: the desktop client.  From a terminal the command line is parsed
// here, so that help, a bad switch and the terminal registration need no
// display; otherwise the window framework runs the application.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The command line as wide strings converted from UTF-8, whatever the
// environment's locale says: under LANG=C the framework's own conversion
// would turn each byte of a non-ASCII path into a character of its own.
// Bytes that are not UTF-8 become U+FFFD.
class WideArgs {
public:
    WideArgs(int argc, char** argv) {
        for (int i = 0; i < argc; ++i)
            m_args.push_back(utf8ToWxS(argv[i]).ToStdWstring());
        for (std::wstring& a : m_args)
            m_ptrs.push_back(&a[0]);
        m_ptrs.push_back(nullptr);
        m_argc = argc;
    }
    WideArgs(const WideArgs&) = delete;
    WideArgs& operator=(const WideArgs&) = delete;

    int& argc() { return m_argc; }
    wchar_t** argv() { return m_ptrs.data(); }

private:
    std::vector<std::wstring> m_args;
    std::vector<wchar_t*> m_ptrs;
    int m_argc = 0;
};

// Returns: -1 after help or a command-line error, the result of the terminal
// registration for the register switch, and 0 when the window run is to
// follow.
int parseInTerminal(WideArgs& args, bool& windowRun) {
    windowRun = false;
    StderrMessages toStderr;
    wxCmdLineParser parser(args.argc(), args.argv());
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
    // The log names the user's documents: nobody else reads it.
    Log::keepPrivate();
    useUtf8Paths();
    WideArgs args(argc, argv);
    // Checked on the bytes: the wide arguments have lost what was not UTF-8.
    QuodraUIApp::unsendable = unsendableArgs(argc, argv);
    if (!isatty(STDIN_FILENO)) {
        LOG_INFO("Started with " << (argc - 1) << " argument(s): " << dumpArgs(argc, argv));
        return wxEntry(args.argc(), args.argv());
    }
    LOG_INFO("Started in console with " << (argc - 1) << " argument(s): " << dumpArgs(argc, argv));
    bool windowRun = false;
    const int rc = parseInTerminal(args, windowRun);
    if (!windowRun)
        return rc;
    if (!QuodraUIApp::unsendable.empty()) {
        const std::string text = unsendableMessage(QuodraUIApp::unsendable);
        LOG_ERR(text);
        fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    return wxEntry(args.argc(), args.argv());
}
