/*
 * Decides whether a spool folder may be used, and translates settings values to and from what the
 * controls show. checkSpoolFolder normalises its paths, compares them, and reads the disk only
 * when the earlier tests leave the matter open; its verdict carries the text for the caller to
 * show. The retention and extension list functions are built so that a value left untouched can be
 * stored again unchanged. Apart from constant tables built on first use, the functions share no
 * state.
 */
#include "CfgFolderRules.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <wx/tokenzr.h>

#include "Platform.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

namespace CfgRules {

// Walks from dir up through its parents until it meets parent. For parent /a/b, dir /a/b/c matches
// in the second round, while /a/bc steps up to /a, which is shorter than parent, and gives false.
// Removing whole elements is what keeps /a/bc from passing as a child of /a/b.
bool pthIsParentOrSame(const fs::path& parent, const fs::path& dir) {
    fs::path d = dir;
    for (;;) {
        // An empty parent, which a relative "." normalises to, is never longer than d, so the walk
        // up from a relative dir reaches it and it counts as containing that dir.
        if (d.native().size() < parent.native().size())
            return false;
        if (d == parent)
            return true;
        fs::path up = d.parent_path();
        if (up == d)  // cannot happen with boost, but never loop for ever
            return false;
        d = std::move(up);
    }
}

namespace {

// Turns "/a/b/." into "/a/b"; a lone "." has no parent path and stays.
fs::path withoutTrailingDot(fs::path p) {
    while (!p.empty() && p.filename() == "." && p.has_parent_path())
        p = p.parent_path();
    return p;
}

}  // namespace

fs::path normalisedPath(const fs::path& p, bool localFs) {
    if (p.is_relative()) {
        // "./a/" and "a" name the same folder of the service's.
        fs::path rel;
        for (const fs::path& e : p.lexically_normal())
            if (e != ".")
                rel /= e;
        return rel;
    }
    fs::path abs = p;
    if (localFs) {
        boost::system::error_code ec;
        // On failure the path as given is kept and only the lexical step below applies.
        fs::path canon = fs::weakly_canonical(abs, ec);
        if (!ec)
            abs = canon;
    }
    return withoutTrailingDot(abs.lexically_normal());
}

namespace {

bool isReservedEntryName(const std::string& name) {
    // The service keeps its own folders of these names beside the spool
    // folders; a spool folder holding one would swallow them.
    std::string up = name;
    const std::locale loc;
    for (char& c : up)
        c = std::toupper(c, loc);
    return up == "BACKUP" || up == "LOG";
}

FolderVerdict refuse(const wxString& text, FolderVerdict::Style style = FolderVerdict::Style::Plain) {
    FolderVerdict v;
    v.kind = FolderVerdict::Kind::Refuse;
    v.style = style;
    v.text = text;
    return v;
}

// Nesting between two folders of the same kind: a relative folder lies
// below the service's working folder, which is not known here, so it is
// never inside an absolute one nor contains one.
bool insideOrSame(const fs::path& parent, const fs::path& dir) {
    return parent.is_absolute() == dir.is_absolute() && pthIsParentOrSame(parent, dir);
}

}  // namespace

FolderVerdict checkSpoolFolder(const fs::path& dirIn, bool isIncoming, const fs::path& otherIn,
                               const fs::path& backupIn, bool nestingOnly, const fs::path& savedSameIn,
                               bool localFs) {
    const wxString name = isIncoming ? "Incoming" : "Outgoing";
    const fs::path dir = normalisedPath(dirIn, localFs);
    const fs::path other = normalisedPath(otherIn, localFs);
    const fs::path backup = normalisedPath(backupIn, localFs);

    // The container is the first argument: this test catches a backup folder at or below the spool
    // folder, the next one a spool folder below the backup. With dir /s/in and backup /s/in/old,
    // this one refuses.
    if (insideOrSame(dir, backup))
        return refuse("Backup folder must not be inside or be the same as " + name +
                      " folder. Please choose different folder.");
    if (insideOrSame(backup, dir))
        return refuse(name + " folder must not be inside Backup folder. Please choose different folder.");
    if (nestingOnly)
        return {};
    if (insideOrSame(other, dir))
        return refuse(name + " folder must not be inside or be the same as " +
                      (isIncoming ? "Outgoing" : "Incoming") + " folder. Please adjust folder paths.");
    // A saved folder may well have entries by now, so it passes without the question below. The
    // nesting tests come first because the backup or the other folder may have changed while this
    // one did not.
    if (!savedSameIn.empty() && dir == normalisedPath(savedSameIn, localFs))
        return {};
    if (!localFs) {
        FolderVerdict v;
        v.logWarning = std::string(name.utf8_str()) +
                       " folder: the service runs on another machine, its content is not checked here.";
        return v;
    }
    if (dir.is_relative()) {
        FolderVerdict v;
        v.logWarning = std::string(name.utf8_str()) +
                       " folder: relative to the service's working folder, its content is not checked here.";
        return v;
    }
    if (!Platform::inst()->chkCanReadPath(dir))
        return {};  // the service creates a missing folder itself
    boost::system::error_code ec;
    if (!fs::is_directory(dir, ec))
        return refuse(name + " path exists but is not a folder. Please choose a folder.");

    wxString listing;
    size_t count = 0;
    fs::directory_iterator it(dir, ec), end;
    // An error from opening the folder or from stepping to the next entry ends the loop and is
    // reported after it.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const wxString entryText = utf8ToWxS(entry);
        // Tested even once the listing is full, since a reserved name refuses the folder at any
        // position.
        if (isReservedEntryName(entry))
            return refuse(name + " folder exists and contains \"" + entryText +
                              "\". Please select different folder or clean it up first.",
                          FolderVerdict::Style::Error);
        if (listing.length() <= FOLDER_LISTING_LIMIT) {
            listing += entryText + ";";
            // Cuts at most once: 330 characters plus an entry of 5 with its semicolon make 335,
            // are cut to 333 and gain the dots, 336 in all. That exceeds the limit, so later
            // entries are counted but not added.
            if (listing.length() > FOLDER_LISTING_LIMIT)
                listing = listing.Left(FOLDER_LISTING_LIMIT + 1) + "...";
        }
        ++count;
    }
    if (ec)  // an unreadable folder is not a folder the service can use
        return refuse(name + " folder exists and can not be read. Please choose different folder.",
                      FolderVerdict::Style::Error);
    if (count == 0)
        return {};
    FolderVerdict v;
    v.kind = FolderVerdict::Kind::Ask;
    v.style = FolderVerdict::Style::WarningQuestion;
    v.text = name +
             " folder exists and any allowed items in it will be uploaded. Are you sure you want to use "
             "it?\n\nFolder contains " +
             wxString::Format("%zu", count) + " item" + (count == 1 ? ": " : "s: ") + listing;
    return v;
}

const std::vector<uint32_t>& BACKUP_EXPIRES_VALS_SECS() {
    // Must stay ascending, because backupExpireChoices does a binary search in it, and must match
    // STR_BACKUP_EXPIRES entry for entry.
    static const std::vector<uint32_t> vals = {0,       86400,    604800,
                                               2592000, 31536000, std::numeric_limits<uint32_t>::max()};
    return vals;
}

const std::vector<wxString>& STR_BACKUP_EXPIRES() {
    static const std::vector<wxString> texts = {"never", "1 day", "1 week", "30 days", "1 year", "forever"};
    return texts;
}

wxString backupExpireText(uint32_t secs) {
    // Zero is caught before the loop, where it would divide evenly by a year and read "0 years".
    if (secs == 0)
        return "never";
    if (secs == std::numeric_limits<uint32_t>::max())
        return "forever";
    static const std::pair<uint32_t, const char*> units[] = {{31536000, "year"}, {604800, "week"}, {86400, "day"},
                                                             {3600, "hour"},     {60, "minute"},   {1, "second"}};
    // Largest unit first, so the first exact divisor wins: 1209600 gives "2 weeks", while 2592000
    // is no multiple of a week and gives "30 days".
    for (const auto& u : units) {
        if (secs % u.first != 0)
            continue;
        const uint32_t n = secs / u.first;
        return wxString::Format("%u %s%s", static_cast<unsigned>(n), u.second, n == 1 ? "" : "s");
    }
    return wxString();  // not reached: every value is whole seconds
}

BackupExpireChoices backupExpireChoices(uint32_t stored) {
    BackupExpireChoices c;
    c.texts = STR_BACKUP_EXPIRES();
    c.secs = BACKUP_EXPIRES_VALS_SECS();
    const auto at = std::lower_bound(c.secs.begin(), c.secs.end(), stored);
    // Taken before the insert, which invalidates the iterator. For a stored 172800 the index is 2,
    // between a day and a week; both lists gain an entry there, and the new "2 days" is selected.
    const auto i = static_cast<size_t>(at - c.secs.begin());
    if (at == c.secs.end() || *at != stored) {
        c.secs.insert(at, stored);
        c.texts.insert(c.texts.begin() + static_cast<std::ptrdiff_t>(i), backupExpireText(stored));
    }
    c.selected = i;
    return c;
}

wxString cfgFileExts2DelimString(const Settings::CfgFileExts& list) {
    wxString text;
    const json::Array& arr = list.jExts;
    for (size_t i = 0; i < arr.size(); ++i) {
        const json::Value v = arr.at(i);
        if (v.isString())
            text += utf8ToWxS(v.asStringSafe()) + ";";
    }
    return text.empty() ? wxString("<unknown>") : text;
}

json::Array delimString2cfgFileExts(const wxString& text) {
    json::Array arr;
    // The placeholder stands for an empty result of cfgFileExts2DelimString; without this test it
    // would be stored as an extension.
    if (text == "<unknown>")
        return arr;
    // With a delimiter that is not white space the tokenizer keeps empty tokens: "a;;b;" gives
    // "a", "" and "b".
    wxStringTokenizer tok(text, ";");
    while (tok.HasMoreTokens())
        arr.push_back(json::Value(wxS2Str(tok.GetNextToken())));
    return arr;
}

json::Array cfgFileExtsFromField(const wxString& text, const wxString& shownText, const Settings::CfgFileExts& shown) {
    if (text == shownText && shown.jExts.isArray())
        return shown.jExts.deepCopy().asArray();
    return delimString2cfgFileExts(text);
}

// If the settings shown had the group off and the flag set, leaving it off sends true although the
// flag's own choice is not selected. Once the user leaves "off", or has only now chosen it,
// flagSelected decides.
bool flagToSend(bool offSelected, bool shownOff, bool shownFlag, bool flagSelected) {
    return offSelected && shownOff ? shownFlag : flagSelected;
}

}  // namespace CfgRules
