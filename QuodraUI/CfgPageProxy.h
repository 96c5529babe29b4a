#pragma once

// The "Proxy" page of the service configuration dialog: the HTTP proxy
// server (none, the system's default, a URL) and the proxy
// authentication (none, default credentials, a user and password with a
// method).  Its part of the settings is the proxy half of Inet::InetCfg.
// See CfgPage.h.

#include <optional>
#include <string>

#include "CfgPage.h"
#include "InetCfg.h"

class wxChoice;
class wxRadioButton;
class wxTextCtrl;

class CfgPageProxy : public CfgPage {
public:
    // The page's part of the settings.
    struct Values {
        bool useProxy = false;
        std::string proxyURI;
        bool useDefaultProxy = false;
        bool authenticateWithProxy = false;
        bool useAccountCredentials = false;
        Inet::InetCfg::ProxyAuthMethod authMethod = Inet::InetCfg::Auto;
        std::string userName;
        std::string password;
        // The method's name as stored ("basic", "" for Auto) while the
        // choice still shows it; the settings then keep that spelling.
        std::optional<std::string> storedMethodName;
    };

    // Builds the controls; "Use Default Credentials" disabled for good.
    explicit CfgPageProxy(wxNotebook* notebook);

    // Shows the proxy values of `s` with the enable rules applied, and
    // keeps them: a flag that only a choice the "off" choice of its group
    // hides shows nothing, and the method's spelling, stay as stored.
    void show(const Settings& s);

    // Returns: the values the controls hold; an untouched "off" choice
    // keeps the hidden flag as shown (CfgRules::flagToSend, the defaults
    // before any settings were shown); a method outside the choices gives
    // Auto.  Never throws.
    Values read() const;

    // Puts a password typed elsewhere into the password field without
    // raising its text event.
    void showTypedPassword(const std::string& password);

    // The URL field enabled exactly when "Use Proxy URL" is selected.
    void onRadProxyImpl();
    // User, password and method enabled exactly when "Use Specified
    // Credentials" is selected.
    void onRadProxyCredsImpl();

private:
    wxRadioButton* m_noProxy = nullptr;
    wxRadioButton* m_proxySysDef = nullptr;
    wxRadioButton* m_proxyUrlRad = nullptr;
    wxTextCtrl* m_proxyUrl = nullptr;
    wxRadioButton* m_noProxyAuth = nullptr;
    wxRadioButton* m_proxyDefCreds = nullptr;
    wxRadioButton* m_proxySpecCreds = nullptr;
    wxTextCtrl* m_proxyUser = nullptr;
    wxTextCtrl* m_proxyPass = nullptr;
    wxChoice* m_proxyAuthMethod = nullptr;
    // The values last shown; empty before any settings were.
    std::optional<Inet::InetCfg> m_shown;
    int m_methodShown = -1;
};
