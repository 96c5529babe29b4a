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

#include "FolderAt.h"
#include "KillPoint.h"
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

// The archive swap's hidden names, "." + the item's name + a suffix, add no
// more to the item's name than its archive's ".zip" does, so that whatever
// archive name fits fits them too.  Earlier versions' longer suffixes are
// still recognised, so that what their crash left is mended as well.
const std::string TEMP_ZIP_SUFFIX = ".zp";     // the archive while it is written
const std::string HIDDEN_ITEM_SUFFIX = ".zd";  // the item while its archive takes its place
const std::string OLD_TEMP_ZIP_SUFFIX = ".zip.part";
const std::string OLD_HIDDEN_ITEM_SUFFIX = ".zipped";

// Copies the last LOG_EXTRACT_BYTES of the service log into `dest` (created
// or truncated, never through a link).  Failures are logged only: the item
// is refused either way.
void writeLogExtract(const fs::path& dest) {
    const fs::path logPath = Log::getLogFilePath();
    UniqueFd in(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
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
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        throw Compress::ZipExc("Failed to flush zip file \"" + p.string() + "\": " + std::strerror(errno));
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The item's name that `fileName` was made from as "." + name + `suffix`
// (an item's name never starts with a dot); empty when it was not.
std::string itemNameOf(const std::string& fileName, const std::string& suffix) {
    if (fileName.size() <= suffix.size() + 1 || fileName[0] != '.' || fileName[1] == '.' ||
        !endsWith(fileName, suffix))
        return std::string();
    return fileName.substr(1, fileName.size() - 1 - suffix.size());
}

// The same for either form of a hidden item's name.
std::string hiddenItemNameOf(const std::string& fileName) {
    std::string item = itemNameOf(fileName, HIDDEN_ITEM_SUFFIX);
    return item.empty() ? itemNameOf(fileName, OLD_HIDDEN_ITEM_SUFFIX) : item;
}

// Both names the archive of `item` may have been written under.
std::vector<fs::path> tempZipPathsOf(const fs::path& item) {
    const fs::path zip = Uploader::zipPathFromPath(item);
    return {Uploader::tempZipPathFromZipPath(zip), item.parent_path() / ("." + zip.filename().string() + ".part")};
}

std::string errnoText(int e) {
    return std::error_code(e, std::generic_category()).message();
}

void removeTempZip(const fs::path& p) {
    boost::system::error_code ec;
    fs::remove(p, ec);
    if (ec)
        LOG_WARN("Failed to remove the unfinished archive " << p << ". " << ec.message());
    else
        LOG_INFO("Removed the unfinished archive " << p);
}

// One item that a crash left set aside under `hidden` (an item named
// `itemName`).  Returns: false when it could not be restored; its
// unfinished archive must then stay, as the mark that the item was never
// replaced by it.
bool recoverHiddenItem(const fs::path& hidden, const std::string& itemName) {
    const fs::path item = hidden.parent_path() / itemName;
    const fs::path zip = Uploader::zipPathFromPath(item);
    const std::vector<fs::path> temps = tempZipPathsOf(item);
    boost::system::error_code ec;
    // The archive leaves its temporary name by one rename: while that name
    // is still there, whatever sits at the zip's name is not this archive.
    bool tmpLeft = false;
    for (const fs::path& t : temps)
        tmpLeft = tmpLeft || fs::exists(fs::symlink_status(t, ec));
    if (!tmpLeft && fs::is_regular_file(fs::symlink_status(zip, ec))) {
        removeTree(hidden, ec);
        if (ec)
            LOG_WARN("Failed to remove the zipped item " << hidden << " (its archive is " << zip << "). "
                                                         << ec.message());
        else
            LOG_INFO("Removed the zipped item " << hidden << "; its archive " << zip << " is complete");
        return true;
    }
    if (int e = Platform::inst()->renameInFolder(hidden, itemName)) {
        LOG_ERR("Failed to restore the item " << hidden << " that was being zipped as " << item
                                              << "; it stays set aside and is not uploaded. " << errnoText(e));
        return false;
    }
    LOG_INFO("Restored the item " << item << " whose archive was not finished");
    for (const fs::path& t : temps) {
        if (fs::is_regular_file(fs::symlink_status(t, ec)))
            removeTempZip(t);
    }
    return true;
}

}  // namespace

fs::path Uploader::hiddenItemPathFromPath(const fs::path& item) {
    return item.parent_path() / ("." + item.filename().string() + HIDDEN_ITEM_SUFFIX);
}

bool Uploader::isHiddenItemName(const std::string& fileName) {
    return !hiddenItemNameOf(fileName).empty();
}

void Uploader::recoverInterruptedZips(const fs::path& spool) {
    std::vector<std::pair<fs::path, std::string>> hidden;  // with the item's name
    std::vector<fs::path> temps;
    for (fs::directory_iterator it(spool), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        fs::file_status st = it->symlink_status();
        const std::string item = hiddenItemNameOf(name);
        if (!item.empty() && (fs::is_directory(st) || fs::is_regular_file(st)))
            hidden.emplace_back(it->path(), item);
        else if (isTempZipName(name) && fs::is_regular_file(st))
            temps.push_back(it->path());
    }
    // Items first: restoring one also disposes of its unfinished archive.
    std::vector<fs::path> keep;
    for (const auto& h : hidden) {
        if (!recoverHiddenItem(h.first, h.second)) {
            const std::vector<fs::path> marks = tempZipPathsOf(spool / h.second);
            keep.insert(keep.end(), marks.begin(), marks.end());
        }
    }
    for (const fs::path& p : temps) {
        boost::system::error_code ec;
        if (std::find(keep.begin(), keep.end(), p) == keep.end() && fs::is_regular_file(fs::symlink_status(p, ec)))
            removeTempZip(p);
    }
}

fs::path Uploader::tempZipPathFromZipPath(const fs::path& zip) {
    std::string item = zip.filename().string();
    if (endsWith(item, ".zip"))
        item.resize(item.size() - 4);
    return zip.parent_path() / ("." + item + TEMP_ZIP_SUFFIX);
}

bool Uploader::isTempZipName(const std::string& fileName) {
    return !itemNameOf(fileName, TEMP_ZIP_SUFFIX).empty() || !itemNameOf(fileName, OLD_TEMP_ZIP_SUFFIX).empty();
}

bool Uploader::chkFiles() {
    std::shared_ptr<const Settings> s = settings();
    // The item came from a folder every local user may write: a link, a
    // device or a fifo there is never opened for them.
    fs::file_status st = fs::symlink_status(m_target);
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
        throw std::runtime_error("Item \"" + m_target.string() + "\" is not a regular file or a folder; it is not opened");

    // A name the protocol cannot carry refuses the item, as a type the
    // server refuses does: no attempt could ever send it.
    fs::path bad = firstNonUtf8Name(m_target, ItemFacts::of(m_target));
    const char* why = bad.empty() ? "" : " (name not valid UTF-8)";
    if (bad.empty())
        bad = s->checkPathForAcceptedExts(m_target);
    if (bad.empty()) {
        uploadPath = m_target;
        listSent(uploadPath);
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
    listSent(uploadPath);
    return false;
}

void Uploader::chkZipFiles() {
    if (!chkFiles())
        return;
    std::shared_ptr<const Settings> s = settings();
    if (m_listed.size() < s->minFilesToZip)
        return;
    if (!archiveNameFits(uploadPath)) {
        LOG_WARN("The name of " << uploadPath << " leaves no room for its archive's; its files are sent as they are");
        return;
    }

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
        for (const ListedFile& f : m_listed)
            archive.addFileNotThroughLink(f.path.filename().string(), f.path);
        archive.close();
    }
    syncFile(tmp);
    // What went into the archive must be what the item still holds.
    chkUnchanged(uploadPath);

    // The swap.  Set aside first, so that from here on a crash leaves either
    // the item under a hidden name with the archive not yet in place (the
    // next run restores the item) or the whole archive in place (the next
    // run removes the hidden item); never both to send.
    const fs::path unzipped = uploadPath;
    const fs::path hidden = hiddenItemPathFromPath(unzipped);
    const Platform& platform = *Platform::inst();
    if (int e = platform.renameInFolder(unzipped, hidden.filename().string()))
        throw Compress::ZipExc("Failed to set aside the zipped item \"" + unzipped.string() + "\" as \"" +
                               hidden.string() + "\": " + errnoText(e));
    killPointForTests("zip-item-hidden");
    if (int e = platform.renameInFolder(tmp, zip.filename().string())) {
        if (platform.renameInFolder(hidden, unzipped.filename().string()) != 0) {
            // The archive stays under its temporary name: it tells the next
            // run that the hidden item was never replaced.
            guardPath.clear();
            LOG_ERR("Uploader failed to restore the item " << unzipped << " set aside as " << hidden
                                                           << "; the next run restores it");
        }
        throw Compress::ZipExc("Failed to move the finished zip \"" + tmp.string() + "\" to \"" + zip.string() +
                               "\": " + errnoText(e));
    }
    guardPath.clear();
    killPointForTests("zip-archive-in-place");

    uploadPath = zip;
    m_target = zip;
    boost::system::error_code rec;
    removeTree(hidden, rec);
    if (rec) {
        LOG_ERR("Uploader failed to cleanup original item "
                << hidden << " that is now zipped into " << zip
                << ". Duplicate content upload (zipped and not zipped) quite possible! " << rec.message());
    }
    // From here on the attempt sends the archive.
    listSent(zip);
}
