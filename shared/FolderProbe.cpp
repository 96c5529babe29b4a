/*
 * Finds out what the process may do in a folder by doing it: run claims a fresh name by exclusive
 * creation, writes a short text through that descriptor, reads it back through a second one and
 * unlinks the file. The first step that fails ends the probe with its own fixed text. Once the
 * file exists, a scope guard owns its removal until run takes that over for the last step.
 */
#include "FolderProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CallOnScopeEnd.h"
#include "FsOps.h"
#include "UniqueFd.h"

namespace FolderProbe {

const char* const CONTENT = "test";
const char* const CANNOT_CREATE = "Write access not granted. Can not create file.";
const char* const CANNOT_WRITE = "Write access not granted. Can not write file.";
const char* const CANNOT_OPEN = "Read access not granted. Can not open file.";
const char* const CANNOT_READ = "Read access not granted. Can not read from file.";
const char* const CANNOT_REMOVE = "Delete access not granted. Can not remove file.";

namespace {

// Reads at most `limit` bytes into `out`.  Returns: false on an error.
bool readUpTo(int fd, std::string& out, size_t limit) {
    char buf[64];
    while (out.size() < limit) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        // A signal that arrives before any byte was read is no failure: the read is repeated.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

Result failed(const char* error) {
    Result r;
    r.error = error;
    return r;
}

}  // namespace

Result run(const boost::filesystem::path& folder, const std::function<std::string(unsigned n)>& nameFor,
           unsigned maxTries) {
    // Declared outside the search so that the descriptor opened by the winning try is still there
    // for the write.
    UniqueFd out;
    const FsOps::ClaimedName got = FsOps::claimFreeName(
        maxTries, [&](unsigned n) { return (folder / nameFor(n)).string(); },
        [&out](const std::string& name) {
            out.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return out.valid()      ? FsOps::NameClaim::claimed
                   : errno == EEXIST ? FsOps::NameClaim::taken
                                     : FsOps::NameClaim::failed;
        });
    if (got.outcome != FsOps::NameClaim::claimed)
        return failed(CANNOT_CREATE);
    const std::string file = got.name;
    // Removed on every way out but the one that removes it itself.
    bool removeFile = true;
    CallOnScopeEnd remover([&] {
        if (removeFile)
            ::unlink(file.c_str());
    });

    const bool written = writeAll(out.get(), CONTENT, std::strlen(CONTENT));
    out.close();  // a failed close is not a finding of its own
    if (!written)
        return failed(CANNOT_WRITE);

    const UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return failed(CANNOT_OPEN);
    std::string content;
    const bool read = readUpTo(in.get(), content, 64);
    // Leading white space is skipped and the rest must match to the last byte: "test" and " test"
    // pass, "test" with a line end after it fails, and an empty file gives npos.
    const size_t start = content.find_first_not_of(" \t\n\v\f\r");
    if (!read || start == std::string::npos || content.compare(start, std::string::npos, CONTENT) != 0)
        return failed(CANNOT_READ);

    // Cleared before the unlink, so that a failed removal is reported and not tried again by the
    // guard.
    removeFile = false;
    if (::unlink(file.c_str()) != 0) {
        Result r = failed(CANNOT_REMOVE);
        r.removeErr = errno;
        return r;
    }
    return Result();
}

}  // namespace FolderProbe
