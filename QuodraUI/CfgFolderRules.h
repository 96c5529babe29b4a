#pragma once

// The rules of the service configuration dialog that need no window: the
// checks of the incoming and outgoing folders before a save, the backup
// retention table and the one-line text form of an extension list.  Every
// function here runs on any thread and touches no window.

#include <cstdint>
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

// Takes: a path as the service would read it: an absolute one, or one
// relative to the service's working folder, which the client does not know.
// Returns: an absolute path with `localFs` has its existing part's links,
// "." and ".." resolved (weakly_canonical), then is made lexically normal;
// without it (the folders live on another machine), and for a relative
// path, it is only made lexically normal (a relative path stays relative,
// without "." elements, so "./a/" and "a" compare equal; "." itself gives
// the empty path).  Never a trailing "." element, so "a/b/" and "a/b"
// compare equal.  Never
// throws (a folder that cannot be resolved is only made lexically normal).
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
// Paths may be relative: such a folder is the service's, relative to its
// working folder.  Compares normalised paths (normalisedPath); a relative
// and an absolute folder cannot be compared, so neither counts as inside the
// other.  The checks that read the file system are skipped for a relative
// `dir` (with a log warning), as for a service on another machine.  Lists at
// most one level of `dir`.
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

// Returns: the retention worded like the choices: "never", "forever", or
// the count of the largest unit that divides it exactly (year of 365 days,
// week, day, hour, minute, second), singular for one ("2 days", "1 week",
// "90 seconds").  Never throws.
wxString backupExpireText(uint32_t secs);

// The retention choices offered for a stored value.
struct BackupExpireChoices {
    std::vector<wxString> texts;
    std::vector<uint32_t> secs;  // same order
    size_t selected = 0;         // the stored value's choice
};

// Returns: the table; a stored value the table lacks is added as a choice of
// its own (worded by backupExpireText) in value order, so that a save of an
// untouched choice keeps it.  Never throws.
BackupExpireChoices backupExpireChoices(uint32_t stored);

// ---- extension lists --------------------------------------------------------

// Returns: each text element followed by ";", other elements left out;
// "<unknown>" when that gives nothing.  Never throws.
wxString cfgFileExts2DelimString(const Settings::CfgFileExts& list);

// Returns: the texts between ";" (empty ones kept, none after a final ";"),
// unchanged, in UTF-8; the empty array for "" and for exactly "<unknown>".
// Throws: json::Exc when an element cannot be appended.
json::Array delimString2cfgFileExts(const wxString& text);

// Takes: a list field's text, the text it showed for the list `shown`.
// Returns: a copy of `shown` when the field still holds what it showed (its
// entries that the text form cannot hold, such as a ";" inside an entry, an
// empty entry or a non-text element, stay); else the field read by
// delimString2cfgFileExts.
// Throws: json::Exc when an element cannot be appended.
json::Array cfgFileExtsFromField(const wxString& text, const wxString& shownText, const Settings::CfgFileExts& shown);

// ---- choices the controls normalise -----------------------------------------

// A flag that only one choice of a radio group shows (the proxy's "system
// default", the proxy authentication's account credentials) and that the
// group's "off" choice cannot show.
//   offSelected:   the group's "off" choice is selected now
//   shownOff:      the settings shown had the group off
//   shownFlag:     the flag in the settings shown
//   flagSelected:  the flag's own choice is selected now
// Returns: the stored flag while the group is still off as shown, else what
// the choices say.  Never throws.
bool flagToSend(bool offSelected, bool shownOff, bool shownFlag, bool flagSelected);

}  // namespace CfgRules
