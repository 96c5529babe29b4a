#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ItemFacts.h"
#include "Settings.h"
#include "UniqueFd.h"
#include "UploadHost.h"
#include "zjson.h"

// The service's client of the delivery server for one upload item: one upload
// session per attempt (get_session with the node's token, the item checks and
// zipping, resumable PUTs, session_state verification, end_session), tried at
// a random site and then once more at the other.  Used by one worker thread.
class Uploader {
public:
    // What one upload() came to, for the worker.
    struct Outcome {
        enum class Kind {
            delivered,   // every file confirmed by the server
            failed,      // anything else, a state change among it: tried again later
            serverWait,  // the server asked the next try to wait waitSecs (0: it gave no usable length)
            refused,     // by the item check or the server's verdict: not to be sent again
        };
        Kind kind = Kind::failed;
        int64_t waitSecs = 0;  // serverWait only

        bool operator==(const Outcome& o) const { return kind == o.kind && waitSecs == o.waitSecs; }
        bool operator!=(const Outcome& o) const { return !(*this == o); }
    };

    struct FileInf {
        uint64_t size = 0;
        std::string sha1;  // 40 lower-case hexadecimal digits
    };

    // Takes: the worker's item path (replaced when the item is zipped or a
    // refused file is set aside), the service as its workers see it, the
    // worker's progress value; all three outlive the Uploader.
    Uploader(boost::filesystem::path& target, UploadHost& host, std::atomic<uint32_t>& progress);

    // Runs the whole upload of the item.  Delivered only when an attempt
    // ended with a verified session and neither a server wait nor a refusal
    // was said; else what was said last (a refusal, a wait), or a plain
    // failure.  Never throws.
    Outcome upload();

    // True for a session id the service may put into paths and URLs: 1 to
    // 128 characters, each a letter, a digit, "-" or "_".
    static bool isValidSessionId(const std::string& id);

    // `p` as log lines, and so the log extract a refused item sends, show
    // it: its text with stray bytes as "\xHH" (utf8::escaped); the log
    // escapes control bytes itself.
    static boost::filesystem::path shownPath(const boost::filesystem::path& p);

    // The first name of the item `item` that is not well-formed UTF-8
    // (utf8::isValid), its own or that of an entry of the folder whose look
    // is `facts`; empty when none.  The protocol carries file names as JSON
    // text, so an item with any other name is refused.
    static boost::filesystem::path firstNonUtf8Name(const boost::filesystem::path& item, const ItemFacts& facts);

    // One file an attempt sends (or zips), as its listing saw it.
    struct ListedFile {
        boost::filesystem::path path;
        FileFacts facts;
        bool ignored = false;  // an ignored type: zipped, never sent alone
    };

    // What an attempt sends of an item, and what it leaves out, with why.
    struct Listing {
        enum class LeftOut { notRegular, empty, gone };
        std::vector<ListedFile> files;
        std::vector<std::pair<boost::filesystem::path, LeftOut>> leftOut;
    };

    // The listing of the item `item`, whose look is `facts`: a file is sent
    // as itself; of a folder, the regular files directly inside it that
    // are not empty, by name (an empty one can never be sent); every other
    // entry (a link, fifo, device, sub-folder, empty file, one gone since
    // the folder was read) is left out.  Ignored types are marked by the
    // settings `s`.  Pure.
    static Listing listingOf(const boost::filesystem::path& item, const ItemFacts& facts, const Settings& s);

    // Why the files `now` may not go out as the listed `before` (null: as
    // themselves): a file some process holds open for writing, or one that
    // is new, gone or changed (another file, size or modification time)
    // since.  Empty when nothing.  Pure.
    static std::string changeOf(const std::vector<ListedFile>& now, const std::vector<ListedFile>* before);

    // The service pause for a server's "service_stop" value: 276,825,600
    // when negative, at least 90, at most 4,294,967,295.
    static uint32_t serverPauseSecs(long long stop);

    // The progress value while `sent` bytes of a file of `size` went out:
    // per mille of the file, or in a folder (`inFolder`) of `totalBytes`,
    // of which `doneBefore` went out with the files before.  Between 1 and
    // 999: 1000 means verified by the server, which a file that grew after
    // the folder was measured must not claim.  Pure.
    static uint32_t progressPerMille(uint64_t sent, uint64_t size, bool inFolder, uint64_t doneBefore,
                                     uint64_t totalBytes);

    // How the server's account `files` (session_state's "files") differs
    // from the files this attempt `sent`: one line (each starting "\n\t")
    // per element that is no object, names no sent file, or gives another
    // SHA-1 or size, then one listing the sent files it leaves out; the
    // whole for a `files` that is no array.  Empty when they match.  Pure.
    static std::string accountMismatches(const json::Value& files, std::unordered_map<std::string, FileInf> sent);

    // ---- the steps (public for tests) -------------------------------------

    // One attempt at the current site: session, checks, transfers,
    // verification.  Returns: true when the server confirmed every file
    // (what was said may still be a refusal).  Never throws; a
    // failed attempt discards the session it opened.
    bool uploadAttempt();

    // get_session with a fresh token; applies a "reconfig" the server sends.
    // Returns: true when a usable session id is held.  Throws Inet::Exc,
    // json::Exc and Encrypt::Rsa::Exc.
    bool getSetSessionId();

    // Sets uploadPath to what the attempt sends and lists its files (the
    // entries left out get a warning line).  A refused item (a type the
    // server refuses, a name that is not UTF-8, in the item or inside it)
    // sends only the log extract (a refused file is first moved into a
    // folder named after the session, which becomes the target) and says
    // the item is refused.  The extract is a new file of the service's own
    // making, "<session>.log", or "<session>_<n>.log" when something (its
    // owner may put anything into a refused folder) has that name.
    // Returns: true when the item may be zipped.  Throws for an item that
    // is not a regular file or folder, for one whose files a process holds
    // open for writing or whose extract was replaced (the attempt is then
    // not tried at the other site), and filesystem errors.
    bool chkFiles();

    // chkFiles(), then zips the item when its listing holds at least
    // MinFilesToZip files and its archive's name fits
    // (ArchiveSwap::archiveNameFits): the archive is written and swapped in
    // by ArchiveSwap, and only kept when the files did not change
    // meanwhile, so a crash at any point leaves either the item or its
    // whole archive to send.  The archive becomes the target.  Throws
    // Compress::ZipExc (also when the archive's name is taken or the item
    // cannot be set aside) and filesystem errors; a failed attempt leaves
    // the item as it was and no partial archive.
    void chkZipFiles();

    // Sends the listed files of the folder uploadPath that are not of an
    // ignored type.  Returns: false when a transfer was cancelled.  Throws
    // as uploadFile.
    bool uploadFolder();

    // PUTs the listed `file` into the session (opened by openListed),
    // resuming where propfind says; counts it into *doneBytes (may be null)
    // of `totalBytes` for the progress.  Returns: true when sent (and
    // recorded for session_state), false when the server asked to wait or
    // the service is changing state.  Throws Inet::Exc, and as openListed.
    bool uploadFile(const ListedFile& file, uint64_t* doneBytes, uint64_t totalBytes);

    // session_state and the comparison with what this attempt sent, then
    // end_session; progress 1000.  Throws Inet::Exc when the server refuses
    // (a refusal said only for its own verdict other than "OK") or the
    // accounts differ.
    void endSession();

    // end_session, discarding when asked.  Never throws; failures are
    // logged.
    void callSrvEndSession(bool discard);

    // One JSON-RPC call at the current site, cut as soon as
    // serviceLetsGoOn() says false, and within the web client's time limit
    // for a call.  `evenWhenStopping`: when the service already stops, the
    // call still goes out, for a few seconds at most (a session given up is
    // still closed on the server).  Returns: the reply object.  Throws
    // Inet::Exc (transfer, HTTP status, cancelled) and json::Exc (no
    // object).
    json::Object jRpcReq(const std::string& method, const json::Object& params, bool evenWhenStopping = false);

    // Whether the service lets this upload go on: while it runs, and while
    // it reconfigures (the upload then finishes under the new settings).
    // Every transfer of the Uploader stops as soon as this says false.
    bool serviceLetsGoOn() const;

    // The files sent in this attempt as session_state lists them.
    json::Array jFiles() const;

    // The settings in effect: the own copy once the server sent new
    // settings, else the service's current ones.
    std::shared_ptr<const Settings> settings() const;

    std::string sessionId;
    bool useAltSite = false;
    boost::filesystem::path uploadPath;

private:
    std::string siteUrl() const;
    // uploadFile's server position of `file` (sent as `name` to `url`):
    // what propfind says the server holds, KEEP_POS when it cannot tell,
    // CANCEL_POS when the service changes state or the server asks to wait
    // (said as a serverWait).  Never throws but for memory.
    unsigned long long serverPosOf(const boost::filesystem::path& file, const std::string& name,
                                   const std::string& url);
    // session_state for what this attempt sent.  Returns: its "result"
    // object.  Throws Inet::Exc unless the server's verdict is "OK" (a
    // verdict other than "OK" says the item is refused), and what jRpcReq
    // throws.
    json::Object sessionStateResult();
    // Applies the server's "reconfig" object of get_session.  Returns: true
    // when it asked the service to stop (the session then counts as
    // refused).  Throws json::Exc for a member of the wrong type.
    bool applyReconfig(const json::Object& reconf);

    // Lists what the attempt sends of `item` into m_listed, with a warning
    // line for each entry left out; from `facts` when the caller has just
    // taken them (ItemFacts::of), else from a fresh look.  Throws as
    // chkUnchanged when a process holds one of the files open for writing
    // or an entry went meanwhile.
    void listSent(const boost::filesystem::path& item, const ItemFacts* facts = nullptr);
    // Opens the listed `file` for reading (openRegularAt): the folder it
    // lies in may be another account's, who may have put anything at its
    // name since it was listed.  Anything but the very regular file listed
    // is never read: a warning line, and it throws as a file changed since
    // it was listed (failStillWritten): the next attempt lists the item
    // again and leaves out what is no regular file.
    UniqueFd openListed(const ListedFile& file);
    // Throws std::runtime_error when the files of `item` are no longer
    // what m_listed says (changeOf), and makes the attempt not be tried at
    // the other site: the item is still being written, which no site
    // changes.
    void chkUnchanged(const boost::filesystem::path& item);
    [[noreturn]] void failStillWritten(const std::string& why);

    std::shared_ptr<const Settings> m_ownSettings;
    std::unordered_map<std::string, FileInf> m_uploaded;
    UploadHost& m_host;
    boost::filesystem::path& m_target;
    std::atomic<uint32_t>& m_progress;
    // What this attempt sends, as listed before it was sent.
    std::vector<ListedFile> m_listed;
    bool m_stillWritten = false;
    // What the item check or the server said in this upload beyond success
    // or a plain failure, the last word winning: a refusal or a wait; failed
    // while nothing was said.  The second site is not tried once something
    // was.
    Outcome m_said;
};
