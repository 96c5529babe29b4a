#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "MemBuffer.h"
#include "ZipExc.h"

namespace Compress {

// Reader of single entries of one ZIP archive (on minizip).  One thread at a
// time.
class Unzip {
public:
    // As the prefix of filePathsWithPrefix: the entries at the top level.
    static const std::string ROOT_FILES_PREFIX;

    // Takes: the archive's path.  Throws ZipExc "Failed to open unzip file
    // "<path>"" when it cannot be opened as an archive.
    explicit Unzip(const boost::filesystem::path& path);
    ~Unzip();
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    // Takes: an entry name (exact, case-sensitive) and a buffer.  Reads the
    // entry's bytes into the buffer: a buffer shorter than the entry gets a
    // new array of the entry's size; a longer one is reused.  Either way
    // buf.len is then the entry's size, the number of bytes read.  Returns:
    // false (buffer untouched) when the archive has no such entry.  Throws
    // ZipExc "Unzip failed to get info for file "<name>"", "Unzip failed to
    // open file "<name>"", "Unzip failed to read file "<name>"" (short or
    // failed read) or "Unzip failed after reading file "<name>"" (a CRC
    // mismatch included); std::bad_alloc when the entry does not fit in
    // memory.
    bool getFileData(const std::string& name, MemBuffer<>& buf);

    // Returns: exactly the entry's bytes.  Throws ZipExc "Unzip could not
    // find "existing" file "<name>"" for a missing entry, and the errors of
    // getFileData.
    MemBuffer<> getExisitingFileData(const std::string& name);

    // The same bytes as a string.
    std::string getExistingFileStrData(const std::string& name);

    // Returns: the names of the entries that begin with `prefix` (the empty
    // prefix: all), or for ROOT_FILES_PREFIX those without a slash or
    // backslash, in archive order.  Throws ZipExc "Unzip failed to get paths
    // for prefix "<prefix>"", "Unzip failed to get file path for prefix
    // "<prefix>"" or "Unzip failed to enumerate prefix "<prefix>"".
    std::vector<std::string> filePathsWithPrefix(const std::string& prefix);

private:
    void* handle;  // minizip's archive
};

}  // namespace Compress
