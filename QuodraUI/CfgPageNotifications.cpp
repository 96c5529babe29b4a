/*
 * Shows and reads back the mail settings and keeps the login controls consistent with each other.
 * show fills the controls and read collects them again; no copy of the settings is kept in
 * between. onChkSmtpAuthImpl and onRadSmtpUserCredsImpl apply the enable rules. Setting a check
 * box or radio button from code raises no event, so show calls them itself.
 */
#include "CfgPageNotifications.h"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ConfigDlg.h"
#include "WxStrings.h"

CfgPageNotifications::CfgPageNotifications(wxNotebook* notebook) : CfgPage(notebook) {
    wxSizer* top = GetSizer();

    m_smtpHost = new wxTextCtrl(this, ConfigDlg::ID_SMTP_HOST);
    m_smtpSsl = new wxCheckBox(this, ConfigDlg::ID_SMTP_SSL, "Use SSL (Secure SMTP) ", wxDefaultPosition, wxDefaultSize,
                               wxALIGN_RIGHT);
    // Built by hand because the row holds a third control, the check box. The label is given the
    // same 66 as the addRow calls below.
    auto* hostRow = new wxBoxSizer(wxHORIZONTAL);
    hostRow->Add(new wxStaticText(this, wxID_ANY, "SMTP Server", wxDefaultPosition,
                                  ConvertDialogToPixels(wxSize(66, -1)), wxALIGN_RIGHT | wxST_NO_AUTORESIZE),
                 wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    hostRow->Add(m_smtpHost, wxSizerFlags(1).CentreVertical());
    hostRow->Add(m_smtpSsl, wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    top->Add(hostRow, rowFlags());
    m_smtpRecipient = new wxTextCtrl(this, ConfigDlg::ID_SMTP_RECIPIENT);
    addRow(top, this, "Recipient email", m_smtpRecipient, 66);
    m_smtpSender = new wxTextCtrl(this, ConfigDlg::ID_SMTP_SENDER);
    addRow(top, this, "Sender email", m_smtpSender, 66);

    wxStaticBoxSizer* auth = group(this, wxVERTICAL, "SMTP Authentication");
    wxWindow* box = auth->GetStaticBox();
    m_smtpAuth = new wxCheckBox(box, ConfigDlg::ID_SMTP_AUTH, "Enable SMTP Authentication");
    m_smtpCurCreds = new wxRadioButton(box, ConfigDlg::ID_SMTP_CUR_CREDS, "Use Current User Credentials",
                                       wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_smtpSpecCreds = new wxRadioButton(box, ConfigDlg::ID_SMTP_SPEC_CREDS, "Use Specified Credentials");
    auth->Add(m_smtpAuth, rowFlags());
    auth->Add(m_smtpCurCreds, rowFlags());
    auth->Add(m_smtpSpecCreds, rowFlags());
    m_smtpUser = new wxTextCtrl(box, ConfigDlg::ID_SMTP_USER);
    addRow(auth, box, "User", m_smtpUser, 66);
    m_smtpPass = new wxTextCtrl(box, ConfigDlg::ID_SMTP_PASS, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    m_smtpPass->SetHint(ConfigDlg::PASSWORD_HINT);
    m_smtpPass->SetToolTip(ConfigDlg::PASSWORD_TIP);
    addRow(auth, box, "Password", m_smtpPass, 66);
    top->Add(auth, rowFlags());
}

void CfgPageNotifications::show(const Settings& s) {
    const Inet::EmailCfg& e = s.emailCfg;
    m_smtpHost->SetValue(utf8ToWxS(e.smtpHost));
    m_smtpSsl->SetValue(e.smtpOverSSL);
    m_smtpRecipient->SetValue(utf8ToWxS(e.smtpRecipient));
    m_smtpSender->SetValue(utf8ToWxS(e.smtpSender));
    m_smtpAuth->SetValue(e.smtpEnableAuth);
    // Has to run before the stored login choice is set: it selects "Use Current User Credentials"
    // whatever the settings say and would overwrite that choice.
    onChkSmtpAuthImpl();
    m_smtpCurCreds->SetValue(e.smtpUseDefaultCreds);
    m_smtpSpecCreds->SetValue(!e.smtpUseDefaultCreds);
    // With authentication on and smtpUseDefaultCreds false, the call above left user and password
    // disabled; now that the specified choice is selected, this one enables them. With
    // authentication off it is skipped, so both stay disabled even when the stored choice is the
    // specified one.
    if (e.smtpEnableAuth)
        onRadSmtpUserCredsImpl();
    m_smtpUser->SetValue(utf8ToWxS(e.smtpUser));
    m_smtpPass->SetValue(utf8ToWxS(e.smtpPass));
}

// Disabled controls are read like enabled ones: with authentication off, a user and password still
// in their fields are returned, not dropped.
Inet::EmailCfg CfgPageNotifications::read() const {
    Inet::EmailCfg e;
    e.smtpHost = wxS2Str(m_smtpHost->GetValue());
    e.smtpRecipient = wxS2Str(m_smtpRecipient->GetValue());
    e.smtpSender = wxS2Str(m_smtpSender->GetValue());
    e.smtpOverSSL = m_smtpSsl->GetValue();
    e.smtpEnableAuth = m_smtpAuth->GetValue();
    e.smtpUseDefaultCreds = m_smtpCurCreds->GetValue();
    e.smtpUser = wxS2Str(m_smtpUser->GetValue());
    e.smtpPass = wxS2Str(m_smtpPass->GetValue());
    return e;
}

void CfgPageNotifications::showTypedPassword(const std::string& password) {
    m_smtpPass->ChangeValue(utf8ToWxS(password));
}

void CfgPageNotifications::onChkSmtpAuthImpl() {
    // As with the proxy: the service has no desktop login to present to a
    // mail server, so only specified credentials can be picked.
    m_smtpCurCreds->Disable();
    m_smtpSpecCreds->Enable(m_smtpAuth->GetValue());
    // Drops an earlier pick of specified credentials, so that choice has to be made again after
    // authentication is switched on.
    m_smtpCurCreds->SetValue(true);
    onRadSmtpUserCredsImpl();
}

void CfgPageNotifications::onRadSmtpUserCredsImpl() {
    // Looks at the radio button alone, not at m_smtpAuth, and relies on onChkSmtpAuthImpl having
    // selected the current user when authentication went off.
    const bool on = !m_smtpCurCreds->GetValue();
    m_smtpUser->Enable(on);
    m_smtpPass->Enable(on);
}
