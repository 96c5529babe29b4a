#pragma once

// The modal registration dialog, which enrols this machine as an upload node
// of the user's account.  Its opener hands it the settings to register and,
// after ShowModal returned 4, reads the registered settings back from
// settings() before destroying it.  Closing it in any other way ends it with
// wxID_CANCEL.  Everything here runs on the GUI thread.

#include <memory>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "RegHelper.h"
#include "Settings.h"
#include "SvcCmdProcessor.h"
#include "wxDialogExtra.h"

class MainFrame;

class RegisterDlg : public wxDialogExtra {
public:
    enum { ID_REGISTER = 6012, ID_EMAIL = 6056, ID_ACCOUNT_CODE = 6057, ID_REG_CODE = 6058 };

    // The processor of one Register click.  Ignores what comes once the
    // dialog has closed.
    class SvcRegReplyProc : public WindowCmdProcessor<RegisterDlg> {
    public:
        explicit SvcRegReplyProc(RegisterDlg* dlg);
        ~SvcRegReplyProc() override;

        // The reply: success shows the success box and ends the dialog with
        // 4; failure shows the failure box, sets the node id to 0 and
        // enables Register again.
        void visit(Ipc::ServerRequest& cmd) override;
        // A transfer failure: the failure box with `text`.  Returns false.
        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

        // Sends the `register_node` call for the dialog's settings with the
        // typed answers (UTF-8).  Throws: json::Exc.
        void sendRequest(const std::string& account, const std::string& email, const std::string& code);

    private:
        void failed(const std::string& text);

        RegHelper m_regHelper;
    };

    // Takes: the parent (the main window or the configuration dialog), the
    // settings to register (owned from now on) and the main window.
    RegisterDlg(wxWindow* parent, std::unique_ptr<Settings> settings, MainFrame* mainFrame);
    ~RegisterDlg() override;

    // Returns: the processor of the latest request; empty before the first
    // click and once the dialog has closed.
    std::shared_ptr<SvcRegReplyProc> processor() const { return m_replyProc; }

    // Returns: the settings being registered, filled in place by a
    // registration; never null.
    Settings* settings() const { return m_settings.get(); }

private:
    void OnRegister(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    // The settings being registered.
    std::unique_ptr<Settings> m_settings;
    MainFrame* const m_mainFrame;
    // The processor of the latest request; empty before the first click.
    std::shared_ptr<SvcRegReplyProc> m_replyProc;

    wxTextCtrl* m_emailCtrl;
    wxTextCtrl* m_accountCodeCtrl;
    // Masked: the registration code is a secret.
    wxTextCtrl* m_regCodeCtrl;
    wxButton* m_registerBtn;

    wxDECLARE_EVENT_TABLE();
};
