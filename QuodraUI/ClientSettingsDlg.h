#pragma once

// Edits the client's connection settings (ClientSettings).  Normal mode
// (from the main window's menu) saves them to the file for the next start;
// the running client keeps its connection.  Retry mode (after the main
// window's ping of the service failed) shows a red notice, saves them, makes
// them the client's current settings and puts a new proxy built from them
// into the main window's proxy holder, so that the main window can ping
// again at once.
//
// The dialog opens compact (host, port, "Advanced" and the confirming
// button); "Advanced" shows the trace switch, the five time-outs and
// "Reset All" by making the dialog 190 dialog units taller.
//
// Results of ShowModal: wxOK after a save in normal mode and after "Try
// Again" in retry mode (also when that save failed); wxCLOSE when closed
// without saving and after a failed save in normal mode.  Escape does what
// the close box does.  GUI thread only.

#include <memory>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "ClientSettings.h"
#include "SvcProxy.h"
#include "wxDialogExtra.h"

class ClientSettingsDlg : public wxDialogExtra {
public:
    enum : int {
        ID_HOST = 6068,
        ID_PORT = 6069,
        ID_ADVANCED = 6070,
        ID_TRACE = 6071,
        ID_CONNECT = 6072,
        ID_PING = 6073,
        ID_DEFAULT = 6074,
        ID_WEB = 6075,
        ID_FILE = 6076,
        ID_RESET = 6077,
    };

    // Takes: the parent (may be null) and, in retry mode, the holder of the
    // main window's proxy (not owned); null means normal mode.  Builds the
    // dialog from a copy of ClientSettings::inst(), compact and centred on
    // the screen.  The caller shows it with ShowModal and destroys it.
    ClientSettingsDlg(wxWindow* parent, std::unique_ptr<Ipc::SvcProxy>* retryProxy);
    ~ClientSettingsDlg() override;

    // Puts the values of `cs` into the controls.
    void loadCfg(const ClientSettings& cs);

    // Reads the controls into the dialog's settings: host and port as typed
    // (UTF-8, untrimmed), the trace switch, and each time-out by wxS2UInt,
    // where 0 (an empty field) gives that value's default.
    void updateFromUI();

    // Reads the controls, then, in normal mode, saves and ends with wxOK
    // after the box "Client settings saved..." or with wxCLOSE after "Cannot
    // save changes!..."; in retry mode copies the values into
    // ClientSettings::inst(), saves (a failure shows "Failed to save the new
    // values!..." and goes on), puts a new proxy for the new host, port and
    // time-outs into the holder (the old proxy is released) and ends with
    // wxOK.  Throws: what the proxy's constructor throws.
    void saveAndClose();

    // Shows the advanced part when it is hidden and hides it when it is
    // shown, changing the dialog's height by 190 dialog units, moving the
    // confirming button with it and relabelling "Advanced" / "Hide
    // Advanced".
    void resizeToShowHideAdvCtrls();

    // Returns: `n` in decimal digits, without grouping.
    static wxString uInt2wxS(unsigned n);

    // Returns: the number of the text's leading decimal digits, after
    // leading blanks; 0 when there are none, when a sign comes first or
    // when the number does not fit 32 bits.
    static unsigned wxS2UInt(const wxString& text);

private:
    void onClose(wxCloseEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onAdvanced(wxCommandEvent& event);
    void onOk(wxCommandEvent& event);
    void onReset(wxCommandEvent& event);

    ClientSettings m_settings;
    std::unique_ptr<Ipc::SvcProxy>* const m_retryProxy;

    wxButton* m_okBtn = nullptr;
    wxButton* m_advBtn = nullptr;
    wxTextCtrl* m_hostCtrl = nullptr;
    wxTextCtrl* m_portCtrl = nullptr;
    wxCheckBox* m_traceChk = nullptr;
    wxTextCtrl* m_connectCtrl = nullptr;
    wxTextCtrl* m_pingCtrl = nullptr;
    wxTextCtrl* m_defaultCtrl = nullptr;
    wxTextCtrl* m_webCtrl = nullptr;
    wxTextCtrl* m_fileCtrl = nullptr;

    bool m_advHidden = false;
    int m_advHeight = 0;  // 190 dialog units in pixels

    wxDECLARE_EVENT_TABLE();
};
