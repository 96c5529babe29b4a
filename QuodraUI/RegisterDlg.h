#pragma once

// The modal registration dialog, which enrols this machine as an upload node
// of the user's account.  Its opener hands it the settings to register and,
// after ShowModal returned wxOK (4), reads the registered settings back from
// `settings` before destroying it.
//
// Not built yet: the dialog only says that registration is not available
// here; closing it ends it with wxID_CANCEL, so nothing is registered.

#include <memory>

#include "Settings.h"
#include "wxDialogExtra.h"

class MainFrame;

class RegisterDlg : public wxDialogExtra {
public:
    // Takes: the parent (the main window or the configuration dialog), the
    // settings to register (owned from now on) and the main window.  GUI
    // thread.
    RegisterDlg(wxWindow* parent, std::unique_ptr<Settings> settings, MainFrame* mainFrame);
    ~RegisterDlg() override;

    // The settings being registered; filled in place by a registration.
    std::unique_ptr<Settings> settings;
    MainFrame* const mainFrame;
};
