#include "MainFrame.h"

#include <wx/thread.h>

#include "AppIcon.h"
#include "ClientSettings.h"
#include "Log.h"
#include "QuodraUIApp.h"
#include "SvcCmdProcessor.h"

const wxEventType ID_EVT_DELAY_SHOW_WND = wxNewEventType();

// clang-format off
wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
    EVT_COMMAND(wxID_ANY, ID_EVT_DELAY_SHOW_WND, MainFrame::onDelayShow)
    EVT_COMMAND(wxID_ANY, ID_EVT_SVC_REPLY, MainFrame::onSvcReply)
    EVT_CLOSE(MainFrame::onClose)
wxEND_EVENT_TABLE()
// clang-format on

MainFrame::AsyncReq::AsyncReq(MainFrame* mainFrame) : mainFrame(mainFrame) {
    mainFrame->asyncReqStarted();
}

MainFrame::AsyncReq::~AsyncReq() {
    mainFrame->asyncReqFinished();
}

MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, "Quodra", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCLIP_CHILDREN) {
    SetIcon(appIcon());
}

MainFrame::~MainFrame() = default;

void MainFrame::delayShow() {
    wxCommandEvent event(ID_EVT_DELAY_SHOW_WND);
    AddPendingEvent(event);
}

Ipc::SvcProxy* MainFrame::svcProxy() {
    if (!proxy) {
        const ClientSettings& cs = ClientSettings::inst();
        proxy = std::make_unique<Ipc::SvcProxy>(cs.svcHost, cs.svcPort, cs.timeouts);
    }
    return proxy.get();
}

void MainFrame::asyncReqStarted() {
    ++pendingReqs;
    LOG_TRACE("asyncReqStarted - main window close disabled");
}

void MainFrame::asyncReqFinished() {
    // Ending the window from another thread would destroy it under the GUI.
    wxASSERT_MSG(wxThread::IsMain(), "a reply processor ended outside the GUI thread");
    --pendingReqs;
    LOG_TRACE("asyncReqFinished - checking if main window should close");
    if (IsIconized() || !IsShown())
        checkToExit();
}

void MainFrame::checkToExit() {
    if (pendingReqs <= 0) {
        Destroy();
        return;
    }
    if (IsShown() && !IsIconized())
        Iconize();
}

void MainFrame::onDelayShow(wxCommandEvent&) {
    const QuodraUIApp& app = wxGetApp();
    if (!app.noUI) {
        if (!app.dropOnly) {
            LOG_INFO("Showing main window");
            Show();
        } else {
            LOG_INFO("Main wnd minimized on delay show");
            ShowWithoutActivating();
            Iconize();
        }
    }
    // Nothing is asked of the service yet: a window that is not shown has
    // no work left.
    if (IsIconized() || !IsShown())
        checkToExit();
}

void MainFrame::onSvcReply(wxCommandEvent& event) {
    SvcCmdProcessor::onSvcReplyMsg(event);
}

void MainFrame::onClose(wxCloseEvent&) {
    checkToExit();
}
