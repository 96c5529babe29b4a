/*
 * Shows and reads back the proxy server and proxy login, each as a group of three radio buttons
 * with fields that belong to one of them. The settings hold each group as two flags, and the "off"
 * button hides the second one, so show keeps a copy of what it showed in m_shown and read consults
 * it for what the controls cannot tell. The two onRad methods set only the enabled state of the
 * fields; show calls them after selecting the buttons, because selecting from code raises no
 * event.
 */
#include "CfgPageProxy.h"

#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CfgFolderRules.h"
#include "ConfigDlg.h"
#include "WxStrings.h"

CfgPageProxy::CfgPageProxy(wxNotebook* notebook) : CfgPage(notebook) {
    wxSizer* top = GetSizer();

    wxStaticBoxSizer* srv = group(this, wxVERTICAL, "HTTP Proxy Server");
    wxWindow* box = srv->GetStaticBox();
    m_noProxy =
        new wxRadioButton(box, ConfigDlg::ID_NO_PROXY, "No Proxy", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_proxySysDef = new wxRadioButton(box, ConfigDlg::ID_PROXY_SYS_DEF, "Use System Default");
    m_proxyUrlRad = new wxRadioButton(box, ConfigDlg::ID_PROXY_URL_RAD, "Use Proxy URL");
    m_proxyUrl = new wxTextCtrl(box, ConfigDlg::ID_PROXY_URL);
    srv->Add(m_noProxy, rowFlags());
    srv->Add(m_proxySysDef, rowFlags());
    auto* urlRow = new wxBoxSizer(wxHORIZONTAL);
    urlRow->Add(m_proxyUrlRad, wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    urlRow->Add(m_proxyUrl, wxSizerFlags(1).CentreVertical());
    srv->Add(urlRow, rowFlags());
    setMinFromButton(srv, m_proxySysDef, 2, 10, 4, 20);
    top->Add(srv, rowFlags());

    wxStaticBoxSizer* auth = group(this, wxVERTICAL, "Proxy Authentication");
    box = auth->GetStaticBox();
    m_noProxyAuth = new wxRadioButton(box, ConfigDlg::ID_NO_PROXY_AUTH, "No Proxy Authentication", wxDefaultPosition,
                                      wxDefaultSize, wxRB_GROUP);
    m_proxyDefCreds = new wxRadioButton(box, ConfigDlg::ID_PROXY_DEF_CREDS, "Use Default Credentials");
    // The service has no desktop login of its own to present to a proxy, so
    // nobody may pick this; it stays to show settings that ask for it.
    m_proxyDefCreds->Disable();
    m_proxySpecCreds = new wxRadioButton(box, ConfigDlg::ID_PROXY_SPEC_CREDS, "Use Specified Credentials");
    auth->Add(m_noProxyAuth, rowFlags());
    auth->Add(m_proxyDefCreds, rowFlags());
    auth->Add(m_proxySpecCreds, rowFlags());
    // Three columns, filled row by row, so the order of the Add calls is the layout: the user
    // label, its field and the "Authentication type" caption, then the password label, its field
    // and the method choice, which thus lands under its caption.
    auto* grid = new wxFlexGridSizer(3, 5, 5);
    grid->AddGrowableCol(1);
    m_proxyUser = new wxTextCtrl(box, ConfigDlg::ID_PROXY_USER);
    m_proxyPass = new wxTextCtrl(box, ConfigDlg::ID_PROXY_PASS, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    m_proxyPass->SetHint(ConfigDlg::PASSWORD_HINT);
    m_proxyPass->SetToolTip(ConfigDlg::PASSWORD_TIP);
    wxArrayString methods;
    // The position in this list doubles as the enum value: show selects the entry numbered by
    // proxyAuthMethodEnum() and read casts the selection back. The names must therefore stay in
    // the enum's order.
    for (const std::string& m : Inet::InetCfg::proxyAuthMethodsAsStrs())
        methods.Add(wxString::FromUTF8(m));
    m_proxyAuthMethod = new wxChoice(box, ConfigDlg::ID_PROXY_AUTH_METHOD, wxDefaultPosition, wxDefaultSize, methods);
    grid->Add(new wxStaticText(box, wxID_ANY, "User"), wxSizerFlags().CentreVertical());
    grid->Add(m_proxyUser, wxSizerFlags().Expand());
    grid->Add(new wxStaticText(box, wxID_ANY, "Authentication type"), wxSizerFlags().CentreVertical());
    grid->Add(new wxStaticText(box, wxID_ANY, "Password"), wxSizerFlags().CentreVertical());
    grid->Add(m_proxyPass, wxSizerFlags().Expand());
    grid->Add(m_proxyAuthMethod);
    auth->Add(grid, rowFlags());
    setMinFromButton(auth, m_noProxyAuth, 3, 15, 6, 30);
    top->Add(auth, rowFlags());
}

void CfgPageProxy::show(const Settings& s) {
    const Inet::InetCfg& n = s.inetCfg;
    m_shown = n;
    if (n.useProxy) {
        m_noProxy->SetValue(false);
        m_proxySysDef->SetValue(n.useDefaultProxy);
        m_proxyUrlRad->SetValue(!n.useDefaultProxy);
    } else {
        m_noProxy->SetValue(true);
        m_proxySysDef->SetValue(false);
        m_proxyUrlRad->SetValue(false);
    }
    onRadProxyImpl();
    m_proxyUrl->SetValue(utf8ToWxS(n.proxyURI));
    if (n.authenticateWithProxy) {
        m_noProxyAuth->SetValue(false);
        // The button is disabled for the user but can still be selected from code, so stored
        // settings that use the account's credentials are shown as they are.
        m_proxyDefCreds->SetValue(n.useAccountCredentials);
        m_proxySpecCreds->SetValue(!n.useAccountCredentials);
    } else {
        m_noProxyAuth->SetValue(true);
        m_proxyDefCreds->SetValue(false);
        m_proxySpecCreds->SetValue(false);
    }
    onRadProxyCredsImpl();
    m_proxyUser->SetValue(utf8ToWxS(n.proxyUserName));
    m_proxyPass->SetValue(utf8ToWxS(n.proxyPassword));
    // The index is kept so that read can tell whether the choice still stands where show put it.
    m_methodShown = static_cast<int>(n.proxyAuthMethodEnum());
    m_proxyAuthMethod->SetSelection(m_methodShown);
}

CfgPageProxy::Values CfgPageProxy::read() const {
    // Before the first show there is no copy, and the hidden flags are judged against the
    // defaults.
    const Inet::InetCfg& shown = m_shown ? *m_shown : defaults().inetCfg;
    Values v;
    v.useProxy = !m_noProxy->GetValue();
    v.proxyURI = wxS2Str(m_proxyUrl->GetValue());
    // Settings with useProxy false and useDefaultProxy true show just "No Proxy". While that stays
    // selected, the arguments are true, true, true, false: off now, off when shown, the stored
    // flag, the button. The stored true is kept, where the button alone would give false.
    v.useDefaultProxy =
        CfgRules::flagToSend(m_noProxy->GetValue(), !shown.useProxy, shown.useDefaultProxy, m_proxySysDef->GetValue());
    v.authenticateWithProxy = !m_noProxyAuth->GetValue();
    v.useAccountCredentials = CfgRules::flagToSend(m_noProxyAuth->GetValue(), !shown.authenticateWithProxy,
                                                   shown.useAccountCredentials, m_proxyDefCreds->GetValue());
    // The index is cast to the enum only when it lies from Negotiate to Basic; anything else, such
    // as -1 for no selection, becomes Auto first.
    int method = m_proxyAuthMethod->GetSelection();
    if (method < Inet::InetCfg::Negotiate || method > Inet::InetCfg::Basic)
        method = Inet::InetCfg::Auto;
    v.authMethod = static_cast<Inet::InetCfg::ProxyAuthMethod>(method);
    v.userName = wxS2Str(m_proxyUser->GetValue());
    v.password = wxS2Str(m_proxyPass->GetValue());
    // Compares the raw selection, not the corrected method. The test of m_shown has to come first:
    // before any show both indexes can be -1 and equal, and m_shown would be dereferenced while
    // empty. Picking another method and then the first one again counts as unchanged.
    if (m_shown && m_proxyAuthMethod->GetSelection() == m_methodShown)
        v.storedMethodName = m_shown->proxyAuthenticationMethod;
    return v;
}

void CfgPageProxy::showTypedPassword(const std::string& password) {
    m_proxyPass->ChangeValue(utf8ToWxS(password));
}

// Only the enabled state changes; the URL stays in its field, and read returns it whichever button
// is selected.
void CfgPageProxy::onRadProxyImpl() {
    m_proxyUrl->Enable(m_proxyUrlRad->GetValue());
}

void CfgPageProxy::onRadProxyCredsImpl() {
    // Both other choices turn the fields off but do not clear them, so a typed user and password
    // come back when the specified choice is picked again.
    const bool on = m_proxySpecCreds->GetValue();
    m_proxyUser->Enable(on);
    m_proxyPass->Enable(on);
    m_proxyAuthMethod->Enable(on);
}
