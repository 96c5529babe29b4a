#pragma once

#include <wx/icon.h>

// Returns: the client's 32 by 32 icon, compiled into the program; the main
// window and every dialog carry it.  GUI thread only.
wxIcon appIcon();
