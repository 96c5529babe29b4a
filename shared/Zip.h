#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "UniqueFd.h"
#include "ZipExc.h"

namespace Compress {

// Writer of one ZIP archive (on minizip).  Entries are deflated at the
// level given, without time stamp, attributes, extra fields or comments; an
// entry from a source of 4,294,967,295 bytes or more carries zip64
// information.  The archive is complete only after close() has succeeded:
// an archive whose close failed is damaged and must not be used.  One thread
// at a time.
class Zip {
public:
    // Sources of this many bytes or more are written with zip64 information:
    // 4,294,967,295.  A test seam: tests lower it to get zip64 entries from
    // small files.
    static uint64_t zip64From;

    // Takes: the archive's path (a new archive when nothing is there, else the
    // existing archive, to add entries after its old ones) and the deflate
    // level (-1: zlib's default).  A new archive is created exclusively,
    // mode 0600 whatever the umask, never through a link (a dangling link
    // at the path fails the open).  Throws ZipExc "Failed to open zip file
    // "<path>"" when it cannot be opened (a file there that is no ZIP archive
    // included), boost::filesystem::filesystem_error when the path's status
    // cannot be read.
    Zip(const boost::filesystem::path& path, int level);

    // Closes an archive still open, ignoring the result: only clean-up.  An
    // archive not closed with close() is not to be relied on.
    ~Zip();
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    // Writes the central directory and closes the file.  Afterwards nothing
    // can be added; a second call does nothing.  Throws ZipExc "Failed to
    // close zip file "<path>"" when a write or the close fails (a full disk,
    // an I/O error): the file is then no sound archive.
    void close();

    // Takes: the entry's name and a file.  Adds the file's content as that
    // entry, streamed through a 1 MiB buffer.  Throws ZipExc: "Zip failed to
    // open file "<file>" to add as "<name>"" when the file cannot be opened
    // or measured, "Zip failed to read file "<file>" to add as "<name>""
    // when reading it fails, "Zip failed to add file "<name>"" when the
    // entry cannot be started (also after close()), "Zip failed to write to
    // file "<name>"" when writing fails, "Zip failed after writing the file
    // "<name>"" when the entry cannot be finished.
    void addFile(const std::string& nameInZip, const boost::filesystem::path& file);

    // addFile for a file in a folder that others may still change: the file
    // is opened without following a link and must be a regular file, so a
    // link put in its place never makes the archive carry the link's
    // target.  A link or anything but a regular file fails as a file that
    // cannot be opened.
    void addFileNotThroughLink(const std::string& nameInZip, const boost::filesystem::path& file);

    // addFile for a file the caller opened (openRegularAt) and checked:
    // `fd` (invalid: the file could not be opened) is read from its start
    // and closed; `file` names it in errors.
    void addOpenedFile(const std::string& nameInZip, const boost::filesystem::path& file, UniqueFd fd);

    // Takes: the entry's name and `size` bytes at `data`.  Adds them as that
    // entry (never with zip64 information).  Throws ZipExc with the texts of
    // addFile for starting, writing and finishing the entry.
    void addFileFromData(const std::string& nameInZip, const void* data, unsigned size);

    // Takes: a folder, a prefix for the entry names, and a function asked
    // after each added file whether to go on (may be empty).  Adds each
    // regular file (links followed) at the top level of `dir`, in listing
    // order, as prefix + file name; other entries are skipped.  Returns:
    // false when keepGoing stopped the walk, true otherwise.  Throws the
    // errors of addFile, and boost::filesystem::filesystem_error when the
    // folder cannot be listed or an entry's status cannot be read.
    bool addFilesInDir(const boost::filesystem::path& dir, const std::string& prefix, std::function<bool()> keepGoing);

private:
    // Adds the content of `in` (null: the file could not be opened), read
    // from its start; `file` names it in errors.
    void addOpenFile(const std::string& nameInZip, const boost::filesystem::path& file, FILE* in);
    void openEntry(const std::string& nameInZip, bool zip64);
    void writeEntry(const std::string& nameInZip, const void* data, unsigned size);
    void closeEntry(const std::string& nameInZip);

    void* handle;  // minizip's archive, null once closed
    int level;
    boost::filesystem::path path;
};

}  // namespace Compress
