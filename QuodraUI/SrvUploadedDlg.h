#pragma once

// The modal window "Quodra Recent Uploads": one tree list with the uploads
// the service still holds on this machine, then the recent uploads the
// server reports for this node or, with "From this node only" unchecked,
// for the whole account.  The main window creates it on its stack, shows it
// with ShowModal and destroys it afterwards.  Everything here runs on the
// GUI thread; the replies come through the dialog's processor (SvcCmdProc),
// which hears nothing more once the dialog has closed.  The reading of
// the replies and the order of the rows are the plain rules of UploadRows.

#include <memory>
#include <vector>

#include <wx/treelist.h>

#include "SvcCmdProcessor.h"
#include "UploadRows.h"
#include "wxDialogExtra.h"

class MainFrame;
class Settings;
class wxCheckBox;

class SrvUploadedDlg : public wxDialogExtra {
public:
    enum : int { ID_TREE = 6065, ID_ONLY_LOCAL = 6066, ID_CLOSE = 6067 };

    using PackInf = UploadRows::PackInf;

    // The client data of each package row: the package it shows, inside
    // the dialog's packages (not owned).
    class InfWrap : public wxClientData {
    public:
        explicit InfWrap(const PackInf* inf) : m_inf(inf) {}
        const PackInf* inf() const { return m_inf; }

    private:
        const PackInf* m_inf;
    };

    // The tree list's order of rows; reads the dialog's column indices.
    class ColumnCmpInfs : public wxTreeListItemComparator {
    public:
        explicit ColumnCmpInfs(SrvUploadedDlg* dlg) : m_dlg(dlg) {}
        // Returns: UploadRows::compareRows for the column that `column` is.
        int Compare(wxTreeListCtrl* tree, unsigned column, wxTreeListItem first, wxTreeListItem second) override;

    private:
        SrvUploadedDlg* m_dlg;
    };

    // The dialog's reply processor.  GUI thread only; every override does
    // nothing once the dialog has closed.
    class SvcCmdProc : public WindowCmdProcessor<SrvUploadedDlg> {
    public:
        using SvcCmdProcessor::visit;
        SvcCmdProc(MainFrame* mainFrame, SrvUploadedDlg* dlg) : WindowCmdProcessor<SrvUploadedDlg>(mainFrame, dlg) {}

        // Takes the new settings, then asks the server (or shows why not).
        // Throws: json::Exc when no Settings can be built (the hand-over
        // shows it as this command's failure).
        void visit(Ipc::GetCfg& cmd) override;
        // Appends the server's packages and shows them, with the row of an
        // error or of an invalid reply after them.
        void visit(Ipc::ServerRequest& cmd) override;
        // Puts the service's packages before all others and shows them.
        // Throws: json::Exc for a document of the wrong shape, before
        // anything changed (the hand-over shows it as this command's
        // failure).
        void visit(Ipc::GetUploads& cmd) override;
        // Shows the rows and then "Service communication fault. <text>";
        // counts as a server answer when the failed command is the server
        // call.  Returns false.
        bool errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) override;

        // Returns: the service's settings; null until they have come.
        const Settings* settings() const { return m_settings.get(); }

    private:
        std::unique_ptr<Settings> m_settings;
    };

    // Takes: the main window, also the parent.  Builds the dialog with its
    // two waiting rows and sends the upload-list and settings requests.
    // Throws: what the main window's proxy throws when it cannot be made.
    explicit SrvUploadedDlg(MainFrame* parent);
    ~SrvUploadedDlg() override;

    // Asks the server for the recent uploads (with this node's id while
    // "From this node only" is checked), or shows the not-registered row.
    void requestUploads();
    // Rebuilds every row from the packages; `srvAnswer` tells that a server answer
    // is being shown (else a waiting row follows until one was).
    void showInfs(bool srvAnswer);
    // showInfs, then one more row with `msg`.
    void showMsgInCtrl(const wxString& msg, bool srvAnswer);
    // Appends the five columns and notes their indices.
    void prepareTreeCtrl();
    // Documents to width / 3, the other columns to automatic width.
    void setColumnWidths(int width);
    // Releases the processor; it hears nothing more once the dialog has
    // closed.
    void onClosing();

    // For tests and the comparator.
    const std::vector<PackInf>& packages() const { return m_infs; }
    int docsColumn() const { return m_docsCol; }
    UploadRows::Column columnOf(unsigned column) const;
    std::shared_ptr<SvcCmdProc> processor() const { return m_proc; }
    ColumnCmpInfs& comparator() { return m_cmp; }

private:
    // Returns: false for an upload-list or server reply to a request made
    // before the check box last changed (its rows would be shown twice).
    bool isCurrent(const Ipc::CmdI& cmd) const;

    // Both ways of closing (the Close button, the close box): releases the
    // processor and ends the modal run with wxID_CANCEL.
    void closeCancelled();

    void onShowOnlyLocalUploads(wxCommandEvent& event);
    void onSize(wxSizeEvent& event);
    void onCloseBtn(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);

    std::shared_ptr<SvcCmdProc> m_proc;
    wxTreeListCtrl* m_tree = nullptr;
    wxCheckBox* m_onlyLocalBox = nullptr;
    std::vector<PackInf> m_infs;
    int m_docsCol = -1;
    int m_uploadedCol = -1;
    int m_statusCol = -1;
    int m_lettersCol = -1;
    int m_idCol = -1;
    ColumnCmpInfs m_cmp{this};
    bool m_onlyLocalUploads = true;
    bool m_srvInfsShown = false;
    // The latest upload-list and server requests, compared by address only
    // (a request in flight is alive, so no later one shares its address).
    const Ipc::CmdI* m_lastUploadsCmd = nullptr;
    const Ipc::CmdI* m_lastSrvCmd = nullptr;

    wxDECLARE_EVENT_TABLE();
};
