/*
 * Writes deflated entries into a new or existing archive through minizip. An entry goes through
 * openEntry, one or more writeEntry calls and closeEntry, in that order; the ways to add a file
 * all end in addOpenFile. The archive's directory is written when it is closed, so call close() to
 * learn of a failure there: the destructor closes too but drops the result. After close() the
 * handle is null and adding throws.
 */
#include "Zip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <boost/filesystem.hpp>

#include <zip.h>

#include "FolderAt.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;

namespace Compress {

namespace {

const size_t COPY_BUFFER = 1048576;

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// An archive holds its sources' content: a new one is born readable by its
// owner only (minizip's own fopen would make it as wide as the umask lets),
// exclusively, and never through a link at its name.
const mode_t NEW_ARCHIVE_MODE = 0600;

// Filled once and kept unchanged, as openArchive falls back on it.
const zlib_filefunc64_def& stdioFuncs() {
    static const zlib_filefunc64_def funcs = [] {
        zlib_filefunc64_def f;
        fill_fopen64_filefunc(&f);
        return f;
    }();
    return funcs;
}

voidpf ZCALLBACK openArchive(voidpf opaque, const void* filename, int mode) {
    // Existing archives keep minizip's own open; only creation is replaced.
    if (!(mode & ZLIB_FILEFUNC_MODE_CREATE))
        return stdioFuncs().zopen64_file(opaque, filename, mode);
    UniqueFd fd = createNewAt(AT_FDCWD, static_cast<const char*>(filename), NEW_ARCHIVE_MODE);
    // Null makes zipOpen2_64 fail, which the constructor reports.
    if (!fd.valid())
        return nullptr;
    // On success the FILE owns the descriptor and fd must let go, or it would be closed twice; on
    // failure fd still closes it.
    FILE* f = ::fdopen(fd.get(), "wb");
    if (f)
        fd.release();
    return f;
}

}  // namespace

// Entries of 0xFFFFFFFF bytes or more need zip64 sizes.
uint64_t Zip::zip64From = 0xFFFFFFFFull;

Zip::Zip(const fs::path& path_, int level_) : handle(nullptr), level(level_), path(path_) {
    // status() follows links, so a link to nothing counts as missing and takes the creation path.
    bool exists = fs::exists(fs::status(path));
    // A copy, because the next line replaces its open function; changing the shared table would
    // make openArchive call itself.
    zlib_filefunc64_def funcs = stdioFuncs();
    funcs.zopen64_file = openArchive;
    handle = zipOpen2_64(path.c_str(), exists ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr, &funcs);
    if (!handle)
        throw ZipExc("Failed to open zip file " + quoted(path.string()));
}

Zip::~Zip() {
    if (handle)
        zipClose(handle, nullptr);
}

void Zip::close() {
    if (!handle)
        return;
    void* h = handle;
    // Cleared before closing, so a failed close is not repeated by the destructor and a second
    // close() does nothing.
    handle = nullptr;
    if (zipClose(h, nullptr) != ZIP_OK)
        throw ZipExc("Failed to close zip file " + quoted(path.string()));
}

void Zip::openEntry(const std::string& nameInZip, bool zip64) {
    // The null test stands only here, so writeEntry and closeEntry rely on a successful openEntry
    // before them. No file information is passed: the entry does not carry the source's time or
    // mode.
    if (!handle || zipOpenNewFileInZip64(handle, nameInZip.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                         Z_DEFLATED, level, zip64 ? 1 : 0) != ZIP_OK)
        throw ZipExc("Zip failed to add file " + quoted(nameInZip));
}

void Zip::writeEntry(const std::string& nameInZip, const void* data, unsigned size) {
    if (zipWriteInFileInZip(handle, data, size) != ZIP_OK)
        throw ZipExc("Zip failed to write to file " + quoted(nameInZip));
}

void Zip::closeEntry(const std::string& nameInZip) {
    if (zipCloseFileInZip(handle) != ZIP_OK)
        throw ZipExc("Zip failed after writing the file " + quoted(nameInZip));
}

void Zip::addFile(const std::string& nameInZip, const fs::path& file) {
    // A failed fopen leaves null, which addOpenFile reports; the deleter is not run for null.
    std::unique_ptr<FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
    addOpenFile(nameInZip, file, in.get());
}

void Zip::addFileNotThroughLink(const std::string& nameInZip, const fs::path& file) {
    addOpenedFile(nameInZip, file, openRegularAt(AT_FDCWD, file.c_str()));
}

// Takes over fd. An invalid descriptor or a failed fdopen ends as a null stream and the same error
// as a file that would not open.
void Zip::addOpenedFile(const std::string& nameInZip, const fs::path& file, UniqueFd fd) {
    std::unique_ptr<FILE, FileClose> in;
    if (fd.valid()) {
        in.reset(::fdopen(fd.get(), "rb"));
        if (in)
            fd.release();
    }
    addOpenFile(nameInZip, file, in.get());
}

void Zip::addOpenFile(const std::string& nameInZip, const fs::path& file, FILE* in) {
    // The size is needed before the first byte, to choose zip64, and is found by seeking; a source
    // that cannot seek, such as a pipe, is refused.
    off_t size = -1;
    if (in && fseeko(in, 0, SEEK_END) == 0) {
        size = ftello(in);
        if (fseeko(in, 0, SEEK_SET) != 0)
            size = -1;
    }
    if (size < 0)
        throw ZipExc("Zip failed to open file " + quoted(file.string()) + " to add as " + quoted(nameInZip));

    openEntry(nameInZip, static_cast<uint64_t>(size) >= zip64From);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[COPY_BUFFER]);
    // A short piece ends the loop: 2621440 bytes go as 1048576, 1048576 and 524288. A file of
    // exactly 1048576 bytes takes a second piece of 0 bytes.
    for (;;) {
        size_t n = std::fread(buf.get(), 1, COPY_BUFFER, in);
        // An empty file still writes one piece, of no bytes.
        writeEntry(nameInZip, buf.get(), static_cast<unsigned>(n));
        if (n < COPY_BUFFER) {
            // A read error must not pass for the end of the file: the entry
            // would be cut short without a word.
            if (std::ferror(in))
                throw ZipExc("Zip failed to read file " + quoted(file.string()) + " to add as " + quoted(nameInZip));
            break;
        }
    }
    closeEntry(nameInZip);
}

void Zip::addFileFromData(const std::string& nameInZip, const void* data, unsigned size) {
    openEntry(nameInZip, false);
    writeEntry(nameInZip, data, size);
    closeEntry(nameInZip);
}

// Takes the directory's own files, not those of subdirectories, in no set order. The prefix is
// joined as it stands: "logs/" gives "logs/a.txt", "logs" gives "logsa.txt".
bool Zip::addFilesInDir(const fs::path& dir, const std::string& prefix, std::function<bool()> keepGoing) {
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const fs::path& entry = it->path();
        // Links are followed, so a link to a regular file is added with its target's content.
        if (!fs::is_regular_file(fs::status(entry)))
            continue;
        addFile(prefix + entry.filename().string(), entry);
        // Asked after each added file, not after skipped ones. Stopping keeps the entries written
        // so far, and returns false even when that file was the last.
        if (keepGoing && !keepGoing())
            return false;
    }
    return true;
}

}  // namespace Compress
