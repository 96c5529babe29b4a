#pragma once

// The about box: the product's name, version and copyright notice, a link to
// the maker's web site, the credits of the open-source libraries the product
// uses, and, when it exists, a link to the folder beside the executable that
// holds their licence texts.  The main window creates it from its About
// command and shows it without a modal loop; the close box only hides it.

#include <boost/filesystem/path.hpp>

#include "wxDialogExtra.h"

class AboutDlg : public wxDialogExtra {
public:
    // Takes: the parent (the main window) and the licences folder (by default
    // Platform::licensesDir(), "licences" beside the executable; another one
    // only for tests).  Builds the box, not shown.  The licences link is
    // made only when that folder exists and is a folder.  A click on either
    // link opens its address through openInBrowser().  GUI thread.
    explicit AboutDlg(wxWindow* parent, const boost::filesystem::path& licencesDir = defaultLicencesDir());
    ~AboutDlg() override;

    // The credits text: a heading line, an empty line, then " - <library> - "
    // with its copyright notice where it has one and its web address in
    // angle brackets, one line each.
    static wxString credits();

    // Returns: the file:// URL of `dir` when it exists and is a folder (made
    // by the framework's file-name-to-URL conversion, which escapes what an
    // URL cannot hold); empty otherwise.  Never throws.
    static wxString folderUrl(const boost::filesystem::path& dir);

    static boost::filesystem::path defaultLicencesDir();
};
