/*
 * Runs the client's main window, from the start sequence with the service to the decision when the
 * program may end. delayShow() posts an event whose handler shows the window and sends a ping; one
 * reply processor then fetches the settings and, for an unregistered service that may be
 * configured from here, registers, saves and resumes. Drops that arrive meanwhile are held until
 * that processor is gone. Requests and held drops raise one pending count, and checkToExit()
 * destroys the window only when it is down to zero, iconizing a visible one until then.
 */
#include "MainFrame.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/splash.h>
#include <wx/thread.h>
#include <wx/weakref.h>

#include "AppIcon.h"
#include "ClientSettings.h"
#include "ClientSettingsDlg.h"
#include "ConfigDlg.h"
#include "DropFilesDlg.h"
#include "IpcCmdsQuodra.h"
#include "Log.h"
#include "MsgBox.h"
#include "OpenInBrowser.h"
#include "Platform.h"
#include "ProductLinks.h"
#include "QuodraUIApp.h"
#include "RegisterDlg.h"
#include "SrvUploadedDlg.h"
#include "SvcCmdProcessor.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

const wxEventType ID_EVT_DELAY_SHOW_WND = wxNewEventType();

const char* const MainFrame::BKG_SMALL = "wndBkgSml.png";
const char* const MainFrame::BKG_MIDDLE = "wndBkgMid.png";
const char* const MainFrame::BKG_BIG = "wndBkgBig.png";
const char* const MainFrame::SPLASH = "splash.png";

namespace {

// Returns: the PNG image `file`, or an invalid image when it cannot be read
// (the framework's own error box stays silent).
wxImage loadPng(const fs::path& file) {
    wxImage image;
    try {
        wxLogNull quiet;
        image.LoadFile(path2wxS(file), wxBITMAP_TYPE_PNG);
    } catch (const std::exception& e) {
        LOG_WARN("Cannot load image " << file << ": " << e.what());
    }
    return image;
}

// A splash screen that stays centred on its parent while it lives.  The
// parent has just been shown when the splash is made, and the window manager
// places it only afterwards: centred once, the splash would sit where the
// parent was before it was placed.
class CentredSplash : public wxSplashScreen {
public:
    CentredSplash(const wxBitmap& bitmap, int milliseconds, wxWindow* parent)
        : wxSplashScreen(bitmap, wxSPLASH_CENTRE_ON_PARENT | wxSPLASH_TIMEOUT, milliseconds, parent, wxID_ANY,
                         wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxFRAME_NO_TASKBAR | wxSTAY_ON_TOP),
          m_owner(parent) {
        m_owner->Bind(wxEVT_MOVE, &CentredSplash::onOwnerMovedOrSized, this);
        m_owner->Bind(wxEVT_SIZE, &CentredSplash::onOwnerMovedOrSized, this);
    }

    ~CentredSplash() override {
        // The weak reference is null once the owner is gone, so Unbind is called on a live window
        // only.
        if (m_owner) {
            m_owner->Unbind(wxEVT_MOVE, &CentredSplash::onOwnerMovedOrSized, this);
            m_owner->Unbind(wxEVT_SIZE, &CentredSplash::onOwnerMovedOrSized, this);
        }
    }

private:
    void onOwnerMovedOrSized(wxEvent& event) {
        event.Skip();  // the owner handles its own move and size as before
        CentreOnParent();
    }

    wxWeakRef<wxWindow> m_owner;
};

}  // namespace

// ---- the start sequence ---------------------------------------------------

class MainFrame::SvcReplyProc : public SvcCmdProcessor {
public:
    using SvcCmdProcessor::SvcCmdProcessor;
    using SvcCmdProcessor::visit;

    // The sequence ends with its processor: every step reuses it, and the
    // last one lets go of it only after its box has been answered.
    ~SvcReplyProc() override { mainFrame()->startSequenceEnded(); }

    void visit(Ipc::PingPong& cmd) override;
    void visit(Ipc::GetCfg& cmd) override;
    void visit(Ipc::SaveCfg& cmd) override;
    void visit(Ipc::Resume& cmd) override;
    bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

    // An error box with `text` (showBox); nothing in a run without windows.
    void showErrMsg(const wxString& text);
    // A box with `text` and `style`, caption "Quodra", parent the main
    // window (none in a drop-only run, whose main window is iconized).
    void showBox(const wxString& text, long style);
};

// A respByte of 1 moves on to the settings. Any other value opens the client settings dialog, and
// each OK there sends a new ping, so the user can try again until it works or the dialog is
// cancelled.
void MainFrame::SvcReplyProc::visit(Ipc::PingPong& cmd) {
    if (cmd.respByte == 1) {
        // The command holds a reference to this processor, which keeps the processor alive until
        // the answer has been handled. A step that sends nothing therefore ends the sequence.
        sendCmd(std::make_shared<Ipc::GetCfg>(shared_from_this()));
        return;
    }
    if (wxGetApp().noUI) {
        // Hiding also leads to the end of the program: asyncReqFinished() calls checkToExit() for
        // a window that is not shown.
        mainFrame()->Hide();
        return;
    }
    ClientSettingsDlg dlg(mainFrame(), mainFrame()->proxyHolder());
    if (dlg.ShowModal() == wxOK) {
        // The dialog has put a proxy for the corrected settings in place.
        sendCmd(std::make_shared<Ipc::PingPong>(shared_from_this()));
        return;
    }
    mainFrame()->Hide();
}

void MainFrame::SvcReplyProc::visit(Ipc::GetCfg& cmd) {
    std::unique_ptr<Settings> settings = cmd.pSetts();
    // Must come before the first dereference below; the pointer itself is handed over for the
    // check.
    if (!Settings::usable(settings.get())) {
        LOG_ERR("Ipc " << cmd.name() << " request with invalid configuration data");
        showErrMsg("Initialization failed.\n\nContact customer service for help.");
        mainFrame()->Hide();
        return;
    }
    g_LogVerbose = settings->enableLogging;
    // Either condition is enough: a service on this machine can be configured even when it does
    // not allow remote configuration. The value also decides below whether the registration dialog
    // is offered.
    mainFrame()->m_canConfigure = settings->allowRemoteConfig || mainFrame()->svcProxy()->peerIsLoopback;
    mainFrame()->m_cfgReceived = true;
    // Undoes the Disable() of setCtrlsAndSize(); until usable settings have arrived the Browse
    // button does not react.
    mainFrame()->m_panel->Enable();

    if (isNodeRegistered(*settings))
        return;
    if (wxGetApp().noUI) {
        LOG_ERR("UI is disabled but service is not registered. Exitting prematurely");
        // The window was never shown in this run, so the end of this processor, which lowers the
        // pending count, also brings the check for exit.
        return;
    }
    if (!mainFrame()->m_canConfigure) {
        showErrMsg("Quodra instance not registered!\nContact customer service for help.");
        return;
    }
    RegisterDlg dlg(mainFrame(), std::move(settings), mainFrame());
    if (dlg.ShowModal() == wxOK) {
        // The local settings were moved into the dialog, so the registered ones have to be read
        // back from it.
        sendCmd(std::make_shared<Ipc::SaveCfg>(shared_from_this(), *dlg.settings()));
        return;
    }
    showErrMsg(wxString("You have exited without registering.\nNeed help? Contact ") +
               utf8ToWxS(ProductLinks::SUPPORT_PHONE) + ".");
}

void MainFrame::SvcReplyProc::visit(Ipc::SaveCfg& cmd) {
    if (cmd.ok) {
        // Resume goes out only after the service has confirmed the save; after a failed save the
        // sequence stops at the error box.
        sendCmd(std::make_shared<Ipc::Resume>(shared_from_this()));
        return;
    }
    showErrMsg("Failed to save registration information!\n" + utf8ToWxS(cmd.msg));
}

void MainFrame::SvcReplyProc::visit(Ipc::Resume& cmd) {
    if (!cmd.ok) {
        showErrMsg("Failed to start service after registration!\n" + utf8ToWxS(cmd.msg));
        return;
    }
    showBox(wxString("To upload your documents to Harrow, simply drag and drop files or folders to the Quodra "
                     "icon or the drop zone. For more information visit ") +
                utf8ToWxS(ProductLinks::HELP_SITE_URL),
            wxOK | wxICON_INFORMATION | wxCENTRE);
}

// No step is repeated after a transfer failure: nothing is sent here, so the sequence ends and
// held drops are released. They then report their own failures.
bool MainFrame::SvcReplyProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI>, const std::string& text) {
    showErrMsg("Service communication failure.\n\n" + utf8ToWxS(text));
    return false;
}

void MainFrame::SvcReplyProc::showErrMsg(const wxString& text) {
    showBox(text, MsgBox::ERROR_BOX);
}

void MainFrame::SvcReplyProc::showBox(const wxString& text, long style) {
    // A box of an iconized window would be placed by that window and would
    // have the window manager restore it, after which the run no longer
    // ends by itself.
    if (wxGetApp().dropOnly)
        MsgBox::showNoParent(text, style);
    else
        MsgBox::show(text, style, mainFrame());
}

// ---- the window -------------------------------------------------------------

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_COMMAND(wxID_ANY, ID_EVT_DELAY_SHOW_WND, MainFrame::onDelayShow)
    EVT_COMMAND(wxID_ANY, ID_EVT_SVC_REPLY, MainFrame::onSvcReply)
    EVT_MENU(MainFrame::ID_MENU_BROWSE, MainFrame::onBrowse)
    EVT_MENU(MainFrame::ID_MENU_UPLOADED, MainFrame::onSvrUploaded)
    EVT_MENU(MainFrame::ID_MENU_CONFIG, MainFrame::onConfig)
    EVT_UPDATE_UI(MainFrame::ID_MENU_BROWSE, MainFrame::onUpdateUIConfig)
    EVT_UPDATE_UI(MainFrame::ID_MENU_UPLOADED, MainFrame::onUpdateUIConfig)
    EVT_UPDATE_UI(MainFrame::ID_MENU_CONFIG, MainFrame::onUpdateUIConfig)
    EVT_MENU(MainFrame::ID_MENU_CONFIG_CLIENT, MainFrame::onConfigClient)
    EVT_MENU(wxID_EXIT, MainFrame::onExit)
    EVT_MENU(MainFrame::ID_MENU_HELP, MainFrame::onWebLink)
    EVT_MENU(MainFrame::ID_MENU_WEBSITE, MainFrame::onWebLink)
    EVT_MENU(MainFrame::ID_MENU_LIVE_HELP, MainFrame::onWebLink)
    EVT_MENU(MainFrame::ID_MENU_ABOUT, MainFrame::onAbout)
    EVT_CLOSE(MainFrame::onClose)
    EVT_BUTTON(MainFrame::ID_BROWSE_BTN, MainFrame::onBrowse)
    EVT_ICONIZE(MainFrame::onIconize)
wxEND_EVENT_TABLE()
// clang-format on

MainFrame::AsyncReq::AsyncReq(MainFrame* mainFrame) : m_mainFrame(mainFrame) {
    // Ties one pending request to the lifetime of this object. The raw window pointer stays valid
    // because the window does not end while the count is above zero.
    m_mainFrame->asyncReqStarted();
}

MainFrame::AsyncReq::~AsyncReq() {
    m_mainFrame->asyncReqFinished();
}

// The suggested result is ignored: dropped files are always offered as a copy, which matches the
// manner openDropDlg() uses.
wxDragResult MainFrame::FileDropTarg::OnDragOver(wxCoord, wxCoord, wxDragResult) {
    return wxDragCopy;
}

bool MainFrame::FileDropTarg::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames) {
    m_mainFrame->openDropDlg(filenames);
    // Reports the drop as accepted before anything is uploaded; during the start sequence the drop
    // is only queued.
    return true;
}

MainFrame::MainFrame(const wxSize& screenSize, const fs::path& resDir)
    : wxFrame(nullptr, wxID_ANY, "Quodra", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCLIP_CHILDREN),
      m_resDir(resDir.empty() ? Platform::inst()->resPath() : resDir) {
    SetIcon(appIcon());

    auto* file = new wxMenu;  // the menu bar owns its menus, the frame its bar
    file->Append(ID_MENU_BROWSE, "Br&owse for Files to Upload ...");
    file->Append(ID_MENU_UPLOADED, "&Recent Uploads ...");
    file->Append(ID_MENU_CONFIG, "Service &Configuration ...");
    file->Append(ID_MENU_CONFIG_CLIENT, "Client Settings ...");
    file->Append(wxID_EXIT, "E&xit");
    auto* help = new wxMenu;
    help->Append(ID_MENU_HELP, "Help Topics ...");
    help->Append(ID_MENU_WEBSITE, "Harrow Technologies website ...");
    help->Append(ID_MENU_LIVE_HELP, "Live Help ...");
    help->Append(ID_MENU_ABOUT, "About ...");
    auto* bar = new wxMenuBar;
    bar->Append(file, "File");
    bar->Append(help, "Help");
    SetMenuBar(bar);
    // These three need the service's settings, so they start disabled and onUpdateUIConfig()
    // enables them later. The other entries work without the service.
    for (int id : {ID_MENU_BROWSE, ID_MENU_UPLOADED, ID_MENU_CONFIG})
        bar->Enable(id, false);

    setCtrlsAndSize(screenSize);
}

MainFrame::~MainFrame() {
    // A plain delete takes effect at once, where Destroy() on a top-level window is deferred; with
    // no box open it deletes null, which does nothing.
    delete m_aboutBox.get();  // a window; wxWeakRef forgets it
    // Deleting the proxy joins its I/O thread, so this is done while the frame's other members
    // still exist.
    m_proxy.reset();
}

// Each side is scaled and cut to whole pixels, then squared in double so that large sides cannot
// overflow int. 1920x1080 at scale 1 gives 3,686,400 + 1,166,400 = 4,852,800; at scale 1.25 it
// counts as 2400x1350 and gives 7,582,500.
long long MainFrame::screenDiagSq(double scale, int screenWidth, int screenHeight) {
    const int w = int(screenWidth * scale);
    const int h = int(screenHeight * scale);
    return static_cast<long long>(double(w) * w + double(h) * h);
}

const char* MainFrame::bkgImageName(long long diagSq) {
    // Squared diagonals in pixels: screens of 1024x768 and smaller (about
    // 1.6 million) get the small picture, the common desktop screens up to
    // 1920x1080 (about 4.9 million) the middle one, larger ones the big one.
    if (diagSq <= 2299999)
        return BKG_SMALL;
    // Both limits belong to the smaller picture. 1280x1024 gives 2,686,976 and gets the middle
    // one, 2560x1440 gives 8,627,200 and gets the big one.
    if (diagSq > 4999999)
        return BKG_BIG;
    return BKG_MIDDLE;
}

// Centres the button across the image and puts its top edge at five sixths of the height. An 80x30
// button on a 600x480 image lands at (260, 400). Multiplying before dividing keeps the integer
// rounding below one pixel.
wxPoint MainFrame::browseBtnPos(const wxSize& image, const wxSize& button) {
    return wxPoint(image.x / 2 - button.x / 2, 5 * image.y / 6);
}

// Joins the usable extensions into one pattern list: ".pdf" and "docx" become "*.pdf;*.docx". An
// unusable entry is logged and skipped, so one bad entry does not cost the user the others.
wxString MainFrame::browseFilter(const json::Array& exts) {
    wxString patterns;
    for (size_t i = 0; i < exts.size(); ++i) {
        const json::Value entry = exts.at(i);
        if (!entry.isString()) {
            LOG_WARN("Accepted extension no. " << i + 1 << " of the service settings is not text ("
                                               << entry.type2String() << "); left out of the file filter");
            continue;
        }
        std::string ext = entry.asStringSafe();
        // In a wxWidgets filter string "|" separates descriptions from patterns and ";" separates
        // patterns, so an extension holding one of them would change the structure of the whole
        // string.
        if (ext.find_first_of("|;*") != std::string::npos) {
            LOG_WARN("Accepted extension \"" << ext << "\" of the service settings holds \"|\", \";\" or \"*\"; "
                                             << "left out of the file filter");
            continue;
        }
        // Only one leading dot is removed, so ".pdf" and "pdf" give the same pattern and ".tar.gz"
        // keeps its inner dot.
        if (!ext.empty() && ext[0] == '.')
            ext.erase(0, 1);
        if (!patterns.empty())
            patterns += ";";
        patterns += "*." + utf8ToWxS(ext);
    }
    // Reached for an empty list and also when every entry was left out above.
    if (patterns.empty())
        return wxFileSelectorDefaultWildcardStr;
    return "Accepted Files (" + patterns + ")|" + wxFileSelectorDefaultWildcardStr;
}

void MainFrame::setCtrlsAndSize(const wxSize& screenSize) {
    // A size with either side left at -1 is not fully specified; the real display size then takes
    // its place as a whole.
    const wxSize screen = screenSize.IsFullySpecified() ? screenSize : wxGetDisplaySize();
    const char* name = bkgImageName(screenDiagSq(GetContentScaleFactor(), screen.x, screen.y));
    const wxImage image = loadPng(m_resDir / name);

    m_panel = new wxCustomBackgroundWindow<wxPanel>();  // a child: the frame owns it
    m_panel->Create(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);

    // Stands in when the picture cannot be loaded, so that the window still has room for its
    // button.
    wxSize size(NO_IMAGE_SIDE, NO_IMAGE_SIDE);
    if (image.IsOk()) {
        size = image.GetSize();
        LOG_INFO("Wnd bckgrnd img sz:" << size.x << "X" << size.y);
        m_panel->SetBackgroundBitmap(wxBitmap(image));
    }
    auto* browse = new wxButton(m_panel, ID_BROWSE_BTN, "Browse");
    // The position depends on the button's real size, which is known only once the button exists.
    browse->Move(browseBtnPos(size, browse->GetSize()));
    // Sets the client area rather than the outer size, so the title bar and menu do not cut into
    // the picture.
    SetClientSize(size);
    m_panel->Disable();
}

void MainFrame::delayShow() {
    // Set before the event is posted, so that a drop arriving before onDelayShow() has run is held
    // as well.
    m_startSeqPending = true;
    wxCommandEvent event(ID_EVT_DELAY_SHOW_WND);
    AddPendingEvent(event);
}

// Runs the work at once when no start sequence is pending. Otherwise the work is stored and
// counted as a pending request, which keeps the window from ending before runHeldWork() has run it
// and given the count back.
void MainFrame::afterStartSequence(std::function<void()> work) {
    if (!m_startSeqPending) {
        work();
        return;
    }
    m_heldWork.push_back(std::move(work));
    asyncReqStarted();
}

void MainFrame::startSequenceEnded() {
    if (!wxThread::IsMain()) {
        // Queued ahead of the count's own decrement, which the processor's
        // base queues next: the window is still there when this runs.
        CallAfter([this] { startSequenceEnded(); });
        return;
    }
    m_startSeqPending = false;
    // From the event loop, not from inside the processor's end.
    if (!m_heldWork.empty())
        CallAfter([this] { runHeldWork(); });
}

void MainFrame::runHeldWork() {
    std::vector<std::function<void()>> work;
    // Emptying the member first means that work added while the loop runs cannot invalidate the
    // iteration.
    work.swap(m_heldWork);
    for (std::function<void()>& w : work) {
        w();
        // Only after the work has run: a drop has by then counted its own request. The count goes
        // from 1 to 2 and back to 1, and never touches zero in between, which would end a
        // minimized window.
        asyncReqFinished();
    }
}

// Creates the proxy at first use with the client settings of that moment. Later calls return the
// same one, so changed settings have no effect on it until another proxy is put in its place.
Ipc::SvcProxy* MainFrame::svcProxy() {
    if (!m_proxy) {
        const ClientSettings& cs = ClientSettings::inst();
        m_proxy = std::make_unique<Ipc::SvcProxy>(cs.svcHost, cs.svcPort, cs.timeouts);
    }
    return m_proxy.get();
}

void MainFrame::asyncReqStarted() {
    ++m_pendingReqs;
    LOG_TRACE("asyncReqStarted - main window close disabled");
}

void MainFrame::asyncReqFinished() {
    if (!wxThread::IsMain()) {
        // The window lives on at least until this call: it never ends while
        // the count is above zero.
        CallAfter([this] { asyncReqFinished(); });
        return;
    }
    --m_pendingReqs;
    LOG_TRACE("asyncReqFinished - checking if main window should close");
    // A window the user can see stays open when its last request ends; one that is minimized or
    // hidden goes as soon as nothing is pending.
    if (isMinimized() || !IsShown())
        checkToExit();
}

// Closing with two uploads pending only iconizes the window. As each request ends,
// asyncReqFinished() comes back here, and at a count of zero the window is destroyed.
void MainFrame::checkToExit() {
    if (!wxThread::IsMain()) {
        CallAfter([this] { checkToExit(); });
        return;
    }
    if (m_pendingReqs <= 0) {
        Destroy();
        return;
    }
    if (IsShown() && !isMinimized())
        iconizeWindow();
}

void MainFrame::iconizeWindow() {
    // Covers the time between the request and the iconize event, during which IsIconized() may not
    // yet tell the new state; onIconize() clears it.
    m_iconizeAsked = true;
    Iconize();
}

void MainFrame::openDropDlg(const wxArrayString& paths) {
    // The paths are captured by value because the work may run long after the caller's array is
    // gone.
    afterStartSequence([this, paths] {
        new DropFilesDlg(this, paths, DropFilesDlg::DropHow::copy);  // it destroys itself
    });
}

void MainFrame::showSplash() {
    const wxImage image = loadPng(m_resDir / SPLASH);
    if (!image.IsOk())
        return;
    // A child of this window, which closes itself.
    new CentredSplash(wxBitmap(image), 999, this);
}

void MainFrame::browseFiles(const wxString& filter) {
    wxFileDialog dlg(this, "Select files to upload", wxEmptyString, wxEmptyString, filter,
                     wxFD_OPEN | wxFD_MULTIPLE | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK)
        return;
    wxArrayString paths;
    dlg.GetPaths(paths);
    if (!paths.empty())
        openDropDlg(paths);
}

// Shows the window according to the kind of run: normally with a splash, iconized for a drop-only
// run, and not at all without UI, where there is no drop target either. The ping that opens the
// start sequence is sent in all three cases.
void MainFrame::onDelayShow(wxCommandEvent&) {
    const QuodraUIApp& app = wxGetApp();
    if (!app.noUI) {
        if (!app.dropOnly) {
            LOG_INFO("Showing main window");
            Show();
            showSplash();
        } else {
            LOG_INFO("Main wnd minimized on delay show");
            // Leaves the keyboard focus with the window the user is working in.
            ShowWithoutActivating();
            iconizeWindow();
        }
        m_panel->SetDropTarget(new FileDropTarg(this));  // the panel owns it
    }
    auto proc = SvcCmdProcessor::create<SvcReplyProc>(this);
    // The command takes over the reference to the processor; the local one ends with this method.
    proc->sendCmd(std::make_shared<Ipc::PingPong>(proc));
}

void MainFrame::onSvcReply(wxCommandEvent& event) {
    SvcCmdProcessor::onSvcReplyMsg(event);
}

void MainFrame::onBrowse(wxCommandEvent&) {
    class GetCfgToBrowse : public SvcCmdProcessor {
    public:
        using SvcCmdProcessor::SvcCmdProcessor;
        using SvcCmdProcessor::visit;

        void visit(Ipc::GetCfg& cmd) override {
            std::unique_ptr<Settings> settings = cmd.pSetts();
            if (!Settings::usable(settings.get())) {
                MsgBox::show("Invalid configuration. Contact customer service for help.",
                             MsgBox::ALERT_BOX, mainFrame());
                return;
            }
            // The filter is built from settings fetched for this very click, so it follows changes
            // made in the service since the start.
            mainFrame()->browseFiles(browseFilter(settings->srvFileExts.jExts));
        }

        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI>, const std::string& text) override {
            MsgBox::show("Service communication failure.\n\n" + utf8ToWxS(text), MsgBox::ALERT_BOX,
                         mainFrame(), mainFrame()->GetTitle());
            return false;
        }
    };
    auto proc = SvcCmdProcessor::create<GetCfgToBrowse>(this);
    proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
}

void MainFrame::onSvrUploaded(wxCommandEvent&) {
    SrvUploadedDlg dlg(this);
    dlg.ShowModal();
}

void MainFrame::onConfig(wxCommandEvent&) {
    ConfigDlg dlg(this);
    dlg.ShowModal();
}

void MainFrame::onUpdateUIConfig(wxUpdateUIEvent& event) {
    // Nothing is enabled before usable settings have arrived; the service configuration also needs
    // m_canConfigure, so with a remote service that forbids it the other two entries are enabled
    // alone.
    event.Enable(m_cfgReceived && (event.GetId() != ID_MENU_CONFIG || m_canConfigure));
}

void MainFrame::onConfigClient(wxCommandEvent&) {
    ClientSettingsDlg dlg(this, nullptr);
    dlg.ShowModal();
}

void MainFrame::onExit(wxCommandEvent&) {
    checkToExit();
}

void MainFrame::onWebLink(wxCommandEvent& event) {
    const char* address = nullptr;
    switch (event.GetId()) {
    case ID_MENU_HELP:
        address = ProductLinks::HELP_PAGE_URL;
        break;
    case ID_MENU_WEBSITE:
        address = ProductLinks::WEBSITE_URL;
        break;
    case ID_MENU_LIVE_HELP:
        if (MsgBox::showNoParent("Do you want to download Velmo Live Help?",
                                 wxOK | wxCANCEL | wxICON_QUESTION | wxCENTRE) != wxOK)
            return;
        address = ProductLinks::LIVE_HELP_URL;
        break;
    default:
        // Leaves before openInBrowser(), so that a null address is never converted.
        return;
    }
    openInBrowser(utf8ToWxS(address));
}

void MainFrame::onAbout(wxCommandEvent&) {
    // Destroys an earlier box, so that choosing the entry again replaces it; the new one is
    // modeless and the main window stays usable.
    if (m_aboutBox)
        m_aboutBox->Destroy();
    m_aboutBox = new AboutDlg(this);  // a child of this window
    m_aboutBox->Show();
}

void MainFrame::onClose(wxCloseEvent&) {
    // The event is not skipped, so the frame's default handler, which would destroy the window
    // regardless of pending requests, does not run.
    checkToExit();
}

void MainFrame::onIconize(wxIconizeEvent& event) {
    // From now on IsIconized() tells.
    if (event.IsIconized())
        m_iconizeAsked = false;
    event.Skip();
}
