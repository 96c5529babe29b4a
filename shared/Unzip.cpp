/*
 * Reads entries out of an archive through one minizip handle. That handle carries a current entry,
 * which locating, opening and listing all move, so calls on one object must not overlap.
 * getFileData does the reading: locate, ask the size, open, read in pieces, close; the two
 * "existing" getters build on it and turn a missing entry into an exception. filePathsWithPrefix
 * walks the directory of the archive without opening an entry.
 */
#include "Unzip.h"

#include <algorithm>

#include <unzip.h>

namespace fs = boost::filesystem;

namespace Compress {

const std::string Unzip::ROOT_FILES_PREFIX = "*";

namespace {

// minizip reads at most this much per call (its count is 32-bit, its result
// a signed int).
const uint64_t READ_PIECE = 1u << 30;

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Closes the open entry on the way out of a failed read.
class OpenEntry {
public:
    explicit OpenEntry(void* h) : m_h(h) {}
    // The close result is dropped here, since the read error already on its way is the one to
    // report.
    ~OpenEntry() {
        if (m_h)
            unzCloseCurrentFile(m_h);
    }
    OpenEntry(const OpenEntry&) = delete;
    OpenEntry& operator=(const OpenEntry&) = delete;
    // Closes the entry now; minizip checks the CRC here.
    int close() {
        // Cleared before closing, so the destructor does not close a second time when the caller
        // throws on the result.
        void* h = m_h;
        m_h = nullptr;
        return unzCloseCurrentFile(h);
    }

private:
    void* m_h;
};

}  // namespace

Unzip::Unzip(const fs::path& path) : handle(unzOpen2_64(path.c_str(), nullptr)) {
    if (!handle)
        throw ZipExc("Failed to open unzip file " + quoted(path.string()));
}

Unzip::~Unzip() {
    unzClose(handle);
}

bool Unzip::getFileData(const std::string& name, MemBuffer<>& buf) {
    if (unzLocateFile(handle, name.c_str(), 0) != UNZ_OK)
        return false;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw ZipExc("Unzip failed to get info for file " + quoted(name));
    if (unzOpenCurrentFile(handle) != UNZ_OK)
        throw ZipExc("Unzip failed to open file " + quoted(name));
    // Made only once the open has succeeded, so an entry that never opened is not closed.
    OpenEntry entry(handle);

    uint64_t size = info.uncompressed_size;
    // Matters where size_t is 32 bits: the array size would otherwise be cut and the reads would
    // run past it.
    if (size > SIZE_MAX)
        throw ZipExc("Unzip failed to read file " + quoted(name));
    // Only len counts as capacity. A buffer of 100 read with a 40-byte entry keeps its array but
    // leaves with len 40, so a 60-byte entry after it gets a new array.
    if (buf.len < size) {
        buf.data.reset(new unsigned char[size]);
        buf.len = size;
    }
    uint64_t done = 0;
    while (done < size) {
        unsigned piece = static_cast<unsigned>(std::min(size - done, READ_PIECE));
        int n = unzReadCurrentFile(handle, buf.get() + done, piece);
        // A result of 0 means the data ended before the stated size; without this test the loop
        // would never finish.
        if (n <= 0)
            throw ZipExc("Unzip failed to read file " + quoted(name));
        done += static_cast<unsigned>(n);
    }
    if (entry.close() != UNZ_OK)
        throw ZipExc("Unzip failed after reading file " + quoted(name));
    // A longer buffer of the caller's tells how much of it is the entry.
    buf.len = size;
    return true;
}

MemBuffer<> Unzip::getExisitingFileData(const std::string& name) {
    MemBuffer<> buf;
    if (!getFileData(name, buf))
        throw ZipExc("Unzip could not find \"existing\" file " + quoted(name));
    return buf;
}

std::string Unzip::getExistingFileStrData(const std::string& name) {
    MemBuffer<> buf = getExisitingFileData(name);
    return std::string(buf.chars(), buf.len);
}

std::vector<std::string> Unzip::filePathsWithPrefix(const std::string& prefix) {
    std::vector<std::string> names;
    std::vector<char> nameBuf;
    int err = unzGoToFirstFile(handle);
    while (err == UNZ_OK) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            throw ZipExc("Unzip failed to get paths for prefix " + quoted(prefix));
        // The first query gives the name's length, the second fetches the name. The buffer only
        // grows and may hold no ending zero, hence the string is built from the length.
        if (nameBuf.size() < info.size_filename)
            nameBuf.resize(info.size_filename);
        if (unzGetCurrentFileInfo64(handle, nullptr, nameBuf.data(), static_cast<uLong>(nameBuf.size()), nullptr, 0,
                                    nullptr, 0) != UNZ_OK)
            throw ZipExc("Unzip failed to get file path for prefix " + quoted(prefix));
        std::string name(nameBuf.data(), info.size_filename);
        // For "*", "a.txt" is kept and "dir/a.txt" is not. Otherwise compare() looks at no more
        // than the prefix's length, and a name shorter than the prefix does not match.
        bool keep = prefix == ROOT_FILES_PREFIX ? name.find_first_of("/\\") == std::string::npos
                                                : name.compare(0, prefix.size(), prefix) == 0;
        if (keep)
            names.push_back(std::move(name));
        err = unzGoToNextFile(handle);
    }
    // Any other stop is an error, so a partial list is never returned.
    if (err != UNZ_END_OF_LIST_OF_FILE)
        throw ZipExc("Unzip failed to enumerate prefix " + quoted(prefix));
    return names;
}

}  // namespace Compress
