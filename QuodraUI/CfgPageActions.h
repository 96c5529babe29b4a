#pragma once

// The "Actions" page of the service configuration dialog: the service
// buttons (Resume, Pause, Save), the configuration buttons (Export,
// Register, Import), the node id and "Remote Admin".  Its part of the
// settings is the node's identity and whether remote configuration is
// allowed.  The enabled state of Save, Resume and Pause is the dialog's
// record of unsaved changes and of the service's state; the dialog sets
// and reads it through this page.  See CfgPage.h.

#include <cstdint>
#include <string>

#include "CfgPage.h"

class wxButton;
class wxCheckBox;
class wxStaticText;

class CfgPageActions : public CfgPage {
public:
    // The page's part of the settings.
    struct Values {
        std::string accountId;
        std::string nodeIdText;  // decimal, as shown
        int64_t keyId = 0;
        std::string publicKey;
        bool allowRemoteConfig = false;
    };

    // Builds the controls; the node id empty, the buttons enabled.
    explicit CfgPageActions(wxNotebook* notebook);

    // Shows the node id and "AllowRemoteConfig" of `s`, and keeps its
    // account, key id and public key, which no control shows, for `read`.
    void show(const Settings& s);

    // Returns: the node's identity as last shown (the node id as its label
    // reads) and the check box.  Never throws.
    Values read() const;

    // The node id label's text: empty before any settings were shown.
    wxString nodeIdText() const;

    // Pause enabled exactly when `running`, Resume exactly when not.
    void showServiceState(bool running);
    // Both disabled: the service's state is not known.
    void disableServiceButtons();
    void enableSave(bool on);

    // Whether Save, Resume is enabled: the button's own state, whatever the
    // notebook's or the dialog's.
    bool saveEnabled() const;
    bool resumeEnabled() const;

private:
    wxButton* m_resumeBtn = nullptr;
    wxButton* m_pauseBtn = nullptr;
    wxButton* m_saveBtn = nullptr;
    wxStaticText* m_regId = nullptr;
    wxCheckBox* m_remoteAdmin = nullptr;
    std::string m_accountId;
    int64_t m_keyId = 0;
    std::string m_publicKey;
};
