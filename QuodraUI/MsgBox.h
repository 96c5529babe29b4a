#pragma once

// Every message box of the client goes through here, so that three rules
// hold everywhere in one way: a run with -noui shows no box at all; a box
// meant for no window is owned by none (wxDIALOG_NO_PARENT: else the
// framework lends it the application's top window, which is iconized in a
// drop-only run, and the box would open where that window sits and have the
// window manager restore it); and the caption and the styles the client
// uses are named once.  GUI thread only.

#include <wx/defs.h>
#include <wx/string.h>
#include <wx/toplevel.h>

class wxWindow;

namespace MsgBox {

// The caption of the client's boxes that belong to no dialog of their own.
extern const char* const CAPTION;  // "Quodra"

// The styles the client uses.  An alert stays above other windows: it
// answers something the user may have turned away from.
constexpr long PLAIN_BOX = wxOK | wxCENTRE;
constexpr long WARNING_BOX = wxOK | wxICON_WARNING | wxCENTRE;
constexpr long ERROR_BOX = wxOK | wxICON_ERROR | wxCENTRE;
constexpr long ALERT_BOX = ERROR_BOX | wxSTAY_ON_TOP;
constexpr long YES_NO = wxYES_NO | wxCENTRE;
constexpr long WARNING_YES_NO = wxYES_NO | wxICON_WARNING | wxCENTRE;
constexpr long ALERT_YES_NO = WARNING_YES_NO | wxSTAY_ON_TOP;
constexpr long WARNING_OK_CANCEL = wxOK | wxCANCEL | wxICON_WARNING | wxCENTRE;
constexpr long WARNING_YES_NO_CANCEL = wxYES_NO | wxCANCEL | wxICON_WARNING | wxCENTRE;

// Shows a modal box with `text`, `caption` and `style` as given, owned by
// `parent`, or when it is null by the window the framework picks (the
// active one, else the application's top window).  Returns: the box's
// answer (wxOK, wxYES, wxNO or wxCANCEL); wxCANCEL in a run with -noui,
// where nothing is shown.
int show(const wxString& text, long style, wxWindow* parent = nullptr, const wxString& caption = CAPTION);

// show, for a box owned by no window at all (see above).
int showNoParent(const wxString& text, long style, const wxString& caption = CAPTION);

}  // namespace MsgBox
