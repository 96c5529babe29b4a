#pragma once

// Whether this process may create, write, read back and remove a file of
// its own in a folder: the folder access test of the service's
// configuration test and of the client's own log folder test, which report
// the same findings in their own words around them.
//
// The probe file is always created exclusively and never through a link,
// so a file or link that someone planted under the probe's name (in a
// folder other accounts may write to) is never opened, written or followed.

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace FolderProbe {

// The four characters written and read back.
extern const char* const CONTENT;

// The findings, in the order the probe meets them.
extern const char* const CANNOT_CREATE;  // "Write access not granted. Can not create file."
extern const char* const CANNOT_WRITE;   // "Write access not granted. Can not write file."
extern const char* const CANNOT_OPEN;    // "Read access not granted. Can not open file."
extern const char* const CANNOT_READ;    // "Read access not granted. Can not read from file."
extern const char* const CANNOT_REMOVE;  // "Delete access not granted. Can not remove file."

struct Result {
    // Empty when every step passed, else one of the findings above.
    std::string error;
    // The errno of a failed removal (the probe file then stays); else 0.
    int removeErr = 0;

    bool passed() const { return error.empty(); }
};

// Creates the probe file in `folder` under the name `nameFor(n)` gives for
// the n-th try (from 0): a name that is taken gets the next try's, up to
// `maxTries` tries.  Then writes CONTENT, reads it back (one word that runs
// to the end of the file, as a stream read sees it) and removes the file,
// which is removed on every failure after its creation too.
// Returns: the findings.  Throws: nothing but std::bad_alloc.
// Any thread; the caller's process identity decides what is allowed.
Result run(const boost::filesystem::path& folder, const std::function<std::string(unsigned n)>& nameFor,
           unsigned maxTries);

}  // namespace FolderProbe
