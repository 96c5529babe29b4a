/*
 * Runs HTTP requests on the libcurl handle that ThreadInet provides, and resumes file uploads that
 * break off. make() takes a request through prepare(), execute() and cleanup(); the derived
 * requests add their own options to the first and remove them in the last, since the handle serves
 * other requests later. libcurl calls back into the request object through raw pointers during the
 * transfer, and these callbacks record a cancellation, an oversized reply or an exception for
 * execute() to report afterwards. An upload repeats the transfer inside its own execute(),
 * cleaning and preparing the handle again before each new attempt.
 */
#include "InetRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "CallOnScopeEnd.h"
#include "FolderAt.h"
#include "Log.h"
#include "UniqueFd.h"

namespace Inet {

namespace {

// Length in milliseconds of one step of a retry pause, shared by all uploads of the process. It is
// atomic because one thread may set it while another uploads.
std::atomic<long long> gs_retryStepMs{999};

// The part of a server's reply that a warning line quotes.
const size_t MAX_QUOTED_REPLY = 300;

// reqParams() returns a reference, so its empty answer needs a string that outlives the call.
const std::string EMPTY_TEXT;

std::chrono::milliseconds callTimeLimit() {
    return std::chrono::seconds(ThreadInet::transferLimits().callTimeLimitSecs);
}

// The sign of the code tells the source: libcurl results are passed negated, HTTP statuses as they
// are, and 0 stands for failures found here, such as an unreadable local file.
Exc cancelledExc() {
    return Exc("Request cancelled", -CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace

// ---- RequestI ---------------------------------------------------------------

char const* const RequestI::ERR_FLD_NAME = "error";

// The limit is read once, when the request is built; a later change of the transfer limits does
// not reach this object.
RequestI::RequestI(std::string const& url) : url(url), timeLimit(callTimeLimit()) {}

RequestI::~RequestI() = default;

std::string const& RequestI::reqParams() const {
    return EMPTY_TEXT;
}

void RequestI::make() {
    ThreadInet& inet = *ThreadInet::inst();
    // Registered before prepare(), so that options set by a prepare() that throws halfway are
    // taken off the handle too.
    CallOnScopeEnd clean([&] { cleanup(inet); });
    prepare(inet);
    // Logged after prepare(), when a GET already has its query in `url`.
    LOG_TRACE("Internet " << reqType() << " call to \"" << withoutUserInfo(url) << "\" " << reqParams());
    execute(inet);
}

void RequestI::prepare(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    // The pointer travels as void* and the callbacks cast it back to RequestI*, so it has to be
    // handed over as exactly that type.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlWriteCallback));
    // A peer that stops sending calls no write function any more; this one
    // still lets the owner stop the request.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, curlXferInfoCallback));
    // libcurl calls the transfer-info function only while NOPROGRESS is 0; without this line a
    // stalled transfer could not be cancelled by its owner.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    // Covers the whole transfer, connecting included. Zero means no limit, which is what an upload
    // asks for.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count())));
    // A reply announced too large fails before its body is read; one that
    // grows too large (chunked, or compressed) is cut by the write function.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES)));
}

void RequestI::execute(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    // Cleared for each transfer, because an upload comes through here several times with the same
    // object.
    m_cancelled = false;
    m_replyTooLarge = false;
    if (!ownerLetsGoOn())
        throw cancelledExc();
    // Set here and not in RequestI::prepare(), since GetRequest::prepare() extends `url` after
    // calling the base.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    callbackExc = nullptr;
    CURLcode res = curl_easy_perform(h);
    // Looked at before `res`: libcurl reports only that a callback aborted, while the stored
    // exception holds the real cause. It is cleared first, so that a later attempt doesn't throw
    // it again.
    if (callbackExc) {
        std::exception_ptr e = callbackExc;
        callbackExc = nullptr;
        std::rethrow_exception(e);
    }
    if (m_cancelled)
        throw cancelledExc();
    // Two ways lead here: the write function stopped the transfer and set the flag, or libcurl saw
    // an announced length above the limit and returned CURLE_FILESIZE_EXCEEDED.
    if (m_replyTooLarge || res == CURLE_FILESIZE_EXCEEDED) {
        throw Exc("Server reply refused: larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes",
                  -static_cast<int>(res));
    }
    inet.chkCurlRes(res);
    long status = 0;
    inet.chkCurlRes(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
    if (status >= 200 && status <= 299)
        return;
    std::string reply = response.str();
    if (reply.size() > MAX_QUOTED_REPLY) {
        LOG_WARN("Invalid HTTP status " << status << ". Server response: \"" << reply.substr(0, MAX_QUOTED_REPLY)
                                        << "\"... (" << reply.size() << " bytes)");
    } else {
        LOG_WARN("Invalid HTTP status " << status << ". Server response: \"" << reply << "\"");
    }
    // The text is empty and the status is the code: a reply of 404 arrives at the caller as 404.
    // The reply body appears only in the log.
    throw Exc("", static_cast<int>(status));
}

// Results are not checked, so that one failing option doesn't keep the others from being reset. An
// upload runs this between attempts and again at the end of make(), so it must bear being
// repeated.
void RequestI::cleanup(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
}

// libcurl takes any count other than `n` as a write error and ends the transfer. The refusals
// return n + 1 and not 0, because 0 would look like success for an empty block.
size_t RequestI::curlWriteCallback(char* data, size_t size, size_t count, void* request) {
    size_t n = size * count;
    auto* self = static_cast<RequestI*>(request);
    if (self) {
        // tellp() is the size held so far: the stream is only ever appended to.
        std::streamoff held = self->response.tellp();
        if (held >= 0 && static_cast<unsigned long long>(held) + n > MAX_REPLY_BYTES) {
            self->m_replyTooLarge = true;
            LOG_ERR("Internet call refused a server response larger than " << MAX_REPLY_BYTES << " bytes");
            return n + 1;
        }
        self->response.write(data, static_cast<std::streamsize>(n));
        if (self->response.good())
            return n;
    }
    LOG_ERR("Internet call failed to write server response!");
    return n + 1;
}

// Called from libcurl's C code, which an exception must not pass through, so it is stored for
// execute() to rethrow. The first one is kept, as later ones may only follow from it.
bool RequestI::onTransferTick() {
    try {
        if (ownerLetsGoOn())
            return true;
        m_cancelled = true;
    } catch (...) {
        if (!callbackExc)
            callbackExc = std::current_exception();
    }
    return false;
}

int RequestI::curlXferInfoCallback(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<RequestI*>(request);
    // The condition reads as (no request, or go on) ? 0 : 1; any value but 0 makes libcurl abort.
    return !self || self->onTransferTick() ? 0 : 1;
}

// ---- GetRequest -------------------------------------------------------------

GetRequest::GetRequest(std::string const& url) : RequestI(url) {}

// Adding a=1 and then b=2 gives "?a=1&b=2". Arguments have to be added before make(), since
// prepare() joins the query to the URL.
void GetRequest::addArg(std::pair<std::string, std::string>&& arg) {
    ThreadInet* inet = ThreadInet::inst();
    query += query.empty() ? "?" : "&";
    query += inet->urlEncode(arg.first) + "=" + inet->urlEncode(arg.second);
}

void GetRequest::prepare(ThreadInet& inet) {
    RequestI::prepare(inet);
    // Whatever ran on this handle before, this one goes out as a GET.
    inet.chkCurlRes(curl_easy_setopt(inet.inetHandle, CURLOPT_HTTPGET, 1L));
    url += query;
}

// ---- PostRequest ------------------------------------------------------------

PostRequest::PostRequest(std::string const& url, json::Object const& request)
    : RequestI(url), body(json::jsonToString(request, false)), m_request(request) {}

// The masked text is made on first use and kept. It serves the log only; `body` carries the real
// values to the server.
std::string const& PostRequest::reqParams() const {
    if (m_masked.empty())
        m_masked = maskedJsonText(m_request);
    return m_masked;
}

void PostRequest::prepare(ThreadInet& inet) {
    RequestI::prepare(inet);
    CURL* h = inet.inetHandle;
    // The size is given explicitly, so libcurl does not measure the body as a C string.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    // libcurl keeps this pointer without copying the text, so `body` must stay unchanged until
    // cleanup() takes it back. The option also turns the request into a POST.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()));
    inet.headers.addHeader("Content-Type: application/json");
    // Handed over after the header is added, because libcurl holds the list by pointer and does
    // not see a new list head.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_HTTPHEADER, inet.headers.list()));
}

void PostRequest::cleanup(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    // Clearing the body leaves the handle in POST mode; the next request on
    // this thread must go out with its own method.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // A failure here must not skip the steps below, which detach the handle from this request.
    try {
        inet.headers.resetToDefault();
    } catch (...) {
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, inet.headers.list());
    RequestI::cleanup(inet);
}

// ---- PropFindRequest --------------------------------------------------------

PropFindRequest::PropFindRequest(std::string const& url) : RequestI(url) {}

void PropFindRequest::prepare(ThreadInet& inet) {
    RequestI::prepare(inet);
    // Replaces only the method word of the request; the rest of the transfer runs as the handle is
    // set.
    inet.chkCurlRes(curl_easy_setopt(inet.inetHandle, CURLOPT_CUSTOMREQUEST, "PROPFIND"));
}

void PropFindRequest::cleanup(ThreadInet& inet) {
    // The write function must not outlive this request on the handle.
    RequestI::cleanup(inet);
    // Null brings back libcurl's own method names; otherwise the next request would still go out
    // as PROPFIND.
    inet.chkCurlRes(curl_easy_setopt(inet.inetHandle, CURLOPT_CUSTOMREQUEST, nullptr));
}

// ---- UploadFileRequest ------------------------------------------------------

UploadFileRequest::UploadFileRequest(std::string const& url, boost::filesystem::path const& path, Progress progress,
                                     ServerPos serverPos)
    // Only a regular file has a size to send and resume in (a folder opens,
    // a pipe would block); it is judged by the very descriptor that is read.
    : UploadFileRequest(url, openRegularAt(AT_FDCWD, path.c_str()), std::move(progress), std::move(serverPos)) {}

UploadFileRequest::UploadFileRequest(std::string const& url, UniqueFd opened, Progress progress, ServerPos serverPos)
    : RequestI(url), progress(std::move(progress)), serverPos(std::move(serverPos)) {
    // Sending a large file may take longer than any fixed limit, so the general call limit is
    // lifted; the owner's answers end an unwanted upload instead.
    timeLimit = std::chrono::milliseconds::zero();
    file = std::move(opened);
    // The checks use the open descriptor and not the path, so they hold for the file that is read
    // even if the path is replaced meanwhile.
    struct stat st;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        throw Exc("Failed to open local file for reading", 0);
    if (st.st_size == 0)
        throw Exc("Empty local file", 0);
    fileSize = static_cast<unsigned long long>(st.st_size);
}

// Returns fewer than `n` bytes only at the end of the file or on an error, as short and
// interrupted reads are continued. pread() leaves the descriptor's own offset alone, so sending
// and hashing can read at different positions.
size_t UploadFileRequest::readAt(char* buffer, size_t n, unsigned long long at) const {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(file.get(), buffer + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The pause doubles with each failed try: 3 gives 8, 10 gives 1024, and from 11 on it stays at
// 1800, since 2048 would exceed the cap. The early test also keeps the shift within the width of
// the type.
unsigned UploadFileRequest::retryPauseSecs(unsigned tries) {
    return tries >= 11 ? 1800u : std::min(1u << tries, 1800u);
}

std::chrono::milliseconds UploadFileRequest::retryStep() {
    return std::chrono::milliseconds(gs_retryStepMs.load());
}

void UploadFileRequest::setRetryStep(std::chrono::milliseconds step) {
    gs_retryStepMs.store(step.count());
}

// Runs once for make() and again before each retry, each time for the part of the file from
// uploadPos on. uploadPos must not exceed fileSize, or the subtraction for the body size would
// wrap around.
void UploadFileRequest::prepare(ThreadInet& inet) {
    RequestI::prepare(inet);
    CURL* h = inet.inetHandle;
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    // With 1000 bytes in the file and uploadPos at 400, libcurl is told to expect 600.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(fileSize - uploadPos)));
    // The read, seek and header callbacks cast this pointer back to UploadFileRequest*, unlike the
    // base's callbacks, which expect RequestI*.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_READDATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_READFUNCTION, curlReadCallback));
    // libcurl asks to send the body again from its start after a proxy's
    // 407 (the body went no further), but also when a reused connection
    // died under the request: the seek function tells the two apart by
    // whether an answer came (the header function).
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_SEEKDATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, curlSeekCallback));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, curlHeaderCallback));
    if (uploadPos > 0) {
        std::string range = "Content-Range: bytes " + std::to_string(uploadPos) + "-" + std::to_string(fileSize) +
                            "/" + std::to_string(fileSize);
        inet.headers.addHeader(range.c_str());
        inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_HTTPHEADER, inet.headers.list()));
    }
    // Reading starts where the range says, also for a caller that set
    // uploadPos before the first transfer.
    m_readPos = uploadPos;
    m_passStart = uploadPos;
    m_answeredMidBody = false;
    m_lastProgress = std::chrono::steady_clock::now();
}

void UploadFileRequest::cleanup(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
    // Both: header data without a function would go to the write function.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    try {
        inet.headers.resetToDefault();
    } catch (...) {
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, inet.headers.list());
    RequestI::cleanup(inet);
}

// The time is noted before the owner is asked, so that onTransferTick() waits a full second from
// here. An exception counts as a refusal and is kept for execute().
bool UploadFileRequest::progressInCallback(unsigned long long done) {
    m_lastProgress = std::chrono::steady_clock::now();
    try {
        return progress(done, fileSize);
    } catch (...) {
        if (!callbackExc)
            callbackExc = std::current_exception();
        return false;
    }
}

size_t UploadFileRequest::curlReadCallback(char* buffer, size_t size, size_t count, void* request) {
    auto* self = static_cast<UploadFileRequest*>(request);
    if (!self) {
        LOG_ERR("Internet call failed to read the local input file!");
        return CURL_READFUNC_ABORT;
    }
    if (!self->progressInCallback(self->m_readPos))
        return CURL_READFUNC_ABORT;
    unsigned long long room = static_cast<unsigned long long>(size) * count;
    // The inner minimum stops the subtraction from wrapping if the position were past the end.
    // With 1000 bytes, position 900 and room for 16384, `n` is 100; at 1000 it is 0, which tells
    // libcurl that the body is complete.
    unsigned long long n = std::min(room, self->fileSize - std::min(self->m_readPos, self->fileSize));
    if (n == 0)
        return 0;
    // Fewer bytes than expected means a read error or a file that became shorter; the announced
    // size can no longer be met, so the transfer is aborted.
    if (self->readAt(buffer, static_cast<size_t>(n), self->m_readPos) != n) {
        LOG_ERR("Internet call failed to read the local input file!");
        return CURL_READFUNC_ABORT;
    }
    // Each byte enters the digest once and in file order, though a retry may send it again. With
    // the digest at 700, a block of 500 from position 400 skips 300 bytes and hashes the last 200,
    // moving the digest to 900. A block starting beyond the digest position is not hashed;
    // sentSha1Hex() reads that gap later.
    if (self->m_readPos <= self->m_digestPos && self->m_digestPos < self->m_readPos + n) {
        unsigned long long skip = self->m_digestPos - self->m_readPos;
        try {
            self->m_digest.update(buffer + skip, static_cast<size_t>(n - skip));
        } catch (...) {
            if (!self->callbackExc)
                self->callbackExc = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
        self->m_digestPos = self->m_readPos + n;
    }
    self->m_readPos += n;
    return static_cast<size_t>(n);
}

// Hashes what the transfers did not cover, for example the start of a file that the server already
// held, and then closes the digest. The rest is read in blocks of 1 MiB.
std::string UploadFileRequest::sentSha1Hex() {
    if (m_digestPos < fileSize) {
        const size_t block = 1 << 20;
        std::vector<char> buf(block);
        while (m_digestPos < fileSize) {
            const size_t n = static_cast<size_t>(std::min<unsigned long long>(block, fileSize - m_digestPos));
            const size_t got = readAt(buf.data(), n, m_digestPos);
            m_digest.update(buf.data(), got);
            m_digestPos += got;
            // A short read means that no more can be had; the check after the loop turns it into
            // an error instead of a digest of part of the file.
            if (got < n)
                break;
        }
        if (m_digestPos < fileSize)
            throw Exc("Failed to read local file for its SHA-1", 0);
    }
    return m_digest.finalHex();
}

int UploadFileRequest::curlSeekCallback(void* request, curl_off_t offset, int origin) {
    auto* self = static_cast<UploadFileRequest*>(request);
    if (!self || origin != SEEK_SET || offset < 0 ||
        static_cast<unsigned long long>(offset) > self->fileSize - self->uploadPos)
        return CURL_SEEKFUNC_CANTSEEK;
    // libcurl counts from the start of this request's body, which is uploadPos in the file: with
    // uploadPos at 400, offset 0 means byte 400.
    const unsigned long long to = self->uploadPos + static_cast<unsigned long long>(offset);
    // Bytes that went out unanswered may have reached the server and been
    // kept: sending them again from here would skip what the server holds
    // beyond them or overwrite it.  The attempt fails instead, and the
    // retry goes on where the server says.
    if (to != self->m_readPos && !self->m_answeredMidBody) {
        LOG_TRACE("File upload not sent again from byte " << to << ": the bytes up to " << self->m_readPos
                                                           << " went out unanswered");
        return CURL_SEEKFUNC_CANTSEEK;
    }
    // A new pass begins: bytes sent from here on need an answer of their own before another rewind
    // is allowed.
    self->m_readPos = to;
    self->m_passStart = to;
    self->m_answeredMidBody = false;
    return CURL_SEEKFUNC_OK;
}

// A header that arrives after this pass has read part of the body shows that the server or proxy
// answered it, which permits a rewind. The full count must be returned, or libcurl fails the
// transfer.
size_t UploadFileRequest::curlHeaderCallback(char*, size_t size, size_t count, void* request) {
    auto* self = static_cast<UploadFileRequest*>(request);
    if (self && self->m_readPos != self->m_passStart)
        self->m_answeredMidBody = true;
    return size * count;
}

// The base asks whether the request may go on at all; the progress callback is asked only when the
// read function has been quiet, as it reports before each block.
bool UploadFileRequest::onTransferTick() {
    if (!RequestI::onTransferTick())
        return false;
    // Between reads the owner is asked about once a second.
    if (std::chrono::steady_clock::now() - m_lastProgress < std::chrono::seconds(1))
        return true;
    return progressInCallback(m_readPos);
}

// Tries until the transfer succeeds, the owner stops it or the server holds the whole file. Only
// Exc leads to another try; other exceptions leave at once.
void UploadFileRequest::execute(ThreadInet& inet) {
    unsigned tries = 0;
    m_posCancelled = false;
    for (;;) {
        try {
            RequestI::execute(inet);
            progress(fileSize, fileSize);
            return;
        } catch (Exc const& e) {
            // The owner decides whether to go on; on a refusal the error of the failed attempt is
            // what the caller gets.
            if (!ownerLetsGoOn() || !progress(uploadPos, fileSize))
                throw;
            LOG_WARN("File upload attempt failed, but may try/continue again. Error: " << e.what());
        }
        ++tries;
        prepareForAnotherTry(inet, tries);
        // Ends without an exception, so make() returns normally although the file was not fully
        // sent.
        if (m_posCancelled) {
            LOG_TRACE("File upload cancelled by its owner's answer to the server position");
            return;
        }
        if (uploadPos >= fileSize) {
            LOG_TRACE("File upload needs no further transfer: the server holds all " << fileSize << " bytes");
            progress(fileSize, fileSize);
            return;
        }
    }
}

// Waits, finds the new position and prepares the handle; a failure in the last two adds a try and
// starts over with a longer pause. `tries` is shared with execute() so that updateUploadPos() can
// reset it there as well.
void UploadFileRequest::prepareForAnotherTry(ThreadInet& inet, unsigned& tries) {
    for (;;) {
        unsigned pause = retryPauseSecs(tries);
        LOG_TRACE("File upload will be attempted again after about " << pause << "secs");
        boost::chrono::milliseconds step(retryStep().count());
        // The pause is cut into short steps so that the owner can cancel during it. A pause value
        // of 8 makes seven steps, and a value of 1 makes none.
        for (unsigned i = 1; i < pause; ++i) {
            // Thrown outside the try block below, so it leaves both retry loops.
            if (!ownerLetsGoOn() || !progress(uploadPos, fileSize))
                throw Exc("Upload retry cancelled", 0);
            boost::this_thread::sleep_for(step);
        }
        try {
            updateUploadPos(inet, tries);
            if (!m_posCancelled)
                prepare(inet);
            return;
        } catch (Exc const& e) {
            ++tries;
            LOG_TRACE("File upload could not prepare for another try, will try again later. " << e.what());
        }
    }
}

void UploadFileRequest::updateUploadPos(ThreadInet& inet, unsigned& tries) {
    // The handle is freed of this upload first, because serverPos() may run a request of its own
    // on it. On success the caller prepares it anew.
    cleanup(inet);
    unsigned long long pos = 0;
    if (serverPos) {
        pos = serverPos();
        // The server's position is unknown or unchanged: uploadPos and the count of tries stay, so
        // the pauses go on growing.
        if (pos == KEEP_POS)
            return;
        if (pos == CANCEL_POS) {
            m_posCancelled = true;
            return;
        }
        // A position outside the file cannot be right; the upload goes on
        // from where it was.
        if (pos > fileSize) {
            LOG_WARN("Server reported upload position " << pos << " beyond the file size " << fileSize
                                                        << "; continuing from " << uploadPos);
            return;
        }
    } else {
        curl_off_t sent = 0;
        inet.chkCurlRes(curl_easy_getinfo(inet.inetHandle, CURLINFO_SIZE_UPLOAD_T, &sent));
        // Bytes sent are not bytes the server kept: this guess may move the
        // position on, but never claim the whole file is there.
        pos = uploadPos + static_cast<unsigned long long>(sent < 0 ? 0 : sent);
        if (pos >= fileSize)
            return;
    }
    // Only a gain resets the pauses. The server may also name a lower position, which is accepted,
    // but the count of tries then stays.
    if (pos > uploadPos)
        tries = 0;
    uploadPos = pos;
}

}  // namespace Inet
