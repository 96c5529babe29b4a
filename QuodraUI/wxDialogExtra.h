#pragma once

// The base of every dialog of the client: the framework's dialog plus a
// message box that is written to the log before it is shown, and the one
// way a dialog ends, which its reply processor reads (closed()): a reply
// that arrives after its dialog was closed reaches nothing, even while the
// closed dialog object still exists (a modal dialog lives on in its opener
// until the opener's function returns, which may run more boxes first).

#include <wx/dialog.h>

class wxDialogExtra : public wxDialog {
public:
    // Takes the framework dialog's arguments and passes them on unchanged.
    wxDialogExtra(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                  const wxString& name = wxDialogNameStr);
    ~wxDialogExtra() override;

    // Writes the information line
    //   Showing msg box "<title>" with text: "<msg>"
    // (the dialog's current title and `msg`, in UTF-8), then shows a modal
    // message box with `msg`, that title as caption, `style` as given and
    // this dialog as parent.  Returns: the box's answer (wxOK, wxYES, wxNO or
    // wxCANCEL).  GUI thread only.
    int showMsgBox(const wxString& msg, long style);

    // Ends the dialog with `code`: EndModal when it runs modally, else the
    // return code is set and the dialog hidden.  Either way it counts as
    // closed from now on.  GUI thread only.
    void closeDialog(int code);

    // Returns: whether the dialog has been closed (closeDialog, EndModal)
    // and not shown again since.  GUI thread only.
    bool closed() const { return m_closed; }

    // Counts as closed, then ends the modal run.
    void EndModal(int code) override;

    // Showing the dialog opens it again.
    bool Show(bool show = true) override;

private:
    bool m_closed = false;
};
