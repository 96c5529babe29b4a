/*
 * Keeps one flag that tells whether the dialog is closed: closeDialog and EndModal set it, and
 * only Show(true) clears it again.
 */
#include "wxDialogExtra.h"

#include "Log.h"
#include "MsgBox.h"
#include "WxStrings.h"

wxDialogExtra::wxDialogExtra(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {}

wxDialogExtra::~wxDialogExtra() = default;

int wxDialogExtra::showMsgBox(const wxString& msg, long style) {
    const wxString title = GetTitle();
    LOG_INFO("Showing msg box \"" << wxS2Str(title) << "\" with text: \"" << wxS2Str(msg) << "\"");
    return MsgBox::show(msg, style, this, title);
}

void wxDialogExtra::closeDialog(int code) {
    if (IsModal()) {
        // Runs the override below, which sets the flag for this path.
        EndModal(code);
        return;
    }
    m_closed = true;
    SetReturnCode(code);
    Hide();
}

void wxDialogExtra::EndModal(int code) {
    m_closed = true;
    wxDialog::EndModal(code);
}

bool wxDialogExtra::Show(bool show) {
    // Hide() arrives here as Show(false), which must leave the flag as closeDialog set it.
    if (show)
        m_closed = false;
    return wxDialog::Show(show);
}
