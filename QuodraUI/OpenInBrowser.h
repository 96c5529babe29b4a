#pragma once

// The one way the client opens a web address or a folder: the desktop's
// default handler, with the window framework's own error box silenced, and
// the client's own message when it fails.

#include <wx/string.h>

// Hands `address` (a URL, a file:// URL of a folder included) to the default
// browser.  On failure shows an error box without parent, caption "Quodra",
// "Failed to open default browser for <address>" (none in a run without
// windows).  Returns: whether the browser was started.  GUI thread only.
bool openInBrowser(const wxString& address);
