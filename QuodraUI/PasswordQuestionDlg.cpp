/*
 * Builds a dialog with one password field for each login asked about and ends with one of three
 * answers. A field not asked for stays a null pointer, and the later methods rely on that: the
 * getters return an empty string for it and the check behind the Save button skips it. Each text
 * change runs that check again. The getters read the live controls, so call them after the modal
 * run but before the dialog is destroyed.
 */
#include "PasswordQuestionDlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AppIcon.h"
#include "WxStrings.h"

namespace {

wxTextCtrl* addPasswordRow(wxWindow* parent, wxFlexGridSizer* grid, int id, const wxString& label) {
    grid->Add(new wxStaticText(parent, wxID_ANY, label), wxSizerFlags().CentreVertical());
    auto* field = new wxTextCtrl(parent, id, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(field, wxSizerFlags().Expand());
    return field;
}

}  // namespace

PasswordQuestionDlg::PasswordQuestionDlg(wxWindow* parent, const CfgRules::DroppedPasswords& asked)
    : wxDialogExtra(parent, wxID_ANY, "Stored Password", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    SetIcon(appIcon());
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* text = new wxStaticText(this, wxID_ANY, questionText(asked));
    // The width is in dialog units, so it scales with the font. Wrapping has to come before
    // SetSizerAndFit(), which takes the height from the wrapped text.
    text->Wrap(ConvertDialogToPixels(wxSize(220, -1)).GetWidth());
    top->Add(text, wxSizerFlags().Border(wxALL, 10));

    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    // SMTP comes before proxy, as in the question text, so that the focus set below lands on the
    // topmost field.
    if (asked.smtp)
        m_smtpPass = addPasswordRow(this, grid, ID_SMTP_PASS, "SMTP Password");
    if (asked.proxy)
        m_proxyPass = addPasswordRow(this, grid, ID_PROXY_PASS, "Proxy Password");
    top->Add(grid, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 10));

    const bool both = asked.proxy && asked.smtp;
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_save = new wxButton(this, wxID_OK, "Save");
    auto* without = new wxButton(this, wxID_NO, both ? "Save Without Passwords" : "Save Without Password");
    buttons->Add(m_save, wxSizerFlags().Border(wxALL, 5));
    buttons->Add(without, wxSizerFlags().Border(wxALL, 5));
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), wxSizerFlags().Border(wxALL, 5));
    top->Add(buttons, wxSizerFlags().Right().Border(wxALL, 5));
    SetSizerAndFit(top);

    // Save only sends passwords: it waits until each one asked is typed.
    m_save->Disable();
    m_save->SetDefault();
    // Text events are command events and travel up from the fields, so one binding on the dialog
    // serves both.
    Bind(wxEVT_TEXT, &PasswordQuestionDlg::onText, this);
    without->Bind(wxEVT_BUTTON, &PasswordQuestionDlg::onSaveWithout, this);
    SetEscapeId(wxID_CANCEL);
    (m_smtpPass ? m_smtpPass : m_proxyPass)->SetFocus();
    // Centring needs the final size, hence after the fit.
    CentreOnParent(wxBOTH);
}

// Each changed login adds its own paragraph and the closing sentence follows the count: with only
// proxy set, the text is the proxy paragraph and then the singular "Type the password".
wxString PasswordQuestionDlg::questionText(const CfgRules::DroppedPasswords& asked) {
    wxString t;
    if (asked.smtp)
        t += "The SMTP server or user has changed. The stored SMTP password is kept only while both stay the "
             "same.\n\n";
    if (asked.proxy)
        t += "The proxy server, proxy user or \"Use System Default\" choice has changed. The stored proxy "
             "password is kept only while all three stay the same.\n\n";
    if (asked.proxy && asked.smtp)
        t += "Type the passwords for the new settings, or save without them.";
    else
        t += "Type the password for the new settings, or save without it.";
    return t;
}

std::string PasswordQuestionDlg::proxyPassword() const {
    return m_proxyPass ? wxS2Str(m_proxyPass->GetValue()) : std::string();
}

std::string PasswordQuestionDlg::smtpPassword() const {
    return m_smtpPass ? wxS2Str(m_smtpPass->GetValue()) : std::string();
}

void PasswordQuestionDlg::onText(wxCommandEvent&) {
    // A null field counts as filled. With only SMTP asked, the first half is true at once and Save
    // follows the SMTP field alone; clearing that field disables Save again.
    const bool filled =
        (!m_proxyPass || !m_proxyPass->GetValue().empty()) && (!m_smtpPass || !m_smtpPass->GetValue().empty());
    m_save->Enable(filled);
}

// wxDialog closes by itself on wxID_OK and on the escape id, but not on wxID_NO, so this button
// has to end the modal loop explicitly.
void PasswordQuestionDlg::onSaveWithout(wxCommandEvent&) {
    EndModal(wxID_NO);
}
