#pragma once

// The base of every dialog of the client: the framework's dialog plus a
// message box that is written to the log before it is shown.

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
};
