#pragma once

// The client's one top-level window and the owner of its life: a small window
// of fixed size whose whole client area shows a background image and is the
// drop zone for files and folders, with a Browse button and File and Help
// menus.  Once the event loop runs it shows itself (or stays iconized or
// hidden, by the command line), checks that the upload service answers,
// reads the service's settings and leads a node that is not yet registered
// through registration, a settings save and a resume.
//
// It holds the IPC proxy most windows use, receives every reply hand-over
// event of the reply processors and counts the processors alive.  The
// process ends when this window is destroyed, and it destroys itself only
// when no request is pending.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <wx/custombgwin.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/weakref.h>

#include "AboutDlg.h"
#include "SvcProxy.h"
#include "zjson.h"

// The event that shows (or hides) the main window once the event loop runs.
extern const wxEventType ID_EVT_DELAY_SHOW_WND;

class MainFrame : public wxFrame {
public:
    // Control and menu ids.
    enum : int {
        ID_BROWSE_BTN = 6000,
        ID_MENU_BROWSE = 6001,
        ID_MENU_UPLOADED = 6002,
        ID_MENU_CONFIG = 6003,
        ID_MENU_CONFIG_CLIENT = 6004,
        ID_MENU_HELP = 6005,
        ID_MENU_WEBSITE = 6006,
        ID_MENU_LIVE_HELP = 6007,
        ID_MENU_ABOUT = 6008,
    };

    // The background images, by screen size, and the splash picture, in the
    // resource folder.
    static const char* const BKG_SMALL;   // "wndBkgSml.png"
    static const char* const BKG_MIDDLE;  // "wndBkgMid.png"
    static const char* const BKG_BIG;     // "wndBkgBig.png"
    static const char* const SPLASH;      // "splash.png"

    // The size of a window without background image.
    static constexpr int NO_IMAGE_SIDE = 350;

    // The pending-request counter base of every reply processor: counts one
    // request of the main window from construction to destruction.
    class AsyncReq {
    public:
        // Takes: the main window (not owned, never null); calls its
        // asyncReqStarted().  GUI thread.
        explicit AsyncReq(MainFrame* mainFrame);
        // Calls the main window's asyncReqFinished() (which acts on the GUI
        // thread wherever this runs).
        virtual ~AsyncReq();

        AsyncReq(const AsyncReq&) = delete;
        AsyncReq& operator=(const AsyncReq&) = delete;

        // Returns: the main window; it outlives this request.
        MainFrame* mainFrame() const { return m_mainFrame; }

    private:
        MainFrame* const m_mainFrame;
    };

    // The drop zone's target: the copy cursor while files are dragged over,
    // and a drop dialog (copy manner) for what is dropped.
    class FileDropTarg : public wxFileDropTarget {
    public:
        explicit FileDropTarg(MainFrame* mainFrame) : m_mainFrame(mainFrame) {}

        // Returns: wxDragCopy, whatever the modifier keys ask.
        wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult def) override;
        // Opens the drop dialog for `filenames`.  Returns: true (accepted).
        bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& filenames) override;

    private:
        MainFrame* const m_mainFrame;
    };

    // The reply processor of the start sequence (MainFrame.cpp).
    class SvcReplyProc;

    // Builds the hidden frame titled "Quodra" (fixed size, no maximize box,
    // the client's icon) with its menus (Browse, Recent Uploads and Service
    // Configuration disabled), the background image chosen by the screen
    // size, the Browse button and the disabled drop zone; no proxy yet.
    // Takes (test seams): the screen size in pixels to use instead of the
    // display's (wxDefaultSize: the display's), and the resource folder to
    // use instead of Platform::resPath() (empty: that one).  GUI thread.
    explicit MainFrame(const wxSize& screenSize = wxDefaultSize,
                       const boost::filesystem::path& resDir = boost::filesystem::path());

    // Destroys the about box, then releases the proxy, which disconnects and
    // joins its I/O thread.
    ~MainFrame() override;

    // Posts ID_EVT_DELAY_SHOW_WND to this window, so that it shows itself (or
    // stays iconized or hidden, by the command line) and starts the start
    // sequence once the event loop runs.  From now on until that sequence
    // has ended, afterStartSequence() holds its work back.
    void delayShow();

    // Runs `work` once the start sequence has ended (its last reply handled
    // and every box it opened answered), or at once when none is under way.
    // Work that may open boxes of its own (a drop) waits, so that no box
    // of it pops up over a box of the start sequence, whose modal loop it
    // would then hold up, and so that it uses the connection the sequence
    // may have corrected.  Held work counts as a pending request until it
    // has run: the window does not end before.  GUI thread only.
    void afterStartSequence(std::function<void()> work);

    // The start sequence has ended (its reply processor is ending): held
    // work runs from the event loop.  Called on another thread, it hands
    // itself over to the GUI thread.
    void startSequenceEnded();

    // Returns: the main proxy, created on first use from the client settings
    // (ClientSettings::inst(): host, port, time-outs).  GUI thread only.
    // Throws: what the proxy's constructor throws.
    Ipc::SvcProxy* svcProxy();

    // Returns: the holder of the main proxy, which the client settings
    // dialog refills in its retry mode.  GUI thread only.
    std::unique_ptr<Ipc::SvcProxy>* proxyHolder() { return &m_proxy; }

    // One more reply processor is alive: trace line "asyncReqStarted - main
    // window close disabled".  GUI thread only.
    void asyncReqStarted();

    // One reply processor has ended: trace line "asyncReqFinished - checking
    // if main window should close"; an iconized or hidden window then checks
    // whether it may end (checkToExit).  Called on another thread, it hands
    // itself over to the GUI thread, where the count changes.
    void asyncReqFinished();

    // Ends the window when no request is pending; with requests pending a
    // visible window is iconized instead and an iconized or hidden one stays
    // as it is.  Also what closing the window and "Exit" do.  Called on
    // another thread, it hands itself over to the GUI thread.
    void checkToExit();

    // Returns: the number of reply processors alive.  GUI thread.
    int pendingRequests() const { return m_pendingReqs; }

    // Returns: iconized, or asked to be by this window and not yet reported
    // iconized by the window manager (which may take a while, or never come
    // without one).  GUI thread.
    bool isMinimized() const { return IsIconized() || m_iconizeAsked; }

    // The drop zone (the panel over the whole client area).
    wxWindow* dropZone() const { return m_panel; }

    // Opens a DropFilesDlg for `paths` in copy manner (the drop zone and the
    // file dialog), once the start sequence has ended (afterStartSequence).
    // Virtual only so that tests can watch what is dropped.  GUI thread.
    virtual void openDropDlg(const wxArrayString& paths);

    // ---- pure rules --------------------------------------------------------

    // Returns: d = w² + h² truncated, where w and h are the screen's width and
    // height times `scale`, each truncated.
    static long long screenDiagSq(double scale, int screenWidth, int screenHeight);

    // Returns: the background image for d: BKG_SMALL up to 2,299,999,
    // BKG_BIG above 4,999,999, BKG_MIDDLE otherwise.
    static const char* bkgImageName(long long diagSq);

    // Returns: the Browse button's top-left corner on an image of `image`
    // size: centred horizontally, at five sixths of the height (integer
    // divisions).
    static wxPoint browseBtnPos(const wxSize& image, const wxSize& button);

    // Returns: the file dialog's filter for the server-accepted extensions
    // `exts`, in their order: "Accepted Files (*.a;*.b)|*", or "*" when none
    // is usable.  One leading dot of an extension is dropped.  An entry that
    // is not text, or that holds "|", ";" or "*", is left out with a warning
    // line.  Never throws over the array's content.
    static wxString browseFilter(const json::Array& exts);

private:
    // Picks, loads and sets the background image, places the Browse button
    // and fits the window around the image.
    void setCtrlsAndSize(const wxSize& screenSize);
    // The splash picture centred on this window for 999 ms, if it loads.
    void showSplash();
    // Opens the file dialog with `filter`; what the user confirms goes to a
    // drop dialog.
    void browseFiles(const wxString& filter);
    void iconizeWindow();
    // Runs the work held back by afterStartSequence().
    void runHeldWork();

    void onDelayShow(wxCommandEvent& event);
    void onSvcReply(wxCommandEvent& event);
    void onBrowse(wxCommandEvent& event);
    void onSvrUploaded(wxCommandEvent& event);
    void onConfig(wxCommandEvent& event);
    void onUpdateUIConfig(wxUpdateUIEvent& event);
    void onConfigClient(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    void onWebLink(wxCommandEvent& event);
    void onAbout(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onIconize(wxIconizeEvent& event);

    const boost::filesystem::path m_resDir;
    std::unique_ptr<Ipc::SvcProxy> m_proxy;
    wxCustomBackgroundWindow<wxPanel>* m_panel = nullptr;
    wxWeakRef<AboutDlg> m_aboutBox;
    int m_pendingReqs = 0;
    bool m_canConfigure = false;
    bool m_cfgReceived = false;
    bool m_iconizeAsked = false;
    // From delayShow() until the start sequence has ended.
    bool m_startSeqPending = false;
    std::vector<std::function<void()>> m_heldWork;

    wxDECLARE_EVENT_TABLE();
};
