#include "RegisterDlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "AppIcon.h"

RegisterDlg::RegisterDlg(wxWindow* parent, std::unique_ptr<Settings> settings, MainFrame* mainFrame)
    : wxDialogExtra(parent, wxID_ANY, "Quodra Registration"), settings(std::move(settings)), mainFrame(mainFrame) {
    SetIcon(appIcon());
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(new wxStaticText(this, wxID_ANY, "Registration is not available in this version."),
             wxSizerFlags().Border(wxALL, 15));
    box->Add(new wxButton(this, wxID_CANCEL, "Close"), wxSizerFlags().Right().Border(wxALL, 10));
    SetSizerAndFit(box);
}

RegisterDlg::~RegisterDlg() = default;
