/*
 * Takes a snapshot of each disk file queued for a send and, once told that the send is confirmed,
 * deletes the files that still match it. The constructor has to run while the queue is still
 * filled; removeConfirmed() examines each path again, compares the result with the snapshot and
 * unlinks on a match. A dropped folder comes last, because rmdir works only on an empty one. A
 * failed removal is logged and the loop goes on to the next file.
 */
#include "MovedItem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "Log.h"

namespace fs = boost::filesystem;

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The path library's own text for a failed removal: operation, reason and
// path.
std::string removalError(const char* what, const fs::path& p, int err) {
    // The exception is built only for its what() text and is not thrown.
    return fs::filesystem_error(what, p, boost::system::error_code(err, boost::system::system_category())).what();
}

// lstat does not follow links, so a dangling link still counts as something there, although
// factsOf() fails on it.
bool nothingAt(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

void warnRemovalFailed(const std::string& error) {
    LOG_WARN("File drop failed to remove the local file after sending it to the service. " << error);
}

}  // namespace

bool MovedItem::Facts::operator==(const Facts& o) const {
    // The change time catches a rewrite that keeps the size and sets the modification time back:
    // the other four facts then match, ctime does not.
    return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime);
}

bool MovedItem::factsOf(const fs::path& p, Facts& facts) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    facts.dev = st.st_dev;
    facts.ino = st.st_ino;
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.mtime = st.st_mtim;
    facts.ctime = st.st_ctim;
    return true;
}

MovedItem::MovedItem(const fs::path& item, const std::deque<Ipc::FileDrop::FileInf>& queued) : m_item(item) {
    boost::system::error_code ec;
    // With the error code overload a failed check gives false instead of throwing, and the item is
    // then treated as no folder.
    m_folder = fs::is_directory(item, ec);
    for (const Ipc::FileDrop::FileInf& f : queued) {
        if (!f.memContent.empty())
            continue;
        SentFile sent;
        sent.path = f.path;
        // The request sends `size` bytes: a file of another size by now is
        // not what the service will get.
        sent.intact = factsOf(f.path, sent.facts) && sent.facts.size == f.size;
        m_files.push_back(std::move(sent));
    }
}

void MovedItem::removeConfirmed(const Settings& settings) const {
    for (const SentFile& f : m_files) {
        Facts now;
        const bool present = factsOf(f.path, now);
        if (!present && f.intact && nothingAt(f.path))
            continue;  // gone already: nothing left to remove
        if (!f.intact || !present || now != f.facts) {
            LOG_INFO("File drop kept " << f.path << ": it changed after it was read for sending");
            continue;
        }
        if (settings.isIgnoredExtension(f.path)) {
            LOG_INFO("File drop kept " << f.path << ": its type is ignored");
            continue;
        }
        // A file that vanished since factsOf() looked at it counts as removed.
        if (::unlink(f.path.c_str()) != 0 && errno != ENOENT)
            warnRemovalFailed(removalError("boost::filesystem::remove", f.path, errno));
    }
    if (!m_folder)
        return;
    if (::rmdir(m_item.c_str()) == 0)
        return;
    // POSIX lets rmdir report a folder that is not empty with either code.
    if (errno == ENOTEMPTY || errno == EEXIST)
        LOG_INFO("File drop kept the folder " << m_item << ": it still holds entries that were not sent");
    else
        warnRemovalFailed(removalError("boost::filesystem::remove", m_item, errno));
}
