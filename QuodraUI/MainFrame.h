#pragma once

// The client's one top-level window and the owner of its life: it holds the
// IPC proxy most windows use, receives every reply hand-over event of the
// reply processors and counts the processors alive.  The process ends when
// this window is destroyed, and it destroys itself only when no request is
// pending.
//
// So far the window is the frame with the proxy, the pending-request count
// and the delayed show; the background and drop zone, the menus and the
// start sequence with the service are not built yet.

#include <memory>

#include <wx/frame.h>

#include "SvcProxy.h"

// The event that shows (or hides) the main window once the event loop runs.
extern const wxEventType ID_EVT_DELAY_SHOW_WND;

class MainFrame : public wxFrame {
public:
    // The pending-request counter base of every reply processor: counts one
    // request of the main window from construction to destruction.  Both
    // run on the GUI thread.
    class AsyncReq {
    public:
        // Takes: the main window (not owned, never null); calls its
        // asyncReqStarted().
        explicit AsyncReq(MainFrame* mainFrame);
        // Calls the main window's asyncReqFinished().
        virtual ~AsyncReq();

        AsyncReq(const AsyncReq&) = delete;
        AsyncReq& operator=(const AsyncReq&) = delete;

        MainFrame* const mainFrame;
    };

    // A hidden frame titled "Quodra", of fixed size (no resize border, no
    // maximize box), with the client's icon; no proxy yet.
    MainFrame();

    // Releases the proxy, which disconnects and joins its I/O thread.
    ~MainFrame() override;

    // Posts ID_EVT_DELAY_SHOW_WND to this window, so that it shows itself (or
    // stays iconized or hidden, by the command line) once the event loop
    // runs.
    void delayShow();

    // Returns: the main proxy, created on first use from the client settings
    // (ClientSettings::inst(): host, port, time-outs).  GUI thread only.
    // Throws: what the proxy's constructor throws.
    Ipc::SvcProxy* svcProxy();

    // Returns: the holder of the main proxy, which the client settings
    // dialog refills in its retry mode.  GUI thread only.
    std::unique_ptr<Ipc::SvcProxy>* proxyHolder() { return &proxy; }

    // One more reply processor is alive.  GUI thread only.
    void asyncReqStarted();

    // One reply processor has ended; an iconized or hidden window then
    // checks whether it may end (checkToExit).  GUI thread only.
    void asyncReqFinished();

    // Ends the window when no request is pending; with requests pending a
    // visible window is iconized instead and an iconized or hidden one stays
    // as it is.  Also what closing the window does.  GUI thread only.
    void checkToExit();

    // Returns: the number of reply processors alive.
    int pendingRequests() const { return pendingReqs; }

private:
    void onDelayShow(wxCommandEvent& event);
    void onSvcReply(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);

    std::unique_ptr<Ipc::SvcProxy> proxy;
    int pendingReqs = 0;

    wxDECLARE_EVENT_TABLE();
};
