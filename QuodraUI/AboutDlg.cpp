/*
 * Lays out a dialog by hand in dialog units, so that positions and sizes follow the font. The
 * constructor does the work: it fills the box from the platform's version string, the product
 * links and the static credits, then asks folderUrl whether the licences folder can be linked. The
 * links report to one handler on the dialog, which passes the address to openInBrowser.
 */
#include "AboutDlg.h"

#include <boost/filesystem/operations.hpp>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uri.h>

#include "AppIcon.h"
#include "OpenInBrowser.h"
#include "Platform.h"
#include "ProductLinks.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

namespace {

const char* const PRODUCT = "Quodra";
const char* const COPYRIGHT = "Copyright (C) Harrow Technologies";

}  // namespace

AboutDlg::AboutDlg(wxWindow* parent, const fs::path& licencesDir)
    : wxDialogExtra(parent, wxID_ANY, PRODUCT, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
    SetIcon(appIcon());
    auto du = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    auto duSize = [this](int w, int h) { return ConvertDialogToPixels(wxSize(w, h)); };

    // The dialog is the parent of each control made here and destroys them with itself, so no
    // pointer to them is kept.
    new wxStaticText(this, wxID_ANY,
                     wxString(PRODUCT) + " " + utf8ToWxS(Platform::inst()->exeVer()) + " " + COPYRIGHT, du(22, 5),
                     wxSize(duSize(293, 0).x, -1));
    const wxString site = ProductLinks::WEBSITE_URL;
    // Only the server part of the address is the label; the whole address is what a click opens.
    new wxHyperlinkCtrl(this, wxID_ANY, wxURI(site).GetServer(), site, du(22, 15), wxSize(duSize(293, 0).x, -1));
    new wxTextCtrl(this, wxID_ANY, credits(), du(5, 30), duSize(310, 115), wxTE_MULTILINE | wxTE_READONLY);

    const wxString licences = folderUrl(licencesDir);
    // The text box above ends at 30 + 115 = 145 units, so this link starts directly beneath it.
    if (!licences.empty())
        new wxHyperlinkCtrl(this, wxID_ANY, "3rd party licences", licences, du(22, 145));

    // The framework's own handling would show its own error box on failure.
    Bind(wxEVT_HYPERLINK, [](wxHyperlinkEvent& event) { openInBrowser(event.GetURL()); });

    // Fit measures the controls, so it must come after the last of them; the 5 extra units then
    // leave a margin at the right and bottom.
    Fit();
    SetClientSize(GetClientSize() + duSize(5, 5));
}

AboutDlg::~AboutDlg() = default;

wxString AboutDlg::credits() {
    return "Portions of this product use 3rd party libraries:\n"
           "\n"
           " - Boost - <https://www.boost.org/>\n"
           " - wxWidgets - Copyright (C) the wxWidgets team <https://www.wxwidgets.org/>\n"
           " - libcurl - Copyright (C) Daniel Stenberg and many contributors <https://curl.se/>\n"
           " - OpenSSL - Copyright (C) The OpenSSL Project Authors <https://www.openssl.org/>\n"
           " - jansson - Copyright (C) Petri Lehtinen <https://github.com/akheron/jansson>\n"
           " - zlib - Copyright (C) Jean-loup Gailly and Mark Adler <https://zlib.net/>\n"
           " - libproxy - <https://github.com/libproxy/libproxy>\n"
           " - CMake/CPack - Copyright (C) Kitware, Inc. and contributors <https://cmake.org/>\n";
}

wxString AboutDlg::folderUrl(const fs::path& dir) {
    boost::system::error_code ec;
    // The error code form keeps a failed lookup from throwing; it ends as an empty URL.
    if (!fs::is_directory(dir, ec) || ec)
        return wxString();
    try {
        return wxFileName::FileNameToURL(wxFileName::DirName(path2wxS(dir)));
    } catch (const std::exception&) {
        // A folder name that is not UTF-8 cannot become a link.
        return wxString();
    }
}

fs::path AboutDlg::defaultLicencesDir() {
    return Platform::inst()->licensesDir();
}
