/*
 * Starts the desktop client: describes and parses the command line, then builds the main window or
 * refuses to run. wxApp::OnInit() calls back into OnInitCmdLine() and OnCmdLineParsed(), so the
 * switches and paths are in the fields when OnInit() goes on to use them. The static list
 * `unsendable` has to be filled before that, because it both keeps paths from being collected and
 * makes OnInit() stop with a message. Accepted paths wait for the main window's start sequence
 * before a drop dialog opens for them.
 */
#include "QuodraUIApp.h"

#include <exception>

#include <wx/image.h>
#include <wx/log.h>

#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "Log.h"
#include "MainFrame.h"
#include "MsgBox.h"
#include "Service.h"
#include "Utf8.h"
#include "WxStrings.h"

// This form of the macro defines no main(), so the program supplies its own and enters wxWidgets
// from there.
wxIMPLEMENT_APP_NO_MAIN(QuodraUIApp);

const char* const QuodraUIApp::POSTINSTALL_CMD_ARG = "r";
const char* const QuodraUIApp::NOUI_CMD_ARG = "noui";
const char* const QuodraUIApp::MOVE_FILES_CMD_ARG = "m";

namespace {

// The text is built at the first call, not at program load, and then lives on: the static switch
// table keeps a bare pointer into it.
const std::string& REG_SWITCH_DESCR() {
    static const std::string text = "Register " + Service::TERM4SVC + " in console/terminal (ignored in GUI)";
    return text;
}

}  // namespace

std::string dumpArgs(int argc, char** argv) {
    std::string list;
    // Starts at 1 to pass over the program name; the arguments -m and /tmp/a give "-m", "/tmp/a"
    // with the quotes included.
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            list += ", ";
        list += '"';
        list += argv[i];
        list += '"';
    }
    return list;
}

// Switches are tested like paths, since this works on the raw arguments and knows nothing of their
// meaning.
std::vector<std::string> unsendableArgs(int argc, char** argv) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!utf8::isValid(arg))
            names.push_back(utf8::escaped(arg));
    }
    return names;
}

std::string unsendableMessage(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names)
        list += "\n\"" + name + "\"";
    return "Nothing was sent. These names are not valid UTF-8 text and cannot be sent:" + list +
           "\nPlease rename them and try again.";
}

std::vector<std::string> QuodraUIApp::unsendable;

QuodraUIApp::QuodraUIApp() {
    // The application object is constructed before OnInit() runs, so the setting already governs
    // trace lines written while the command line is parsed.
    g_LogVerbose = ClientSettings::inst().preInitTrace;
}

void QuodraUIApp::initCmdLineParser(wxCmdLineParser& parser) {
    // The parser reads entries up to wxCMD_LINE_DESC_END, so new ones belong before it. The two
    // parameter flags together accept no path, one or several.
    static const wxCmdLineEntryDesc theOnlySupportedSwitches[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Show this description", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_SWITCH, POSTINSTALL_CMD_ARG, "register", REG_SWITCH_DESCR().c_str(), wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, NOUI_CMD_ARG, "no_windows", "Hide all app windows", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, MOVE_FILES_CMD_ARG, "move", "Move file(s) instead of copy (default is copy)",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_PARAM, nullptr, nullptr, "file/folder", wxCMD_LINE_VAL_STRING,
         wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE},
        wxCMD_LINE_DESC_END};
    parser.AddUsageText(
        wxString::FromUTF8("Velmo Client app for configuring and sending files to Quodra " + Service::TERM4SVC));
    parser.SetDesc(theOnlySupportedSwitches);
}

bool QuodraUIApp::OnInit() {
    // Has to come first, as this call does the parsing. It also gives false when help was asked
    // for or the command line was wrong.
    if (!wxApp::OnInit()) {
        LOG_ERR("UI framework initialization failed ");
        MsgBox::show("Cannot start the application.\n\nContact customer service for help.", MsgBox::ALERT_BOX, nullptr,
                     "Quodra Configuration");
        return false;
    }
    if (!unsendable.empty()) {
        const std::string text = unsendableMessage(unsendable);
        LOG_ERR(text);
        MsgBox::show(utf8ToWxS(text), MsgBox::ERROR_BOX, nullptr);
        return false;
    }
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);  // the image list owns it

    mainFrame = new MainFrame();  // top-level windows belong to the framework
    SetTopWindow(mainFrame);
    mainFrame->delayShow();
    if (!files.empty()) {
        // The drop checks the node only once the start sequence has led it
        // through registration (and the connection through its retry).
        MainFrame* frame = mainFrame;
        // The callback may run after OnInit() has returned, so it captures copies of the frame
        // pointer, the paths and the mode.
        const wxArrayString paths = files;
        const DropFilesDlg::DropHow how = move ? DropFilesDlg::DropHow::move : DropFilesDlg::DropHow::copy;
        mainFrame->afterStartSequence([frame, paths, how] {
            new DropFilesDlg(frame, paths, how);  // it destroys itself
        });
    }
    return true;
}

int QuodraUIApp::OnExit() {
    LOG_INFO("Exiting the instance");
    return wxApp::OnExit();
}

void QuodraUIApp::OnInitCmdLine(wxCmdLineParser& parser) {
    initCmdLineParser(parser);
}

bool QuodraUIApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    if (parser.Found(POSTINSTALL_CMD_ARG))
        LOG_INFO("QuodraUI started after installation");
    // Set while wxApp::OnInit() is still parsing, so the flag stands before OnInit() shows a
    // refusal or builds the window.
    if (parser.Found(NOUI_CMD_ARG)) {
        LOG_INFO("QuodraUI started without showing any UI");
        noUI = true;
    }
    // A refused command line hands nothing over (OnInit says why).
    if (parser.GetParamCount() == 0 || !unsendable.empty())
        return true;
    for (size_t i = 0; i < parser.GetParamCount(); ++i) {
        const wxString path = parser.GetParam(i);
        files.Add(path);
        LOG_INFO("App started to drop file: " << wxS2Str(path));
    }
    // Reached only with at least one accepted path; the move switch alone leaves both flags false.
    move = parser.Found(MOVE_FILES_CMD_ARG);
    dropOnly = true;
    return true;
}

bool QuodraUIApp::OnExceptionInMainLoop() {
    std::string text;
    try {
        // Rethrows the exception now being handled so that its type can be told apart. Outside an
        // active catch block a bare throw would end the program through std::terminate().
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "Unknown error";
    }
    LOG_ERR("Main UI loop exited forcefully. " << text);
    // The text is data, never a format.
    wxLogError("%s", "Exiting application prematurely. Please check service or contact customer support.\nError: " +
                         utf8ToWxS(text));
    return false;
}
