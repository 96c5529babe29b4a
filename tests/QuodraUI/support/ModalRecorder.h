#pragma once

// Every modal dialog a GUI test opens passes here: message boxes (and any
// other modal dialog) are recorded and answered from a script instead of
// being shown, and one nobody scripted fails the test (and is answered so
// that the test goes on).  A dialog the test wants to drive for real is let
// through.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

namespace qdtest {

// One dialog that was shown modally.
struct ShownBox {
    std::string kind;   // the dialog's class name, e.g. "wxMessageDialog"
    std::string title;  // UTF-8
    std::string text;   // the message of a message box or file dialog, UTF-8
    long style = 0;     // the message box's style flags, or the file dialog's window style
    std::string wildcard;  // a file dialog's filter, UTF-8
    wxWindow* parent = nullptr;  // the dialog's parent when it was shown (may be gone since)
};

class ModalRecorder : public wxModalDialogHook {
public:
    // The process's recorder; the GUI test main registers it.
    static ModalRecorder& inst();

    // The next modal dialog gets `answer` (wxID_OK, wxID_YES, wxID_NO,
    // wxID_CANCEL, ...).  Answers are used in the order given.
    void answerNext(int answer);

    // `dlg` runs its modal loop for real.
    void letThrough(wxDialog* dlg);

    // The next modal dialog is recorded, then runs its modal loop for real:
    // `actions` run once the loop runs, and a dialog still modal after
    // `limit` is ended by force (wxID_ABORT) and fails the test.  For
    // dialogs that a window opens itself.
    void driveNext(std::function<void(wxDialog*)> actions,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The dialogs recorded so far, in order.
    const std::vector<ShownBox>& boxes() const { return m_boxes; }

    // Fails the current test for every scripted answer no dialog used.
    void expectAllUsed();

    // Forgets boxes, answers and dialogs let through.
    void reset();

protected:
    int Enter(wxDialog* dlg) override;
    void Exit(wxDialog* dlg) override;

private:
    struct Scripted {
        int answer;
        std::function<void(wxDialog*)> drive;  // set: the dialog runs for real
        std::chrono::milliseconds limit;
    };

    std::vector<ShownBox> m_boxes;
    std::deque<Scripted> m_answers;
    std::set<wxDialog*> m_real;
    // Driven dialogs while their modal loop runs: a later dialog at the same
    // address is a new one and gets the next scripted answer.
    std::set<wxDialog*> m_driven;
    std::vector<std::unique_ptr<wxTimer>> m_guards;
};

}  // namespace qdtest
