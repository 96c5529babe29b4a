/*
 * Intercepts modal dialogs through the wx modal hook and settles each from a queue of scripted
 * entries. Tests fill the queue with answerNext() and driveNext(), and Enter() takes from its
 * front as dialogs open. A returned id becomes the dialog's result without showing it, while
 * wxID_NONE lets wx show it. expectAllUsed() must run before reset(), which drops unused entries
 * silently.
 */
#include "ModalRecorder.h"

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

namespace qdtest {

ModalRecorder& ModalRecorder::inst() {
    static ModalRecorder recorder;
    return recorder;
}

void ModalRecorder::answerNext(int answer) {
    m_answers.push_back({answer, nullptr, std::chrono::milliseconds(0)});
}

void ModalRecorder::driveNext(std::function<void(wxDialog*)> actions, std::chrono::milliseconds limit) {
    // `actions` must not be empty: Enter() tells a driven entry from a plain answer by it.
    m_answers.push_back({wxID_NONE, std::move(actions), limit});
}

void ModalRecorder::letThrough(wxDialog* dlg) {
    m_real.insert(dlg);
}

void ModalRecorder::expectAllUsed() {
    for (const Scripted& s : m_answers)
        ADD_FAILURE() << "a scripted answer (" << (s.drive ? "a driven dialog" : std::to_string(s.answer))
                      << ") was not used by any dialog";
    m_answers.clear();
}

void ModalRecorder::reset() {
    m_boxes.clear();
    m_answers.clear();
    m_real.clear();
    m_driven.clear();
    // Destroying the timers stops any guard still pending.
    m_guards.clear();
}

int ModalRecorder::Enter(wxDialog* dlg) {
    if (m_real.count(dlg) || m_driven.count(dlg))
        return wxID_NONE;
    ShownBox box;
    box.kind = wxString(dlg->GetClassInfo()->GetClassName()).utf8_string();
    box.title = dlg->GetTitle().utf8_string();
    box.parent = dlg->GetParent();
    int fallback = wxID_CANCEL;
    if (auto* msg = dynamic_cast<wxMessageDialogBase*>(dlg)) {
        box.title = msg->GetCaption().utf8_string();
        box.text = msg->GetMessage().utf8_string();
        box.style = msg->GetMessageDialogStyle();
        // An unscripted box with only wxOK yields wxID_OK; one with wxYES_NO yields wxID_CANCEL.
        if (!(box.style & (wxYES_NO | wxCANCEL)))
            fallback = wxID_OK;
    }
    if (auto* file = dynamic_cast<wxFileDialogBase*>(dlg)) {
        box.text = file->GetMessage().utf8_string();
        box.wildcard = file->GetWildcard().utf8_string();
        box.style = file->GetWindowStyle();
    }
    m_boxes.push_back(box);
    if (m_answers.empty()) {
        ADD_FAILURE() << "unexpected modal " << box.kind << " \"" << box.title << "\": \"" << box.text << "\"";
        return fallback;
    }
    // Copied, because pop_front() destroys the entry.
    const Scripted next = m_answers.front();
    m_answers.pop_front();
    if (!next.drive)
        return next.answer;

    // Some dialogs pass here twice on their way to the modal loop.
    m_driven.insert(dlg);
    // The queued call and the timer may fire after the dialog is gone; the weak reference is then
    // null.
    const wxWeakRef<wxDialog> weak(dlg);
    dlg->CallAfter([weak, drive = next.drive] {
        if (weak)
            drive(weak.get());
    });
    auto guard = std::make_unique<wxTimer>();
    guard->Bind(wxEVT_TIMER, [weak](wxTimerEvent&) {
        // The guard outlives a dialog that ended in time, so it acts only on one still modal.
        if (weak && weak->IsModal()) {
            ADD_FAILURE() << "the driven dialog did not end in time";
            weak->EndModal(wxID_ABORT);
        }
    });
    guard->StartOnce(int(next.limit.count()));
    m_guards.push_back(std::move(guard));
    return wxID_NONE;
}

void ModalRecorder::Exit(wxDialog* dlg) {
    // Does nothing for dialogs let through, which stay in m_real until reset().
    m_driven.erase(dlg);
}

}  // namespace qdtest
