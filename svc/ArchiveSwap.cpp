#include "ArchiveSwap.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "FolderAt.h"
#include "FsOps.h"
#include "KillPoint.h"
#include "Log.h"
#include "Platform.h"
#include "ZipExc.h"

namespace fs = boost::filesystem;

namespace {

// The archive swap's hidden names, "." + the item's name + a suffix, add no
// more to the item's name than its archive's ".zip" does, so that whatever
// archive name fits fits them too.  Earlier versions' longer suffixes are
// still recognised, so that what their crash left is mended as well.
const std::string TEMP_ZIP_SUFFIX = ".zp";     // the archive while it is written
const std::string HIDDEN_ITEM_SUFFIX = ".zd";  // the item while its archive takes its place
const std::string OLD_TEMP_ZIP_SUFFIX = ".zip.part";
const std::string OLD_HIDDEN_ITEM_SUFFIX = ".zipped";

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
    const fs::path zip = ArchiveSwap::zipPathFromPath(item);
    return {ArchiveSwap::tempZipPathFromZipPath(zip), item.parent_path() / ("." + zip.filename().string() + ".part")};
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
    const fs::path zip = ArchiveSwap::zipPathFromPath(item);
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

fs::path ArchiveSwap::zipPathFromPath(const fs::path& p) {
    return fs::path(p.string() + ".zip");
}

bool ArchiveSwap::archiveNameFits(const fs::path& p) {
    return p.filename().string().size() + 4 <= NAME_MAX;
}

fs::path ArchiveSwap::hiddenItemPathFromPath(const fs::path& item) {
    return item.parent_path() / ("." + item.filename().string() + HIDDEN_ITEM_SUFFIX);
}

bool ArchiveSwap::isHiddenItemName(const std::string& fileName) {
    return !hiddenItemNameOf(fileName).empty();
}

fs::path ArchiveSwap::tempZipPathFromZipPath(const fs::path& zip) {
    std::string item = zip.filename().string();
    if (endsWith(item, ".zip"))
        item.resize(item.size() - 4);
    return zip.parent_path() / ("." + item + TEMP_ZIP_SUFFIX);
}

bool ArchiveSwap::isTempZipName(const std::string& fileName) {
    return !itemNameOf(fileName, TEMP_ZIP_SUFFIX).empty() || !itemNameOf(fileName, OLD_TEMP_ZIP_SUFFIX).empty();
}

void ArchiveSwap::recoverInterruptedZips(const fs::path& spool) {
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

ArchiveSwap::ArchiveSwap(const fs::path& item)
    : m_item(item), m_zip(zipPathFromPath(item)), m_temp(tempZipPathFromZipPath(m_zip)) {
    boost::system::error_code ec;
    fs::file_status zipSt = fs::symlink_status(m_zip, ec);
    if (zipSt.type() == fs::status_error)
        throw fs::filesystem_error("Cannot examine the zip destination", m_zip, ec);
    if (fs::exists(zipSt)) {
        throw Compress::ZipExc("Destination zip \"" + m_zip.string() +
                               "\" already exists. Possible temporary name colusion. Failing current attempt");
    }
    fs::remove(m_temp);  // a crash's leftover would be added to, not replaced
}

ArchiveSwap::~ArchiveSwap() {
    if (!m_removeTemp)
        return;
    boost::system::error_code rec;
    fs::remove(m_temp, rec);
    if (rec)
        LOG_WARN("Uploader failed to cleanup after error the zip " << m_temp << ". " << rec.message());
}

fs::path ArchiveSwap::commit(const std::function<void()>& lastCheck) {
    if (int e = FsOps::syncPath(m_temp))
        throw Compress::ZipExc("Failed to flush zip file \"" + m_temp.string() + "\": " + errnoText(e));
    lastCheck();

    // Set aside first, so that from here on a crash leaves either the item
    // under a hidden name with the archive not yet in place (the next run
    // restores the item) or the whole archive in place (the next run
    // removes the hidden item); never both to send.
    const fs::path hidden = hiddenItemPathFromPath(m_item);
    const Platform& platform = *Platform::inst();
    if (int e = platform.renameInFolder(m_item, hidden.filename().string()))
        throw Compress::ZipExc("Failed to set aside the zipped item \"" + m_item.string() + "\" as \"" +
                               hidden.string() + "\": " + errnoText(e));
    killPointForTests("zip-item-hidden");
    if (int e = platform.renameInFolder(m_temp, m_zip.filename().string())) {
        if (platform.renameInFolder(hidden, m_item.filename().string()) != 0) {
            // The archive stays under its temporary name: it tells the next
            // run that the hidden item was never replaced.
            m_removeTemp = false;
            LOG_ERR("Uploader failed to restore the item " << m_item << " set aside as " << hidden
                                                           << "; the next run restores it");
        }
        throw Compress::ZipExc("Failed to move the finished zip \"" + m_temp.string() + "\" to \"" +
                               m_zip.string() + "\": " + errnoText(e));
    }
    m_removeTemp = false;
    killPointForTests("zip-archive-in-place");

    boost::system::error_code rec;
    removeTree(hidden, rec);
    if (rec) {
        LOG_ERR("Uploader failed to cleanup original item "
                << hidden << " that is now zipped into " << m_zip
                << ". Duplicate content upload (zipped and not zipped) quite possible! " << rec.message());
    }
    return m_zip;
}
