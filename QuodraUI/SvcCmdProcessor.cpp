#include "SvcCmdProcessor.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/thread.h>

#include "Log.h"
#include "WxStrings.h"
#include "zjson.h"

const wxEventType ID_EVT_SVC_REPLY = wxNewEventType();

namespace {

// The event's integer tells an error from a reply; its string holds the
// error text.
const int EVT_REPLY = 0;
const int EVT_ERROR = 1;

}  // namespace

void SvcCmdProcessor::GuiRelease::operator()(SvcCmdProcessor* p) const {
    std::unique_ptr<SvcCmdProcessor> owned(p);
    if (!wxTheApp || wxThread::IsMain())
        return;
    // Both copies of the call share the slot; only the GUI thread empties it,
    // so whichever copy goes last, the processor ends there.
    auto slot = std::make_shared<std::unique_ptr<SvcCmdProcessor>>(std::move(owned));
    wxTheApp->CallAfter([slot] { slot->reset(); });
}

SvcCmdProcessor::SvcCmdProcessor(MainFrame* mainFrame) : MainFrame::AsyncReq(mainFrame) {}

SvcCmdProcessor::~SvcCmdProcessor() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
}

void SvcCmdProcessor::sendCmd(std::shared_ptr<Ipc::CmdI> cmd) {
    wxASSERT_MSG(std::get_deleter<GuiRelease>(shared_from_this()), "reply processors are made with create()");
    Ipc::SvcProxy* proxy = connection();
    if (!proxy)
        return;
    if (m_beforeSend)
        m_beforeSend(cmd);
    proxy->sendCmd(std::move(cmd));
}

Ipc::SvcProxy* SvcCmdProcessor::connection() {
    return mainFrame()->svcProxy();
}

void SvcCmdProcessor::dispatch(std::shared_ptr<Ipc::CmdI> cmd) {
    if (dispatchToGui(cmd)) {
        postToGui(cmd, false, std::string());
        return;
    }
    try {
        cmd->accept(*this);
    } catch (const json::Exc& e) {
        LOG_ERR("Ipc " << cmd->name() << " reply not understood. " << e.what());
        badReplyGui(cmd, std::string(cmd->name()) + " request failed. " + e.what());
    }
}

bool SvcCmdProcessor::errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    if (dispatchToGui(cmd)) {
        postToGui(cmd, true, text);
        return true;
    }
    // The I/O thread set the flag before the hand-over, whose queue lock
    // publishes it here.
    if (cmd->badResp)
        return badReplyGui(cmd, text);
    return errorInTransitGui(cmd, text);
}

bool SvcCmdProcessor::dispatchToGui(std::shared_ptr<Ipc::CmdI>& cmd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_queue.begin(), m_queue.end(), cmd);
    if (it == m_queue.end()) {
        m_queue.push_back(cmd);
        LOG_TRACE("Cmd " << cmd->name() << " queued to GUI. " << m_queue.size() << " now in queue");
        return true;
    }
    m_queue.erase(it);
    LOG_TRACE("Cmd " << cmd->name() << " dispatched to GUI. " << m_queue.size() << " left in queue");
    return false;
}

void SvcCmdProcessor::postToGui(const std::shared_ptr<Ipc::CmdI>& cmd, bool isError, const std::string& text) {
    auto event = std::make_unique<wxCommandEvent>(ID_EVT_SVC_REPLY, 0);
    event->SetClientData(cmd.get());
    if (isError) {
        event->SetInt(EVT_ERROR);
        event->SetString(text.empty() ? wxString(" ") : utf8ToWxS(text));
    } else {
        event->SetInt(EVT_REPLY);
    }
    // The handler owns the event from here on.
    mainFrame()->GetEventHandler()->QueueEvent(event.release());
}

void SvcCmdProcessor::onSvcReplyMsg(wxCommandEvent& event) {
    // The processor's queue keeps the command alive until this call.
    std::shared_ptr<Ipc::CmdI> cmd = static_cast<Ipc::CmdI*>(event.GetClientData())->shared_from_this();
    std::shared_ptr<Ipc::CmdProcessorI> processor = cmd->processor;
    if (!processor)
        return;
    if (event.GetInt() == EVT_ERROR)
        processor->errorInTransit(cmd, wxS2Str(event.GetString()));
    else
        processor->dispatch(cmd);
}

bool SvcCmdProcessor::errorInTransitGui(std::shared_ptr<Ipc::CmdI>, const std::string&) {
    return false;
}

bool SvcCmdProcessor::badReplyGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    return errorInTransitGui(std::move(cmd), text);
}
