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

// Presses Escape in `win` as the keyboard would: a key event that the
// dialog's own key handling sees before any control, which is where the
// framework turns Escape into a button click.  Handled later by the event
// loop, like a real key; it does not hang on who holds the X focus.
inline void pressEscape(wxTopLevelWindow* win) {
    win->CallAfter([win] {
        wxKeyEvent ev(wxEVT_CHAR_HOOK);
        ev.m_keyCode = WXK_ESCAPE;
        ev.SetEventObject(win);
        win->HandleWindowEvent(ev);
    });
}

}  // namespace qdtest
