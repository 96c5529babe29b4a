// What an attempt actually sends for its item: the item itself, its zip, or,
// for an item holding a type the server refuses, an extract of the service
// log that explains the refusal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "Log.h"
#include "Platform.h"
#include "ThreadPool.h"
#include "UniqueFd.h"
#include "Uploader.h"
#include "Zip.h"

namespace fs = boost::filesystem;

namespace {

// The tail of the service log that goes to the server with a refused item.
const off_t LOG_EXTRACT_BYTES = 131072;

const std::string TEMP_ZIP_SUFFIX = ".zip.part";

// Copies the last LOG_EXTRACT_BYTES of the service log into `dest` (created
// or truncated, never through a link).  Failures are logged only: the item
// is refused either way.
void writeLogExtract(const fs::path& dest) {
    const fs::path logPath = Log::getLogFilePath();
    Ipc::UniqueFd in(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    Ipc::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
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

// Makes a finished file durable before it is renamed into place.  Throws
// Compress::ZipExc when the data cannot be flushed.
void syncFile(const fs::path& p) {
    Ipc::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        throw Compress::ZipExc("Failed to flush zip file \"" + p.string() + "\": " + std::strerror(errno));
}

// Makes a rename inside `dir` durable; a failure costs only durability.
void syncDir(const fs::path& dir) {
    Ipc::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

}  // namespace

fs::path Uploader::tempZipPathFromZipPath(const fs::path& zip) {
    return zip.parent_path() / ("." + zip.filename().string() + ".part");
}

bool Uploader::isTempZipName(const std::string& fileName) {
    // "." + at least one character of the item's name + ".zip.part"
    return fileName.size() > TEMP_ZIP_SUFFIX.size() + 1 && fileName[0] == '.' &&
           fileName.compare(fileName.size() - TEMP_ZIP_SUFFIX.size(), TEMP_ZIP_SUFFIX.size(), TEMP_ZIP_SUFFIX) == 0;
}

bool Uploader::chkFiles() {
    std::shared_ptr<const Settings> s = settings();
    // The item came from a folder every local user may write: a link, a
    // device or a fifo there is never opened for them.
    fs::file_status st = fs::symlink_status(m_target);
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
        throw std::runtime_error("Item \"" + m_target.string() + "\" is not a regular file or a folder; it is not opened");

    fs::path bad = s->checkPathForAcceptedExts(m_target);
    if (bad.empty()) {
        uploadPath = m_target;
        return s->canZip(m_target);
    }

    fs::path dest;
    if (fs::is_directory(st)) {
        std::ostringstream list;
        for (fs::directory_iterator it(m_target), end; it != end; ++it)
            list << it->path().filename() << "; ";
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << bad << ". Session file(s) "
                                  << list.str() << " will not be uploaded!");
        dest = m_target / (sessionId + ".log");
    } else {
        LOG_ERR("Upload session " << sessionId << " contains invalid item : " << bad << " which will not be uploaded!");
        fs::path folder = s->spoolFolder / sessionId;
        fs::create_directory(folder);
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
    pauseSecs = -1;
    return false;
}

void Uploader::chkZipFiles() {
    if (!chkFiles())
        return;
    std::shared_ptr<const Settings> s = settings();
    const bool isDir = fs::is_directory(fs::symlink_status(uploadPath));
    uint64_t count = 1;
    if (isDir) {
        count = 0;
        for (fs::directory_iterator it(uploadPath), end; it != end; ++it) {
            if (fs::is_regular_file(it->symlink_status()))
                ++count;
        }
    }
    if (count < s->minFilesToZip)
        return;

    const fs::path zip = zipPathFromPath(uploadPath);
    LOG_TRACE("Zipping " << uploadPath << " into " << zip);
    boost::system::error_code ec;
    fs::file_status zipSt = fs::symlink_status(zip, ec);
    if (zipSt.type() == fs::status_error)
        throw fs::filesystem_error("Cannot examine the zip destination", zip, ec);
    if (fs::exists(zipSt)) {
        throw Compress::ZipExc("Destination zip \"" + zip.string() +
                               "\" already exists. Possible temporary name colusion. Failing current attempt");
    }

    // The archive is written under a dot name and renamed into place only
    // once it is complete, so no scan ever queues, and no attempt ever
    // sends, half an archive.
    const fs::path tmp = tempZipPathFromZipPath(zip);
    fs::remove(tmp);  // a crash's leftover would be added to, not replaced
    std::string guardPath = tmp.string();
    CallOnScopeEnd guard([&guardPath] {
        if (guardPath.empty())
            return;
        boost::system::error_code rec;
        fs::remove(guardPath, rec);
        if (rec)
            LOG_WARN("Uploader failed to cleanup after error the zip " << fs::path(guardPath) << ". " << rec.message());
    });
    {
        Compress::Zip archive(tmp, -1);
        if (isDir) {
            for (fs::directory_iterator it(uploadPath), end; it != end; ++it) {
                if (fs::is_regular_file(it->symlink_status())) {
                    archive.addFile(it->path().filename().string(), it->path());
                } else {
                    LOG_WARN("Item in folder is not a regular file! Leaving " << it->path()
                                                                              << " out of the zip " << zip);
                }
            }
        } else {
            archive.addFile(uploadPath.filename().string(), uploadPath);
        }
        archive.close();
    }
    syncFile(tmp);
    if (!Platform::inst()->move(tmp, zip))
        throw Compress::ZipExc("Failed to move the finished zip \"" + tmp.string() + "\" to \"" + zip.string() + "\"");
    guardPath.clear();
    syncDir(zip.parent_path());

    const fs::path unzipped = uploadPath;
    uploadPath = zip;
    m_target = zip;
    boost::system::error_code rec;
    fs::remove_all(unzipped, rec);
    if (rec) {
        LOG_ERR("Uploader failed to cleanup original item "
                << unzipped << " that is now zipped into " << zip
                << ". Duplicate content upload (zipped and not zipped) quite possible! " << rec.message());
    }
}
