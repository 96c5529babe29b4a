#pragma once

// The one bridge between the IPC proxies' I/O threads and the GUI thread,
// and the base of every reply processor of the client.  A window creates a
// processor derived from it, names it as the processor of the commands it
// sends, and receives each reply as the `visit` of the command's type and
// each transfer failure as errorInTransitGui, both on the GUI thread, one at
// a time, in the order the I/O thread handed them over.
//
// Each hand-over is one ID_EVT_SVC_REPLY event queued on the main window,
// whose client data is the command; the command waits in the processor's
// queue (which keeps it alive) from the I/O thread's call to the GUI
// thread's.  The queue, not a thread test, tells the two calls apart.
//
// Each processor counts as one pending request of the main window for as
// long as it exists.  Processors are made with create(): their last
// reference, wherever it is dropped, is released on the GUI thread, so a
// processor's end (and what it owns, and the main window's check whether to
// end) never runs on an I/O thread.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <wx/event.h>

#include "IpcCmdsQuodra.h"
#include "MainFrame.h"

// The event type of every hand-over.
extern const wxEventType ID_EVT_SVC_REPLY;

class SvcCmdProcessor : public Ipc::CmdProcessorQuodraI, public MainFrame::AsyncReq {
public:
    using Ipc::CmdProcessorQuodraI::visit;

    // Returns: a new processor of type P built from `args`, owned by a
    // shared pointer whose last release hands the object to the GUI thread
    // (wxTheApp->CallAfter) when it happens on another thread.  The only way
    // processors are made.  GUI thread only (the constructor counts a
    // pending request).
    template <class P, class... Args>
    static std::shared_ptr<P> create(Args&&... args) {
        static_assert(std::is_base_of<SvcCmdProcessor, P>::value, "P must be a SvcCmdProcessor");
        std::unique_ptr<P> p = std::make_unique<P>(std::forward<Args>(args)...);
        return std::shared_ptr<P>(p.release(), GuiRelease());
    }

    // Takes: the main window (not owned, never null); counts one pending
    // request there.  Starts with an empty queue.  GUI thread.
    explicit SvcCmdProcessor(MainFrame* mainFrame);

    // Releases the commands still queued (without calling anything), then
    // counts the request off.  Runs on the GUI thread (see create()).
    ~SvcCmdProcessor() override;

    // Sends `cmd` on the main window's proxy (created on first use).  A
    // window with a proxy of its own sends there instead; the hand-over is
    // the same.  GUI thread only.
    void sendCmd(std::shared_ptr<Ipc::CmdI> cmd);

    // The command's reply has been read.  First call (I/O thread): queues
    // the command and posts it to the GUI thread.  Second call (GUI thread,
    // from onSvcReplyMsg): takes it out of the queue and calls its `accept`,
    // which calls the `visit` of its type.  A reply whose JSON does not have
    // the form a `visit` reads (json::Exc) is a reply of the wrong shape: it
    // goes to badReplyGui as "<name> request failed. <error>".  Derived
    // processors do not override it.
    void dispatch(std::shared_ptr<Ipc::CmdI> cmd) override;

    // The command's transfer failed with `text` (UTF-8).  First call (I/O
    // thread): queues the command, posts it with the text and returns true.
    // Second call (GUI thread): takes it out of the queue and returns what
    // badReplyGui returns when the reply arrived with the wrong shape (the
    // command's badResp), else what errorInTransitGui returns.  The text crosses as a wide string flagged
    // as an error: text that is not UTF-8 is converted lossily, an empty
    // text becomes " ", and neither is ever taken for a reply.  Derived
    // processors do not override it.
    bool errorInTransit(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

    // Under the queue's mutex: appends `cmd` and returns true when it was not
    // queued; takes it out and returns false when it was.  Writes the trace
    // line "Cmd <name> queued to GUI. <n> now in queue" or "Cmd <name>
    // dispatched to GUI. <n> left in queue".  Throws: the lock error of the
    // threading library.
    bool dispatchToGui(std::shared_ptr<Ipc::CmdI>& cmd);

    // The GUI thread's receiver of ID_EVT_SVC_REPLY (the main window's
    // handler calls it): calls the command's processor's dispatch, or its
    // errorInTransit with the error text.
    static void onSvcReplyMsg(wxCommandEvent& event);

    // A transfer failure of `cmd` with `text` ("<name> request failed.
    // <reason>", or " "), on the GUI thread.  Returns: anything; this
    // default does nothing and returns false.  The failure of a ping comes
    // as visit(Ipc::PingPong&) instead.
    virtual bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text);

    // A reply of `cmd` that arrived but has the wrong shape (not one JSON
    // object, a length out of bounds, a document its `visit` cannot read),
    // with `text` ("<name> request failed. <reason>"), on the GUI thread.
    // A window that has a failure path of its own for the command overrides
    // it.  Returns: anything; this default treats it as any failed exchange
    // and returns what errorInTransitGui returns.
    virtual bool badReplyGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text);

private:
    // The deleter of create(): deletes on the GUI thread, or hands the
    // object over to it.
    struct GuiRelease {
        void operator()(SvcCmdProcessor* p) const;
    };

    // Queues one hand-over event on the main window.  I/O thread.
    void postToGui(const std::shared_ptr<Ipc::CmdI>& cmd, bool isError, const std::string& text);

    // Commands handed to the GUI thread and not yet taken back.
    std::deque<std::shared_ptr<Ipc::CmdI>> queue;
    // Guards `queue` and nothing else.
    std::mutex mutex;
};
