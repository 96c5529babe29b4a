/*
 * Shows the registration form and sends one request for each click on its button. OnRegister()
 * creates a reply processor and gives it the typed answers; the outcome comes back through visit()
 * or errorInTransitGui(). The processor's RegHelper fills the Settings owned by the dialog, where
 * the opener finds them afterwards. The processor reaches the dialog through window(), which is
 * null once the dialog has closed, so a late answer is dropped.
 */
#include "RegisterDlg.h"

#include <wx/stattext.h>

#include "AppIcon.h"
#include "MsgBox.h"
#include "Platform.h"
#include "WxStrings.h"

wxBEGIN_EVENT_TABLE(RegisterDlg, wxDialogExtra)
    EVT_BUTTON(RegisterDlg::ID_REGISTER, RegisterDlg::OnRegister)
    EVT_CLOSE(RegisterDlg::OnClose)
wxEND_EVENT_TABLE()

RegisterDlg::RegisterDlg(wxWindow* parent, std::unique_ptr<Settings> settings, MainFrame* mainFrame)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Registration"), m_settings(std::move(settings)), m_mainFrame(mainFrame) {
    SetIcon(appIcon());
    // Positions and widths are in dialog units, which scale with the dialog's font. The -1 leaves
    // the height to the control.
    auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    auto wide = [this](int w) { return wxSize(ConvertDialogToPixels(wxSize(w, 0)).x, -1); };
    new wxStaticText(this, wxID_ANY, "Your email", at(5, 15));
    // The address is made of the account's and the machine's names as the C
    // library gives them, in the locale's encoding.
    m_emailCtrl = new wxTextCtrl(this, ID_EMAIL, wxString(Platform::inst()->userEmail().c_str(), *wxConvCurrent),
                                 at(5, 30), wide(180));
    new wxStaticText(this, wxID_ANY, "Account code", at(5, 50));
    m_accountCodeCtrl =
        new wxTextCtrl(this, ID_ACCOUNT_CODE, utf8ToWxS(m_settings->accountId), at(105, 50), wide(80));
    new wxStaticText(this, wxID_ANY, "Registration code", at(5, 70));
    m_regCodeCtrl = new wxTextCtrl(this, ID_REG_CODE, wxEmptyString, at(105, 70), wide(80), wxTE_PASSWORD);
    m_registerBtn = new wxButton(this, ID_REGISTER, "Register", at(130, 90));
    m_registerBtn->SetDefault();
    Fit();
    // Fit() has just shrunk the dialog to its controls; this adds a margin of 5 units at the right
    // and the bottom.
    SetClientSize(GetClientSize() + ConvertDialogToPixels(wxSize(5, 5)));
    CentreOnParent(wxBOTH);
}

RegisterDlg::~RegisterDlg() = default;

void RegisterDlg::OnRegister(wxCommandEvent&) {
    // Keeps a second click from starting another request while one is pending; failed() enables
    // the button again.
    m_registerBtn->Disable();
    // The processor must be held by a shared pointer before sendRequest() runs, because that calls
    // shared_from_this().
    m_replyProc = SvcCmdProcessor::create<SvcRegReplyProc>(this);
    m_replyProc->sendRequest(wxS2Str(m_accountCodeCtrl->GetValue()), wxS2Str(m_emailCtrl->GetValue()),
                             wxS2Str(m_regCodeCtrl->GetValue()));
}

void RegisterDlg::OnClose(wxCloseEvent&) {
    // Gives up only the dialog's share; a pending command may still hold the processor.
    m_replyProc.reset();
    closeDialog(wxID_CANCEL);
}

RegisterDlg::SvcRegReplyProc::SvcRegReplyProc(RegisterDlg* dlg)
    : WindowCmdProcessor<RegisterDlg>(dlg->m_mainFrame, dlg), m_regHelper(*dlg->m_settings) {}

RegisterDlg::SvcRegReplyProc::~SvcRegReplyProc() = default;

void RegisterDlg::SvcRegReplyProc::sendRequest(const std::string& account, const std::string& email,
                                               const std::string& code) {
    sendCmd(m_regHelper.genReqCmd(shared_from_this(), account.c_str(), email.c_str(), code.c_str()));
}

void RegisterDlg::SvcRegReplyProc::visit(Ipc::ServerRequest& cmd) {
    // Must precede parseResponse(): m_regHelper refers to the Settings owned by the dialog, which
    // are destroyed along with it.
    if (!window())
        return;
    std::string text;
    if (m_regHelper.parseResponse(cmd.jCall, text)) {
        window()->showMsgBox("Registration succeeded.\n" + utf8ToWxS(text), MsgBox::PLAIN_BOX);
        // The box's own loop may have let the dialog close meanwhile.
        if (RegisterDlg* dlg = window())
            dlg->EndModal(wxOK);
        return;
    }
    failed(text);
}

bool RegisterDlg::SvcRegReplyProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    if (!window())
        return false;
    // Lets go of the command before failed() opens its box, which blocks until the user answers.
    cmd.reset();
    failed(text);
    return false;
}

// Callers must have checked window(), as the first use here does not test it.
void RegisterDlg::SvcRegReplyProc::failed(const std::string& text) {
    window()->showMsgBox("Registration failed!\n\n" + utf8ToWxS(text), MsgBox::ERROR_BOX);
    // The box's own loop may have let the dialog close meanwhile.
    RegisterDlg* dlg = window();
    if (!dlg)
        return;
    // parseResponse() may have stored a node id before it failed. Setting it to 0 keeps the
    // settings from looking registered, and the next attempt then sends no prev_node_id.
    dlg->m_settings->setNodeId(json::Value(0));
    dlg->m_registerBtn->Enable();
}
