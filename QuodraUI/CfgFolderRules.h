#pragma once

// The rules of the service configuration dialog that need no window: the
// checks of the incoming and outgoing folders before a save, the backup
// retention table and the one-line text form of an extension list.  Every
// function here runs on any thread and touches no window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <wx/string.h>

#include "Settings.h"
#include "zjson.h"

namespace CfgRules {

// ---- folders --------------------------------------------------------------

// Returns: true when `dir` is `parent` or lies inside it, comparing the paths
// as they are, element by element (no link, "." or ".." is resolved: callers
// pass normalised paths).  Never throws.
bool pthIsParentOrSame(const boost::filesystem::path& parent, const boost::filesystem::path& dir);

// Takes: a path, relative ones taken against the process's current folder.
// Returns: with `localFs`, the path with its existing part's links, "." and
// ".." resolved (weakly_canonical), then lexically normal; without it (the
// folders live on another machine) only lexically normal.  Never a trailing
// "." element, so "a/b/" and "a/b" compare equal.  Never throws (a folder
// that cannot be resolved is only made lexically normal).
boost::filesystem::path normalisedPath(const boost::filesystem::path& p, bool localFs);

// What a folder check decided.
struct FolderVerdict {
    enum class Kind {
        Pass,    // the folder may be used
        Refuse,  // show `text` with `style`; the folder may not be used
        Ask      // ask `text` (warning question); usable exactly on OK
    };
    enum class Style { Plain, Error, WarningQuestion };

    Kind kind = Kind::Pass;
    Style style = Style::Plain;
    wxString text;
    // A warning for the log, or empty: set when checks were skipped.
    std::string logWarning;
};

// The check of one spool folder.
//   dir:        the folder to check ("Incoming" when isIncoming, else "Outgoing")
//   other:      the other spool folder
//   backup:     the backup folder
//   nestingOnly: only the two nesting checks against the backup folder
//   savedSame:  the same folder in the settings last received or saved
//   localFs:    the service shares this machine's file system; without it
//               the checks that read the file system are skipped
// Paths may be relative (against the current folder).  Compares normalised
// paths (normalisedPath).  Lists at most one level of `dir`.
// Returns: the verdict.  Never throws (a folder that cannot be listed is
// refused).
FolderVerdict checkSpoolFolder(const boost::filesystem::path& dir, bool isIncoming,
                               const boost::filesystem::path& other,
                               const boost::filesystem::path& backup, bool nestingOnly,
                               const boost::filesystem::path& savedSame, bool localFs);

// The longest listing of entry names a folder question shows before "...".
constexpr size_t FOLDER_LISTING_LIMIT = 332;

// ---- backup retention -------------------------------------------------------

// The retention choices' values in seconds, in table order; built once.
const std::vector<uint32_t>& BACKUP_EXPIRES_VALS_SECS();
// Their texts, same order.
const std::vector<wxString>& STR_BACKUP_EXPIRES();

// Returns: the index of the first choice whose value is not below `secs`
// (every value finds one: the last is the largest).  Never throws.
size_t backupExpireIndex(uint32_t secs);

// Returns: the value of choice `index`; nothing for an index outside the
// table (no selection).  Never throws.
std::optional<uint32_t> backupExpireSecsAt(int index);

// ---- extension lists --------------------------------------------------------

// Returns: each text element followed by ";", other elements left out;
// "<unknown>" when that gives nothing.  Never throws.
wxString cfgFileExts2DelimString(const Settings::CfgFileExts& list);

// Returns: the texts between ";" (empty ones kept, none after a final ";"),
// unchanged, in UTF-8; the empty array for "" and for exactly "<unknown>".
// Throws: json::Exc when an element cannot be appended.
json::Array delimString2cfgFileExts(const wxString& text);

}  // namespace CfgRules
