#pragma once

// The "Notifications" page of the service configuration dialog: the mail
// server, the recipient and sender, and the SMTP login.  Its part of the
// settings is Inet::EmailCfg.  See CfgPage.h.

#include <string>

#include "CfgPage.h"
#include "InetCfg.h"

class wxCheckBox;
class wxRadioButton;
class wxTextCtrl;

class CfgPageNotifications : public CfgPage {
public:
    // Builds the controls.
    explicit CfgPageNotifications(wxNotebook* notebook);

    // Shows the mail values of `s` with the enable rules applied.
    void show(const Settings& s);

    // Returns: the values the controls hold, as typed (the settings built
    // from them complete the host).  Never throws.
    Inet::EmailCfg read() const;

    // Puts a password typed elsewhere into the password field without
    // raising its text event.
    void showTypedPassword(const std::string& password);

    // "Use Current User Credentials" disabled and selected, "Use Specified
    // Credentials" enabled exactly while authentication is on, then
    // onRadSmtpUserCredsImpl.
    void onChkSmtpAuthImpl();
    // User and password enabled exactly when "Use Current User
    // Credentials" is not selected.
    void onRadSmtpUserCredsImpl();

private:
    wxTextCtrl* m_smtpHost = nullptr;
    wxCheckBox* m_smtpSsl = nullptr;
    wxTextCtrl* m_smtpRecipient = nullptr;
    wxTextCtrl* m_smtpSender = nullptr;
    wxCheckBox* m_smtpAuth = nullptr;
    wxRadioButton* m_smtpCurCreds = nullptr;
    wxRadioButton* m_smtpSpecCreds = nullptr;
    wxTextCtrl* m_smtpUser = nullptr;
    wxTextCtrl* m_smtpPass = nullptr;
};
