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
// A processor that answers for a window other than the main window derives
// from WindowCmdProcessor, which reaches its window only while it lives.
//
// Each processor counts as one pending request of the main window for as
// long as it exists.  Processors are made with create(): their last
// reference, wherever it is dropped, is released on the GUI thread, so a
// processor's end (and what it owns, and the main window's check whether to
// end) never runs on an I/O thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/weakref.h>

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

    // Sends `cmd` on connection(); when there is none, `cmd` is dropped
    // unsent and nothing of it ever comes back.  GUI thread only.  Throws:
    // what connection() throws.
    void sendCmd(std::shared_ptr<Ipc::CmdI> cmd);

    // Returns: the connection this processor's commands go on, or null when
    // they may no longer go anywhere.  This default is the main window's
    // proxy (created on first use); a window with a proxy of its own (the
    // drop window, the test window) names it instead, and the hand-over is
    // the same.  GUI thread only.  Throws: what MainFrame::svcProxy throws.
    virtual Ipc::SvcProxy* connection();

    // Test seam: when set, sendCmd calls it with each command just before
    // the connection takes it (the connection's thread may start on the
    // command at once).  Empty in the program.
    std::function<void(const std::shared_ptr<Ipc::CmdI>&)> m_beforeSend;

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
    std::deque<std::shared_ptr<Ipc::CmdI>> m_queue;
    // Guards `m_queue` and nothing else.
    std::mutex m_mutex;
};

// The base of the processor of a dialog W (a wxDialogExtra).  The dialog and
// its processor may end in either order: the processor lives on while
// commands in flight name it, and the user may close the dialog at any
// time.  So the processor holds the dialog by a weak reference and its
// handlers reach it only through window(), which is null once the dialog
// has been closed, destroyed, or scheduled for destruction (a top-level
// window's Destroy only schedules its deletion).  Nothing has to cut the
// processor loose by hand when the dialog goes.  The main window's own
// processors need none of this: the main window waits for every processor
// before it ends.
template <class W>
class WindowCmdProcessor : public SvcCmdProcessor {
public:
    // Takes: the main window (pending-request count) and the window this
    // processor answers for (not owned, never null).  GUI thread.
    WindowCmdProcessor(MainFrame* mainFrame, W* window) : SvcCmdProcessor(mainFrame), m_window(window) {}

    // Returns: the dialog while it is open, else null (see above).  GUI
    // thread only (the weak reference is the GUI thread's).
    W* window() const {
        W* w = m_window.get();
        if (!w || w->closed() || w->IsBeingDeleted() || (wxTheApp && wxTheApp->IsScheduledForDestruction(w)))
            return nullptr;
        return w;
    }

private:
    wxWeakRef<W> m_window;
};
