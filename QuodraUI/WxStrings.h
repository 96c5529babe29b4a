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

// Returns: `text` with every ill-formed UTF-8 sequence (a stray byte, a
// truncated or overlong sequence, a surrogate or a code point above
// U+10FFFF) replaced by U+FFFD, one replacement per maximal ill-formed
// subpart; well-formed text comes back unchanged.  Never throws (but
// std::bad_alloc).
std::string utf8Lossy(const std::string& text);

// Returns: `text` with every byte of its ill-formed UTF-8 sequences (as
// utf8Lossy finds them) written as \x and two lower-case hex digits, so
// that a name that is not UTF-8 can be shown and still told apart; valid
// text comes back unchanged.  Never throws (but std::bad_alloc).
std::string utf8Escaped(const std::string& text);

// Returns: `text` (UTF-8) as a wide string, converted lossily (utf8Lossy):
// text that is not valid UTF-8 still gives every well-formed character
// instead of an empty string.
wxString utf8ToWxS(const std::string& text);
