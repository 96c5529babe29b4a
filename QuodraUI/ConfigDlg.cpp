/*
 * Shows the service's configuration on five notebook pages and sends it back, with each exchange
 * done as a command whose reply comes later to SvcCmdProc. The constructor asks for the settings,
 * init fills and enables the pages, and an IsRunning command then sets the service buttons.
 * m_savedSettings holds what the service last reported or accepted, and uiSettings combines it
 * with the controls. A close may have to wait for replies: onClose sets the processor's closing
 * flag, nextCmd can hold a command to follow a save, and the reply handlers then call finalClose
 * or unlock the dialog. The processor can outlive the dialog, so its handlers test window() before
 * they use it.
 */
#include "ConfigDlg.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/notebook.h>
#include <wx/utils.h>
#include <boost/filesystem/operations.hpp>

#include "AppIcon.h"
#include "CfgFolderRules.h"
#include "CfgImport.h"
#include "CfgPageActions.h"
#include "CfgPageDiagnostic.h"
#include "CfgPageNotifications.h"
#include "CfgPageProxy.h"
#include "CfgPageSystem.h"
#include "ClientSettings.h"
#include "InetCfg.h"
#include "Log.h"
#include "MainFrame.h"
#include "MsgBox.h"
#include "OpenInBrowser.h"
#include "PasswordQuestionDlg.h"
#include "Platform.h"
#include "RegisterDlg.h"
#include "StoredPasswords.h"
#include "TestDlg.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;
using namespace CfgRules;

const char* const ConfigDlg::PASSWORD_HINT = "Leave empty to keep for the same server and user";
const char* const ConfigDlg::PASSWORD_TIP =
    "An empty password keeps the stored one while the server and user stay the same. A save that changes either "
    "asks for the password first.";

// Handlers that only record an edit share onChanged. The radio buttons and the SMTP sign-in box
// have their own, because their pages must also update other controls.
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

const char* const CFG_WILDCARD = "Quodra configuration files (*.cfg)|*.cfg";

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
    // The notebook takes the size its pages need, the dialog follows the notebook, and the
    // resulting outer size becomes the smallest the user can drag it to.
    m_notebook->Fit();
    SetClientSize(m_notebook->GetSize());
    SetMinSize(GetSize());
    CentreOnParent(wxBOTH);
    // The pages stay locked until the reply to GetCfg reaches init. Until then hasUnsavedChanges
    // and servicePaused are both false, so closing the dialog early asks nothing.
    m_notebook->Disable();
    m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
}

ConfigDlg::~ConfigDlg() = default;

// The notebook owns the pages it is given and deletes them with itself; m_actions and the other
// page members are plain pointers for calling them.
void ConfigDlg::addActionsPage() {
    m_actions = new CfgPageActions(m_notebook);
    m_notebook->AddPage(m_actions, "Actions", true);
}

void ConfigDlg::addProxyPage() {
    m_proxy = new CfgPageProxy(m_notebook);
    m_notebook->AddPage(m_proxy, "Proxy");
}

void ConfigDlg::addNotificationsPage() {
    m_notifications = new CfgPageNotifications(m_notebook);
    m_notebook->AddPage(m_notifications, "Notifications");
}

void ConfigDlg::addDiagnosticsPage() {
    m_diagnostic = new CfgPageDiagnostic(m_notebook);
    m_notebook->AddPage(m_diagnostic, "Diagnostic");
}

void ConfigDlg::addSystemPage() {
    m_system = new CfgPageSystem(m_notebook);
    m_notebook->AddPage(m_system, "System");
}

// ---- enable rules -------------------------------------------------------------

void ConfigDlg::markUnsaved() {
    // Edits are not compared with the stored settings: changing a value and then typing the old
    // one back still counts as unsaved.
    m_actions->enableSave(true);
}

void ConfigDlg::onChanged(wxCommandEvent&) {
    markUnsaved();
}

void ConfigDlg::proxyServerPicked() {
    // The page first brings its dependent controls in line with the chosen radio button, then the
    // edit is recorded.
    m_proxy->onRadProxyImpl();
    markUnsaved();
}

void ConfigDlg::onRadProxy(wxCommandEvent&) {
    proxyServerPicked();
}

void ConfigDlg::onRadProxySysDef(wxCommandEvent&) {
    proxyServerPicked();
}

void ConfigDlg::onRadProxyCreds(wxCommandEvent&) {
    m_proxy->onRadProxyCredsImpl();
    markUnsaved();
}

void ConfigDlg::onChkSmtpAuth(wxCommandEvent&) {
    m_notifications->onChkSmtpAuthImpl();
    markUnsaved();
}

void ConfigDlg::onRadSmtpUserCreds(wxCommandEvent&) {
    m_notifications->onRadSmtpUserCredsImpl();
    markUnsaved();
}

// ---- settings in and out --------------------------------------------------------

void ConfigDlg::setUIFromConfig(const Settings& s) {
    // Used for the service's own settings and also for imported or newly registered ones. The
    // latter two are not yet with the service, so the method ends by marking them unsaved; init
    // switches that off again for the first case.
    m_actions->show(s);
    m_system->show(s);
    m_diagnostic->show(s);
    m_notifications->show(s);
    m_proxy->show(s);
    markUnsaved();
}

// Builds a complete Settings object from the five pages without changing the dialog. Building it
// can throw, so the callers run it inside a try block. Before the first reply m_savedSettings is
// null, and the backup page then gets 0 as the stored expiry.
std::unique_ptr<Settings> ConfigDlg::uiSettings() const {
    CfgPageSystem::Values sys = m_system->read();
    const CfgPageActions::Values node = m_actions->read();
    const CfgPageProxy::Values proxy = m_proxy->read();
    const CfgPageDiagnostic::Values diag = m_diagnostic->read(m_savedSettings ? m_savedSettings->backupExpireSecs : 0);
    const Inet::EmailCfg mail = m_notifications->read();
    auto shown = std::make_unique<Settings>(
        node.accountId, node.nodeIdText, node.keyId, node.publicKey, std::move(sys.ignoredExts),
        std::move(sys.srvFileExts), sys.receiveFolder, sys.spoolFolder, sys.srvURL, sys.srvURL2, proxy.useProxy,
        proxy.proxyURI, proxy.useDefaultProxy, proxy.authenticateWithProxy, proxy.useAccountCredentials,
        proxy.authMethod, proxy.userName, proxy.password, diag.backupExpireSecs, diag.backupFolder, diag.enableLogging,
        node.allowRemoteConfig, sys.minFilesToZip, sys.useDirName, mail.smtpHost, mail.smtpRecipient, mail.smtpSender,
        mail.smtpOverSSL, mail.smtpEnableAuth, mail.smtpUseDefaultCreds, mail.smtpUser, mail.smtpPass);
    // When the page supplies a stored method name, it replaces what the constructor made of
    // authMethod, so this has to come after the construction.
    if (proxy.storedMethodName)
        shown->inetCfg.proxyAuthenticationMethod = *proxy.storedMethodName;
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

// The settings are stored first because the pages are filled from them. Save is switched off after
// setUIFromConfig, which has just switched it on. The service buttons stay disabled until the
// IsRunning reply tells which of them applies.
void ConfigDlg::init(std::unique_ptr<Settings> settings) {
    LOG_INFO("Initializing configuration dialog.");
    m_savedSettings = std::move(settings);
    setUIFromConfig(*m_savedSettings);
    m_personalDrop.init();
    disableSvcStateBtns();
    m_actions->enableSave(false);
    m_notebook->Enable();
}

void ConfigDlg::setSvcStateBtns(bool running) {
    m_actions->showServiceState(running);
}

void ConfigDlg::disableSvcStateBtns() {
    m_actions->disableServiceButtons();
}

// The enabled states of Save and Resume are the record itself; before the
// settings arrive the notebook is disabled and neither counts.
bool ConfigDlg::hasUnsavedChanges() const {
    // IsThisEnabled reads the notebook's own flag and not that of its parent, so disabling the
    // whole dialog during a close does not change this half of the test.
    return m_notebook->IsThisEnabled() && m_actions->saveEnabled();
}

bool ConfigDlg::servicePaused() const {
    return m_notebook->IsThisEnabled() && m_actions->resumeEnabled();
}

// ---- flows --------------------------------------------------------------------

bool ConfigDlg::serviceIsLocal() {
    // This is a plain, case-sensitive text comparison without any name lookup. A machine's own
    // network name therefore counts as remote, even when the service runs on the same computer.
    const std::string& host = ClientSettings::inst().svcHost;
    return host.empty() || host == ClientSettings::LOCALHOST || host == "127.0.0.1" || host == "::1";
}

// Passes one folder to checkSpoolFolder with the other two and turns the verdict into a yes or no,
// asking the user where the verdict says so. The stored folder of the same direction goes along,
// or an empty path when no settings have arrived.
bool ConfigDlg::chkInOutDirPath(const fs::path& dir, bool isIncoming, const fs::path& other, const fs::path& backup,
                                bool nestingOnly) {
    fs::path saved;
    if (m_savedSettings)
        saved = isIncoming ? m_savedSettings->receiveFolder : m_savedSettings->spoolFolder;
    const FolderVerdict v = checkSpoolFolder(dir, isIncoming, other, backup, nestingOnly, saved, serviceIsLocal());
    // The warning goes to the log whatever the verdict is, so a folder that passes can still leave
    // a line there.
    if (!v.logWarning.empty())
        LOG_WARN(v.logWarning);
    switch (v.kind) {
    case FolderVerdict::Kind::Pass:
        return true;
    case FolderVerdict::Kind::Refuse:
        showMsgBox(v.text, v.style == FolderVerdict::Style::Error ? MsgBox::ERROR_BOX : MsgBox::PLAIN_BOX);
        return false;
    case FolderVerdict::Kind::Ask:
        return showMsgBox(v.text, MsgBox::WARNING_OK_CANCEL) == wxOK;
    }
    // Reached only for a kind outside the three cases, which then counts as a refusal.
    return false;
}

// A missing registration and empty site addresses only bring up a warning; the result depends on
// the two folder checks alone. Each folder is checked against the other one and the backup folder,
// and a refused incoming folder ends the check before the outgoing one is looked at.
bool ConfigDlg::validate() {
    const wxString nodeId = m_actions->nodeIdText();
    if (nodeId.empty() || nodeId == "0")
        showMsgBox(
            "Quodra registration information is missing!\r\nThe stored settings can not be used for file upload.",
            MsgBox::WARNING_BOX);
    if (m_system->primarySiteText().empty())
        showMsgBox("Primary site URL is empty.\r\nDefault value will be used instead!", MsgBox::WARNING_BOX);
    if (m_system->secondarySiteText().empty())
        showMsgBox("Secondary site URL is empty.\r\nDefault value will be used instead!", MsgBox::WARNING_BOX);
    const fs::path in = m_system->incomingFolder();
    const fs::path out = m_system->outgoingFolder();
    const fs::path backup = m_diagnostic->backupFolder();
    return chkInOutDirPath(in, true, out, backup, false) && chkInOutDirPath(out, false, in, backup, false);
}

// Returns false only when the user cancels. The comparison needs the service's settings, so
// without them there is nothing to ask. Typed passwords are written into `s`, the object about to
// be sent, as well as into the fields.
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
            m_notifications->showTypedPassword(s.emailCfg.smtpPass);
        }
        if (dropped.proxy) {
            s.inetCfg.proxyPassword = question.proxyPassword();
            m_proxy->showTypedPassword(s.inetCfg.proxyPassword);
        }
        LOG_INFO("Saving with the password typed.");
        return true;
    }
    // No means that the save goes ahead with `s` unchanged. Any result other than OK and No, such
    // as closing the question, cancels the save.
    if (answer == wxID_NO) {
        LOG_INFO("Saving without the stored password, as the user chose.");
        return true;
    }
    LOG_INFO("Save cancelled: the stored password would be dropped.");
    return false;
}

// A true result means that the command was sent, not that the service has saved anything; the
// outcome arrives in visit(Ipc::SaveCfg&) or in one of the error handlers. False means that
// nothing was sent and Save is still enabled.
bool ConfigDlg::saveQuodraCfg() {
    if (!validate())
        return false;
    std::unique_ptr<Settings> s;
    try {
        s = uiSettings();
    } catch (const std::exception& e) {
        LOG_ERR("Cannot build the settings to save: " << e.what());
        showMsgBox("Failed to save configuration!\n\n" + utf8ToWxS(e.what()), MsgBox::ALERT_BOX);
        return false;
    }
    if (!askDroppedPasswords(*s))
        return false;
    // Save is switched off before the reply comes, so edits made in the meantime switch it on
    // again and are not lost from the record. A failed save switches it back on through
    // markUnsaved.
    m_actions->enableSave(false);
    m_proc->sendCmd(std::make_shared<Ipc::SaveCfg>(m_proc, *s));
    return true;
}

void ConfigDlg::onSave(wxCommandEvent&) {
    saveQuodraCfg();
}

void ConfigDlg::onPause(wxCommandEvent&) {
    // Both buttons are off from here until a reply sets them, so a second request cannot be
    // started while this one is being answered.
    disableSvcStateBtns();
    const int answer = showMsgBox(
        "Do you want to keep current pending uploads?\n\nIf you select \"No\" the service will permanently delete "
        "all pending and uploading items",
        MsgBox::YES_NO);
    // Only an explicit No passes true, the choice that deletes the uploads. Any other answer keeps
    // them.
    m_proc->sendCmd(std::make_shared<Ipc::Pause>(m_proc, answer == wxNO));
}

// With unsaved edits, Resume must not overtake the save. It is parked in nextCmd, and the
// successful save reply sends it. This needs the reply to be handled after the assignment to
// nextCmd, not within sendCmd.
void ConfigDlg::onResume(wxCommandEvent&) {
    disableSvcStateBtns();
    if (hasUnsavedChanges()) {
        const int answer = showMsgBox(
            "Some changes are not saved!\nSettings must be saved before starting the service.\nClick \"OK\" to save "
            "changes and start the service.",
            MsgBox::WARNING_OK_CANCEL);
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

// Takes back what onClose did before asking: the closing flag is cleared and the dialog enabled
// again. A close that cannot be vetoed ends the dialog in spite of the cancellation.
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

// Handles a close while the service is paused. `savePending` tells that a save is already on its
// way: Resume is then queued behind it instead of being sent at once, so that the service starts
// with the new settings.
void ConfigDlg::askResumeAndClose(wxCloseEvent& ev, bool savePending) {
    const int answer = showMsgBox(
        "Resume the service before closing?\n\nShould not close when the service is paused. Press OK to resume it "
        "with last saved configuration and then close.",
        MsgBox::WARNING_OK_CANCEL);
    if (answer == wxOK) {
        auto resume = std::make_shared<Ipc::Resume>(m_proc);
        if (savePending)
            m_proc->nextCmd = resume;
        else
            m_proc->sendCmd(resume);
        // The close is vetoed only for now. The closing flag stays set and the dialog stays
        // disabled, so a successful Resume reply calls finalClose, while a failed one asks whether
        // to leave the service paused.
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

// Decides between closing at once and waiting for a reply. For example, with edits on a paused
// service, Yes and then OK send SaveCfg, its reply sends Resume, and the reply to that ends the
// dialog. Without edits and with the service running, finalClose is called directly.
void ConfigDlg::onClose(wxCloseEvent& ev) {
    if (!m_proc) {  // already ended
        ev.Skip();
        return;
    }
    // Set before any question is shown, so that a reply handled while a box is open already takes
    // the closing path.
    m_proc->closing = true;
    const bool unsaved = hasUnsavedChanges();
    const bool paused = servicePaused();
    Disable();
    if (!unsaved) {
        if (paused)
            askResumeAndClose(ev, false);
        else
            finalClose();
        return;
    }
    const int answer = showMsgBox("Save changes?\n\n ", MsgBox::WARNING_YES_NO_CANCEL);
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
    // A command still waiting behind a save is dropped with the dialog.
    if (proc)
        proc->nextCmd.reset();
    Enable();
    // From here on the processor no longer reaches this dialog.
    closeDialog(wxCLOSE);
}

// An exception and a false result from saveCfg both leave `written` false and lead to the same
// message; only the exception adds a log line.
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
        showMsgBox(
            "Failed to save configuration! Verify you have write permission or contact customer service for "
            "help.",
            MsgBox::ERROR_BOX);
    return written;
}

// The file's values only go into the controls. m_savedSettings keeps the service's values, so a
// later save still finds out which stored passwords the imported server or user would drop.
// Nothing reaches the service before that save.
bool ConfigDlg::importFrom(const fs::path& path) {
    const CfgImport::Outcome read = CfgImport::read(path);
    if (!read.settings) {
        LOG_WARN("Configuration not imported: " << read.refusal);
        showMsgBox("Failed to load configuration! Contact customer service for help.\n\n" + utf8ToWxS(read.refusal),
                   MsgBox::ERROR_BOX);
        return false;
    }
    setUIFromConfig(*read.settings);
    markUnsaved();
    return true;
}

void ConfigDlg::onExport(wxCommandEvent&) {
    wxFileDialog chooser(this, "Select where to export the configuration", "", "", CFG_WILDCARD,
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK)
        return;
    // The folder rules apply to an export as well, so a refused folder writes no file even though
    // a name has been chosen.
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

// The question comes up only for an installation already registered; a first registration goes
// straight on. The dialog takes over the settings built from the controls, and its result is shown
// as an unsaved edit, so a save is still needed to send it to the service.
void ConfigDlg::onRegister(wxCommandEvent&) {
    if (m_savedSettings && isNodeRegistered(*m_savedSettings) &&
        showMsgBox("This installation is already registered.\nDo you want to create a new registration?",
                   MsgBox::WARNING_YES_NO) != wxYES)
        return;
    std::unique_ptr<Settings> s;
    try {
        s = uiSettings();
    } catch (const std::exception& e) {
        LOG_ERR("Cannot build the settings to register: " << e.what());
        return;
    }
    RegisterDlg reg(this, std::move(s), static_cast<MainFrame*>(GetParent()));
    if (reg.ShowModal() == wxOK && reg.settings())
        setUIFromConfig(*reg.settings());
}

// The test uses the values on the screen, including unsaved ones, after the same checks as a save.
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
    // One button serves both directions: a folder already set up is removed, and with an empty
    // path the user is asked to choose one.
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

// The chosen folder reaches its field only after both spool folders have been checked against it,
// with nestingOnly set this time. The checks use the path in the form folderAsSent gives it, while
// the field gets the path as chosen.
void ConfigDlg::onBtnBackup(wxCommandEvent&) {
    wxDirDialog chooser(this, "Select the folder where backup files are stored", "");
    if (chooser.ShowModal() != wxID_OK)
        return;
    const fs::path in = m_system->incomingFolder();
    const fs::path out = m_system->outgoingFolder();
    const fs::path backup = CfgPage::folderAsSent(chooser.GetPath(), CfgPage::defaults().backupFolder);
    if (chkInOutDirPath(in, true, out, backup, true) && chkInOutDirPath(out, false, in, backup, true))
        m_diagnostic->setBackupFolderText(chooser.GetPath());
}

namespace {

// Opens an existing folder with the desktop's handler; anything else (a
// file, a missing folder, a typed text, a relative folder, which is the
// service's and not ours) is never handed to it and gets the client's
// failure message.
void openFolder(const wxString& folder) {
    if (!folder.empty() && wxIsAbsolutePath(folder) && wxDirExists(folder)) {
        // DirName treats the whole path as a folder. Otherwise the last part of a path such as
        // /var/log would be taken for a file name.
        openInBrowser(wxFileName::FileNameToURL(wxFileName::DirName(folder)));
        return;
    }
    LOG_ERR("Failed to open default browser for " << wxS2Str(folder));
    MsgBox::showNoParent("Failed to open default browser for " + folder, MsgBox::ERROR_BOX);
}

}  // namespace

void ConfigDlg::onBtnOpenLogDir(wxCommandEvent&) {
    openFolder(utf8ToWxS(Log::inst()->logLocation(nullptr)));
}

void ConfigDlg::onBtnOpenBackupDir(wxCommandEvent&) {
    openFolder(m_diagnostic->backupFolderText());
}

void ConfigDlg::onChkTrace(wxCommandEvent&) {
    // The client's own logging does not change with the tick; g_LogVerbose follows once the
    // service has accepted the save.
    markUnsaved();
}

// ---- replies ------------------------------------------------------------------

void ConfigDlg::SvcCmdProc::saveFailed(const std::string& msg) {
    if (!window())
        return;
    // Nothing was saved: the edits stay unsaved, so Save offers them again
    // and a close asks about them.
    window()->markUnsaved();
    window()->showMsgBox("Failed to save configuration!\n\n" + utf8ToWxS(msg), MsgBox::ALERT_BOX);
    // The box's own loop may have let the dialog end meanwhile.
    ConfigDlg* dlg = window();
    // A save that fails during a close calls the close off: the dialog is unlocked and stays open
    // with the edits in it.
    if (dlg && closing) {
        closing = false;
        dlg->Enable();
    }
}

// Completes a save and picks what follows: a queued command first, then a pending close, and the
// success box only when there is neither. Settings that cannot be read from the reply do not turn
// the save into a failure; the old m_savedSettings then simply stays.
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
    // Done before the window test because the log level belongs to the whole client, so it applies
    // even when the dialog has already ended.
    if (saved)
        g_LogVerbose = saved->enableLogging;
    if (!window())
        return;
    if (saved) {
        // This needs both the old and the new settings, so it has to run before the move replaces
        // the old ones.
        if (window()->m_savedSettings)
            markHeldAfterSave(*window()->m_savedSettings, *saved);
        window()->m_savedSettings = std::move(saved);
    }
    if (nextCmd) {
        // nextCmd is emptied before sending, so that the command goes out once. The closing flag
        // is left alone, and the reply to this command finishes the close.
        auto next = std::move(nextCmd);
        nextCmd.reset();
        sendCmd(next);
        return;
    }
    if (closing) {
        window()->finalClose();
        return;
    }
    window()->showMsgBox("Configuration saved successfully.\n\n" + utf8ToWxS(cmd.msg), MsgBox::PLAIN_BOX);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::Pause& cmd) {
    if (!window())
        return;
    if (cmd.ok) {
        window()->setSvcStateBtns(false);
        window()->showMsgBox("Pause request successful.\n\n" + utf8ToWxS(cmd.msg), MsgBox::PLAIN_BOX);
        return;
    }
    pauseFailed(cmd.msg);
}

void ConfigDlg::SvcCmdProc::pauseFailed(const std::string& msg) {
    if (!window())
        return;
    // onPause disabled both buttons and the failure does not tell which state the service is in,
    // so it is asked for again once the box is gone.
    window()->showMsgBox("Could not pause the service!\n\n" + utf8ToWxS(msg), MsgBox::ALERT_BOX);
    // The box's own loop may have let the dialog end meanwhile.
    if (window())
        sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

// While closing, the user decides whether to leave with the service paused: Yes ends the dialog,
// anything else unlocks it. Each path that keeps the dialog open ends with an IsRunning command,
// because onResume has disabled the service buttons.
void ConfigDlg::SvcCmdProc::resumeFailed(const std::string& msg) {
    if (!window())
        return;
    if (closing) {
        const int answer = window()->showMsgBox(
            utf8ToWxS(msg) + "\n\nAre you sure you want to leave the service paused and exit?", MsgBox::ALERT_YES_NO);
        // The box's own loop may have let the dialog end meanwhile.
        ConfigDlg* dlg = window();
        if (!dlg)
            return;
        if (answer == wxYES) {
            dlg->finalClose();
            return;
        }
        LOG_INFO("Closing configuration dialog cancelled (service cannot resume)!");
        closing = false;
        dlg->Enable();
    } else {
        window()->showMsgBox("Resume request failed.\n\n" + utf8ToWxS(msg), MsgBox::ALERT_BOX);
    }
    sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

void ConfigDlg::SvcCmdProc::visit(Ipc::Resume& cmd) {
    if (!window())
        return;
    if (!cmd.ok) {
        resumeFailed(cmd.msg);
        return;
    }
    // The resume was the last step of the close, so no success box is shown.
    if (closing) {
        window()->finalClose();
        return;
    }
    window()->setSvcStateBtns(true);
    window()->showMsgBox("Service resumed.\n\n" + utf8ToWxS(cmd.msg), MsgBox::PLAIN_BOX);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::GetCfg& cmd) {
    if (!window())
        return;
    std::unique_ptr<Settings> s;
    try {
        s = cmd.pSetts();
    } catch (const std::exception&) {
        s.reset();
    }
    // An exception from pSetts leaves `s` null. init dereferences its argument, so it may run only
    // after this test. When the test fails, the notebook stays disabled and the dialog can only be
    // closed.
    if (!Settings::usable(s.get())) {
        initFailed(cmd);
        return;
    }
    window()->init(std::move(s));
    sendCmd(std::make_shared<Ipc::IsRunning>(shared_from_this()));
}

void ConfigDlg::SvcCmdProc::initFailed(const Ipc::CmdI& cmd) {
    LOG_ERR("Ipc " << cmd.name() << " request with invalid configuration data");
    if (window())
        window()->showMsgBox("Initialization failed.\n\nContact customer service for help.", MsgBox::ALERT_BOX);
}

void ConfigDlg::SvcCmdProc::visit(Ipc::IsRunning& cmd) {
    if (window())
        window()->setSvcStateBtns(cmd.running);
}

// Handles a command that got no proper answer. During a close only a lost save or resume matters,
// as the dialog is locked waiting for it, and their failure handlers can unlock it. Other losses
// are passed over without a box so as not to disturb the close.
bool ConfigDlg::SvcCmdProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    if (!window())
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
        window()->markUnsaved();
    window()->showMsgBox("Service communication failure\n\n" + utf8ToWxS(text), MsgBox::ALERT_BOX);
    return false;
}

bool ConfigDlg::SvcCmdProc::badReplyGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    LOG_ERR("Ipc " << cmd->name() << " reply of the wrong shape. " << text);
    if (!window())
        return false;
    // Sends the bad reply to the same handler as a refused command of that kind, so buttons and
    // edits recover in the same way. The tags tell Pause from Resume directly, without the cast
    // test used above.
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
        // During a close the pause result no longer matters, and a box would only get in the way
        // of the questions already being asked.
        if (!closing)
            pauseFailed(text);
        break;
    case Ipc::IsRunning::TAG:
        // The state is not known: neither button may be offered.
        window()->disableSvcStateBtns();
        if (!closing)
            window()->showMsgBox("Service communication failure\n\n" + utf8ToWxS(text), MsgBox::ALERT_BOX);
        break;
    default:
        return errorInTransitGui(std::move(cmd), text);
    }
    return false;
}
