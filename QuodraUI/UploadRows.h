#pragma once

// The rules behind the rows of the recent uploads window, free of any
// window: one upload package and its cell texts, the order of two packages
// by column, and the reading of the service's upload list and of the
// server's "recent_uploads" reply into packages.

#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "zjson.h"

namespace UploadRows {

// One upload package: one top-level row.
struct PackInf {
    // UTF-8 names of the package's documents (never empty for a server row).
    std::vector<std::string> docNames;
    // Seconds since 1970-01-01 UTC; 0 means none.
    int64_t uploadTime = 0;
    // The server's status code; 0 for a service row.
    int32_t statusCode = 0;
    // UTF-8 text of the Status column.
    std::string statusText;
    // Number of letters; 0 shows nothing.
    uint32_t letterCount = 0;
    // UTF-8, at most six bytes: the start of the server's upload id; empty
    // for a service row.
    std::string shortId;

    // Returns: empty for an upload time of 0, else the time in local time
    // as "%a %d %b %Y %H:%M:%S" (names as the current locale gives them);
    // empty too for a time the C library cannot break down.  Never throws
    // (but std::bad_alloc).
    wxString strTime() const;

    // Returns: the names joined with " + ", cut by bytes of UTF-8: a first
    // name longer than `maxLen` bytes gives its first maxLen - 3 bytes and
    // "..."; joined names longer than `maxLen` give the first maxLen - 3
    // bytes of the joined text and " + ... ", and no further names.  A cut
    // always falls on a character boundary at or below its byte count, so
    // the result may be shorter than those counts; it never depends on the
    // locale.  `maxLen` below 3 counts as 3.
    wxString concatTruncDocs(unsigned int maxLen) const;
};

// Returns: the name of `file` without its directory part and its last
// extension ("/in/x.pdf" gives "x"; a leading dot is no extension).
std::string docStem(const std::string& file);

// The columns, in display order.
enum class Column { Documents, Uploaded, Status, Letters, Id, Other };

// Returns: negative when the row of (`textA`, `a`) comes before the row of
// (`textB`, `b`) in the ascending direction of `col`, 0 when equal,
// positive otherwise; -1, 0 or 1.  `textA`/`textB` are the rows' texts in
// that column; `a`/`b` their packages, null for rows without one (document
// and message rows), which equal every row in the numeric columns.
// Documents: the texts without regard to case, reversed; Id: with case,
// reversed; Uploaded: the later time first; Status: the smaller code first;
// Letters: the larger count first.  Never overflows.
int compareRows(Column col, const wxString& textA, const wxString& textB, const PackInf* a, const PackInf* b);

// Returns: the packages of an upload status document, one per element of
// "vals": its "name" as the one document name, its "sts" as the status text
// (each empty when not a string).  Throws: json::Exc when "vals" is not an
// array or an element is not an object.
std::vector<PackInf> readServiceUploads(const json::Object& doc);

// What a "recent_uploads" reply gave.
struct ServerAnswer {
    // The packages read, in reply order; those read before an invalid
    // element too.
    std::vector<PackInf> infs;
    // The row to show after the packages (UTF-8), empty when none:
    // "Server responded with error. <error>" (then no packages are read) or
    // "Invalid server response. <JSON error>".
    std::string msg;
};

// Returns: the reading of the server's reply document (or the relay's own
// error object).  Never throws (but std::bad_alloc).
ServerAnswer readServerReply(const json::Object& doc);

// Returns: the reply's "error" as text: a string as it is, an object as
// compact JSON, anything else as empty.
std::string errorText(const json::Object& doc);

}  // namespace UploadRows
