#include "FileDropCmd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "FolderAt.h"
#include "FsOps.h"
#include "Log.h"

namespace fs = boost::filesystem;

namespace Ipc {

namespace {

// Built on first use: the reserved extension is a static of another source.
const std::string& TEMP_EXT() {
    static const std::string ext = "." + Settings::RESERVED_IGNORED_EXT;
    return ext;
}
const char* const TEMP_DIR_STEM = "tmp";
const unsigned NUMBERED_TRIES = 10;
const unsigned RANDOM_TRIES = 999;

// Makes the test that nothing exists at a candidate name and the creation
// (or renaming) that follows one step among the threads of this process.
// The steps themselves never replace anything, so other processes cannot
// make two drops share a name either.
boost::mutex& g_mutexUniPath() {
    static boost::mutex m;
    return m;
}

// One try at a candidate path: true when the path is ours now.
typedef std::function<bool(const fs::path& candidate)> CreateStep;

fs::path createUniName(const fs::path& dir, const std::string& stem, unsigned n, const std::string& ext) {
    if (n == 0)
        return dir / (stem + ext);
    return dir / (stem + "_" + std::to_string(n) + ext);
}

// Returns: the first candidate name for which `create` succeeds: stem+ext,
// then stem_1+ext to stem_9+ext, then up to 999 random numbers; the empty
// path when every try failed.  Logs nothing: a temporary item that cannot
// be made is the refusal of its drop, which is logged where its peer is
// known.
fs::path createUniquePath(const fs::path& dir, const std::string& stem, const std::string& ext,
                          const CreateStep& create) {
    std::random_device rd("default");
    unsigned long seed = rd() % 2147483647UL;
    std::minstd_rand0 gen(seed == 0 ? 1 : seed);
    std::uniform_int_distribution<unsigned int> dist(1, std::numeric_limits<unsigned int>::max());
    // Any failure counts as a taken name: the next one is tried.
    const FsOps::ClaimedName got = FsOps::claimFreeName(
        NUMBERED_TRIES + RANDOM_TRIES,
        [&](unsigned n) { return createUniName(dir, stem, n < NUMBERED_TRIES ? n : dist(gen), ext).string(); },
        [&create](const std::string& candidate) {
            return create(candidate) ? FsOps::NameClaim::claimed : FsOps::NameClaim::taken;
        });
    return got.name;
}

// A dropped document is its sender's alone: the incoming folder is open to
// every local account, so what the service makes there is born readable by
// its owner only and never opened up afterwards.
const mode_t DROP_FILE_MODE = 0600;
const mode_t DROP_DIR_MODE = 0700;

// Creates the folder, held open in `fd`.  A folder made in a set-group-id
// folder (the incoming folder is one) takes the bit over whatever mkdir was
// given; it is cleared, which only narrows the folder.
bool createEmptyDir(const fs::path& out, UniqueFd& fd) {
    boost::lock_guard<boost::mutex> lock(g_mutexUniPath());
    // mkdir never follows a link and fails on anything already there.
    if (!FsOps::isFreeName(AT_FDCWD, out.string()) || ::mkdir(out.c_str(), DROP_DIR_MODE) != 0)
        return false;
    fd.reset(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 &&
        ((st.st_mode & 07777) == DROP_DIR_MODE || ::fchmod(fd.get(), DROP_DIR_MODE) == 0))
        return true;
    // Never left behind with the bit: the empty folder is a failed try.
    fd.reset();
    ::rmdir(out.c_str());
    return false;
}

// Creates the file exclusively, never through a link, and keeps it open in
// `fd`.
bool createEmptyFile(const fs::path& out, UniqueFd& fd) {
    boost::lock_guard<boost::mutex> lock(g_mutexUniPath());
    if (!FsOps::isFreeName(AT_FDCWD, out.string()))
        return false;
    fd.reset(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DROP_FILE_MODE));
    return fd.valid();
}

// Renames `from` to `out` without ever replacing what is there.  On a file
// system without the flag of such renames, the look under the lock is what
// keeps this process's drops apart.
bool renameTo(const fs::path& from, const fs::path& out) {
    boost::lock_guard<boost::mutex> lock(g_mutexUniPath());
    return FsOps::isFreeName(AT_FDCWD, out.string()) &&
           FsOps::renameNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, out.c_str()) == 0;
}

// The stem and extension of a file name: the extension runs from the last dot
// to the end (a name whose only dot is its first character is all extension).
void splitName(const std::string& name, std::string& stem, std::string& ext) {
    ext = Settings::fileNameExt(name);
    stem = name.substr(0, name.size() - ext.size());
}

uint64_t posOf(const FileDrop::FileInf& f) {
    return static_cast<uint64_t>(static_cast<std::streamoff>(f.pos));
}

}  // namespace

FileDrop::FileDrop(std::shared_ptr<CmdProcessorI> processor, const fs::path& path)
    : CmdQuodraBase(TAG, std::move(processor)), path(path) {}

FileDrop::~FileDrop() {
    discardTempItem();
}

const char* FileDrop::name() const {
    return "\"Drop File\"";
}

void FileDrop::onTransferError(std::string text) {
    discardTempItem();
    CmdQuodraBase::onTransferError(std::move(text));
}

void FileDrop::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

void FileDrop::growChunkBuf(size_t n) {
    if (chunkBufSize < n) {
        chunkBuf.reset(new unsigned char[n]);
        chunkBufSize = n;
    }
}

// ---- client --------------------------------------------------------------------

void FileDrop::addMemFile(const std::string& name, std::string content) {
    FileInf f;
    f.path = name;
    f.size = content.size();
    f.memContent = std::move(content);
    files.push_back(std::move(f));
}

bool FileDrop::prepareReq() {
    auto add = [this](const fs::path& p) {
        // Links are followed, as a dropped name means what it shows; a fifo
        // must not hold the client up.
        UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            throw fs::filesystem_error("Cannot open", p,
                                       boost::system::error_code(errno, boost::system::system_category()));
        FileFacts facts = FileFacts::ofOpen(fd.get(), p.filename().string());
        if (facts.type != FileFacts::Type::regular)
            throw fs::filesystem_error("Not a regular file", p,
                                       boost::system::errc::make_error_code(boost::system::errc::not_supported));
        if (facts.writer == FileFacts::Writer::writing)
            throw FileChanged(stillWrittenText(p));
        if (facts.size == 0) {
            LOG_WARN("Ipc " << name() << " request with empty file. " << p << " skipped!");
            return;
        }
        FileInf f;
        f.path = p;
        f.size = facts.size;
        f.facts = std::move(facts);
        files.push_back(std::move(f));
    };
    if (fs::is_directory(fs::status(path))) {
        for (fs::directory_iterator it(path), end; it != end; ++it) {
            const fs::path entry = it->path();
            if (fs::is_directory(fs::status(entry)))
                LOG_WARN("Ipc " << name() << " request with sub-folders is not supported. " << entry << " skipped!");
            else
                add(entry);
        }
    } else {
        add(path);
    }
    return !files.empty();
}

json::Object FileDrop::serializeReq() const {
    json::Array list;
    for (const FileInf& f : files) {
        json::Object item;
        item.setAt("name", json::Value(f.path.filename().string()));
        item.setAt("size", json::Value(f.size));
        list.push_back(item);
    }
    json::Object doc;
    doc.setAt("files", list);
    return doc;
}

void FileDrop::sendReqDone() {
    m_listSent = true;
    sendFilesContent();
}

bool FileDrop::canBeRefusedEarly() const {
    return m_listSent;
}

bool FileDrop::takeEarlyRefusal(const json::Object& doc) {
    if (!m_listSent)
        return false;
    bool placed = false;
    std::string text;
    okMsgFromDoc(doc, placed, text);
    // A confirmation of bytes the service cannot have read yet is no answer.
    if (placed)
        return false;
    ok = false;
    msg = std::move(text);
    return true;
}

bool FileDrop::endsConnection() const {
    return !ok;
}

void FileDrop::sendFilesContent() {
    if (files.empty()) {
        JsonCmdBase::sendReqDone();
        return;
    }
    std::shared_ptr<CmdI> self = shared_from_this();
    FileInf& f = files.front();
    const uint64_t offset = posOf(f);
    const uint64_t remaining = f.size - offset;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, CHUNK_SIZE));
    growChunkBuf(chunk);
    if (!f.memContent.empty()) {
        std::memcpy(chunkBuf.get(), f.memContent.data() + offset, chunk);
    } else if (!readChunk(f, offset, chunk)) {
        return;
    }
    if (chunk == remaining) {
        LOG_TRACE("Ipc finalizing the transfer of " << f.path);
        files.pop_front();
    } else {
        f.pos += static_cast<std::streamoff>(chunk);
    }
    broker->sendRaw(self, chunkBuf.get(), chunk, [this, self] { sendFilesContent(); });
}

bool FileDrop::readChunk(const FileInf& f, uint64_t offset, size_t chunk) {
    // No file stays open between chunks: each chunk opens its source anew,
    // and what was opened must still be the file first looked at.
    UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        onTransferError("Failed to open " + f.path.string());
        return false;
    }
    size_t got = 0;
    while (got < chunk) {
        const ssize_t n = ::pread(fd.get(), chunkBuf.get() + got, chunk - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (m_afterChunkRead)
        m_afterChunkRead(f, offset, chunk);
    // Looked at after the read: bytes read while nothing changed are the
    // file's bytes as first seen.
    const FileFacts now = FileFacts::ofOpen(fd.get(), f.facts.name);
    if (!now.sameFileAs(f.facts) || now.writer == FileFacts::Writer::writing) {
        LOG_WARN("Ipc " << name() << " request stopped: " << f.path << " changed while it was sent");
        onTransferError(changedText(f.path));
        return false;
    }
    if (got != chunk) {
        onTransferError("Failed to read " + f.path.string());
        return false;
    }
    return true;
}

std::string FileDrop::stillWrittenText(const fs::path& p) {
    return "\"" + p.string() + "\" is still being written";
}

std::string FileDrop::changedText(const fs::path& p) {
    return "\"" + p.string() + "\" changed while it was being sent; it was not handed over";
}

void FileDrop::deserializeResp(const json::Object& doc) {
    okMsgFromDoc(doc, ok, msg);
}

// ---- service -------------------------------------------------------------------

void FileDrop::deserializeReq(const json::Object& doc) {
    // Every element is judged before anything is created.
    uint64_t total = 0;
    const std::vector<ListedFile> items = judgeList(doc, total);
    chkSpaceFor(total);
    if (items.size() == 1)
        createTempFile(items[0]);
    else
        createTempFolder(items);
}

std::vector<FileDrop::ListedFile> FileDrop::judgeList(const json::Object& doc, uint64_t& total) {
    json::Value jFiles = doc["files"];
    const json::Array& list = jFiles.asArray();
    std::vector<ListedFile> items;
    std::set<std::string> names;
    total = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        json::Value jItem = list.at(i);
        const json::Object& item = jItem.asObject();
        json::Value jName = item["name"];
        json::Value jSize = item["size"];
        const std::string received = jName.c_str();
        const json_int_t size = jSize.asInt();

        // Only the last component of what the peer sent names the file.
        const std::string name = fs::path(received).filename().string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            throw json::Exc("Ipc drop refused: file name " + std::to_string(i) + " is not a plain name");
        if (!names.insert(name).second)
            throw json::Exc("Ipc drop refused: file name " + std::to_string(i) + " is listed twice");
        if (size < 0)
            throw json::Exc("Ipc drop refused: negative size of file " + std::to_string(i));
        const uint64_t usize = static_cast<uint64_t>(size);
        if (usize > std::numeric_limits<uint64_t>::max() - total)
            throw json::Exc("Ipc drop refused: total size overflows");
        total += usize;
        items.push_back({received, name, usize});
    }
    return items;
}

void FileDrop::chkSpaceFor(uint64_t total) const {
    boost::system::error_code ec;
    const fs::space_info space = fs::space(path, ec);
    if (ec)
        throw RequestRefused("The service cannot take this drop: the free space of its incoming folder is unknown, " +
                             ec.message());
    if (total > space.available)
        throw RequestRefused("The service cannot take this drop: it holds " + std::to_string(total) +
                             " bytes, and only " + std::to_string(space.available) +
                             " bytes are available in the service's incoming folder");
}

void FileDrop::createTempFile(const ListedFile& item) {
    std::string stem, ext;
    splitName(item.name, stem, ext);
    UniqueFd fd;
    fs::path temp = createUniquePath(path, stem, ext + TEMP_EXT(),
                                     [&fd](const fs::path& out) { return createEmptyFile(out, fd); });
    if (temp.empty())
        throw RequestRefused("Svc failed to create temp file for " + Log::quotedName(item.received));
    m_tempItem = temp;
    m_fd = std::move(fd);
    m_fdItem = 0;
    FileInf f;
    f.path = temp;
    f.size = item.size;
    files.push_back(std::move(f));
}

void FileDrop::createTempFolder(const std::vector<ListedFile>& items) {
    // The folder is held open: its files are made inside it even if its
    // name were moved or replaced meanwhile.
    UniqueFd dirFd;
    fs::path temp = createUniquePath(path, TEMP_DIR_STEM, TEMP_EXT(),
                                     [&dirFd](const fs::path& out) { return createEmptyDir(out, dirFd); });
    if (temp.empty())
        throw RequestRefused("Svc failed to create temp file for " + std::string(TEMP_DIR_STEM) + TEMP_EXT());
    m_tempItem = temp;
    m_dirFd = std::move(dirFd);
    path = temp;
    for (const ListedFile& item : items) {
        FileInf f;
        f.path = path / item.name;
        f.size = item.size;
        files.push_back(std::move(f));
    }
}

bool FileDrop::takeRefusal(const std::string& text) {
    ok = false;
    msg = text;
    return true;
}

void FileDrop::readReqDone() {
    uint64_t total = 0;
    for (const FileInf& f : files)
        total += f.size;
    std::shared_ptr<CmdI> self = shared_from_this();
    broker->whenRoomFor(self, std::min<uint64_t>(total, CHUNK_SIZE), [this, self](ByteBudget::Charge room) {
        m_chunkCharge = std::move(room);
        readFilesContent();
    });
}

// The file stays open after its sync, until the next one is open or the
// temporary item has its final name: a run's start removes what a killed
// drop left under a temporary name unless a process still writes it, and
// the open descriptor is what tells it that this drop is still alive.
bool FileDrop::finishFile() {
    if (!m_fd.valid())
        return true;
    // The reply may make the client delete its own copy: the bytes must be
    // on the disk first.
    if (::fsync(m_fd.get()) == 0)
        return true;
    onTransferError("Ipc Failed to write to " + Log::quotedName(files[m_fdItem].path.string()));
    return false;
}

void FileDrop::readFilesContent() {
    auto it = std::find_if(files.begin(), files.end(), [](const FileInf& f) { return posOf(f) < f.size; });
    if (it == files.end()) {
        if (!finishFile())
            return;
        if (m_dirFd.valid())
            FsOps::syncFolder(m_dirFd.get());  // a failure costs only durability
        chunkBuf.reset();
        chunkBufSize = 0;
        m_chunkCharge.reset();
        JsonCmdBase::readReqDone();
        return;
    }
    const size_t idx = static_cast<size_t>(it - files.begin());
    if (!m_fd.valid() || m_fdItem != idx) {
        // A file inside the temporary folder is made by its first chunk;
        // the one before was synced by its last and is closed only once
        // this one is open.
        m_fd.reset(::openat(m_dirFd.get(), it->path.filename().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DROP_FILE_MODE));
        if (!m_fd.valid()) {
            onTransferError("Ipc Failed to open " + Log::quotedName(it->path.string()));
            return;
        }
        m_fdItem = idx;
    }

    const uint64_t remaining = it->size - posOf(*it);
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, CHUNK_SIZE));
    const bool itemDone = chunk == remaining;
    if (itemDone)
        LOG_TRACE("Ipc finalizing the transfer of " << Log::quotedName(it->path.string()));
    const off_t offset = static_cast<off_t>(posOf(*it));
    it->pos += static_cast<std::streamoff>(chunk);
    growChunkBuf(chunk);

    std::shared_ptr<CmdI> self = shared_from_this();
    broker->readRaw(self, chunkBuf.get(), chunk, [this, self, idx, offset, chunk, itemDone] {
        if (!writeAll(m_fd.get(), chunkBuf.get(), chunk)) {
            onTransferError("Ipc Failed to write to " + Log::quotedName(files[idx].path.string()));
            return;
        }
        // Starts the disk writes of this chunk now, while the next ones
        // arrive, so the fsync before the answer has little left to wait
        // for.  Only a hint: that fsync is what reports a failed write.
        ::sync_file_range(m_fd.get(), offset, static_cast<off_t>(chunk), SYNC_FILE_RANGE_WRITE);
        if (itemDone && !finishFile())
            return;
        readFilesContent();
    });
}

void FileDrop::setResp() {
    if (refusedEarly)
        return;  // the refusal is the reply; nothing was received
    const fs::path target = files.size() == 1 ? files.front().path : path;
    ok = !m_tempItem.empty() && removeExtension(target);
    // Only now: until its rename the open file marks the item as written.
    m_fd.reset();
    m_dirFd.reset();
    if (ok) {
        m_tempItem.clear();
        FsOps::syncFolderOf(target);  // a failure costs only durability
    } else {
        msg = "Service file operation failed. Please contact customer service for help";
        discardTempItem();
    }
}

json::Object FileDrop::serializeResp() const {
    return okMsgToDoc(ok, msg);
}

bool FileDrop::removeExtension(const fs::path& tempItem) {
    const std::string tempName = tempItem.filename().string();
    const std::string base = tempName.substr(0, tempName.size() - Settings::fileNameExt(tempName).size());
    std::string stem, ext;
    splitName(base, stem, ext);
    fs::path result = createUniquePath(tempItem.parent_path(), stem, ext,
                                       [&tempItem](const fs::path& out) { return renameTo(tempItem, out); });
    if (result.empty())
        LOG_ERR("Ipc Failed too many times to create temp file item " << Log::quotedName(stem + ext));
    return !result.empty();
}

void FileDrop::discardTempItem() {
    m_fd.reset();
    m_dirFd.reset();
    if (m_tempItem.empty())
        return;
    boost::system::error_code ec;
    removeTree(m_tempItem, ec);
    if (ec)
        LOG_WARN("Ipc " << name() << " failed to remove " << Log::quotedName(m_tempItem.string()) << ": "
                        << ec.message());
    m_tempItem.clear();
}

}  // namespace Ipc
