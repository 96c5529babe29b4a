#pragma once

// The client's conversions between its three kinds of text: file-system
// paths, the window framework's wide strings and UTF-8 byte strings (what
// the IPC commands, the settings and the log carry).  None of them depends
// on the environment's locale once useUtf8Paths() has run.

#include <string>

#include <boost/filesystem/path.hpp>
#include <wx/string.h>

// Makes the path library convert between narrow (native) and wide path
// texts as UTF-8, whatever LANG and LC_* say.  The program calls it first
// thing in main(), before any other thread exists; calling it again does no
// harm.  Never throws.
void useUtf8Paths();

// Returns: `p` as a wide string; empty for an empty path.  Converts with the
// path library's narrow-to-wide facet (UTF-8 after useUtf8Paths()).
// Throws: boost::system::system_error (the path library's) when the bytes
// cannot be converted (not UTF-8).
wxString path2wxS(const boost::filesystem::path& p);

// Returns: `s` in UTF-8, up to its first NUL; empty when `s` cannot be
// converted.  Never throws.
std::string wxS2Str(const wxString& s);

// Returns: `text` (UTF-8) as a wide string, converted lossily (utf8::lossy):
// text that is not valid UTF-8 still gives every well-formed character
// instead of an empty string.
wxString utf8ToWxS(const std::string& text);
