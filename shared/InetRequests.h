#pragma once

// One request object per transfer, run blocking on the calling thread's
// transfer handle: GET, JSON POST, PROPFIND and the resumable file upload.

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "NoCopyAssign.h"
#include "Sha1Digest.h"
#include "ThreadInet.h"
#include "UniqueFd.h"
#include "zjson.h"

namespace Inet {

// The base of every request: URL, response bytes, the run and the HTTP
// status rule.
class RequestI : private NoCopyAssign {
public:
    // "error": the error member of a JSON-RPC reply.
    static char const* const ERR_FLD_NAME;

    // The largest reply kept, in bytes.  Every legitimate reply is a few
    // KiB, and a reply is held whole in memory: a larger one fails the
    // request (Exc, code -63 when its announced length is too large, -23
    // when it grows too large) before more of it is read.
    static constexpr size_t MAX_REPLY_BYTES = 8u << 20;

    // Takes: the target URL.  The response starts empty.
    explicit RequestI(std::string const& url);
    virtual ~RequestI();

    // "GET", "POST", ...
    virtual char const* reqType() const = 0;

    // Returns: what the request trace shows after the URL; empty here.
    virtual std::string const& reqParams() const;

    // Sets the request's options on `inet`'s handle.  Throws Exc.
    virtual void prepare(ThreadInet& inet);

    // Runs the transfer, unless keepGoing says false already.  Throws Exc
    // with the negated libcurl result on a transfer failure (-28 past
    // timeLimit, -42 with "Request cancelled" when keepGoing cut it, see
    // MAX_REPLY_BYTES for a reply too large), and Exc("", status) after a
    // warning line when the status lies outside 200 to 299.  An exception
    // thrown by a callback of the request (keepGoing included) during the
    // transfer leaves here unchanged.
    virtual void execute(ThreadInet& inet);

    // Clears the request's options from the handle; never examines results.
    virtual void cleanup(ThreadInet& inet);

    // Runs the request on the calling thread's handle, which the caller has
    // configured with init().  The request's options are cleared on every
    // way out.  Throws what prepare and execute throw.
    void make();

    // Returns: the reply's "error" member as compact JSON when it is an
    // object, as its text when it is a string, else "".  Never throws but
    // for memory.
    static std::string jRPCRespError(json::Object const& reply) {
        json::Value err = reply[ERR_FLD_NAME];
        if (err.isObject())
            return json::jsonToString(err.asObject(), false);
        if (err.isString())
            return err.asStringSafe();
        return std::string();
    }

    // libcurl's write function: appends to `response`.  Returns the byte
    // count, or another value (after an error line) when the stream fails.
    static size_t curlWriteCallback(char* data, size_t size, size_t count, void* request);

    std::string url;
    std::stringstream response;

    // The owner's say whether the request may still run: asked before the
    // transfer starts and, during it, at every progress report of libcurl
    // (about once a second also while nothing moves, more often while data
    // flows).  False cuts the request at once, whatever it waits for.
    // Empty: only the limits end it.  Called on the thread of make().
    std::function<bool()> keepGoing;

    // The longest the whole request may take, connect included; zero: no
    // limit of its own (the handle's connect and speed limits still hold).
    // TransferLimits::callTimeLimitSecs unless the request type sets its own.
    std::chrono::milliseconds timeLimit;

protected:
    // keepGoing's answer; true when it is empty.  Throws what keepGoing
    // throws.
    bool ownerLetsGoOn() const { return !keepGoing || keepGoing(); }

    // Runs inside libcurl's progress function: whether the transfer may go
    // on.  The base asks keepGoing (an exception is kept for after the
    // transfer, and counts as no).
    virtual bool onTransferTick();

    // An exception caught inside a libcurl callback, thrown again once the
    // transfer has returned (C code must not be unwound).
    std::exception_ptr callbackExc;

private:
    static int curlXferInfoCallback(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool m_cancelled = false;      // keepGoing cut the transfer under way
    bool m_replyTooLarge = false;  // the write function refused the reply
};

// HTTP GET with an optional query.
class GetRequest : public RequestI {
public:
    explicit GetRequest(std::string const& url);

    // Appends "?" or "&", then key=value, both URL-encoded on the calling
    // thread's handle.  Throws Exc when encoding fails.
    void addArg(std::pair<std::string, std::string>&& arg);

    char const* reqType() const override { return "GET"; }
    void prepare(ThreadInet& inet) override;

    std::string query;
};

// HTTP POST of one JSON object, "Content-Type: application/json".
class PostRequest : public RequestI {
public:
    // Takes: the URL and the object, kept as its compact JSON text.  Throws
    // json::Exc when the object cannot be written.
    PostRequest(std::string const& url, json::Object const& request);

    char const* reqType() const override { return "POST"; }
    // The body with every string inside "params" shown as "***"; made on
    // first use, since only a trace line shows it.
    std::string const& reqParams() const override;
    void prepare(ThreadInet& inet) override;
    void cleanup(ThreadInet& inet) override;

    std::string body;

private:
    json::Object m_request;
    mutable std::string m_masked;
};

// HTTP PROPFIND without a body.
class PropFindRequest : public RequestI {
public:
    explicit PropFindRequest(std::string const& url);

    char const* reqType() const override { return "PROPFIND"; }
    void prepare(ThreadInet& inet) override;
    void cleanup(ThreadInet& inet) override;
};

// HTTP PUT of a local file that resumes at a byte position and retries with
// growing pauses while its owner allows.
class UploadFileRequest : public RequestI {
public:
    // progress(done, total) → go on; serverPos() → bytes the server holds,
    // KEEP_POS to go on from the local position, or CANCEL_POS to end the
    // upload without another try (see execute).
    typedef std::function<bool(unsigned long long, unsigned long long)> Progress;
    typedef std::function<unsigned long long()> ServerPos;

    static constexpr unsigned long long KEEP_POS = ~0ULL;
    static constexpr unsigned long long CANCEL_POS = ~0ULL - 1;

    // Takes: the URL, the file, a progress callback (must be set) and a
    // server-position callback (may be empty).  The file is opened without
    // following a link and must be a regular file: an item's owner may still
    // change its folder, and a link there must never make the service send
    // the target.  No timeLimit: a large file takes as long as the line
    // needs, and keepGoing and progress decide when to stop.  Throws Exc "Failed to open local file for reading" or
    // "Empty local file" (code 0).
    UploadFileRequest(std::string const& url, boost::filesystem::path const& file, Progress progress,
                      ServerPos serverPos);

    // The same for a file the caller opened and checked itself
    // (openRegularAt): `file` is read from its start and closed with the
    // request; an invalid one fails as a file that cannot be opened.
    UploadFileRequest(std::string const& url, UniqueFd file, Progress progress, ServerPos serverPos);

    char const* reqType() const override { return "PUT"; }
    void prepare(ThreadInet& inet) override;

    // Sends until the server accepts the file, retrying after failures
    // while keepGoing and progress allow.  Each retry goes on from the
    // position serverPos gives: once part of the body went out, an attempt
    // is never sent again from its own start on libcurl's initiative (a
    // connection that died under a reused request may have left bytes on
    // the server); only a peer's answer asking for the body again (a
    // proxy's 407) may have it sent again.  When serverPos answers
    // CANCEL_POS, returns at once without another try and without the
    // final progress call, and cancelledByServerPos() is true: the server
    // holds at most part of the file, and the caller must not take the
    // return as success.  Throws the last failure when keepGoing or progress says
    // false after it, Exc "Upload retry cancelled" when either says false
    // during a pause, and whatever the callbacks throw.
    void execute(ThreadInet& inet) override;
    void cleanup(ThreadInet& inet) override;

    // Returns: the pause in seconds before retry number `tries` (1 for the
    // first): 2 to the power `tries`, at most 1800.
    static unsigned retryPauseSecs(unsigned tries);

    // The length of one pause step (each step asks progress first);
    // process-wide, 999 ms unless a test shortens it.
    static std::chrono::milliseconds retryStep();
    static void setRetryStep(std::chrono::milliseconds step);

    // Whether the last execute ended because serverPos answered CANCEL_POS.
    bool cancelledByServerPos() const { return m_posCancelled; }

    // After a successful make(): the SHA-1 of the file's first fileSize
    // bytes, as 40 lower-case hexadecimal digits.  Digested while they were
    // read for sending, so a large file is not read a second time; what
    // this request never read (it started past the file's start) is read
    // now.  Call once.  Throws Exc (code 0) when the file cannot be read,
    // std::runtime_error when OpenSSL fails.
    std::string sentSha1Hex();

    unsigned long long uploadPos = 0;
    Progress progress;
    ServerPos serverPos;
    // The file as opened by the constructor.  Read by position straight into
    // libcurl's buffer: a stream's own buffer would copy every byte once
    // more, which on a large file is a good part of the sending thread's
    // time.
    UniqueFd file;
    unsigned long long fileSize = 0;

private:
    // Pauses, then asks for the position and prepares the next try; returns
    // without preparing once serverPos cancelled the upload.
    void prepareForAnotherTry(ThreadInet& inet, unsigned& tries);
    void updateUploadPos(ThreadInet& inet, unsigned& tries);
    // Reads up to `n` bytes of the file from byte `at` into `buffer`.
    // Returns: how many; fewer than `n` at the file's end or on a read
    // error.
    size_t readAt(char* buffer, size_t n, unsigned long long at) const;
    // Calls progress from a libcurl callback; false also for an exception,
    // which is kept for after the transfer.
    bool progressInCallback(unsigned long long done);

    // keepGoing, then progress once a second while no read asks it.
    bool onTransferTick() override;

    static size_t curlReadCallback(char* buffer, size_t size, size_t count, void* request);
    static int curlSeekCallback(void* request, curl_off_t offset, int origin);
    static size_t curlHeaderCallback(char* data, size_t size, size_t count, void* request);

    unsigned long long m_readPos = 0;
    bool m_posCancelled = false;  // serverPos answered CANCEL_POS
    // Where the body being sent started (the attempt's position, or where a
    // rewind put it), and whether an answer came after some of it was read.
    unsigned long long m_passStart = 0;
    bool m_answeredMidBody = false;
    // Bytes [0, m_digestPos) of the file are in m_digest.  Reads after a
    // seek back repeat digested bytes and add only what lies beyond.
    Encrypt::Sha1Digest m_digest;
    unsigned long long m_digestPos = 0;
    std::chrono::steady_clock::time_point m_lastProgress;
};

}  // namespace Inet
