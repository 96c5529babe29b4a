#pragma once

// What the five pages of the service configuration dialog (ConfigDlg) have
// in common: each is a borderless panel of the dialog's notebook whose
// controls stand in one vertical box, built by the page's constructor
// before any settings are known.  A page shows its part of the settings
// (`show`) and reads it back from its controls (`read`); it keeps what it
// showed where a control cannot show a value as it is, so that an
// untouched control gives the value stored.  The controls' events reach
// the dialog, whose event table handles them.
//
// Everything here runs on the GUI thread.

#include <wx/panel.h>
#include <wx/sizer.h>
#include <boost/filesystem/path.hpp>

#include "Settings.h"

class wxNotebook;

class CfgPage : public wxPanel {
public:
    // Takes: a folder field's text.  Returns: the folder as the settings
    // hold it: as written, since a relative folder is relative to the
    // service's working folder, not to ours; an empty field gives `dflt`.
    static boost::filesystem::path folderAsSent(const wxString& text, const boost::filesystem::path& dflt);

    // The default settings: the folders an empty field stands for, and what
    // counts as shown before any settings were.
    static const Settings& defaults();

protected:
    // Takes: the notebook the caller adds the page to.
    explicit CfgPage(wxNotebook* notebook);

    // The flags of every group and row: expands, 5 pixels all round.
    static wxSizerFlags rowFlags();

    // Adds to `to` a row of a label, centred vertically, and `field` taking
    // the remaining width.  With `labelWidthDu`, the label is that many
    // dialog units wide and right-aligned.
    static void addRow(wxSizer* to, wxWindow* parent, const wxString& label, wxWindow* field, int labelWidthDu = -1);

    // A group box of `page` titled `title`, its contents laid out in `orient`.
    static wxStaticBoxSizer* group(wxWindow* page, int orient, const wxString& title);

    // Gives `g` the minimum size (wMul * width + wAdd, hMul * height + hAdd)
    // of the button `b` as just built; nothing when it has no height yet.
    static void setMinFromButton(wxStaticBoxSizer* g, wxWindow* b, int wMul, int wAdd, int hMul, int hAdd);
};
