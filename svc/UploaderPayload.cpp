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
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "ArchiveSwap.h"
#include "Log.h"
#include "Platform.h"
#include "UniqueFd.h"
#include "Uploader.h"
#include "Zip.h"

namespace fs = boost::filesystem;

namespace {

// The tail of the service log that goes to the server with a refused item.
const off_t LOG_EXTRACT_BYTES = 131072;

// Copies the last LOG_EXTRACT_BYTES of the service log into `dest` (created
// or truncated, never through a link).  The log is read through the
// service's own descriptor of it: the log folder is writable by every
// account, and what its name holds may be anybody's.  Failures are logged
// only: the item is refused either way.
void writeLogExtract(const fs::path& dest) {
    const fs::path logPath = Log::getLogFilePath();
    UniqueFd in = Log::inst()->dupFile();
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    auto fail = [&] {
        LOG_ERR("Failed to open and or create log file for sending it to server (" << logPath << " , " << dest << ")");
    };
    struct stat st;
    if (!in.valid() || !out.valid() || fstat(in.get(), &st) != 0) {
        fail();
        return;
    }
    // The log goes on growing while it is copied: the extract ends where
    // the log ended when it was measured.
    off_t pos = st.st_size > LOG_EXTRACT_BYTES ? st.st_size - LOG_EXTRACT_BYTES : 0;
    char buf[65536];
    while (pos < st.st_size) {
        size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, st.st_size - pos));
        ssize_t got = ::pread(in.get(), buf, want, pos);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t off = 0; off < got;) {
            ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(got - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                fail();
                return;
            }
            off += w;
        }
        pos += got;
    }
    if (!out.close())
        fail();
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

    fs::path dest;
    if (fs::is_directory(st)) {
        std::ostringstream list;
        for (fs::directory_iterator it(m_target), end; it != end; ++it)
            list << shownPath(it->path().filename()) << "; ";
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << shownPath(bad) << why
                                  << ". Session file(s) " << list.str() << " will not be uploaded!");
        dest = m_target / (sessionId + ".log");
    } else {
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << shownPath(bad) << why
                                  << " which will not be uploaded!");
        fs::path folder = s->spoolFolder / sessionId;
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
        dest = folder / (sessionId + ".log");
    }
    writeLogExtract(dest);
    uploadPath = dest;
    m_said = Outcome{Outcome::Kind::refused};
    listSent(uploadPath);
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
            archive.addFileNotThroughLink(f.path.filename().string(), f.path);
        archive.close();
    }
    // What went into the archive must be what the item still holds.
    const fs::path zip = swap.commit([this] { chkUnchanged(uploadPath); });
    uploadPath = zip;
    m_target = zip;
    // From here on the attempt sends the archive.
    listSent(zip);
}
