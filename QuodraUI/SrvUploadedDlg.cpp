#include "SrvUploadedDlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "AppIcon.h"
#include "MainFrame.h"

SrvUploadedDlg::SrvUploadedDlg(MainFrame* parent) : wxDialogExtra(parent, wxID_ANY, "Quodra Recent Uploads") {
    SetIcon(appIcon());
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(new wxStaticText(this, wxID_ANY, "The list of recent uploads is not available in this version."),
             wxSizerFlags().Border(wxALL, 15));
    box->Add(new wxButton(this, wxID_CANCEL, "Close"), wxSizerFlags().Right().Border(wxALL, 10));
    SetSizerAndFit(box);
}

SrvUploadedDlg::~SrvUploadedDlg() = default;
