#include "ConfigDlg.h"

#include <cstdlib>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valnum.h>

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "AppIcon.h"
#include "CfgImport.h"
#include "ClientSettings.h"
#include "OpenInBrowser.h"
#include "PasswordQuestionDlg.h"
#include "Platform.h"
#include "RegisterDlg.h"
#include "TestDlg.h"
#include "CfgFolderRules.h"
#include "InetCfg.h"
#include "Log.h"
#include "MainFrame.h"
#include "StoredPasswords.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;
using namespace CfgRules;

const char* const ConfigDlg::PASSWORD_HINT = "Leave empty to keep for the same server and user";
const char* const ConfigDlg::PASSWORD_TIP =
    "An empty password keeps the stored one while the server and user stay the same. A save that changes either "
    "asks for the password first.";

wxBEGIN_EVENT_TABLE(ConfigDlg, wxDialogExtra)
    EVT_CLOSE(ConfigDlg::onClose)
    EVT_BUTTON(ID_SAVE, ConfigDlg::onSave)
    EVT_BUTTON(ID_PAUSE, ConfigDlg::onPause)
    EVT_BUTTON(ID_RESUME, ConfigDlg::onResume)
    EVT_BUTTON(ID_EXPORT, ConfigDlg::onExport)
    EVT_BUTTON(ID_IMPORT, ConfigDlg::onImport)
    EVT_BUTTON(ID_REGISTER, ConfigDlg::onRegister)
    EVT_BUTTON(ID_BACKUP_BROWSE, ConfigDlg::onBtnBackup)
    EVT_BUTTON(ID_VIEW_LOG, ConfigDlg::onBtnOpenLogDir)
    EVT_BUTTON(ID_VIEW_BACKUP, ConfigDlg::onBtnOpenBackupDir)
    EVT_CHECKBOX(ID_TRACE, ConfigDlg::onChkTrace)
    EVT_BUTTON(ID_TEST_CFG, ConfigDlg::onBtnTestCfg)
    EVT_BUTTON(ID_PERSONAL_DROP, ConfigDlg::onPersonalDrop)
    EVT_CHECKBOX(ID_REMOTE_ADMIN, ConfigDlg::onChanged)
    EVT_TEXT(ID_INCOMING, ConfigDlg::onChanged)
    EVT_TEXT(ID_EXTS, ConfigDlg::onChanged)
    EVT_TEXT(ID_OUTGOING, ConfigDlg::onChanged)
    EVT_TEXT(ID_MIN_FILES_TO_ZIP, ConfigDlg::onChanged)
    EVT_CHECKBOX(ID_USE_DIR_NAME, ConfigDlg::onChanged)
    EVT_TEXT(ID_SRV_URL, ConfigDlg::onChanged)
    EVT_TEXT(ID_SRV_URL2, ConfigDlg::onChanged)
    EVT_CHOICE(ID_BACKUP_EXPIRE, ConfigDlg::onChanged)
    EVT_TEXT(ID_BACKUP_FOLDER, ConfigDlg::onChanged)
    EVT_TEXT(ID_SMTP_HOST, ConfigDlg::onChanged)
    EVT_CHECKBOX(ID_SMTP_SSL, ConfigDlg::onChanged)
    EVT_TEXT(ID_SMTP_RECIPIENT, ConfigDlg::onChanged)
    EVT_TEXT(ID_SMTP_SENDER, ConfigDlg::onChanged)
    EVT_CHECKBOX(ID_SMTP_AUTH, ConfigDlg::onChkSmtpAuth)
    EVT_RADIOBUTTON(ID_SMTP_CUR_CREDS, ConfigDlg::onRadSmtpUserCreds)
    EVT_RADIOBUTTON(ID_SMTP_SPEC_CREDS, ConfigDlg::onRadSmtpUserCreds)
    EVT_TEXT(ID_SMTP_USER, ConfigDlg::onChanged)
    EVT_TEXT(ID_SMTP_PASS, ConfigDlg::onChanged)
    EVT_RADIOBUTTON(ID_NO_PROXY, ConfigDlg::onRadProxy)
    EVT_RADIOBUTTON(ID_PROXY_SYS_DEF, ConfigDlg::onRadProxySysDef)
    EVT_RADIOBUTTON(ID_PROXY_URL_RAD, ConfigDlg::onRadProxy)
    EVT_TEXT(ID_PROXY_URL, ConfigDlg::onChanged)
    EVT_RADIOBUTTON(ID_NO_PROXY_AUTH, ConfigDlg::onRadProxyCreds)
    EVT_RADIOBUTTON(ID_PROXY_DEF_CREDS, ConfigDlg::onRadProxyCreds)
    EVT_RADIOBUTTON(ID_PROXY_SPEC_CREDS, ConfigDlg::onRadProxyCreds)
    EVT_TEXT(ID_PROXY_USER, ConfigDlg::onChanged)
    EVT_TEXT(ID_PROXY_PASS, ConfigDlg::onChanged)
    EVT_CHOICE(ID_PROXY_AUTH_METHOD, ConfigDlg::onChanged)
wxEND_EVENT_TABLE()

namespace {

const long PLAIN = wxOK | wxCENTRE;
const long WARNING = wxOK | wxICON_WARNING | wxCENTRE;
const long ERROR_BOX = wxOK | wxICON_ERROR | wxCENTRE;
const long ALERT = wxOK | wxICON_ERROR | wxSTAY_ON_TOP | wxCENTRE;
const long WARNING_QUESTION = wxOK | wxCANCEL | wxICON_WARNING | wxCENTRE;
const long THREE_WAY = wxYES_NO | wxCANCEL | wxICON_WARNING | wxCENTRE;
const long YES_NO = wxYES_NO | wxCENTRE;
const long WARNING_YES_NO = wxYES_NO | wxICON_WARNING | wxCENTRE;
const long ALERT_YES_NO = wxYES_NO | wxICON_WARNING | wxSTAY_ON_TOP | wxCENTRE;

const char* const CFG_WILDCARD = "Quodra configuration files (*.cfg)|*.cfg";

wxSizerFlags rowFlags() {
    return wxSizerFlags().Expand().Border(wxALL, 5);
}

// A label, centred vertically, and a field taking the remaining width.
void addRow(wxSizer* to, wxWindow* parent, const wxString& label, wxWindow* field, int labelWidthDu = -1) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxSize size = wxDefaultSize;
    long style = 0;
    if (labelWidthDu > 0) {
        size = parent->ConvertDialogToPixels(wxSize(labelWidthDu, -1));
        style = wxALIGN_RIGHT | wxST_NO_AUTORESIZE;
    }
    row->Add(new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, size, style),
             wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    row->Add(field, wxSizerFlags(1).CentreVertical());
    to->Add(row, rowFlags());
}

wxPanel* newPage(wxNotebook* nb) {
    auto* page = new wxPanel(nb, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    page->SetSizer(new wxBoxSizer(wxVERTICAL));
    return page;
}

wxStaticBoxSizer* group(wxWindow* page, int orient, const wxString& title) {
    return new wxStaticBoxSizer(orient, page, title);
}

void setMinFromButton(wxStaticBoxSizer* g, wxWindow* b, int wMul, int wAdd, int hMul, int hAdd) {
    const wxSize s = b->GetSize();
    if (s.GetHeight() > 0)
        g->SetMinSize(wxSize(wMul * s.GetWidth() + wAdd, hMul * s.GetHeight() + hAdd));
}

}  // namespace

ConfigDlg::ConfigDlg(MainFrame* parent)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Service Configuration", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    m_proc = SvcCmdProcessor::create<SvcCmdProc>(parent, this);
    SetIcon(appIcon());
    m_notebook = new wxNotebook(this, ID_NOTEBOOK, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    addActionsPage();
    addProxyPage();
    addNotificationsPage();
    addDiagnosticsPage();
    addSystemPage();
    m_notebook->Fit();
    SetClientSize(m_notebook->GetSize());
    SetMinSize(GetSize());
    CentreOnParent(wxBOTH);
    m_notebook->Disable();
    m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
}

ConfigDlg::~ConfigDlg() {
    if (m_proc)
        m_proc->dlg = nullptr;
}

void ConfigDlg::addActionsPage() {
    wxPanel* page = newPage(m_notebook);
    wxSizer* top = page->GetSizer();

    wxStaticBoxSizer* svc = group(page, wxHORIZONTAL, "Service");
    m_resumeBtn = new wxButton(svc->GetStaticBox(), ID_RESUME, "Resume");
    m_pauseBtn = new wxButton(svc->GetStaticBox(), ID_PAUSE, "Pause");
    m_saveBtn = new wxButton(svc->GetStaticBox(), ID_SAVE, "Save");
    for (wxButton* b : {m_resumeBtn, m_pauseBtn, m_saveBtn})
        svc->Add(b, wxSizerFlags().Border(wxALL, 5));
    setMinFromButton(svc, m_resumeBtn, 3, 15, 2, 10);
    top->Add(svc, rowFlags());

    wxStaticBoxSizer* cfg = group(page, wxHORIZONTAL, "Configuration");
    wxWindow* box = cfg->GetStaticBox();
    auto* col1 = new wxBoxSizer(wxVERTICAL);
    col1->Add(new wxButton(box, ID_EXPORT, "Export"), wxSizerFlags().Border(wxALL, 5));
    col1->Add(new wxButton(box, ID_REGISTER, "Register"), wxSizerFlags().Border(wxALL, 5));
    auto* col2 = new wxBoxSizer(wxVERTICAL);
    col2->Add(new wxButton(box, ID_IMPORT, "Import"), wxSizerFlags().Border(wxALL, 5));
    auto* reg = new wxBoxSizer(wxHORIZONTAL);
    reg->Add(new wxStaticText(box, wxID_ANY, "Reg Id "), wxSizerFlags().CentreVertical());
    m_regId = new wxStaticText(box, ID_REG_ID, "");
    reg->Add(m_regId, wxSizerFlags(1).CentreVertical());
    col2->Add(reg, wxSizerFlags().Expand().Border(wxALL, 5));
    cfg->Add(col1);
    cfg->Add(col2, wxSizerFlags(1));
    top->Add(cfg, rowFlags());

    m_remoteAdmin = new wxCheckBox(page, ID_REMOTE_ADMIN, "Remote Admin");
    top->Add(m_remoteAdmin, rowFlags());
    m_notebook->AddPage(page, "Actions", true);
}

void ConfigDlg::addProxyPage() {
    wxPanel* page = newPage(m_notebook);
    wxSizer* top = page->GetSizer();

    wxStaticBoxSizer* srv = group(page, wxVERTICAL, "HTTP Proxy Server");
    wxWindow* box = srv->GetStaticBox();
    m_noProxy = new wxRadioButton(box, ID_NO_PROXY, "No Proxy", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_proxySysDef = new wxRadioButton(box, ID_PROXY_SYS_DEF, "Use System Default");
    m_proxyUrlRad = new wxRadioButton(box, ID_PROXY_URL_RAD, "Use Proxy URL");
    m_proxyUrl = new wxTextCtrl(box, ID_PROXY_URL);
    srv->Add(m_noProxy, rowFlags());
    srv->Add(m_proxySysDef, rowFlags());
    auto* urlRow = new wxBoxSizer(wxHORIZONTAL);
    urlRow->Add(m_proxyUrlRad, wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    urlRow->Add(m_proxyUrl, wxSizerFlags(1).CentreVertical());
    srv->Add(urlRow, rowFlags());
    setMinFromButton(srv, m_proxySysDef, 2, 10, 4, 20);
    top->Add(srv, rowFlags());

    wxStaticBoxSizer* auth = group(page, wxVERTICAL, "Proxy Authentication");
    box = auth->GetStaticBox();
    m_noProxyAuth = new wxRadioButton(box, ID_NO_PROXY_AUTH, "No Proxy Authentication", wxDefaultPosition,
                                      wxDefaultSize, wxRB_GROUP);
    m_proxyDefCreds = new wxRadioButton(box, ID_PROXY_DEF_CREDS, "Use Default Credentials");
    // The service has no desktop login of its own to present to a proxy, so
    // nobody may pick this; it stays to show settings that ask for it.
    m_proxyDefCreds->Disable();
    m_proxySpecCreds = new wxRadioButton(box, ID_PROXY_SPEC_CREDS, "Use Specified Credentials");
    auth->Add(m_noProxyAuth, rowFlags());
    auth->Add(m_proxyDefCreds, rowFlags());
    auth->Add(m_proxySpecCreds, rowFlags());
    auto* grid = new wxFlexGridSizer(3, 5, 5);
    grid->AddGrowableCol(1);
    m_proxyUser = new wxTextCtrl(box, ID_PROXY_USER);
    m_proxyPass = new wxTextCtrl(box, ID_PROXY_PASS, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    m_proxyPass->SetHint(PASSWORD_HINT);
    m_proxyPass->SetToolTip(PASSWORD_TIP);
    wxArrayString methods;
    for (const std::string& m : Inet::InetCfg::proxyAuthMethodsAsStrs())
        methods.Add(wxString::FromUTF8(m));
    m_proxyAuthMethod = new wxChoice(box, ID_PROXY_AUTH_METHOD, wxDefaultPosition, wxDefaultSize, methods);
    grid->Add(new wxStaticText(box, wxID_ANY, "User"), wxSizerFlags().CentreVertical());
    grid->Add(m_proxyUser, wxSizerFlags().Expand());
    grid->Add(new wxStaticText(box, wxID_ANY, "Authentication type"), wxSizerFlags().CentreVertical());
    grid->Add(new wxStaticText(box, wxID_ANY, "Password"), wxSizerFlags().CentreVertical());
    grid->Add(m_proxyPass, wxSizerFlags().Expand());
    grid->Add(m_proxyAuthMethod);
    auth->Add(grid, rowFlags());
    setMinFromButton(auth, m_noProxyAuth, 3, 15, 6, 30);
    top->Add(auth, rowFlags());
    m_notebook->AddPage(page, "Proxy");
}

void ConfigDlg::addNotificationsPage() {
    wxPanel* page = newPage(m_notebook);
    wxSizer* top = page->GetSizer();

    m_smtpHost = new wxTextCtrl(page, ID_SMTP_HOST);
    m_smtpSsl = new wxCheckBox(page, ID_SMTP_SSL, "Use SSL (Secure SMTP) ", wxDefaultPosition, wxDefaultSize,
                               wxALIGN_RIGHT);
    auto* hostRow = new wxBoxSizer(wxHORIZONTAL);
    hostRow->Add(new wxStaticText(page, wxID_ANY, "SMTP Server", wxDefaultPosition,
                                  page->ConvertDialogToPixels(wxSize(66, -1)), wxALIGN_RIGHT | wxST_NO_AUTORESIZE),
                 wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    hostRow->Add(m_smtpHost, wxSizerFlags(1).CentreVertical());
    hostRow->Add(m_smtpSsl, wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    top->Add(hostRow, rowFlags());
    m_smtpRecipient = new wxTextCtrl(page, ID_SMTP_RECIPIENT);
    addRow(top, page, "Recipient email", m_smtpRecipient, 66);
    m_smtpSender = new wxTextCtrl(page, ID_SMTP_SENDER);
    addRow(top, page, "Sender email", m_smtpSender, 66);

    wxStaticBoxSizer* auth = group(page, wxVERTICAL, "SMTP Authentication");
    wxWindow* box = auth->GetStaticBox();
    m_smtpAuth = new wxCheckBox(box, ID_SMTP_AUTH, "Enable SMTP Authentication");
    m_smtpCurCreds = new wxRadioButton(box, ID_SMTP_CUR_CREDS, "Use Current User Credentials", wxDefaultPosition,
                                       wxDefaultSize, wxRB_GROUP);
    m_smtpSpecCreds = new wxRadioButton(box, ID_SMTP_SPEC_CREDS, "Use Specified Credentials");
    auth->Add(m_smtpAuth, rowFlags());
    auth->Add(m_smtpCurCreds, rowFlags());
    auth->Add(m_smtpSpecCreds, rowFlags());
    m_smtpUser = new wxTextCtrl(box, ID_SMTP_USER);
    addRow(auth, box, "User", m_smtpUser, 66);
    m_smtpPass = new wxTextCtrl(box, ID_SMTP_PASS, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    m_smtpPass->SetHint(PASSWORD_HINT);
    m_smtpPass->SetToolTip(PASSWORD_TIP);
    addRow(auth, box, "Password", m_smtpPass, 66);
    top->Add(auth, rowFlags());
    m_notebook->AddPage(page, "Notifications");
}

void ConfigDlg::addDiagnosticsPage() {
    wxPanel* page = newPage(m_notebook);
    wxSizer* top = page->GetSizer();

    wxStaticBoxSizer* logging = group(page, wxVERTICAL, "Logging");
    wxWindow* box = logging->GetStaticBox();
    auto* logRow = new wxBoxSizer(wxHORIZONTAL);
    logRow->Add(new wxStaticText(box, wxID_ANY, "Folder"), wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    m_logFolder = new wxTextCtrl(box, wxID_ANY, utf8ToWxS(Log::inst()->logLocation(nullptr)), wxDefaultPosition,
                                 wxDefaultSize, wxTE_READONLY);
    logRow->Add(m_logFolder, wxSizerFlags(1).CentreVertical());
    logRow->Add(new wxButton(box, ID_VIEW_LOG, "View..."), wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    logging->Add(logRow, rowFlags());
    m_trace = new wxCheckBox(box, ID_TRACE, "Enable Tracing");
    logging->Add(m_trace, rowFlags());
    top->Add(logging, rowFlags());

    wxStaticBoxSizer* backup = group(page, wxVERTICAL, "Backup");
    box = backup->GetStaticBox();
    auto* keepRow = new wxBoxSizer(wxHORIZONTAL);
    keepRow->Add(new wxStaticText(box, wxID_ANY, "Keep uploaded items "),
                 wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    wxArrayString texts;
    for (const wxString& t : STR_BACKUP_EXPIRES())
        texts.Add(t);
    m_backupExpire = new wxChoice(box, ID_BACKUP_EXPIRE, wxDefaultPosition, wxDefaultSize, texts);
    keepRow->Add(m_backupExpire, wxSizerFlags(1).CentreVertical());
    keepRow->Add(new wxButton(box, ID_VIEW_BACKUP, "View..."), wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    backup->Add(keepRow, rowFlags());
    auto* dirRow = new wxBoxSizer(wxHORIZONTAL);
    dirRow->Add(new wxStaticText(box, wxID_ANY, "Folder"), wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    m_backupFolder = new wxTextCtrl(box, ID_BACKUP_FOLDER);
    dirRow->Add(m_backupFolder, wxSizerFlags(1).CentreVertical());
    dirRow->Add(new wxButton(box, ID_BACKUP_BROWSE, "Browse..."),
                wxSizerFlags().CentreVertical().Border(wxLEFT, 5));
    backup->Add(dirRow, rowFlags());
    top->Add(backup, rowFlags());

    top->Add(new wxButton(page, ID_TEST_CFG, "Test Configuration"), wxSizerFlags().Border(wxALL, 5));
    m_notebook->AddPage(page, "Diagnostic");
}

void ConfigDlg::addSystemPage() {
    wxPanel* page = newPage(m_notebook);
    wxSizer* top = page->GetSizer();

    wxStaticBoxSizer* files = group(page, wxVERTICAL, "Files And Folders");
    wxWindow* box = files->GetStaticBox();
    m_incoming = new wxTextCtrl(box, ID_INCOMING, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    addRow(files, box, "Incoming Folder", m_incoming);
    m_ignoredExts = new wxTextCtrl(box, ID_EXTS);
    m_ignoredExts->SetToolTip(
        "Semicolon separated list of extensions (extension is the partof file name after the last dot). Files and "
        "folders with such extensions are not uploaded.");
    addRow(files, box, "Ignored Files And Folders Extensions", m_ignoredExts);
    m_srvExts = new wxTextCtrl(box, ID_EXTS, "<unknown>", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    m_srvExts->SetToolTip(
        "List of server accepted file extensions. Uploading unsupported file type will result in error.");
    addRow(files, box, "Accepted File Extensions", m_srvExts);
    m_outgoing = new wxTextCtrl(box, ID_OUTGOING, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    addRow(files, box, "Outgoing Folder", m_outgoing);

    wxStaticBoxSizer* zip = new wxStaticBoxSizer(wxHORIZONTAL, box, "Folder Uploads");
    wxWindow* zbox = zip->GetStaticBox();
    zip->Add(new wxStaticText(zbox, wxID_ANY, "Compress uploads with"), wxSizerFlags().CentreVertical());
    wxIntegerValidator<uint32_t> digits;
    m_minFilesToZip = new wxTextCtrl(zbox, ID_MIN_FILES_TO_ZIP, "", wxDefaultPosition,
                                     zbox->ConvertDialogToPixels(wxSize(23, -1)), 0, digits);
    zip->Add(m_minFilesToZip, wxSizerFlags().CentreVertical().Border(wxLEFT | wxRIGHT, 5));
    zip->Add(new wxStaticText(zbox, wxID_ANY, "or more files"), wxSizerFlags().CentreVertical());
    m_useDirName = new wxCheckBox(zbox, ID_USE_DIR_NAME, "Use folder title");
    zip->Add(m_useDirName, wxSizerFlags().CentreVertical().Border(wxLEFT, 10));
    files->Add(zip, rowFlags());
    top->Add(files, rowFlags());

    wxStaticBoxSizer* server = group(page, wxVERTICAL, "Server");
    box = server->GetStaticBox();
    m_srvUrl = new wxTextCtrl(box, ID_SRV_URL);
    addRow(server, box, "Primary Site", m_srvUrl, 66);
    m_srvUrl2 = new wxTextCtrl(box, ID_SRV_URL2);
    addRow(server, box, "Secondary Site", m_srvUrl2, 66);
    top->Add(server, rowFlags());
    m_notebook->AddPage(page, "System");
}

// ---- enable rules -------------------------------------------------------------

void ConfigDlg::onChanged(wxCommandEvent&) {
    m_saveBtn->Enable();
}

void ConfigDlg::onRadProxy(wxCommandEvent&) {
    onRadProxyImpl();
    m_saveBtn->Enable();
}

void ConfigDlg::onRadProxySysDef(wxCommandEvent&) {
    onRadProxyImpl();
    m_saveBtn->Enable();
}

void ConfigDlg::onRadProxyCreds(wxCommandEvent&) {
    onRadProxyCredsImpl();
    m_saveBtn->Enable();
}

void ConfigDlg::onChkSmtpAuth(wxCommandEvent&) {
    onChkSmtpAuthImpl();
    m_saveBtn->Enable();
}

void ConfigDlg::onRadSmtpUserCreds(wxCommandEvent&) {
    onRadSmtpUserCredsImpl();
    m_saveBtn->Enable();
}

void ConfigDlg::onRadProxyImpl() {
    m_proxyUrl->Enable(m_proxyUrlRad->GetValue());
}

void ConfigDlg::onRadProxyCredsImpl() {
    const bool on = m_proxySpecCreds->GetValue();
    m_proxyUser->Enable(on);
    m_proxyPass->Enable(on);
    m_proxyAuthMethod->Enable(on);
}

void ConfigDlg::onChkSmtpAuthImpl() {
    // As with the proxy: the service has no desktop login to present to a
    // mail server, so only specified credentials can be picked.
    m_smtpCurCreds->Disable();
    m_smtpSpecCreds->Enable(m_smtpAuth->GetValue());
    m_smtpCurCreds->SetValue(true);
    onRadSmtpUserCredsImpl();
}

void ConfigDlg::onRadSmtpUserCredsImpl() {
    const bool on = !m_smtpCurCreds->GetValue();
    m_smtpUser->Enable(on);
    m_smtpPass->Enable(on);
}

// ---- settings in and out --------------------------------------------------------

void ConfigDlg::setUIFromConfig(const Settings& s) {
    m_shownSettings = std::make_unique<Settings>(s);
    m_accountId = s.accountId;
    m_keyId = s.keyId;
    m_publicKey = s.publicKey;
    m_remoteAdmin->SetValue(s.allowRemoteConfig);
    m_regId->SetLabel(wxString::FromUTF8(s.strNodeId()));
    m_incoming->SetValue(utf8ToWxS(s.receiveFolder.string()));
    m_ignoredExts->SetValue(cfgFileExts2DelimString(s.ignoredExts));
    m_ignoredExtsShown = m_ignoredExts->GetValue();
    m_srvExts->SetValue(cfgFileExts2DelimString(s.srvFileExts));
    m_srvExtsShown = m_srvExts->GetValue();
    m_outgoing->SetValue(utf8ToWxS(s.spoolFolder.string()));
    m_minFilesToZip->SetValue(wxString::Format("%u", static_cast<unsigned>(s.minFilesToZip)));
    m_useDirName->SetValue(s.useDirName);
    m_srvUrl->SetValue(utf8ToWxS(s.inetCfg.srvURL));
    m_srvUrl2->SetValue(utf8ToWxS(s.inetCfg.srvURL2));
    m_trace->SetValue(s.enableLogging);
    m_backupFolder->SetValue(utf8ToWxS(s.backupFolder.string()));
    const BackupExpireChoices expire = backupExpireChoices(s.backupExpireSecs);
    wxArrayString expireTexts;
    for (const wxString& t : expire.texts)
        expireTexts.Add(t);
    m_backupExpire->Set(expireTexts);
    m_backupExpire->SetSelection(static_cast<int>(expire.selected));
    m_backupExpireVals = expire.secs;
    const Inet::EmailCfg& e = s.emailCfg;
    m_smtpHost->SetValue(utf8ToWxS(e.smtpHost));
    m_smtpSsl->SetValue(e.smtpOverSSL);
    m_smtpRecipient->SetValue(utf8ToWxS(e.smtpRecipient));
    m_smtpSender->SetValue(utf8ToWxS(e.smtpSender));
    m_smtpAuth->SetValue(e.smtpEnableAuth);
    onChkSmtpAuthImpl();
    m_smtpCurCreds->SetValue(e.smtpUseDefaultCreds);
    m_smtpSpecCreds->SetValue(!e.smtpUseDefaultCreds);
    if (e.smtpEnableAuth)
        onRadSmtpUserCredsImpl();
    m_smtpUser->SetValue(utf8ToWxS(e.smtpUser));
    m_smtpPass->SetValue(utf8ToWxS(e.smtpPass));
    const Inet::InetCfg& n = s.inetCfg;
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
    m_proxyAuthMethodShown = static_cast<int>(n.proxyAuthMethodEnum());
    m_proxyAuthMethod->SetSelection(m_proxyAuthMethodShown);
    m_saveBtn->Enable();
}

namespace {

// A folder field as the settings hold it: as written, since a relative
// folder is relative to the service's working folder, not to ours; an empty
// field gives the default folder `dflt`.
fs::path folderAsSent(const wxString& text, const fs::path& dflt) {
    const fs::path p(wxS2Str(text));
    return p.empty() ? dflt : p;
}

// The default settings, for the folders that an empty field stands for.
const Settings& defaults() {
    static const Settings d{json::Object()};
    return d;
}

uint32_t fileCount(const wxString& text) {
    // The field admits digits only; an empty field gives 0.  Digits are
    // the same bytes in every locale's encoding, so the locale's narrow form
    // reads the number the user sees.
    const std::string narrow(text.mb_str());
    return static_cast<uint32_t>(std::strtoul(narrow.c_str(), nullptr, 10) & 0xFFFFFFFFul);
}

}  // namespace

std::unique_ptr<Settings> ConfigDlg::uiSettings() const {
    const Settings& shownS = m_shownSettings ? *m_shownSettings : defaults();
    Settings::CfgFileExts ignored;
    ignored = cfgFileExtsFromField(m_ignoredExts->GetValue(), m_ignoredExtsShown, shownS.ignoredExts);
    Settings::CfgFileExts accepted;
    accepted = cfgFileExtsFromField(m_srvExts->GetValue(), m_srvExtsShown, shownS.srvFileExts);
    int method = m_proxyAuthMethod->GetSelection();
    if (method < Inet::InetCfg::Negotiate || method > Inet::InetCfg::Basic)
        method = Inet::InetCfg::Auto;
    const int expireAt = m_backupExpire->GetSelection();
    const uint32_t expire = expireAt >= 0 && static_cast<size_t>(expireAt) < m_backupExpireVals.size()
                                ? m_backupExpireVals[static_cast<size_t>(expireAt)]
                                : (m_savedSettings ? m_savedSettings->backupExpireSecs : 0);
    const Inet::InetCfg& shownNet = shownS.inetCfg;
    const bool useDefaultProxy =
        flagToSend(m_noProxy->GetValue(), !shownNet.useProxy, shownNet.useDefaultProxy, m_proxySysDef->GetValue());
    const bool useAccountCredentials = flagToSend(m_noProxyAuth->GetValue(), !shownNet.authenticateWithProxy,
                                                  shownNet.useAccountCredentials, m_proxyDefCreds->GetValue());
    auto shown = std::make_unique<Settings>(
        m_accountId, wxS2Str(m_regId->GetLabel()), m_keyId, m_publicKey, std::move(ignored), std::move(accepted),
        folderAsSent(m_incoming->GetValue(), defaults().receiveFolder),
        folderAsSent(m_outgoing->GetValue(), defaults().spoolFolder), wxS2Str(m_srvUrl->GetValue()),
        wxS2Str(m_srvUrl2->GetValue()), !m_noProxy->GetValue(), wxS2Str(m_proxyUrl->GetValue()), useDefaultProxy,
        !m_noProxyAuth->GetValue(), useAccountCredentials, static_cast<Inet::InetCfg::ProxyAuthMethod>(method),
        wxS2Str(m_proxyUser->GetValue()), wxS2Str(m_proxyPass->GetValue()), expire,
        folderAsSent(m_backupFolder->GetValue(), defaults().backupFolder), m_trace->GetValue(),
        m_remoteAdmin->GetValue(), fileCount(m_minFilesToZip->GetValue()), m_useDirName->GetValue(),
        wxS2Str(m_smtpHost->GetValue()), wxS2Str(m_smtpRecipient->GetValue()), wxS2Str(m_smtpSender->GetValue()),
        m_smtpSsl->GetValue(), m_smtpAuth->GetValue(), m_smtpCurCreds->GetValue(), wxS2Str(m_smtpUser->GetValue()),
        wxS2Str(m_smtpPass->GetValue()));
    // The stored spelling of an unchanged method ("basic", "" for Auto).
    if (m_shownSettings && m_proxyAuthMethod->GetSelection() == m_proxyAuthMethodShown)
        shown->inetCfg.proxyAuthenticationMethod = shownNet.proxyAuthenticationMethod;
    if (m_savedSettings) {
        // Settings no control shows keep the service's values: a save must
        // not move the listener away from its clients.
        shown->concurrentUploads = m_savedSettings->concurrentUploads;
        shown->ipcPort = m_savedSettings->ipcPort;
        shown->ipcForceIP4 = m_savedSettings->ipcForceIP4;
        shown->maxConnIdleSecs = m_savedSettings->maxConnIdleSecs;
        shown->enableCurlDbgLog = m_savedSettings->enableCurlDbgLog;
        shown->inetCfg.userAgentSuffix = m_savedSettings->inetCfg.userAgentSuffix;
    }
    return shown;
}

void ConfigDlg::init(std::unique_ptr<Settings> settings) {
    LOG_INFO("Initializing configuration dialog.");
    m_savedSettings = std::move(settings);
    setUIFromConfig(*m_savedSettings);
    m_personalDrop.init();
    m_resumeBtn->Disable();
    m_pauseBtn->Disable();
    m_saveBtn->Disable();
    m_notebook->Enable();
}

void ConfigDlg::setSvcStateBtns(bool running) {
    m_pauseBtn->Enable(running);
    m_resumeBtn->Enable(!running);
}

// ---- flows --------------------------------------------------------------------

bool ConfigDlg::serviceIsLocal() {
    const std::string& host = ClientSettings::inst().svcHost;
    return host.empty() || host == ClientSettings::LOCALHOST || host == "127.0.0.1" || host == "::1";
}

bool ConfigDlg::chkInOutDirPath(const fs::path& dir, bool isIncoming, const fs::path& other, const fs::path& backup,
                                bool nestingOnly) {
    fs::path saved;
    if (m_savedSettings)
        saved = isIncoming ? m_savedSettings->receiveFolder : m_savedSettings->spoolFolder;
    const FolderVerdict v = checkSpoolFolder(dir, isIncoming, other, backup, nestingOnly, saved, serviceIsLocal());
    if (!v.logWarning.empty())
        LOG_WARN(v.logWarning);
    switch (v.kind) {
    case FolderVerdict::Kind::Pass:
        return true;
    case FolderVerdict::Kind::Refuse:
        showMsgBox(v.text, v.style == FolderVerdict::Style::Error ? ERROR_BOX : PLAIN);
        return false;
    case FolderVerdict::Kind::Ask:
        return showMsgBox(v.text, WARNING_QUESTION) == wxOK;
    }
    return false;
}

bool ConfigDlg::validate() {
    const wxString nodeId = m_regId->GetLabel();
    if (nodeId.empty() || nodeId == "0")
        showMsgBox("Quodra registration information is missing!\r\nThe stored settings can not be used for file upload.",
                   WARNING);
    if (m_srvUrl->GetValue().empty())
        showMsgBox("Primary site URL is empty.\r\nDefault value will be used instead!", WARNING);
    if (m_srvUrl2->GetValue().empty())
        showMsgBox("Secondary site URL is empty.\r\nDefault value will be used instead!", WARNING);
    const fs::path in = folderAsSent(m_incoming->GetValue(), defaults().receiveFolder);
    const fs::path out = folderAsSent(m_outgoing->GetValue(), defaults().spoolFolder);
    const fs::path backup = folderAsSent(m_backupFolder->GetValue(), defaults().backupFolder);
    return chkInOutDirPath(in, true, out, backup, false) && chkInOutDirPath(out, false, in, backup, false);
}

bool ConfigDlg::askDroppedPasswords(Settings& s) {
    if (!m_savedSettings)
        return true;
    const DroppedPasswords dropped = passwordsDroppedBySave(*m_savedSettings, s);
    if (!dropped.any())
        return true;
    LOG_INFO("The save would drop the stored " << (dropped.smtp && dropped.proxy ? "SMTP and proxy passwords"
                                                   : dropped.smtp                ? "SMTP password"
                                                                                 : "proxy password")
                                               << ": asking the user.");
    PasswordQuestionDlg question(this, dropped);
    const int answer = question.ShowModal();
    if (answer == wxID_OK) {
        // Shown in the fields too, so that a failed save keeps them.
        if (dropped.smtp) {
            s.emailCfg.smtpPass = question.smtpPassword();
            m_smtpPass->ChangeValue(utf8ToWxS(s.emailCfg.smtpPass));
        }
        if (dropped.proxy) {
            s.inetCfg.proxyPassword = question.proxyPassword();
            m_proxyPass->ChangeValue(utf8ToWxS(s.inetCfg.proxyPassword));
        }
        LOG_INFO("Saving with the password typed.");
        return true;
    }
    if (answer == wxID_NO) {
        LOG_INFO("Saving without the stored password, as the user chose.");
        return true;
    }
    LOG_INFO("Save cancelled: the stored password would be dropped.");
    return false;
}

bool ConfigDlg::saveQuodraCfg() {
    if (!validate())
        return false;
    std::unique_ptr<Settings> s;
    try {
        s = uiSettings();
    } catch (const std::exception& e) {
        LOG_ERR("Cannot build the settings to save: " << e.what());
        showMsgBox("Failed to save configuration!\n\n" + utf8ToWxS(e.what()), ALERT);
        return false;
    }
    if (!askDroppedPasswords(*s))
        return false;
    m_saveBtn->Disable();
    m_proc->sendCmd(std::make_shared<Ipc::SaveCfg>(m_proc, *s));
    return true;
}

void ConfigDlg::onSave(wxCommandEvent&) {
    saveQuodraCfg();
}

void ConfigDlg::onPause(wxCommandEvent&) {
    m_resumeBtn->Disable();
    m_pauseBtn->Disable();
    const int answer = showMsgBox(
        "Do you want to keep current pending uploads?\n\nIf you select \"No\" the service will permanently delete "
        "all pending and uploading items",
        YES_NO);
    m_proc->sendCmd(std::make_shared<Ipc::Pause>(m_proc, answer == wxNO));
}

void ConfigDlg::onResume(wxCommandEvent&) {
    m_resumeBtn->Disable();
    m_pauseBtn->Disable();
    if (m_saveBtn->IsEnabled()) {
        const int answer = showMsgBox(
            "Some changes are not saved!\nSettings must be saved before starting the service.\nClick \"OK\" to save "
            "changes and start the service.",
            WARNING_QUESTION);
        if (answer == wxOK && saveQuodraCfg()) {
            m_proc->nextCmd = std::make_shared<Ipc::Resume>(m_proc);
            return;
        }
        // Nothing was sent: the buttons show the service's state again.
        m_proc->sendCmd(std::make_shared<Ipc::IsRunning>(m_proc));
        return;
    }
    m_proc->sendCmd(std::make_shared<Ipc::Resume>(m_proc));
}

void ConfigDlg::cancelClose(wxCloseEvent& ev) {
    if (!ev.CanVeto()) {
        finalClose();
        return;
    }
    ev.Veto();
    if (m_proc && m_proc->closing) {
        m_proc->closing = false;
        Enable();
    }
    LOG_INFO("Closing configuration dialog cancelled!");
}

void ConfigDlg::askResumeAndClose(wxCloseEvent& ev, bool savePending) {
    const int answer = showMsgBox(
        "Resume the service before closing?\n\nShould not close when the service is paused. Press OK to resume it "
        "with last saved configuration and then close.",
        WARNING_QUESTION);
    if (answer == wxOK) {
        auto resume = std::make_shared<Ipc::Resume>(m_proc);
        if (savePending)
            m_proc->nextCmd = resume;
        else
            m_proc->sendCmd(resume);
        if (ev.CanVeto())
            ev.Veto();
        else
            finalClose();
        return;
    }
    if (!ev.CanVeto()) {
        finalClose();
        return;
    }
    ev.Veto();
    if (savePending)
        return;  // the save's reply ends the dialog
    m_proc->closing = false;
    Enable();
    LOG_INFO("Closing configuration dialog cancelled!");
}

void ConfigDlg::onClose(wxCloseEvent& ev) {
    if (!m_proc) {  // already ended
        ev.Skip();
        return;
    }
    m_proc->closing = true;
    const bool usable = m_notebook->IsEnabled();
    const bool unsaved = usable && m_saveBtn->IsEnabled();
    const bool paused = usable && m_resumeBtn->IsEnabled();
    Disable();
    if (!unsaved) {
        if (paused)
            askResumeAndClose(ev, false);
        else
            finalClose();
        return;
    }
    const int answer = showMsgBox("Save changes?\n\n ", THREE_WAY);
    if (answer == wxYES) {
        if (!saveQuodraCfg()) {
            cancelClose(ev);
        } else if (paused) {
            askResumeAndClose(ev, true);
        } else if (ev.CanVeto()) {
            ev.Veto();  // the save's reply ends the dialog
        } else {
            finalClose();
        }
    } else if (answer == wxNO) {
        if (paused)
            askResumeAndClose(ev, false);
        else
            finalClose();
    } else {
        cancelClose(ev);
    }
}

void ConfigDlg::finalClose() {
    LOG_TRACE("Closing configuration dialog.");
    // Released last: the processor's end may end a main window that waited
    // for it, and with it this dialog.
    std::shared_ptr<SvcCmdProc> proc = std::move(m_proc);
    if (proc) {
        proc->dlg = nullptr;
        proc->nextCmd.reset();
    }
    Enable();
    if (IsModal()) {
        EndModal(wxCLOSE);
    } else {
        SetReturnCode(wxCLOSE);
        Hide();
    }
}

bool ConfigDlg::exportTo(const fs::path& path) {
    bool written = false;
    try {
        // The stored passwords never reach the client; an exported file
        // must not carry the empty ones either, so that its import keeps them.
        written = Platform::inst()->saveCfg(Settings::withoutPasswords(uiSettings()->serialize()), path, fs::path());
    } catch (const std::exception& e) {
        LOG_ERR("Cannot export the configuration: " << e.what());
    }
    if (!written)
        showMsgBox("Failed to save configuration! Verify you have write permission or contact customer service for "
                   "help.",
                   ERROR_BOX);
    return written;
}

bool ConfigDlg::importFrom(const fs::path& path) {
    const CfgImport::Outcome read = CfgImport::read(path);
    if (!read.settings) {
        LOG_WARN("Configuration not imported: " << read.refusal);
        showMsgBox("Failed to load configuration! Contact customer service for help.\n\n" + utf8ToWxS(read.refusal),
                   ERROR_BOX);
        return false;
    }
    setUIFromConfig(*read.settings);
    m_saveBtn->Enable();
    return true;
}

void ConfigDlg::onExport(wxCommandEvent&) {
    wxFileDialog chooser(this, "Select where to export the configuration", "", "", CFG_WILDCARD,
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK)
        return;
    if (!validate())
        return;
    exportTo(fs::path(wxS2Str(chooser.GetPath())));
}

void ConfigDlg::onImport(wxCommandEvent&) {
    wxFileDialog chooser(this, "Select configuration file to import", "", "", CFG_WILDCARD, wxFD_OPEN);
    if (chooser.ShowModal() != wxID_OK)
        return;
    importFrom(fs::path(wxS2Str(chooser.GetPath())));
}

void ConfigDlg::onRegister(wxCommandEvent&) {
    if (m_savedSettings && isNodeRegistered(*m_savedSettings) &&
        showMsgBox("This installation is already registered.\nDo you want to create a new registration?",
                   WARNING_YES_NO) != wxYES)
        return;
    std::unique_ptr<Settings> s;
    try {
        s = uiSettings();
    } catch (const std::exception& e) {
        LOG_ERR("Cannot build the settings to register: " << e.what());
        return;
    }
    RegisterDlg reg(this, std::move(s), static_cast<MainFrame*>(GetParent()));
    if (reg.ShowModal() == wxOK && reg.settings)
        setUIFromConfig(*reg.settings);
}

void ConfigDlg::onBtnTestCfg(wxCommandEvent&) {
    if (!validate())
        return;
    std::unique_ptr<Settings> s;
    try {
        s = uiSettings();
    } catch (const std::exception& e) {
        LOG_ERR("Cannot build the settings to test: " << e.what());
        return;
    }
    // The test window keeps a reference to the settings: they outlive it.
    TestDlg test(*s, this, static_cast<MainFrame*>(GetParent()));
    test.ShowModal();
}

void ConfigDlg::onPersonalDrop(wxCommandEvent&) {
    if (!m_personalDrop.pthUserDir().empty()) {
        removePersonalDrop();
        return;
    }
    wxDirDialog chooser(this, "Select Personal Drop Folder", "");
    if (chooser.ShowModal() == wxID_OK)
        setupPersonalDrop(fs::path(wxS2Str(chooser.GetPath())));
}

void ConfigDlg::setupPersonalDrop(const fs::path& folder) {
    LOG_INFO("Setting up user drop folder at " << folder.string());
    wxBusyCursor busy;
    m_personalDrop.setupAt(folder);
}

void ConfigDlg::removePersonalDrop() {
    LOG_INFO("Removing SendToQD folder action for " << m_personalDrop.pthUserDir().string());
    wxBusyCursor busy;
    m_personalDrop.remove();
}

void ConfigDlg::onBtnBackup(wxCommandEvent&) {
    wxDirDialog chooser(this, "Select the folder where backup files are stored", "");
    if (chooser.ShowModal() != wxID_OK)
        return;
    const fs::path in = folderAsSent(m_incoming->GetValue(), defaults().receiveFolder);
    const fs::path out = folderAsSent(m_outgoing->GetValue(), defaults().spoolFolder);
    const fs::path backup = folderAsSent(chooser.GetPath(), defaults().backupFolder);
    if (chkInOutDirPath(in, true, out, backup, true) && chkInOutDirPath(out, false, in, backup, true))
        m_backupFolder->SetValue(chooser.GetPath());
}

namespace {

// Opens an existing folder with the desktop's handler; anything else (a
// file, a missing folder, a typed text, a relative folder, which is the
// service's and not ours) is never handed to it and gets the client's
// failure message.
void openFolder(const wxString& folder) {
    if (!folder.empty() && wxIsAbsolutePath(folder) && wxDirExists(folder)) {
        openInBrowser(wxFileName::FileNameToURL(wxFileName::DirName(folder)));
        return;
    }
    LOG_ERR("Failed to open default browser for " << wxS2Str(folder));
    wxMessageBox("Failed to open default browser for " + folder, "Quodra",
                 wxOK | wxICON_ERROR | wxCENTRE | wxDIALOG_NO_PARENT, nullptr);
}

}  // namespace

void ConfigDlg::onBtnOpenLogDir(wxCommandEvent&) {
    openFolder(utf8ToWxS(Log::inst()->logLocation(nullptr)));
}

void ConfigDlg::onBtnOpenBackupDir(wxCommandEvent&) {
    openFolder(m_backupFolder->GetValue());
}

void ConfigDlg::onChkTrace(wxCommandEvent&) {
    m_saveBtn->Enable();
}

// ---- replies ------------------------------------------------------------------

void ConfigDlg::SvcCmdProc::saveFailed(const std::string& msg) {
    if (!dlg)
        return;
    // Nothing was saved: the edits stay unsaved, so Save offers them again
    // and a close asks about them.
    dlg->m_saveBtn->Enable();
    dlg->showMsgBox("Failed to save configuration!\n\n" + utf8ToWxS(msg), ALERT);
    if (dlg && closing) {
        closing = false;
        dlg->Enable();
    }
}

void ConfigDlg::SvcCmdProc::visit(Ipc::SaveCfg& cmd) {
    if (!cmd.ok) {
        saveFailed(cmd.msg);
        return;
    }
    std::unique_ptr<Settings> saved;
    try {
        saved = cmd.pSetts();
    } catch (const std::exception&) {
        saved.reset();
    }
    if (saved)
        g_LogVerbose = saved->enableLogging;
    if (!dlg)
        return;
    if (saved) {
        if (dlg->m_savedSettings)
            markHeldAfterSave(*dlg->m_savedSettings, *saved);
        dlg->m_savedSettings = std::move(saved);
    }
    if (nextCmd) {
        auto next = std::move(nextCmd);
        nextCmd.reset();
        sendCmd(next);
        return;
    }
    if (closing) {
        dlg->finalClose();
        return;
    }
    dlg->showMsgBox("Configuration saved successfully.\n\n" + utf8ToWxS(cmd.msg), PLAIN);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::Pause& cmd) {
    if (!dlg)
        return;
    if (cmd.ok) {
        dlg->setSvcStateBtns(false);
        dlg->showMsgBox("Pause request successful.\n\n" + utf8ToWxS(cmd.msg), PLAIN);
        return;
    }
    pauseFailed(cmd.msg);
}

void ConfigDlg::SvcCmdProc::pauseFailed(const std::string& msg) {
    if (!dlg)
        return;
    dlg->showMsgBox("Could not pause the service!\n\n" + utf8ToWxS(msg), ALERT);
    // The box's own loop may have let the dialog end meanwhile.
    if (dlg)
        sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

void ConfigDlg::SvcCmdProc::resumeFailed(const std::string& msg) {
    if (!dlg)
        return;
    if (closing) {
        if (dlg->showMsgBox(utf8ToWxS(msg) + "\n\nAre you sure you want to leave the service paused and exit?",
                            ALERT_YES_NO) == wxYES) {
            dlg->finalClose();
            return;
        }
        LOG_INFO("Closing configuration dialog cancelled (service cannot resume)!");
        closing = false;
        dlg->Enable();
    } else {
        dlg->showMsgBox("Resume request failed.\n\n" + utf8ToWxS(msg), ALERT);
    }
    sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

void ConfigDlg::SvcCmdProc::visit(Ipc::Resume& cmd) {
    if (!dlg)
        return;
    if (!cmd.ok) {
        resumeFailed(cmd.msg);
        return;
    }
    if (closing) {
        dlg->finalClose();
        return;
    }
    dlg->setSvcStateBtns(true);
    dlg->showMsgBox("Service resumed.\n\n" + utf8ToWxS(cmd.msg), PLAIN);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::GetCfg& cmd) {
    if (!dlg)
        return;
    std::unique_ptr<Settings> s;
    try {
        s = cmd.pSetts();
    } catch (const std::exception&) {
        s.reset();
    }
    if (!Settings::usable(s.get())) {
        initFailed(cmd);
        return;
    }
    dlg->init(std::move(s));
    sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

void ConfigDlg::SvcCmdProc::initFailed(const Ipc::CmdI& cmd) {
    LOG_ERR("Ipc " << cmd.name() << " request with invalid configuration data");
    if (dlg)
        dlg->showMsgBox("Initialization failed.\n\nContact customer service for help.", ALERT);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::IsRunning& cmd) {
    if (dlg)
        dlg->setSvcStateBtns(cmd.running);
}

bool ConfigDlg::SvcCmdProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    if (!dlg)
        return false;
    if (closing) {
        if (dynamic_cast<Ipc::SaveCfg*>(cmd.get()))
            saveFailed(text);
        // A pause is a resume command with the other verb (Pause derives
        // from Resume), so a resume is one that is not a pause.
        else if (dynamic_cast<Ipc::Resume*>(cmd.get()) && !dynamic_cast<Ipc::Pause*>(cmd.get()))
            resumeFailed(text);
        return false;
    }
    // A save lost on the way saved nothing: as after a refused one, the
    // edits stay unsaved and a close asks about them.
    if (cmd->tag == Ipc::SaveCfg::TAG)
        dlg->m_saveBtn->Enable();
    dlg->showMsgBox("Service communication failure\n\n" + utf8ToWxS(text), ALERT);
    return false;
}

bool ConfigDlg::SvcCmdProc::badReplyGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    LOG_ERR("Ipc " << cmd->name() << " reply of the wrong shape. " << text);
    if (!dlg)
        return false;
    switch (cmd->tag) {
    case Ipc::GetCfg::TAG:
        initFailed(*cmd);
        break;
    case Ipc::SaveCfg::TAG:
        saveFailed(text);
        break;
    case Ipc::Resume::TAG:
        resumeFailed(text);
        break;
    case Ipc::Pause::TAG:
        if (!closing)
            pauseFailed(text);
        break;
    case Ipc::IsRunning::TAG:
        // The state is not known: neither button may be offered.
        dlg->m_pauseBtn->Disable();
        dlg->m_resumeBtn->Disable();
        if (!closing)
            dlg->showMsgBox("Service communication failure\n\n" + utf8ToWxS(text), ALERT);
        break;
    default:
        return errorInTransitGui(std::move(cmd), text);
    }
    return false;
}
