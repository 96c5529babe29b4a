/*
 * Builds the page with the service and configuration buttons and carries the account, key and node
 * identity through an edit. The buttons have no handlers here; their ConfigDlg ids let the dialog
 * recognise their events. The dialog's settings enter through show, which must run before read can
 * return them, and the remaining methods switch buttons or report their state.
 */
#include "CfgPageActions.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "ConfigDlg.h"
#include "WxStrings.h"

CfgPageActions::CfgPageActions(wxNotebook* notebook) : CfgPage(notebook) {
    wxSizer* top = GetSizer();

    wxStaticBoxSizer* svc = group(this, wxHORIZONTAL, "Service");
    m_resumeBtn = new wxButton(svc->GetStaticBox(), ConfigDlg::ID_RESUME, "Resume");
    m_pauseBtn = new wxButton(svc->GetStaticBox(), ConfigDlg::ID_PAUSE, "Pause");
    m_saveBtn = new wxButton(svc->GetStaticBox(), ConfigDlg::ID_SAVE, "Save");
    for (wxButton* b : {m_resumeBtn, m_pauseBtn, m_saveBtn})
        svc->Add(b, wxSizerFlags().Border(wxALL, 5));
    // Must follow the creation of the button, whose size it measures; the factor 3 makes room for
    // the three buttons side by side.
    setMinFromButton(svc, m_resumeBtn, 3, 15, 2, 10);
    top->Add(svc, rowFlags());

    wxStaticBoxSizer* cfg = group(this, wxHORIZONTAL, "Configuration");
    wxWindow* box = cfg->GetStaticBox();
    auto* col1 = new wxBoxSizer(wxVERTICAL);
    col1->Add(new wxButton(box, ConfigDlg::ID_EXPORT, "Export"), wxSizerFlags().Border(wxALL, 5));
    col1->Add(new wxButton(box, ConfigDlg::ID_REGISTER, "Register"), wxSizerFlags().Border(wxALL, 5));
    auto* col2 = new wxBoxSizer(wxVERTICAL);
    col2->Add(new wxButton(box, ConfigDlg::ID_IMPORT, "Import"), wxSizerFlags().Border(wxALL, 5));
    auto* reg = new wxBoxSizer(wxHORIZONTAL);
    reg->Add(new wxStaticText(box, wxID_ANY, "Reg Id "), wxSizerFlags().CentreVertical());
    m_regId = new wxStaticText(box, ConfigDlg::ID_REG_ID, "");
    // The label is still empty here; taking the spare width leaves room for the id that show
    // writes later.
    reg->Add(m_regId, wxSizerFlags(1).CentreVertical());
    col2->Add(reg, wxSizerFlags().Expand().Border(wxALL, 5));
    cfg->Add(col1);
    cfg->Add(col2, wxSizerFlags(1));
    top->Add(cfg, rowFlags());

    m_remoteAdmin = new wxCheckBox(this, ConfigDlg::ID_REMOTE_ADMIN, "Remote Admin");
    top->Add(m_remoteAdmin, rowFlags());
}

// The account id, key id and public key have no control on this page, so they are kept in members
// for read to hand back unchanged. The node id is kept only as the label's text.
void CfgPageActions::show(const Settings& s) {
    m_accountId = s.accountId;
    m_keyId = s.keyId;
    m_publicKey = s.publicKey;
    m_remoteAdmin->SetValue(s.allowRemoteConfig);
    m_regId->SetLabel(wxString::FromUTF8(s.strNodeId()));
}

// Of these values only the remote admin flag can be changed by the user on this page; the rest are
// what show last stored.
CfgPageActions::Values CfgPageActions::read() const {
    Values v;
    v.accountId = m_accountId;
    v.nodeIdText = wxS2Str(m_regId->GetLabel());
    v.keyId = m_keyId;
    v.publicKey = m_publicKey;
    v.allowRemoteConfig = m_remoteAdmin->GetValue();
    return v;
}

wxString CfgPageActions::nodeIdText() const {
    return m_regId->GetLabel();
}

// Leaves exactly one of the two buttons enabled: Pause while the service runs, Resume while it
// does not.
void CfgPageActions::showServiceState(bool running) {
    m_pauseBtn->Enable(running);
    m_resumeBtn->Enable(!running);
}

// For a state in which neither action applies; a later showServiceState enables one of them again.
void CfgPageActions::disableServiceButtons() {
    m_resumeBtn->Disable();
    m_pauseBtn->Disable();
}

void CfgPageActions::enableSave(bool on) {
    m_saveBtn->Enable(on);
}

bool CfgPageActions::saveEnabled() const {
    // IsThisEnabled reports the button's own setting, whereas IsEnabled would also say no while a
    // parent window is disabled.
    return m_saveBtn->IsThisEnabled();
}

bool CfgPageActions::resumeEnabled() const {
    return m_resumeBtn->IsThisEnabled();
}
