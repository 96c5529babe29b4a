/*
 * Gives the dialog's pages their common panel, layout helpers and fallback settings. The
 * constructor installs the vertical sizer, which a derived page fetches with GetSizer and fills
 * with groups and rows.
 */
#include "CfgPage.h"

#include <wx/notebook.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "WxStrings.h"

namespace fs = boost::filesystem;

CfgPage::CfgPage(wxNotebook* notebook)
    : wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE) {
    SetSizer(new wxBoxSizer(wxVERTICAL));
}

fs::path CfgPage::folderAsSent(const wxString& text, const fs::path& dflt) {
    const fs::path p(wxS2Str(text));
    return p.empty() ? dflt : p;
}

const Settings& CfgPage::defaults() {
    // Built on the first call from an empty JSON object, so it holds what Settings takes when a
    // document says nothing; later calls return the same object.
    static const Settings d{json::Object()};
    return d;
}

wxSizerFlags CfgPage::rowFlags() {
    return wxSizerFlags().Expand().Border(wxALL, 5);
}

void CfgPage::addRow(wxSizer* to, wxWindow* parent, const wxString& label, wxWindow* field, int labelWidthDu) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxSize size = wxDefaultSize;
    long style = 0;
    if (labelWidthDu > 0) {
        size = parent->ConvertDialogToPixels(wxSize(labelWidthDu, -1));
        // A common fixed width lines up the fields of successive rows; the style keeps a label
        // from resizing to its own text.
        style = wxALIGN_RIGHT | wxST_NO_AUTORESIZE;
    }
    row->Add(new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, size, style),
             wxSizerFlags().CentreVertical().Border(wxRIGHT, 5));
    row->Add(field, wxSizerFlags(1).CentreVertical());
    to->Add(row, rowFlags());
}

wxStaticBoxSizer* CfgPage::group(wxWindow* page, int orient, const wxString& title) {
    return new wxStaticBoxSizer(orient, page, title);
}

void CfgPage::setMinFromButton(wxStaticBoxSizer* g, wxWindow* b, int wMul, int wAdd, int hMul, int hAdd) {
    const wxSize s = b->GetSize();
    // With factors 3, 15, 2 and 10, a button of 85 by 30 pixels gives a minimum of 270 by 70.
    if (s.GetHeight() > 0)
        g->SetMinSize(wxSize(wMul * s.GetWidth() + wAdd, hMul * s.GetHeight() + hAdd));
}
