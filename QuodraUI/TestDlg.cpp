/*
 * Carries one configuration test at a time from the button to the verdict. start gives each run a
 * new command and remembers its reply queue; visit on the processor then takes the lines one by
 * one, and addResLine stores each and redraws the output. When the queue has no line left, visit
 * adds the window's own log folder test, has the verdict written and stops the run. stop destroys
 * the proxy, whose presence is what running, and so the button, goes by.
 */
#include "TestDlg.h"

#include <cstring>
#include <exception>
#include <random>

#include <wx/font.h>
#include <wx/wupdlock.h>
#include <boost/filesystem/operations.hpp>

#include "AppIcon.h"
#include "FolderProbe.h"
#include "Log.h"
#include "MainFrame.h"
#include "MsgBox.h"
#include "MsgsUItoSvc.h"
#include "Service.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

// clang-format off
wxBEGIN_EVENT_TABLE(TestDlg, wxDialogExtra)
    EVT_BUTTON(TestDlg::ID_BTN, TestDlg::OnBtn)
    EVT_CLOSE(TestDlg::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The generator is seeded once per process and then runs on, so repeated tests get new names.
// Twelve of the value's sixteen hex digits are used, lowest first: a value ending in 3a gives a
// name beginning "delme.a3".
std::string uniqueTestName() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string name = "delme.";
    uint64_t v = gen();
    for (int i = 0; i < 12; ++i, v >>= 4)
        name += hex[v & 0xf];
    return name + ".tst";
}

}  // namespace

// ---- pure rules --------------------------------------------------------------

TestDlg::LineKind TestDlg::lineKind(const std::string& line) {
    if (startsWith(line, Ipc::TST_LINE_START_ERR))
        return LineKind::error;
    if (startsWith(line, Ipc::TST_LINE_START_WARN))
        return LineKind::warning;
    if (startsWith(line, Ipc::TST_LINE_START_PASS))
        return LineKind::pass;
    if (startsWith(line, Ipc::TST_LINE_START_DESCR))
        return LineKind::description;
    return LineKind::other;
}

// An error outweighs any warning. With neither flag set the result is success, so a run that
// tested nothing would read as successful had markUntested not put in an error line first.
std::string TestDlg::verdict(bool errSeen, bool warnSeen) {
    if (errSeen)
        return "Configuration test failed!";
    if (warnSeen)
        return "Configuration test passed with warnings!";
    return "Configuration test successful.";
}

// One line of a known kind is enough to leave the list alone. Of "a" and "b", both without a
// prefix, only "b" is changed; the redraw then skips "a" and counts "b" as an error, so the
// verdict is failed.
void TestDlg::markUntested(std::deque<std::string>& lines) {
    for (const std::string& l : lines)
        if (lineKind(l) != LineKind::other)
            return;
    if (lines.empty())
        lines.push_back(Ipc::TST_LINE_START_ERR + "No tests executed");
    else
        lines.back() = Ipc::TST_LINE_START_ERR + lines.back();
}

std::string TestDlg::checkLogDir(const fs::path& dir) {
    try {
        boost::system::error_code ec;
        if (!fs::is_directory(dir, ec))
            return "Folder \"" + dir.string() + "\" does not exist.";
        // A fresh name each time: nothing is known in advance to plant.
        const FolderProbe::Result r = FolderProbe::run(dir, [](unsigned) { return uniqueTestName(); }, 16);
        if (r.removeErr)
            return r.error + " " + std::strerror(r.removeErr);
        return r.error;
    } catch (const std::exception& e) {
        return std::string("Exception: ") + e.what();
    }
}

// ---- reply processor -------------------------------------------------------------

TestDlg::SvcCmdProc::SvcCmdProc(MainFrame* mainFrame, TestDlg* dlg) : WindowCmdProcessor<TestDlg>(mainFrame, dlg) {}

TestDlg::SvcCmdProc::~SvcCmdProc() = default;

Ipc::SvcProxy* TestDlg::SvcCmdProc::connection() {
    return m_proxy.get();
}

void TestDlg::SvcCmdProc::visit(Ipc::TestCfg& cmd) {
    TestDlg* dlg = window();
    if (!dlg || cmd.respMsgs != m_current)
        return;
    std::string line;
    if (cmd.getRespLine(line)) {
        dlg->addResLine(line);
        return;
    }
    // This must come before the window's own folder test, whose pass or warning line has a known
    // prefix and would hide that the service tested nothing. The redraw follows both, so that the
    // verdict counts their lines.
    markUntested(dlg->m_resLines);
    dlg->testLogFromUI();
    dlg->refreshResult(true);
    dlg->stop();
}

bool TestDlg::SvcCmdProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    TestDlg* dlg = window();
    auto test = std::dynamic_pointer_cast<Ipc::TestCfg>(cmd);
    const bool ofCurrentRun = test && test->respMsgs == m_current;
    cmd.reset();
    if (m_stopped || !dlg || !ofCurrentRun)
        return false;
    LOG_WARN("Configuration test failed in transit. " << text);
    MsgBox::show("Service communication failure.\n\n" + utf8ToWxS(text), MsgBox::ALERT_BOX, dlg,
                 dlg->m_mainFrame->GetTitle());
    return false;
}

// ---- window ------------------------------------------------------------------------

TestDlg::TestDlg(const Settings& settings, wxWindow* parent, MainFrame* mainFrame)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Configuration Test"), m_settings(settings), m_mainFrame(mainFrame) {
    SetIcon(appIcon());
    m_svcCmdProc = SvcCmdProcessor::create<SvcCmdProc>(mainFrame, this);

    m_txtOut = new wxTextCtrl(this, ID_TXT_OUT, wxEmptyString, ConvertDialogToPixels(wxPoint(5, 5)),
                              ConvertDialogToPixels(wxSize(300, 160)), wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH);
    m_btn = new wxButton(this, ID_BTN, wxEmptyString, ConvertDialogToPixels(wxPoint(135, 140)));

    Fit();
    SetClientSize(GetClientSize() + ConvertDialogToPixels(wxSize(5, 5)));
    // start clears the text control, labels the button, which has no text until now, and sends
    // through the processor, so it must follow the creation of all three.
    start();
}

TestDlg::~TestDlg() {
    stop();
    m_svcCmdProc.reset();
    m_busyCursor.reset();
    m_resLines.clear();
}

void TestDlg::start() {
    m_resLines.clear();
    m_txtOut->Clear();
    m_btn->SetLabel("Stop");
    m_busyCursor.reset();
    m_busyCursor = std::make_unique<wxBusyCursor>();
    if (!m_svcCmdProc)
        return;
    m_svcCmdProc->m_stopped = false;

    auto cmd = std::make_shared<Ipc::TestCfg>(m_svcCmdProc, m_settings);
    // visit and errorInTransitGui compare against this queue, so it has to be in place before the
    // command is sent.
    m_svcCmdProc->m_current = cmd->respMsgs;
    if (!m_svcCmdProc->m_proxy) {
        const Ipc::SvcProxy* main = m_mainFrame->svcProxy();
        m_svcCmdProc->m_proxy = std::make_unique<Ipc::SvcProxy>(main->hostPort, main->timeouts, main->handshakeFactory);
    }
    m_svcCmdProc->sendCmd(cmd);
}

void TestDlg::stop() {
    m_busyCursor.reset();
    if (!m_svcCmdProc)
        return;
    // Set before the disconnect, so that a transfer error caused by it already finds the run
    // marked as stopped; start clears the flag again.
    m_svcCmdProc->m_stopped = true;
    if (m_svcCmdProc->m_proxy) {
        m_svcCmdProc->m_proxy->disconnect(true);
        m_svcCmdProc->m_proxy.reset();
    }
    m_btn->SetLabel("Test Again");
    m_btn->Enable();
}

void TestDlg::OnBtn(wxCommandEvent&) {
    if (running())
        stop();
    else
        start();
}

// The run is ended first because stop reaches the proxy and the button only while the processor is
// there. Once the processor is released, running is false and the destructor's call of stop
// returns early.
void TestDlg::OnClose(wxCloseEvent&) {
    if (running())
        stop();
    m_svcCmdProc.reset();
    closeDialog(wxID_CANCEL);
}

// The text is built anew on each call because a line shown earlier may have to vanish, so the
// flags start from false and the lines raise them again. Lines that arrive while the window is
// hidden stay in m_resLines for a later redraw.
void TestDlg::refreshResult(bool finished) {
    if (!IsShown())
        return;
    wxWindowUpdateLocker freeze(m_txtOut);

    m_txtOut->Clear();
    bool errSeen = false, warnSeen = false;
    // A line of no known kind shows only while it is the last: of three lines, it is skipped at
    // index 0 or 1 and written at index 2, where it tells what is going on now.
    for (size_t i = 0; i < m_resLines.size(); ++i)
        addTestOutLine(m_resLines[i], i + 1 < m_resLines.size(), errSeen, warnSeen);

    if (finished) {
        m_txtOut->SetDefaultStyle(wxTextAttr());
        wxTextAttr bold;
        bold.SetFont(wxFont(wxFontInfo(12).Family(wxFONTFAMILY_DEFAULT).Bold()));
        m_txtOut->SetDefaultStyle(bold);
        m_txtOut->AppendText("\n" + wxString(verdict(errSeen, warnSeen)));
        m_resLines.clear();
        m_txtOut->SetDefaultStyle(wxTextAttr());
    }
}

void TestDlg::addTestOutLine(const std::string& line, bool hideAnnouncements, bool& errSeen, bool& warnSeen) {
    wxColour background;
    switch (lineKind(line)) {
    case LineKind::error:
        errSeen = true;
        background = *wxRED;
        break;
    case LineKind::warning:
        warnSeen = true;
        background = *wxYELLOW;
        break;
    case LineKind::pass:
        background = *wxGREEN;
        break;
    case LineKind::description:
        break;
    case LineKind::other:
        if (hideAnnouncements)
            return;
        break;
    }
    m_txtOut->SetDefaultStyle(wxTextAttr(wxNullColour, background));
    // The service's lines quote system error texts, which the C library
    // writes in the locale's encoding; read in this process's locale they
    // show as the service wrote them on the same machine.
    m_txtOut->AppendText(wxString(line.data(), *wxConvCurrent, line.size()) + "\n");
    // An empty attribute resets the default style, while a partly filled one is merged with the
    // previous style. Without this the colour would carry over to a following line that sets none,
    // such as a description.
    m_txtOut->SetDefaultStyle(wxTextAttr());
}

void TestDlg::addResLine(const std::string& line) {
    m_resLines.push_back(line);
    refreshResult(false);
}

void TestDlg::testLogFromUI() {
    bool isFolder = false;
    const fs::path dir = Log::inst()->logLocation(&isFolder);
    if (!isFolder)
        return;
    addResLine("  Testing log folder UI access ...");
    const std::string error = checkLogDir(dir);
    if (error.empty())
        addResLine(Ipc::TST_LINE_START_PASS + "Passed log folder UI access test.");
    else
        reportChkLogDirError(dir, error);
}

// The first line is a warning and not an error, so when the service's tests raised no error the
// verdict becomes "Configuration test passed with warnings!".
void TestDlg::reportChkLogDirError(const fs::path& dir, const std::string& error) {
    addResLine(Ipc::TST_LINE_START_WARN + "Failed log folder UI access test (\"" + dir.string() + "\"):");
    addResLine(Ipc::TST_LINE_START_DESCR + "Error: " + error);
    addResLine(Ipc::TST_LINE_START_DESCR + "Note: User interface will not be able use the log, the " +
               Service::TERM4SVC + " is tested independently.");
}
