#pragma once

// The modal editor of the upload service's settings, "Quodra Service
// Configuration": a notebook of five pages (Actions, Proxy, Notifications,
// Diagnostic, System), each a class of its own that builds its controls
// and shows and reads its part of the settings (CfgPage.h).  The dialog
// holds the flows: the settings' arrival, save, pause, resume, close,
// import, export, registration and the configuration test.  The main
// window creates it on its stack, shows it with ShowModal and destroys it
// afterwards.  The dialog asks the service for its settings and its
// running state when it is built; the notebook is usable once the settings
// have arrived.
//
// Everything here runs on the GUI thread.
//
// ---- the close flow -----------------------------------------------------------
//
// A close request (the close box, or Close()) goes through these states.
// The processor's `closing` is set by the request and cleared only when
// the dialog goes back to Open; while it is set the whole dialog is
// disabled, and a transfer failure of anything but a save or a resume is
// not shown.  `nextCmd` holds the resume to send after a save's reply.
//
// 1. Open.  onClose sets `closing`, notes hasUnsavedChanges() and
//    servicePaused() (both false while the settings have not arrived) and
//    disables the dialog.
//    - nothing unsaved, service running: Ended.
//    - nothing unsaved, service paused: Asking to resume, no save pending.
//    - unsaved: asks "Save changes?".  Yes: saveQuodraCfg; when it sends
//      nothing (the checks refuse, the settings cannot be built, the
//      password question is cancelled), Cancelled; when it was sent and
//      the service is paused, Asking to resume with the save pending; when
//      it was sent and the service runs, Waiting for the save (Ended at
//      once when the close cannot be vetoed).  No: Asking to resume when
//      paused, else Ended.  Cancel or the box closed: Cancelled.
// 2. Asking to resume (askResumeAndClose): "Resume the service before
//    closing?".  OK: an Ipc::Resume, kept as `nextCmd` with a save pending,
//    else sent now; then Waiting for the save or for the resume (Ended at
//    once when the close cannot be vetoed).  Any other answer: Ended when
//    the close cannot be vetoed; with a save pending, Waiting for the save,
//    whose success ends the dialog with the service paused; else Cancelled.
// 3. Waiting for the save (the close vetoed).  The Ipc::SaveCfg reply
//    (SvcCmdProc::visit): success replaces the saved settings, then sends
//    `nextCmd` (Waiting for the resume) or, without one, Ended.  Failure
//    (refused, a reply of the wrong shape, or lost on the way:
//    SvcCmdProc::saveFailed): the failure shown, Save enabled, `closing`
//    cleared, the dialog enabled: Open; `nextCmd` stays for the next
//    successful save.
// 4. Waiting for the resume (the close vetoed).  The Ipc::Resume reply:
//    success: Ended.  Failure (SvcCmdProc::resumeFailed): asks whether to
//    leave the service paused and exit; Yes: Ended; otherwise `closing`
//    cleared, the dialog enabled and the service's state asked again: Open.
// 5. Cancelled (cancelClose): Ended when the close cannot be vetoed;
//    otherwise the close is vetoed, `closing` cleared and the dialog
//    enabled: Open.
// 6. Ended (finalClose): the dialog lets go of the processor (its
//    `nextCmd` released) and closes with wxCLOSE (closeDialog); replies that
//    still arrive reach no dialog.  A later close request is passed on.

#include <memory>

#include <boost/filesystem/path.hpp>

#include "PersonalDropDir.h"
#include "SvcCmdProcessor.h"
#include "wxDialogExtra.h"

#include "Settings.h"

class CfgPageActions;
class CfgPageDiagnostic;
class CfgPageNotifications;
class CfgPageProxy;
class CfgPageSystem;
class MainFrame;
class wxNotebook;

class ConfigDlg : public wxDialogExtra {
public:
    // Window ids of the controls.
    enum : int {
        ID_REG_ID = 6011,
        ID_REGISTER = 6012,
        ID_RESUME = 6014,
        ID_PAUSE = 6015,
        ID_SAVE = 6016,
        ID_EXPORT = 6017,
        ID_IMPORT = 6018,
        ID_REMOTE_ADMIN = 6019,
        ID_INCOMING = 6020,
        ID_EXTS = 6022,  // both extension fields
        ID_OUTGOING = 6024,
        ID_MIN_FILES_TO_ZIP = 6026,
        ID_USE_DIR_NAME = 6027,
        ID_SRV_URL = 6028,
        ID_SRV_URL2 = 6029,
        ID_VIEW_LOG = 6030,
        ID_TRACE = 6031,
        ID_BACKUP_FOLDER = 6032,
        ID_BACKUP_BROWSE = 6033,
        ID_BACKUP_EXPIRE = 6034,
        ID_VIEW_BACKUP = 6035,
        ID_TEST_CFG = 6036,
        ID_SMTP_HOST = 6037,
        ID_SMTP_SSL = 6038,
        ID_SMTP_RECIPIENT = 6039,
        ID_SMTP_SENDER = 6040,
        ID_SMTP_AUTH = 6041,
        ID_SMTP_CUR_CREDS = 6042,
        ID_SMTP_SPEC_CREDS = 6043,
        ID_SMTP_USER = 6044,
        ID_SMTP_PASS = 6045,
        ID_NO_PROXY = 6046,
        ID_PROXY_SYS_DEF = 6047,
        ID_PROXY_URL_RAD = 6048,
        ID_PROXY_URL = 6049,
        ID_NO_PROXY_AUTH = 6050,
        ID_PROXY_DEF_CREDS = 6051,
        ID_PROXY_SPEC_CREDS = 6052,
        ID_PROXY_USER = 6053,
        ID_PROXY_PASS = 6054,
        ID_PROXY_AUTH_METHOD = 6055,
        ID_NOTEBOOK = 6009,
        // No control carries it: the personal drop folder is not offered.
        ID_PERSONAL_DROP = 6010,
    };

    // The hint of the two password fields and their tooltip: the service
    // never sends a stored password, and an empty field keeps it as long as
    // the login behind it stays the same (a save that would drop it asks
    // first).
    static const char* const PASSWORD_HINT;
    static const char* const PASSWORD_TIP;

    // Takes: the main window, also the parent.  Builds the pages with the
    // notebook disabled and asks the service for its settings.
    explicit ConfigDlg(MainFrame* parent);
    ~ConfigDlg() override;

    // Takes the settings received from the service: keeps them as the
    // settings last received, shows them, disables Resume, Pause and Save
    // and enables the notebook.
    void init(std::unique_ptr<Settings> settings);

    // Shows `s` on every page and enables Save; each page keeps what it
    // needs of `s` to give back a value its controls cannot show as it is.
    // A retention the choices lack is offered as a choice of its own.
    void setUIFromConfig(const Settings& s);

    // Returns: the settings last received (or saved) with every shown field
    // taken from the controls; the fields no control shows keep their
    // values (defaults before any settings arrived).  A control still
    // holding what it showed gives the value shown, also where it could not
    // show it as it is (list entries the text form cannot hold, a flag the
    // "off" choice of its group hides, a method name in another spelling).
    // Folders go as written: a relative one is the service's.
    // Throws: json::Exc when the extension lists cannot be built.
    std::unique_ptr<Settings> uiSettings() const;

    // Pause enabled exactly when `running`, Resume exactly when not.
    void setSvcStateBtns(bool running);

    // Whether the controls hold changes not yet saved: Save is enabled (any
    // change enables it, a save disables it).  False before the settings
    // have arrived.
    bool hasUnsavedChanges() const;
    // Whether the service is known to be paused: Resume is enabled.  False
    // before the settings have arrived and while the state is asked for.
    bool servicePaused() const;

    // The checks before a save, export or test (registration, site
    // addresses, the spool folders).  Returns: whether to go on.
    bool validate();

    // The check of one spool folder (see CfgRules::checkSpoolFolder), with
    // its message or question shown.  Returns: whether the folder may be used.
    bool chkInOutDirPath(const boost::filesystem::path& dir, bool isIncoming, const boost::filesystem::path& other,
                         const boost::filesystem::path& backup, bool nestingOnly);

    // Checks and sends the shown settings; when the save would drop a
    // password the service holds, asks first (PasswordQuestionDlg).
    // Returns: whether they were sent.
    bool saveQuodraCfg();

    // Writes the shown settings, without the two passwords, to `path`
    // (mode 0600).  Returns: whether the file was written; shows the
    // failure.  The export button's work after its file chooser.
    bool exportTo(const boost::filesystem::path& path);

    // Shows the settings of the file at `path` (read by CfgImport::read)
    // and enables Save; nothing is sent.  Returns: whether the file could be
    // read; shows the failure with its reason.  The import button's work
    // after its file chooser.
    bool importFrom(const boost::filesystem::path& path);

    // Ends the dialog: releases the processor and closes with wxCLOSE
    // (closeDialog), after which the processor no longer reaches it.
    void finalClose();

    // True once finalClose has run.
    bool hasEnded() const { return !m_proc; }

    // Whether the service runs on this machine, so that the folder checks
    // may read its folders here.
    static bool serviceIsLocal();

    // The settings last received from the service; null until they arrive.
    const Settings* savedSettings() const { return m_savedSettings.get(); }

    // The personal drop folder object; a test may replace it before the
    // settings arrive.
    PersonalDropDir& personalDrop() { return m_personalDrop; }

    // The personal drop folder handler's work (id ID_PERSONAL_DROP, which
    // no control carries) after its folder chooser: installs the folder
    // action on `folder`, or removes it from the folder set up; failures
    // are shown by PersonalDropDir.
    void setupPersonalDrop(const boost::filesystem::path& folder);
    void removePersonalDrop();

    class SvcCmdProc;

private:
    void addActionsPage();
    void addProxyPage();
    void addNotificationsPage();
    void addDiagnosticsPage();
    void addSystemPage();

    // Enables Save: the controls hold changes not yet saved.
    void markUnsaved();
    // Pause and Resume both disabled: the service's state is awaited or
    // not known.
    void disableSvcStateBtns();

    void onSave(wxCommandEvent&);
    void onPause(wxCommandEvent&);
    void onResume(wxCommandEvent&);
    void onClose(wxCloseEvent& ev);
    void onExport(wxCommandEvent&);
    void onImport(wxCommandEvent&);
    void onRegister(wxCommandEvent&);
    void onBtnBackup(wxCommandEvent&);
    void onBtnOpenLogDir(wxCommandEvent&);
    void onBtnOpenBackupDir(wxCommandEvent&);
    void onChkTrace(wxCommandEvent&);
    void onBtnTestCfg(wxCommandEvent&);
    void onPersonalDrop(wxCommandEvent&);
    void cancelClose(wxCloseEvent& ev);
    // Asks before a save of `s` that would drop a stored password; puts a
    // typed password into `s` and its field.  Returns: whether to save.
    bool askDroppedPasswords(Settings& s);
    void askResumeAndClose(wxCloseEvent& ev, bool savePending);
    // The page controls' handlers: each applies its page's enable rule, if
    // any, and marks the settings changed.
    void onChanged(wxCommandEvent&);
    void onRadProxy(wxCommandEvent&);
    void onRadProxySysDef(wxCommandEvent&);
    void onRadProxyCreds(wxCommandEvent&);
    void onChkSmtpAuth(wxCommandEvent&);
    void onRadSmtpUserCreds(wxCommandEvent&);
    // The proxy server choice changed: its URL field follows it.
    void proxyServerPicked();

    std::shared_ptr<SvcCmdProc> m_proc;
    std::unique_ptr<Settings> m_savedSettings;
    PersonalDropDir m_personalDrop;

    // The notebook and its pages; the framework owns them.
    wxNotebook* m_notebook = nullptr;
    CfgPageActions* m_actions = nullptr;
    CfgPageProxy* m_proxy = nullptr;
    CfgPageNotifications* m_notifications = nullptr;
    CfgPageDiagnostic* m_diagnostic = nullptr;
    CfgPageSystem* m_system = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The dialog's reply processor.  Replies that arrive once the dialog has
// ended are ignored.  GUI thread.
class ConfigDlg::SvcCmdProc : public WindowCmdProcessor<ConfigDlg> {
public:
    SvcCmdProc(MainFrame* mainFrame, ConfigDlg* dlg) : WindowCmdProcessor<ConfigDlg>(mainFrame, dlg) {}

    void visit(Ipc::IsRunning& cmd) override;
    void visit(Ipc::GetCfg& cmd) override;
    void visit(Ipc::SaveCfg& cmd) override;
    void visit(Ipc::Pause& cmd) override;
    void visit(Ipc::Resume& cmd) override;
    bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;
    // A reply of the wrong shape is that command's failure, with `text` as
    // the service's words: the settings count as unreadable, a save, pause
    // or resume as refused, and a running state as unknown (Pause and
    // Resume both disabled, the general failure text).  While closing, as
    // for a transfer failure, only the save and the resume are heard.
    // Returns false.
    bool badReplyGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

    // The handling of a GetCfg reply that gives no usable settings.
    void initFailed(const Ipc::CmdI& cmd);
    // The handling of a save, pause or resume that failed with `msg`.
    void saveFailed(const std::string& msg);
    void pauseFailed(const std::string& msg);
    void resumeFailed(const std::string& msg);

    // Sent after the next successful save (a resume); empty otherwise.
    // See the close flow at the top of this file.
    std::shared_ptr<Ipc::CmdI> nextCmd;
    // Set by every close request; cleared when a close is cancelled or fails.
    bool closing = false;
};
