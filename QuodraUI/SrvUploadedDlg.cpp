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

enum { ID_TREE = 6065, ID_ONLY_LOCAL = 6066, ID_CLOSE = 6067 };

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
    proc = SvcCmdProcessor::create<SvcCmdProc>(parent, this);
    SetIcon(appIcon());

    tree = new wxTreeListCtrl(this, ID_TREE, wxDefaultPosition, ConvertDialogToPixels(wxSize(477, 97)),
                              wxTL_SINGLE | wxBORDER_NONE);
    tree->SetItemComparator(&cmp);

    auto* bottom = new wxStaticBoxSizer(wxHORIZONTAL, this, " ");
    onlyLocalBox = new wxCheckBox(this, ID_ONLY_LOCAL, "From this node only");
    onlyLocalBox->SetValue(true);
    onlyLocalBox->SetToolTip("To see all account uploads uncheck this box");
    onlyLocalBox->Disable();
    bottom->Add(onlyLocalBox, 0, wxALIGN_CENTER_VERTICAL);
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
    column->Add(tree, 1, wxEXPAND);
    column->Add(bottom, 0, wxEXPAND);
    // Fitted, but free to become smaller than at start.
    SetSizer(column);
    Fit();

    prepareTreeCtrl();
    showMsgInCtrl(WAITING, false);

    try {
        auto uploads = std::make_shared<Ipc::GetUploads>(proc);
        lastUploadsCmd = uploads.get();
        proc->sendCmd(uploads);
        proc->sendCmd(std::make_shared<Ipc::GetCfg>(proc));
    } catch (const std::exception& e) {
        // Without a proxy no reply will ever come: say so instead of waiting.
        showMsgInCtrl("Service communication fault. " + utf8ToWxS(e.what()), false);
    }
}

SrvUploadedDlg::~SrvUploadedDlg() {
    onClosing();
    // The tree outlives this object's members; it must not sort with a
    // comparator that is gone.
    tree->SetItemComparator(nullptr);
}

UploadRows::Column SrvUploadedDlg::columnOf(unsigned column) const {
    using UploadRows::Column;
    const int c = static_cast<int>(column);
    if (c == docsCol)
        return Column::Documents;
    if (c == uploadedCol)
        return Column::Uploaded;
    if (c == statusCol)
        return Column::Status;
    if (c == lettersCol)
        return Column::Letters;
    if (c == idCol)
        return Column::Id;
    return Column::Other;
}

bool SrvUploadedDlg::isCurrent(const Ipc::CmdI& cmd) const {
    if (cmd.tag == Ipc::GetUploads::TAG)
        return &cmd == lastUploadsCmd;
    if (cmd.tag == Ipc::ServerRequest::TAG)
        return &cmd == lastSrvCmd;
    return true;
}

void SrvUploadedDlg::prepareTreeCtrl() {
    const int flags = wxCOL_RESIZABLE | wxCOL_SORTABLE;
    docsCol = tree->AppendColumn("Documents", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    uploadedCol = tree->AppendColumn("Uploaded", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    statusCol = tree->AppendColumn("Status", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
    lettersCol = tree->AppendColumn("Letters", wxCOL_WIDTH_AUTOSIZE, wxALIGN_RIGHT, flags);
    idCol = tree->AppendColumn("ID", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, flags);
}

void SrvUploadedDlg::setColumnWidths(int width) {
    tree->SetColumnWidth(docsCol, width / 3);
    for (int c : {uploadedCol, statusCol, lettersCol, idCol})
        tree->SetColumnWidth(c, wxCOL_WIDTH_AUTOSIZE);
}

void SrvUploadedDlg::showInfs(bool srvAnswer) {
    wxWindow* view = tree->GetView();
    const bool scrolled = view && view->HasScrollbar(wxVERTICAL);
    const int pos = scrolled ? view->GetScrollPos(wxVERTICAL) : 0;

    tree->DeleteAllItems();
    for (const PackInf& inf : infs) {
        wxTreeListItem row =
            tree->AppendItem(tree->GetRootItem(), inf.concatTruncDocs(99), -1, -1, new InfWrap(&inf));
        tree->SetItemText(row, uploadedCol, inf.strTime());
        tree->SetItemText(row, statusCol, utf8ToWxS(inf.statusText));
        tree->SetItemText(row, lettersCol, inf.letterCount ? wxString::Format("%u", inf.letterCount) : wxString());
        tree->SetItemText(row, idCol, utf8ToWxS(inf.shortId));
        if (inf.docNames.size() > 1)
            for (const std::string& name : inf.docNames)
                tree->AppendItem(row, utf8ToWxS(name));
    }
    if (!infs.empty())
        setColumnWidths(GetSize().GetWidth());

    if (srvInfsShown) {
        onlyLocalBox->Enable();
    } else if (srvAnswer) {
        srvInfsShown = true;
        onlyLocalBox->Enable();
    } else {
        tree->AppendItem(tree->GetRootItem(), WAITING_SRV);
    }

    if (view && view->HasScrollbar(wxVERTICAL))
        view->SetScrollPos(wxVERTICAL, pos, true);
}

void SrvUploadedDlg::showMsgInCtrl(const wxString& msg, bool srvAnswer) {
    showInfs(srvAnswer);
    tree->AppendItem(tree->GetRootItem(), msg);
}

void SrvUploadedDlg::requestUploads() {
    if (!proc || !proc->settings)
        return;
    const Settings& s = *proc->settings;
    if (!isNodeRegistered(s)) {
        showMsgInCtrl("No server history available when Quodra is not registered!", true);
        return;
    }
    json::Object params;
    params.setAt("account", json::Value(s.accountId));
    params.setAt("pstatus", json::Value(true));
    if (onlyLocalUploads)
        params.setAt("uploader_id", json::Value(s.nodeId));
    auto cmd = std::make_shared<Ipc::ServerRequest>(proc, "recent_uploads", params, nullptr);
    lastSrvCmd = cmd.get();
    proc->sendCmd(cmd);
}

void SrvUploadedDlg::onClosing() {
    proc.reset();
}

void SrvUploadedDlg::onShowOnlyLocalUploads(wxCommandEvent& event) {
    if (!proc)
        return;
    onlyLocalBox->Disable();
    srvInfsShown = false;
    tree->DeleteAllItems();
    infs.clear();
    showMsgInCtrl(WAITING, false);
    onlyLocalUploads = event.GetInt() != 0;
    try {
        auto uploads = std::make_shared<Ipc::GetUploads>(proc);
        lastUploadsCmd = uploads.get();
        proc->sendCmd(uploads);
        if (proc->settings)
            requestUploads();
    } catch (const std::exception& e) {
        showMsgInCtrl("Service communication fault. " + utf8ToWxS(e.what()), false);
    }
}

void SrvUploadedDlg::onSize(wxSizeEvent& event) {
    if (docsCol >= 0)
        setColumnWidths(event.GetSize().GetWidth());
    event.Skip();
}

void SrvUploadedDlg::onCloseBtn(wxCommandEvent&) {
    onClosing();
    closeDialog(wxID_CANCEL);
}

void SrvUploadedDlg::onClose(wxCloseEvent&) {
    onClosing();
    closeDialog(wxID_CANCEL);
}

int SrvUploadedDlg::ColumnCmpInfs::Compare(wxTreeListCtrl* tree, unsigned column, wxTreeListItem first,
                                           wxTreeListItem second) {
    auto* a = dynamic_cast<InfWrap*>(tree->GetItemData(first));
    auto* b = dynamic_cast<InfWrap*>(tree->GetItemData(second));
    return UploadRows::compareRows(dlg->columnOf(column), tree->GetItemText(first, column),
                                   tree->GetItemText(second, column), a ? a->inf : nullptr, b ? b->inf : nullptr);
}

void SrvUploadedDlg::SvcCmdProc::visit(Ipc::GetCfg& cmd) {
    SrvUploadedDlg* dlg = window();
    if (!dlg)
        return;
    settings = cmd.pSetts();
    dlg->requestUploads();
}

void SrvUploadedDlg::SvcCmdProc::visit(Ipc::ServerRequest& cmd) {
    SrvUploadedDlg* dlg = window();
    if (!dlg || !dlg->isCurrent(cmd))
        return;
    UploadRows::ServerAnswer answer = UploadRows::readServerReply(cmd.jCall);
    for (PackInf& inf : answer.infs)
        dlg->infs.push_back(std::move(inf));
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
    dlg->infs.insert(dlg->infs.begin(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    dlg->showInfs(false);
}

bool SrvUploadedDlg::SvcCmdProc::errorInTransitGui(std::shared_ptr<Ipc::CmdI> cmd, const std::string& text) {
    SrvUploadedDlg* dlg = window();
    if (!dlg || !cmd || !dlg->isCurrent(*cmd))
        return false;
    dlg->showMsgInCtrl("Service communication fault. " + utf8ToWxS(text), cmd->tag == Ipc::ServerRequest::TAG);
    return false;
}
