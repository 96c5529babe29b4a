#pragma once

// Ending what a window test opened, in the client's own order.

#include <chrono>

#include <wx/weakref.h>

#include "EventLoop.h"
#include "MainFrame.h"

namespace qdtest {

// Destroys `win` (a window the test opened over the main window), then the
// main window `frame` once no request holds it any more, as the client ends
// them; either may be gone already.  Bounded waits.
template <class Win>
void endWindowThenFrame(wxWeakRef<Win>& win, wxWeakRef<MainFrame>& frame) {
    if (win)
        win->Destroy();
    loopUntil([&] { return !win && (!frame || frame->pendingRequests() == 0); }, std::chrono::seconds(10));
    if (frame)
        frame->Destroy();
    loopUntil([&] { return !frame; }, std::chrono::seconds(5));
}

}  // namespace qdtest
