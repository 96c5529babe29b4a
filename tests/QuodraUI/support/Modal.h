#pragma once

// Driving a modal dialog from a test: the actions run inside its modal loop
// (the dialog's own event loop), and a dialog that does not end in time is
// ended by force and fails the test instead of hanging it.

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include "GuiPump.h"

#include "ModalRecorder.h"

namespace qdtest {

// Shows `dlg` modally for real, runs `actions` once its loop runs and
// returns what ShowModal returns (wxID_ABORT after `limit`).
inline int runModal(wxDialog& dlg, std::function<void()> actions,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ModalRecorder::inst().letThrough(&dlg);
    dlg.CallAfter(actions);
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (dlg.IsModal()) {
            ADD_FAILURE() << "the modal dialog did not end in time";
            dlg.EndModal(wxID_ABORT);
        }
    });
    guard.StartOnce(int(limit.count()));
    return dlg.ShowModal();
}

// Sends a button's click event (wxEVT_BUTTON) as the button would.
inline void click(wxWindow* parent, int id) {
    wxWindow* btn = parent->FindWindow(id);
    ASSERT_NE(nullptr, btn) << "no control with id " << id;
    wxCommandEvent ev(wxEVT_BUTTON, id);
    ev.SetEventObject(btn);
    btn->ProcessWindowEvent(ev);
}

// Presses Escape on the keyboard, through the X server as a person would,
// once `win` is the active window (bounded wait; needs a window manager to
// hand it the focus).  The key is handled later by the event loop.
inline void pressEscape(wxTopLevelWindow* win) {
    win->Raise();
    ASSERT_TRUE(pumpUntil([&] { return win->IsActive(); }, std::chrono::seconds(5)))
        << "the window never got the focus";
    wxUIActionSimulator().Char(WXK_ESCAPE);
}

}  // namespace qdtest
