/*
 * Lays out the logging and backup controls and moves their values between the controls and the
 * settings. The constructor leaves the retention choice without a selection; show then fills it
 * and keeps the matching seconds in m_backupExpireVals, and read turns the selected index back
 * into seconds through that vector. The buttons only carry ConfigDlg ids; nothing here handles
 * their clicks or the fields' events.
 */
#include "CfgPageDiagnostic.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CfgFolderRules.h"
#include "ConfigDlg.h"
#include "Log.h"
#include "WxStrings.h"

CfgPageDiagnostic::CfgPageDiagnostic(wxNotebook* notebook) : CfgPage(notebook) {
    wxSizer* top = GetSizer();

    wxStaticBoxSizer* logging = group(this, wxVERTICAL, "Logging");
    wxWindow* box = logging->GetStaticBox();
    auto* logRow = new wxBoxSizer(wxHORIZONTAL);
    logRow->Add(new wxStaticText(box, wxID_ANY, "Folder"), wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    // No member holds this field, because show and read do not touch it: a log location that
    // changes later would not appear here.
    auto* logFolder = new wxTextCtrl(box, wxID_ANY, utf8ToWxS(Log::inst()->logLocation(nullptr)), wxDefaultPosition,
                                     wxDefaultSize, wxTE_READONLY);
    logRow->Add(logFolder, wxSizerFlags(1).CentreVertical());
    logRow->Add(new wxButton(box, ConfigDlg::ID_VIEW_LOG, "View..."),
                wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    logging->Add(logRow, rowFlags());
    m_trace = new wxCheckBox(box, ConfigDlg::ID_TRACE, "Enable Tracing");
    logging->Add(m_trace, rowFlags());
    top->Add(logging, rowFlags());

    wxStaticBoxSizer* backup = group(this, wxVERTICAL, "Backup");
    // From here box is the Backup group's static box. The controls below are its children, so they
    // have to be created after this assignment.
    box = backup->GetStaticBox();
    auto* keepRow = new wxBoxSizer(wxHORIZONTAL);
    keepRow->Add(new wxStaticText(box, wxID_ANY, "Keep uploaded items "),
                 wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    wxArrayString texts;
    for (const wxString& t : CfgRules::STR_BACKUP_EXPIRES())
        texts.Add(t);
    m_backupExpire = new wxChoice(box, ConfigDlg::ID_BACKUP_EXPIRE, wxDefaultPosition, wxDefaultSize, texts);
    keepRow->Add(m_backupExpire, wxSizerFlags(1).CentreVertical());
    keepRow->Add(new wxButton(box, ConfigDlg::ID_VIEW_BACKUP, "View..."),
                 wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    backup->Add(keepRow, rowFlags());
    auto* dirRow = new wxBoxSizer(wxHORIZONTAL);
    dirRow->Add(new wxStaticText(box, wxID_ANY, "Folder"), wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    m_backupFolder = new wxTextCtrl(box, ConfigDlg::ID_BACKUP_FOLDER);
    dirRow->Add(m_backupFolder, wxSizerFlags(1).CentreVertical());
    dirRow->Add(new wxButton(box, ConfigDlg::ID_BACKUP_BROWSE, "Browse..."),
                wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    backup->Add(dirRow, rowFlags());
    top->Add(backup, rowFlags());

    top->Add(new wxButton(this, ConfigDlg::ID_TEST_CFG, "Test Configuration"), wxSizerFlags().Border(wxALL, 5));
}

void CfgPageDiagnostic::show(const Settings& s) {
    m_trace->SetValue(s.enableLogging);
    // SetValue raises the field's text event, so a handler bound to it runs while the retention
    // choice still holds its former entries.
    m_backupFolder->SetValue(utf8ToWxS(s.backupFolder.string()));
    const CfgRules::BackupExpireChoices expire = CfgRules::backupExpireChoices(s.backupExpireSecs);
    wxArrayString expireTexts;
    for (const wxString& t : expire.texts)
        expireTexts.Add(t);
    // Set replaces the former texts and clears the selection, so SetSelection has to follow it.
    // Texts and seconds share one order; if m_backupExpireVals were not replaced with them, read
    // would give another entry's seconds.
    m_backupExpire->Set(expireTexts);
    m_backupExpire->SetSelection(static_cast<int>(expire.selected));
    m_backupExpireVals = expire.secs;
}

CfgPageDiagnostic::Values CfgPageDiagnostic::read(uint32_t expireWithoutChoice) const {
    Values v;
    v.enableLogging = m_trace->GetValue();
    // GetSelection gives -1 when nothing is selected. Before the first show the vector is empty,
    // so even a picked entry 0 fails the test 0 < 0 and expireWithoutChoice is returned.
    const int expireAt = m_backupExpire->GetSelection();
    v.backupExpireSecs = expireAt >= 0 && static_cast<size_t>(expireAt) < m_backupExpireVals.size()
                             ? m_backupExpireVals[static_cast<size_t>(expireAt)]
                             : expireWithoutChoice;
    v.backupFolder = backupFolder();
    return v;
}

wxString CfgPageDiagnostic::backupFolderText() const {
    return m_backupFolder->GetValue();
}

// read takes its folder from here too, so both give the same path for the same text.
boost::filesystem::path CfgPageDiagnostic::backupFolder() const {
    return folderAsSent(m_backupFolder->GetValue(), defaults().backupFolder);
}

void CfgPageDiagnostic::setBackupFolderText(const wxString& text) {
    m_backupFolder->SetValue(text);
}
