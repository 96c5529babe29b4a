#include "wxDialogExtra.h"

#include <wx/msgdlg.h>

#include "Log.h"
#include "WxStrings.h"

wxDialogExtra::wxDialogExtra(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                             const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {}

wxDialogExtra::~wxDialogExtra() = default;

int wxDialogExtra::showMsgBox(const wxString& msg, long style) {
    const wxString title = GetTitle();
    LOG_INFO("Showing msg box \"" << wxS2Str(title) << "\" with text: \"" << wxS2Str(msg) << "\"");
    return wxMessageBox(msg, title, style, this);
}
