#pragma once

// The desktop client's application object and its command line: switches
// h/help, r/register, noui/no_windows, m/move, then any number of file or
// folder paths.  The same description serves the terminal run in main()
// and the window run here.

#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/cmdline.h>

class MainFrame;

// Returns: every argument after the program name in double quotes, joined
// by ", "; empty when there is none.  The arguments are written as their
// bytes are.  Never throws (but std::bad_alloc).
std::string dumpArgs(int argc, char** argv);

// Returns: the arguments after the program name that are not valid UTF-8,
// each shown with its stray bytes escaped (utf8::escaped), in their order.
// Such a name cannot travel to the service, whose commands carry UTF-8 only.
// Never throws (but std::bad_alloc).
std::vector<std::string> unsendableArgs(int argc, char** argv);

// Returns: the refusal of a command line naming `names` (from
// unsendableArgs, not empty): which names cannot be sent and that they are
// to be renamed.
std::string unsendableMessage(const std::vector<std::string>& names);

class QuodraUIApp : public wxApp {
public:
    // Short names by which the code asks the parser for the switches.
    static const char* const POSTINSTALL_CMD_ARG;  // "r"
    static const char* const NOUI_CMD_ARG;         // "noui"
    static const char* const MOVE_FILES_CMD_ARG;   // "m"

    // All fields are set before the main window is built; GUI thread.
    bool dropOnly = false;  // paths were given on the command line
    bool noUI = false;      // no window and no message box in this run
    bool move = false;      // the move switch (read only with paths)
    wxArrayString files;    // the command line's paths, in their order
    MainFrame* mainFrame = nullptr;  // owned by the framework
    // Set by main() before the framework starts: the command line's names
    // that are not UTF-8 (unsendableArgs).  Then the run only shows the
    // refusal and ends.
    static std::vector<std::string> unsendable;

    // Loads the client settings (ClientSettings::inst()) and switches trace
    // logging on from their preInitTrace: the only place tracing starts
    // before the client has talked to the service.
    QuodraUIApp();

    // Adds the usage text, then the table of switches and parameters.
    static void initCmdLineParser(wxCmdLineParser& parser);

    // Parses the command line (help or an error show the usage and give
    // false after an error box "Cannot start the application..."); with
    // unsendable names logs and shows (not with the no-windows switch) their
    // refusal and returns false, so nothing is sent.  Otherwise creates
    // the main window, has it show itself once the event loop runs, and
    // opens a drop dialog for the paths given once the main window's start
    // sequence has ended.
    bool OnInit() override;

    // Writes "Exiting the instance".
    int OnExit() override;

    void OnInitCmdLine(wxCmdLineParser& parser) override;

    // Takes the switches and paths into the fields above, with one
    // information line for each of the register and no-windows switches and
    // for each path; takes no path when `unsendable` is not empty.
    // Returns: true.
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    // An exception escaped an event handler: writes an error line, reports
    // the exception's text through the framework's error log (shown to the
    // user) and returns false, which ends the main loop.  Called inside the
    // framework's catch block.
    bool OnExceptionInMainLoop() override;
};

wxDECLARE_APP(QuodraUIApp);
