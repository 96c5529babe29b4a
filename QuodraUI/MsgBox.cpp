/*
 * Funnels both kinds of box into one wxMessageBox call, or answers wxCANCEL at once when noUI is
 * set.
 */
#include "MsgBox.h"

#include <wx/msgdlg.h>

#include "QuodraUIApp.h"

namespace MsgBox {

const char* const CAPTION = "Quodra";

int show(const wxString& text, long style, wxWindow* parent, const wxString& caption) {
    // wxTheApp is tested first, since wxGetApp() dereferences it.
    if (wxTheApp && wxGetApp().noUI)
        return wxCANCEL;
    return wxMessageBox(text, caption, style, parent);
}

int showNoParent(const wxString& text, long style, const wxString& caption) {
    return show(text, style | wxDIALOG_NO_PARENT, nullptr, caption);
}

}  // namespace MsgBox
