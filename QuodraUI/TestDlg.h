#pragma once

// The modal window that runs the service's configuration test on a set of
// settings (saved or not) and shows the result lines as they arrive,
// coloured by kind, then a test of its own on the client's log folder and a
// one-line verdict.  Its one button stops a running test and starts it
// again.  The window talks to the service on a proxy of its own, owned by
// its reply processor and present only while a test runs.  Everything runs
// on the GUI thread.

#include <deque>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "CfgTestCmd.h"
#include "Settings.h"
#include "SvcCmdProcessor.h"
#include "SvcProxy.h"
#include "wxDialogExtra.h"

class MainFrame;

class TestDlg : public wxDialogExtra {
public:
    enum : int {
        ID_TXT_OUT = 6059,
        ID_BTN = 6060,
    };

    // The kind of a result line, told by its beginning.
    enum class LineKind { error, warning, pass, description, other };

    // Receives the test's lines and transfer failures on the GUI thread
    // (made with SvcCmdProcessor::create, so its end, and the end of the
    // proxy it owns, always runs on the GUI thread).  Counts as a pending
    // request of the main window while it exists.
    class SvcCmdProc : public WindowCmdProcessor<TestDlg> {
    public:
        using SvcCmdProcessor::visit;

        // Takes: the main window and the test window (not owned).
        SvcCmdProc(MainFrame* mainFrame, TestDlg* dlg);
        // Destroys the proxy, if any (joins its I/O thread).
        ~SvcCmdProc() override;

        // One line of the current run, or its end (no line left).  Lines of
        // an earlier run, still on their way after Stop, are ignored.
        void visit(Ipc::TestCfg& cmd) override;

        // A transfer failure of the current run's command: the
        // communication failure box, unless the run was stopped.  Failures
        // of an earlier run's command are ignored.  Returns: false.
        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

        // Returns: the window's own connection, null while no test runs.
        Ipc::SvcProxy* connection() override;

    private:
        // The window starts and stops the runs on these.
        friend class TestDlg;

        // The window's own connection; present while a test runs.
        std::unique_ptr<Ipc::SvcProxy> m_proxy;
        // Set by stop: the forced disconnect's transfer error is expected.
        bool m_stopped = false;
        // The line queue of the current run's command (tells its lines and
        // failures from an earlier run's).
        std::shared_ptr<Ipc::TestCfg::SharedRespMsgs> m_current;
    };

    // Takes: the settings under test (kept alive by the caller while the
    // window exists), the parent dialog and the main window (its proxy
    // gives host, port, time-outs and handshake; its title is the caption
    // of the failure box).  Builds the window and starts the first run.
    TestDlg(const Settings& settings, wxWindow* parent, MainFrame* mainFrame);
    // Ends a run still under way, releases the processor.
    ~TestDlg() override;

    // Begins a run on a new connection: clears the output, label "Stop",
    // busy cursor, sends the test command.
    void start();
    // Ends a run, finished or not: drops the busy cursor, disconnects and
    // destroys the proxy (when there is one), label "Test Again".
    void stop();
    // Redraws the output area from the result lines, with the verdict when
    // `finished` (which also clears them).  Nothing while hidden.
    void refreshResult(bool finished);
    // Writes one line in the style of its kind, raising `errSeen` or
    // `warnSeen`; a line of no known kind is skipped when
    // `hideAnnouncements`.
    void addTestOutLine(const std::string& line, bool hideAnnouncements, bool& errSeen, bool& warnSeen);
    // Appends `line` to the result lines and redraws.
    void addResLine(const std::string& line);
    // The window's own log folder test: an announcement, then the pass
    // line or reportChkLogDirError.
    void testLogFromUI();
    // The warning and the two description lines of a failed log folder
    // test of `dir` with `error`.
    void reportChkLogDirError(const boost::filesystem::path& dir, const std::string& error);

    // Whether a run is under way (the processor holds a proxy).
    bool running() const { return m_svcCmdProc && m_svcCmdProc->m_proxy; }

    // Returns: the window's reply processor; empty once the window has
    // closed.
    std::shared_ptr<SvcCmdProc> processor() const { return m_svcCmdProc; }

    // ---- pure rules --------------------------------------------------------

    // Returns: the kind of `line` by its prefix, tried in the order error,
    // warning, pass, description.
    static LineKind lineKind(const std::string& line);

    // Returns: the verdict text after a finished run.
    static std::string verdict(bool errSeen, bool warnSeen);

    // At the end of the service's stream: when no line of `lines` carries a
    // known prefix, the run tested nothing.  Then a last line without a
    // prefix (the refusal "Invalid configuration! No tests executed") gets
    // the error prefix, and an empty list gets the error line
    // "No tests executed".  Other lists stay as they are.
    static void markUntested(std::deque<std::string>& lines);

    // The window's own test of `dir`: creates a new file of a unique name
    // there (exclusively, never through a link), writes a word into it,
    // reads it back and removes it; the file never stays behind except
    // when its removal fails.  Returns: the error text, empty when all
    // passed.  Never throws.
    static std::string checkLogDir(const boost::filesystem::path& dir);

private:
    void OnBtn(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    std::shared_ptr<SvcCmdProc> m_svcCmdProc;
    const Settings& m_settings;
    MainFrame* const m_mainFrame;
    wxTextCtrl* m_txtOut = nullptr;
    wxButton* m_btn = nullptr;
    std::unique_ptr<wxBusyCursor> m_busyCursor;
    std::deque<std::string> m_resLines;

    wxDECLARE_EVENT_TABLE();
};
