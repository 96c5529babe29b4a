#pragma once

// Tag 10: one dropped file, or the top-level files of one dropped folder with
// files that exist only in memory, carried from the client into the
// service's incoming folder.  The request half is {"files": [{"name",
// "size"}, ...]}; the raw bytes of every listed file follow it, item after
// item, without any framing.  The reply is ok/msg.
//
// A list the service refuses for want of room (or of a temporary item) is
// answered at once, before any byte is read, by a refusal (ok false, msg
// its reason); the service then reads nothing more of the connection.  The
// client takes that refusal even while it is still sending the bytes, stops
// there and ends the connection: it is the one reply taken before the
// request is whole, as it can only make the drop fail.
//
// On the service the bytes go into a temporary item whose name ends in
// ".noqd" (always ignored): a file when exactly one file is listed, else a
// folder.  setResp() then gives it its final, unique name.  A drop that
// fails, is cut off or cannot be placed leaves nothing behind.

#include <cstdint>
#include <deque>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "FileLook.h"
#include "IpcCmdsQuodra.h"
#include "UniqueFd.h"

namespace Ipc {

class FileDrop : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 10;
    // Largest piece of file bytes written or read at once.
    static constexpr size_t CHUNK_SIZE = 1048576;

    // One item of the transfer.
    struct FileInf {
        // Client: the file to read, or the name of an in-memory item.
        // Service: the file to write.
        boost::filesystem::path path;
        uint64_t size = 0;
        // Bytes already handed to the connection (client) or taken from it
        // (service).
        std::streampos pos = 0;
        // The bytes of an in-memory item; empty: read from `path`.
        std::string memContent;
        // Client: the file as prepareReq() found it; every chunk sent must
        // still come from that very file.
        FileFacts facts;
    };

    // Client: a file that is being written, or was written to while it was
    // sent.  what() names the file.
    class FileChanged : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Client: the dropped file or folder.  Service: the incoming folder, then
    // the temporary folder when the request does not list exactly one file.
    boost::filesystem::path path;
    std::deque<FileInf> files;
    bool ok = false;
    std::string msg;
    // The buffer of one chunk, grown to the largest chunk met.
    std::unique_ptr<unsigned char[]> chunkBuf;
    size_t chunkBufSize = 0;

    // Test seam: when set, the client calls it for every chunk of a file
    // read from disk (`chunk` bytes at `offset` of `f`, in chunkBuf),
    // after the read and before the file is checked against its facts, on
    // the connection's thread.  Empty in the program.
    std::function<void(const FileInf& f, uint64_t offset, size_t chunk)> m_afterChunkRead;

    // Takes: the processor and the dropped item (client) or the incoming
    // folder (service).
    FileDrop(std::shared_ptr<CmdProcessorI> processor, const boost::filesystem::path& path);

    // Service: removes the temporary item of a drop that was never placed.
    ~FileDrop() override;

    // Returns: "\"Drop File\"".
    const char* name() const override;
    int reqTimeoutId() const override { return Timeouts::FILE; }

    // A transfer failure on the service also removes the temporary item.
    void onTransferError(std::string text) override;

    void accept(CmdProcessorQuodraI& p) override;

    // ---- client ----

    // Appends an in-memory item named by the last component of `name`;
    // `content` must not be empty.
    void addMemFile(const std::string& name, std::string content);

    // Appends the dropped file, or the folder's non-empty top-level files
    // (sub-folders and empty files are skipped with a warning line), each
    // with its facts.
    // Returns: whether any item is queued, in-memory items included.
    // Throws: boost::filesystem::filesystem_error when a file cannot be
    // opened or is not a regular file; FileChanged when a process holds one
    // open for writing.
    bool prepareReq();

    json::Object serializeReq() const override;
    // Sends every item's bytes, then ends the request half.  Each chunk is
    // read from the file anew and then checked against the file's facts:
    // a file that has a writer, or whose identity, size, modification or
    // change time differ, fails the command (with a FileChanged text) before
    // the request is whole, so the service never places it.
    void sendReqDone() override;
    void deserializeResp(const json::Object& doc) override;
    // True once the list has been sent: the service may refuse from it.
    bool canBeRefusedEarly() const override;
    // Takes an ok/msg reply that is not ok, once the list has been sent:
    // ok false, msg the service's text.  A reply with "ok" true is never
    // taken (the service cannot have placed bytes it has not read).
    bool takeEarlyRefusal(const json::Object& doc) override;
    // True when the reply is not ok: the service may have refused the list
    // and stopped reading, so the connection carries nothing more.
    bool endsConnection() const override;

    // ---- service ----

    // Checks the whole list, then creates the temporary item.
    // A name the texts of a refusal or failure quote is cut as
    // Log::quotedName cuts it.
    // Throws: json::Exc for a list of the wrong shape, a refused name (empty,
    // ".", ".." or holding "/" after reduction to its last component, or a
    // duplicate), a negative size or a total that overflows; RequestRefused
    // (a json::Exc, its text for the user) for a total that exceeds the
    // space available or whose space cannot be read, or when no temporary
    // item can be created.
    void deserializeReq(const json::Object& doc) override;
    // Takes a RequestRefused of deserializeReq as the reply (ok false, msg
    // its text).  Logs nothing: the processor, which knows the peer, logs
    // the refusal (its visit sees refusedEarly).  Returns: true.
    bool takeRefusal(const std::string& text) override;
    // Reads every item's bytes into its file, then ends the request half.
    // The chunk buffer counts against the peer's budget while the bytes
    // arrive (CmdBrokerI::whenRoomFor) and is freed once they are all in:
    // a drop read whole and not yet answered holds only its list.
    void readReqDone() override;
    // Gives the temporary item its final name; sets ok, or msg on failure.
    // After a refusal (refusedEarly) the refusal stays the reply.
    void setResp();
    json::Object serializeResp() const override;

    // Renames `tempItem` (a name ending in ".noqd") to its name without that
    // extension, made unique in its folder; never replaces anything.
    // Returns: true when renamed.
    static bool removeExtension(const boost::filesystem::path& tempItem);

private:
    // Service: one file of the request's list, judged.
    struct ListedFile {
        std::string received;  // the name as the peer sent it
        std::string name;      // its last component
        uint64_t size;
    };
    // The request's list, each name and size judged, with the sizes'
    // `total`.  Throws json::Exc as deserializeReq.
    static std::vector<ListedFile> judgeList(const json::Object& doc, uint64_t& total);
    // Throws RequestRefused when `total` bytes exceed the space available
    // in `path`, or when that cannot be told.
    void chkSpaceFor(uint64_t total) const;

    // The temporary item of a request: one file, created and held open,
    // or a folder, held open, with `files` naming the files inside it (made
    // by their first chunk).  Throws json::Exc when none can be created.
    void createTempFile(const ListedFile& item);
    void createTempFolder(const std::vector<ListedFile>& items);

    void sendFilesContent();
    // Client: reads `chunk` bytes of the file `f` at `offset` into chunkBuf
    // and checks the file is still as first seen; fails the command and
    // returns false otherwise.
    bool readChunk(const FileInf& f, uint64_t offset, size_t chunk);
    static std::string stillWrittenText(const boost::filesystem::path& p);
    static std::string changedText(const boost::filesystem::path& p);
    void readFilesContent();
    void growChunkBuf(size_t n);
    bool finishFile();
    void discardTempItem();

    // Client: the list has been sent whole; only the bytes may follow.
    bool m_listSent = false;
    // Service: the temporary item while it is ours to remove.
    boost::filesystem::path m_tempItem;
    // Service: the temporary folder, opened once so that its files are
    // created in it and nowhere else.
    UniqueFd m_dirFd;
    // Service: the open file of item m_fdItem.
    UniqueFd m_fd;
    // Service: the chunk buffer's bytes, held against the peer's budget
    // while the contents arrive.
    ByteBudget::Charge m_chunkCharge;
    size_t m_fdItem = 0;
};

}  // namespace Ipc
