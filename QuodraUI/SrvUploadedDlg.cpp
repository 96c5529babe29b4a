/*
 * Merges uploads from two sources in one list: the service's reply fills the front of m_infs, the
 * server's reply the back, and showInfs rebuilds the rows from that vector. The constructor asks
 * for the upload list and the settings; the settings reply starts the server call, which needs the
 * account and node ids. Upload list and server answer are accepted in either order. Changing the
 * check box empties the list and asks both sources again with the settings already received.
 * Closing releases m_proc, which the later senders test for null.
 */
#include "SrvUploadedDlg.h"

#include <algorithm>
#include <exception>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "AppIcon.h"
#include "MainFrame.h"
#include "OpenInBrowser.h"
#include "ProductLinks.h"
#include "Settings.h"
#include "WxStrings.h"

namespace {

const char* const WAITING = "Waiting for response...";
const char* const WAITING_SRV = "Waiting for server response...";

}  // namespace

wxBEGIN_EVENT_TABLE(SrvUploadedDlg, wxDialogExtra)
    EVT_CHECKBOX(ID_ONLY_LOCAL, SrvUploadedDlg::onShowOnlyLocalUploads)
    EVT_SIZE(SrvUploadedDlg::onSize)
    EVT_BUTTON(ID_CLOSE, SrvUploadedDlg::onCloseBtn)
    EVT_CLOSE(SrvUploadedDlg::onClose)
wxEND_EVENT_TABLE()

SrvUploadedDlg::SrvUploadedDlg(MainFrame* parent)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Recent Uploads", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    m_proc = SvcCmdProcessor::create<SvcCmdProc>(parent, this);
    SetIcon(appIcon());

    m_tree = new wxTreeListCtrl(this, ID_TREE, wxDefaultPosition, ConvertDialogToPixels(wxSize(477, 97)),
                                wxTL_SINGLE | wxBORDER_NONE);
    m_tree->SetItemComparator(&m_cmp);

    auto* bottom = new wxStaticBoxSizer(wxHORIZONTAL, this, " ");
    m_onlyLocalBox = new wxCheckBox(this, ID_ONLY_LOCAL, "From this node only");
    m_onlyLocalBox->SetValue(true);
    m_onlyLocalBox->SetToolTip("To see all account uploads uncheck this box");
    // Stays disabled until showInfs is told of a server answer, so the choice cannot change while
    // the first server call is still pending.
    m_onlyLocalBox->Disable();
    bottom->Add(m_onlyLocalBox, 0, wxALIGN_CENTER_VERTICAL);
    bottom->AddStretchSpacer(1);
    auto* link = new wxHyperlinkCtrl(this, wxID_ANY, "Harrow Portal", ProductLinks::PORTAL_URL);
    link->SetToolTip("To see more information click to open Harrow Web Portal");
    bottom->Add(link, 0, wxALIGN_CENTER_VERTICAL);
    // The framework's own handling would show its own error box on failure.
    link->Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) { openInBrowser(event.GetURL()); });
    bottom->AddStretchSpacer(1);
    // GTK has no value for this metric and answers -1.
    const int border = std::max(0, wxSystemSettings::GetMetric(wxSYS_HTHUMB_X, this));
    bottom->Add(new wxButton(this, ID_CLOSE, "Close"), 0, wxRIGHT, border);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_tree, 1, wxEXPAND);
    column->Add(bottom, 0, wxEXPAND);
    // Fitted, but free to become smaller than at start.
    SetSizer(column);
    Fit();

    prepareTreeCtrl();
    showMsgInCtrl(WAITING, false);

    try {
        auto uploads = std::make_shared<Ipc::GetUploads>(m_proc);
        m_lastUploadsCmd = uploads.get();
        m_proc->sendCmd(uploads);
        m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
    } catch (const std::exception& e) {
        // Without a proxy no reply will ever come: say so instead of waiting.
        showMsgInCtrl("Service communication fault. " + utf8ToWxS(e.what()), false);
    }
}

SrvUploadedDlg::~SrvUploadedDlg() {
    // Covers a dialog destroyed without having been closed; after a close m_proc is already null
    // and this does nothing.
    onClosing();
    // The tree outlives this object's members; it must not sort with a
    // comparator that is gone.
    m_tree->SetItemComparator(nullptr);
}

UploadRows::Column SrvUploadedDlg::columnOf(unsigned column) const {
    using UploadRows::Column;
    const int c = static_cast<int>(column);
    if (c == m_docsCol)
        return Column::Documents;
    if (c == m_uploadedCol)
        return Column::Uploaded;
    if (c == m_statusCol)
        return Column::Status;
    if (c == m_lettersCol)
        return Column::Letters;
    if (c == m_idCol)
        return Column::Id;
    return Column::Other;
}

bool SrvUploadedDlg::isCurrent(const Ipc::CmdI& cmd) const {
    if (cmd.tag == Ipc::GetUploads::TAG)
        return &cmd == m_lastUploadsCmd;
    if (cmd.tag == Ipc::ServerRequest::TAG)
        return &cmd == m_lastSrvCmd;
    // The settings request is sent only by the constructor, so a change of the check box cannot
    // make its reply outdated.
    return true;
}

void SrvUploadedDlg::prepareTreeCtrl() {
    const int flags = wxCOL_RESIZABLE | wxCOL_SORTABLE;
    m_docsCol = m_tree->AppendColumn("Documents", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    m_uploadedCol = m_tree->AppendColumn("Uploaded", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    m_statusCol = m_tree->AppendColumn("Status", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    m_lettersCol = m_tree->AppendColumn("Letters", wxCOL_WIDTH_AUTOSIZE, wxALIGN_RIGHT, flags);
    m_idCol = m_tree->AppendColumn("ID", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
}

// The callers pass the whole dialog's width: at 600 the documents column gets 200, and the others
// fit their contents.
void SrvUploadedDlg::setColumnWidths(int width) {
    m_tree->SetColumnWidth(m_docsCol, width / 3);
    for (int c : {m_uploadedCol, m_statusCol, m_lettersCol, m_idCol})
        m_tree->SetColumnWidth(c, wxCOL_WIDTH_AUTOSIZE);
}

void SrvUploadedDlg::showInfs(bool srvAnswer) {
    wxWindow* view = m_tree->GetView();
    // Deleting the rows loses the scroll position, so it is read first and put back at the end if
    // the rebuilt list has a scroll bar.
    const bool scrolled = view && view->HasScrollbar(wxVERTICAL);
    const int pos = scrolled ? view->GetScrollPos(wxVERTICAL) : 0;

    m_tree->DeleteAllItems();
    for (const PackInf& inf : m_infs) {
        // The list owns the InfWrap, but the pointer inside it aims at an element of m_infs. An
        // insertion or a clear can invalidate that pointer, so the rows have to be rebuilt after
        // m_infs changes, not patched.
        wxTreeListItem row =
            m_tree->AppendItem(m_tree->GetRootItem(), inf.concatTruncDocs(99), -1, -1, new InfWrap(&inf));
        m_tree->SetItemText(row, m_uploadedCol, inf.strTime());
        m_tree->SetItemText(row, m_statusCol, utf8ToWxS(inf.statusText));
        m_tree->SetItemText(row, m_lettersCol, inf.letterCount ? wxString::Format("%u", inf.letterCount) : wxString());
        m_tree->SetItemText(row, m_idCol, utf8ToWxS(inf.shortId));
        // A package with a single document name gets no child rows; one with three names gets
        // three, none of them with client data.
        if (inf.docNames.size() > 1)
            for (const std::string& name : inf.docNames)
                m_tree->AppendItem(row, utf8ToWxS(name));
    }
    if (!m_infs.empty())
        setColumnWidths(GetSize().GetWidth());

    // The flag stays set once a server answer was shown. If the server replies first and the
    // service after it, the second call passes false but lands here, so the waiting row does not
    // return.
    if (m_srvInfsShown) {
        m_onlyLocalBox->Enable();
    } else if (srvAnswer) {
        m_srvInfsShown = true;
        m_onlyLocalBox->Enable();
    } else {
        m_tree->AppendItem(m_tree->GetRootItem(), WAITING_SRV);
    }

    if (view && view->HasScrollbar(wxVERTICAL))
        view->SetScrollPos(wxVERTICAL, pos, true);
}

// The message is not part of m_infs: it has to be added after the rebuild, and the next showInfs
// removes it.
void SrvUploadedDlg::showMsgInCtrl(const wxString& msg, bool srvAnswer) {
    showInfs(srvAnswer);
    m_tree->AppendItem(m_tree->GetRootItem(), msg);
}

void SrvUploadedDlg::requestUploads() {
    if (!m_proc || !m_proc->settings())
        return;
    const Settings& s = *m_proc->settings();
    if (!isNodeRegistered(s)) {
        // Passing true counts this as the server's answer: the waiting row goes away and the check
        // box is enabled, since no server call follows.
        showMsgInCtrl("No server history available when Quodra is not registered!", true);
        return;
    }
    json::Object params;
    params.setAt("account", json::Value(s.accountId));
    params.setAt("pstatus", json::Value(true));
    if (m_onlyLocalUploads)
        params.setAt("uploader_id", json::Value(s.nodeId));
    auto cmd = std::make_shared<Ipc::ServerRequest>(m_proc, "recent_uploads", params, nullptr);
    m_lastSrvCmd = cmd.get();
    m_proc->sendCmd(cmd);
}

void SrvUploadedDlg::onClosing() {
    m_proc.reset();
}

void SrvUploadedDlg::onShowOnlyLocalUploads(wxCommandEvent& event) {
    if (!m_proc)
        return;
    m_onlyLocalBox->Disable();
    // Cleared before the redraw, so that showInfs adds the waiting row again and leaves the box
    // disabled until the new answer.
    m_srvInfsShown = false;
    // The rows go before the packages they point to.
    m_tree->DeleteAllItems();
    m_infs.clear();
    showMsgInCtrl(WAITING, false);
    // Must be set before requestUploads, which reads it to choose between this node and the whole
    // account.
    m_onlyLocalUploads = event.GetInt() != 0;
    try {
        auto uploads = std::make_shared<Ipc::GetUploads>(m_proc);
        m_lastUploadsCmd = uploads.get();
        m_proc->sendCmd(uploads);
        if (m_proc->settings())
            requestUploads();
    } catch (const std::exception& e) {
        showMsgInCtrl("Service communication fault. " + utf8ToWxS(e.what()), false);
    }
}

void SrvUploadedDlg::onSize(wxSizeEvent& event) {
    // Size events can come while the constructor is still laying out the window; the index is -1
    // until the columns exist, and m_tree may still be null.
    if (m_docsCol >= 0)
        setColumnWidths(event.GetSize().GetWidth());
    event.Skip();
}

void SrvUploadedDlg::closeCancelled() {
    onClosing();
    closeDialog(wxID_CANCEL);
}

void SrvUploadedDlg::onCloseBtn(wxCommandEvent&) {
    closeCancelled();
}

void SrvUploadedDlg::onClose(wxCloseEvent&) {
    closeCancelled();
}

// Document and message rows carry no InfWrap, so compareRows receives null for them, along with
// the two cell texts.
int SrvUploadedDlg::ColumnCmpInfs::Compare(wxTreeListCtrl* tree, unsigned column, wxTreeListItem first,
                                           wxTreeListItem second) {
    auto* a = dynamic_cast<InfWrap*>(tree->GetItemData(first));
    auto* b = dynamic_cast<InfWrap*>(tree->GetItemData(second));
    return UploadRows::compareRows(m_dlg->columnOf(column), tree->GetItemText(first, column),
                                   tree->GetItemText(second, column), a ? a->inf() : nullptr, b ? b->inf() : nullptr);
}

void SrvUploadedDlg::SvcCmdProc::visit(Ipc::GetCfg& cmd) {
    SrvUploadedDlg* dlg = window();
    if (!dlg)
        return;
    m_settings = cmd.pSetts();
    dlg->requestUploads();
}

void SrvUploadedDlg::SvcCmdProc::visit(Ipc::ServerRequest& cmd) {
    SrvUploadedDlg* dlg = window();
    if (!dlg || !dlg->isCurrent(cmd))
        return;
    UploadRows::ServerAnswer answer = UploadRows::readServerReply(cmd.jCall);
    for (PackInf& inf : answer.infs)
        dlg->m_infs.push_back(std::move(inf));
    if (answer.msg.empty())
        dlg->showInfs(true);
    else
        dlg->showMsgInCtrl(utf8ToWxS(answer.msg), true);
}

void SrvUploadedDlg::SvcCmdProc::visit(Ipc::GetUploads& cmd) {
    SrvUploadedDlg* dlg = window();
    if (!dlg || !dlg->isCurrent(cmd))
        return;
    std::vector<PackInf> mine = UploadRows::readServiceUploads(cmd.jUploads);
    // With three server packages already present and two arriving here, the service's take
    // positions 0 and 1 and the server's move to 2 to 4.
    dlg->m_infs.insert(dlg->m_infs.begin(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    dlg->showInfs(false);
}

bool SrvUploadedDlg::SvcCmdProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    SrvUploadedDlg* dlg = window();
    if (!dlg || !cmd || !dlg->isCurrent(*cmd))
        return false;
    // Only a failed server call ends the wait for the server; after a failed upload list the
    // waiting row stays unless an answer was shown already.
    dlg->showMsgInCtrl("Service communication fault. " + utf8ToWxS(text), cmd->tag == Ipc::ServerRequest::TAG);
    return false;
}
