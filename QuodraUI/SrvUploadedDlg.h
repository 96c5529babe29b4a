#pragma once

// The modal window "Quodra Recent Uploads": the uploads the service still
// holds and the recent uploads the server knows.  The main window creates it
// on its stack, shows it with ShowModal and destroys it afterwards.
//
// Not built yet: the dialog only says that the list is not available here.

#include "wxDialogExtra.h"

class MainFrame;

class SrvUploadedDlg : public wxDialogExtra {
public:
    // Takes: the main window, also the parent.  GUI thread.
    explicit SrvUploadedDlg(MainFrame* parent);
    ~SrvUploadedDlg() override;
};
