#pragma once

// The modal editor of the upload service's settings, "Quodra Service
// Configuration".  The main window creates it on its stack, shows it with
// ShowModal and destroys it afterwards.
//
// Not built yet: the dialog only says that the service configuration is not
// available here.

#include "wxDialogExtra.h"

class MainFrame;

class ConfigDlg : public wxDialogExtra {
public:
    // Takes: the main window, also the parent.  GUI thread.
    explicit ConfigDlg(MainFrame* parent);
    ~ConfigDlg() override;
};
