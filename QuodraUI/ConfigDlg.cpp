#include "ConfigDlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "AppIcon.h"
#include "MainFrame.h"

ConfigDlg::ConfigDlg(MainFrame* parent)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Service Configuration", wxDefaultPosition, wxDefaultSize,
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    SetIcon(appIcon());
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(new wxStaticText(this, wxID_ANY, "The service configuration is not available in this version."),
             wxSizerFlags().Border(wxALL, 15));
    box->Add(new wxButton(this, wxID_CANCEL, "Close"), wxSizerFlags().Right().Border(wxALL, 10));
    SetSizerAndFit(box);
}

ConfigDlg::~ConfigDlg() = default;
