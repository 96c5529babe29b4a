#include "OpenInBrowser.h"

#include <wx/log.h>
#include <wx/utils.h>

#include "Log.h"
#include "MsgBox.h"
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
    MsgBox::showNoParent("Failed to open default browser for " + address, MsgBox::ERROR_BOX);
    return false;
}
