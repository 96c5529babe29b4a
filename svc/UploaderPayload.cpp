// What an attempt actually sends for its item: the item itself, its zip, or,
// for an item holding a type the server refuses or a name the protocol
// cannot carry, an extract of the service log that explains the refusal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "ArchiveSwap.h"
#include "FolderAt.h"
#include "FsOps.h"
#include "KillPoint.h"
#include "Log.h"
#include "Platform.h"
#include "UniqueFd.h"
#include "UploadThreadFunc.h"
#include "Uploader.h"
#include "Utf8.h"
#include "Zip.h"

namespace fs = boost::filesystem;

namespace {

// The tail of the service log that goes to the server with a refused item.
const off_t LOG_EXTRACT_BYTES = 131072;

// How many names the log extract tries in its folder: its own and then
// numbered ones, when something else already has them.
const unsigned LOG_EXTRACT_NAMES = 100;

// Copies the last LOG_EXTRACT_BYTES of the service log into a new file of
// the folder `dir` (its path `dirPath`, for the lines), named "<id>.log" or,
// when that name is taken, the first free "<id>_<n>.log".  The folder may
// be another account's, reachable by them through a descriptor whatever it
// is renamed to: what they put at a name is never opened, the extract is
// only ever a file of its own making.  The log is read through the
// service's own descriptor of it: the log folder is writable by every
// account, and what its name holds may be anybody's.  Failures are logged
// only: the item is refused either way.
// Returns: the extract's name and identity; an empty name when there is
// none.
std::pair<std::string, FileId> writeLogExtract(int dir, const fs::path& dirPath, const std::string& id) {
    const fs::path logPath = Log::getLogFilePath();
    const std::string own = id + ".log";
    UniqueFd in = Log::inst()->dupFile();
    pausePointForTests("log-extract-create");
    UniqueFd out;
    int err = 0;
    const FsOps::ClaimedName got = FsOps::claimFreeName(
        LOG_EXTRACT_NAMES, [&](unsigned n) { return n == 0 ? own : UploadThreadFunc::numberedName(own, n); },
        [&](const std::string& name) {
            out = createNewAt(dir, name.c_str(), 0600);
            if (out.valid())
                return FsOps::NameClaim::claimed;
            err = errno;
            return err == EEXIST ? FsOps::NameClaim::taken : FsOps::NameClaim::failed;
        });
    const fs::path dest = dirPath / (got.name.empty() ? own : got.name);
    if (!got.name.empty() && got.name != own)
        LOG_WARN("Something else has the name " << Uploader::shownPath(dirPath / own) << ": the log extract is "
                                                << Uploader::shownPath(dest));
    auto fail = [&] {
        LOG_ERR("Failed to open and or create log file for sending it to server (" << logPath << " , " << dest << ")");
    };
    if (!out.valid()) {
        if (got.outcome == FsOps::NameClaim::failed)
            LOG_ERR("Cannot create the log extract " << Uploader::shownPath(dirPath / got.lastTried) << ": "
                                                     << std::strerror(err));
        else
            LOG_ERR("No free name for the log extract in " << Uploader::shownPath(dirPath));
        fail();
        return {std::string(), FileId()};
    }
    struct stat made;
    if (fstat(out.get(), &made) != 0) {
        fail();
        return {std::string(), FileId()};
    }
    const std::pair<std::string, FileId> extract{got.name, FileId::of(made)};
    struct stat st;
    if (!in.valid() || fstat(in.get(), &st) != 0) {
        fail();
        return extract;
    }
    // The log goes on growing while it is copied: the extract ends where
    // the log ended when it was measured.
    off_t pos = st.st_size > LOG_EXTRACT_BYTES ? st.st_size - LOG_EXTRACT_BYTES : 0;
    char buf[65536];
    while (pos < st.st_size) {
        size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, st.st_size - pos));
        ssize_t n = ::pread(in.get(), buf, want, pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!writeAll(out.get(), buf, static_cast<size_t>(n))) {
            fail();
            return extract;
        }
        pos += n;
    }
    if (!out.close())
        fail();
    return extract;
}

}  // namespace

bool Uploader::chkFiles() {
    std::shared_ptr<const Settings> s = settings();
    // The item came from a folder every local user may write: a link, a
    // device or a fifo there is never opened for them.
    fs::file_status st = fs::symlink_status(m_target);
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
        throw std::runtime_error("Item \"" + m_target.string() + "\" is not a regular file or a folder; it is not opened");

    // A name the protocol cannot carry refuses the item, as a type the
    // server refuses does: no attempt could ever send it.
    const ItemFacts facts = ItemFacts::of(m_target);
    fs::path bad = firstNonUtf8Name(m_target, facts);
    const char* why = bad.empty() ? "" : " (name not valid UTF-8)";
    if (bad.empty())
        bad = s->checkPathForAcceptedExts(m_target);
    if (bad.empty()) {
        uploadPath = m_target;
        listSent(uploadPath, &facts);
        return s->canZip(m_target);
    }

    fs::path folder;
    if (fs::is_directory(st)) {
        std::ostringstream list;
        for (fs::directory_iterator it(m_target), end; it != end; ++it)
            list << shownPath(it->path().filename()) << "; ";
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << shownPath(bad) << why
                                  << ". Session file(s) " << list.str() << " will not be uploaded!");
        folder = m_target;
    } else {
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << shownPath(bad) << why
                                  << " which will not be uploaded!");
        folder = s->spoolFolder / sessionId;
        // Goes to the rejected folder, which every local account may list:
        // born private, as everything the service makes around a document.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw fs::filesystem_error("Cannot create the rejected session folder", folder,
                                       boost::system::error_code(errno, boost::system::system_category()));
        if (!fs::is_directory(fs::symlink_status(folder)))
            throw std::runtime_error("Rejected session folder \"" + folder.string() + "\" is not a folder");
        fs::path moved = folder / m_target.filename();
        if (!Platform::inst()->move(m_target, moved))
            throw std::runtime_error("Failed to move \"" + m_target.string() + "\" into \"" + folder.string() + "\"");
        m_target = folder;
    }
    // Its name in the outgoing folder is the service's own; what is inside
    // a refused folder item is its owner's.
    const UniqueFd dir = openFolderAt(AT_FDCWD, folder.string());
    const std::pair<std::string, FileId> extract = writeLogExtract(dir.get(), folder, sessionId);
    uploadPath = folder / (extract.first.empty() ? sessionId + ".log" : extract.first);
    m_said = Outcome{Outcome::Kind::refused};
    listSent(uploadPath);
    if (!extract.first.empty() && (m_listed.size() != 1 || m_listed.front().facts.id() != extract.second))
        failStillWritten("the log extract \"" + utf8::escaped(uploadPath.string()) + "\" was replaced");
    return false;
}

void Uploader::chkZipFiles() {
    if (!chkFiles())
        return;
    std::shared_ptr<const Settings> s = settings();
    if (m_listed.size() < s->minFilesToZip)
        return;
    if (!ArchiveSwap::archiveNameFits(uploadPath)) {
        LOG_WARN("The name of " << uploadPath << " leaves no room for its archive's; its files are sent as they are");
        return;
    }

    LOG_TRACE("Zipping " << uploadPath << " into " << ArchiveSwap::zipPathFromPath(uploadPath));
    ArchiveSwap swap(uploadPath);
    {
        Compress::Zip archive(swap.tempPath(), -1);
        for (const ListedFile& f : m_listed)
            archive.addOpenedFile(f.path.filename().string(), f.path, openListed(f));
        archive.close();
    }
    // What went into the archive must be what the item still holds.
    const fs::path zip = swap.commit([this] { chkUnchanged(uploadPath); });
    uploadPath = zip;
    m_target = zip;
    // From here on the attempt sends the archive.
    listSent(zip);
}
