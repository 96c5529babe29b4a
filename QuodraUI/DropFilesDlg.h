#pragma once

// Carries one drop of files and folders from the client to the upload
// service.  Created with `new` by its creator, which keeps no pointer to it;
// it destroys itself.
//
// Not built yet: the dialog records the drop in the log as not carried out
// and ends at once.

#include <wx/arrstr.h>

#include "wxDialogExtra.h"

class MainFrame;

class DropFilesDlg : public wxDialogExtra {
public:
    // The manner of the drop.
    enum class DropHow {
        move = 0,  // the local items are deleted once the service has confirmed them
        copy = 1,  // the local items stay
    };

    // Takes: the main window (the parent), the dropped paths and the manner.
    // GUI thread.
    DropFilesDlg(MainFrame* mainFrame, const wxArrayString& paths, DropHow how);
    ~DropFilesDlg() override;

    const DropHow dropHow;
};
