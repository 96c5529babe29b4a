#include "OpenInBrowser.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "Log.h"
#include "QuodraUIApp.h"
#include "WxStrings.h"

bool openInBrowser(const wxString& address) {
    bool opened;
    {
        // The framework's own box would come on top of ours.
        wxLogNull quiet;
        opened = wxLaunchDefaultBrowser(address);
    }
    if (opened)
        return true;
    LOG_ERR("Failed to open default browser for " << wxS2Str(address));
    if (!wxGetApp().noUI)
        wxMessageBox("Failed to open default browser for " + address, "Quodra",
                     wxOK | wxICON_ERROR | wxCENTRE | wxDIALOG_NO_PARENT, nullptr);
    return false;
}
