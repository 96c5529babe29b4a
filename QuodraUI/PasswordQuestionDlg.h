#pragma once

// The configuration dialog's question before a save that would drop a
// password the service holds (see StoredPasswords.h): it says which login
// changed and asks for the password to send with the new one, or for the
// user's word that the stored one is to be dropped.  Shown modally on the
// GUI thread; its modal run returns
//   wxID_OK:     save with the passwords typed (every field asked is filled)
//   wxID_NO:     save without the passwords asked for
//   wxID_CANCEL: do not save (also Escape and the close box)

#include <string>

#include "StoredPasswords.h"
#include "wxDialogExtra.h"

class wxButton;
class wxTextCtrl;

class PasswordQuestionDlg : public wxDialogExtra {
public:
    enum : int {
        ID_PROXY_PASS = 6201,
        ID_SMTP_PASS = 6202,
    };

    // Takes: the parent (the configuration dialog) and the passwords asked
    // for (at least one).
    PasswordQuestionDlg(wxWindow* parent, const CfgRules::DroppedPasswords& asked);

    // The question's text for `asked`.  Never throws.
    static wxString questionText(const CfgRules::DroppedPasswords& asked);

    // The passwords typed, in UTF-8; empty for a field not asked for.
    std::string proxyPassword() const;
    std::string smtpPassword() const;

private:
    void onText(wxCommandEvent&);
    void onSaveWithout(wxCommandEvent&);

    wxTextCtrl* m_proxyPass = nullptr;
    wxTextCtrl* m_smtpPass = nullptr;
    wxButton* m_save = nullptr;
};
