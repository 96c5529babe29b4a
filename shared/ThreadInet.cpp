/*
 * Keeps one libcurl easy handle per thread: inst() finds or creates the calling thread's object
 * through a thread-local slot, and init() rebuilds its handle when the mode or the settings call
 * for it. The registry m_insts owns the objects under m_instsMutex; a slot holds a plain pointer
 * that counts only while its generation matches the one shutdown() raises. Web handles are
 * attached to one share object, which libcurl locks through callbacks. A rebuild creates the
 * handle, then sets transfer options, then the proxy, and a refused option becomes an Exc in
 * chkCurlRes(). The debug callback runs libcurl's trace through debugLine(), which masks or
 * shortens it by type before it is logged.
 */
#include "ThreadInet.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <proxy.h>

#include "Log.h"
#include "Platform.h"

namespace Inet {

// Read at each debug event, so it can be switched while handles exist. The callback itself is
// installed only if g_LogVerbose was set when the handle was created.
bool ThreadInet::g_curlDbgLog = false;
// The objects live on the heap behind unique_ptr, so the pointers kept in the slots stay valid
// when the vector grows.
std::vector<std::unique_ptr<ThreadInet>> ThreadInet::m_insts;
std::mutex ThreadInet::m_instsMutex;

namespace {

// Null until InitCurlGlobals has run, and again after it failed or was destroyed.
CURLSH* gs_pCurlShare = nullptr;
std::mutex gs_shareCurlLock;

// Guards gs_limits, so that a reader gets all fields from the same setTransferLimits() call.
std::mutex gs_limitsMutex;
TransferLimits gs_limits;

// Bumped by shutdown(): a slot of an older generation points at an object
// that no longer exists.
std::atomic<uint64_t> gs_generation{1};

// Non-owning link from a thread to its object. Generation 0 matches nothing, because gs_generation
// starts at 1.
struct Slot {
    ThreadInet* inst = nullptr;
    uint64_t generation = 0;
};

Slot& rawInstPtr() {
    static thread_local Slot slot;
    return slot;
}

// One mutex serves every kind of shared data, and shared access is taken as exclusively as single
// access. A thread in the DNS cache therefore holds up another that wants a TLS session.
void curlShareLock(CURL*, curl_lock_data, curl_lock_access, void*) {
    gs_shareCurlLock.lock();
}

void curlShareUnlock(CURL*, curl_lock_data, void*) {
    gs_shareCurlLock.unlock();
}

// `user` is the ThreadInet that createHandle() passed as CURLOPT_DEBUGDATA. Its mode is known by
// the time of a transfer, since init() stores it once configuration has succeeded.
int curlDebugToLog(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (!ThreadInet::g_curlDbgLog || !g_LogVerbose)
        return 0;
    // libcurl calls this from C code, through which a C++ exception must not unwind.
    try {
        auto* self = static_cast<ThreadInet*>(user);
        bool mailMode = self && self->currentMode().forMail;
        LOG_TRACE(ThreadInet::debugLine(type, data, size, mailMode));
    } catch (...) {
        // The trace must never disturb the transfer.
    }
    return 0;
}

// Set-up and tear-down of libcurl's global state and the share, once per
// process.
struct InitCurlGlobals {
    InitCurlGlobals() {
        // The log and the platform facts are used until this object goes at
        // exit, so they must outlive it.
        Log::inst();
        Platform::inst();
        curl_global_init(CURL_GLOBAL_ALL);
        // The first failure stays in `res` and skips the remaining steps, so the message below
        // reports that one.
        int res = 0;
        gs_pCurlShare = curl_share_init();
        if (!gs_pCurlShare)
            res = CURLSHE_NOMEM;
        if (res == 0)
            res = curl_share_setopt(gs_pCurlShare, CURLSHOPT_LOCKFUNC, curlShareLock);
        if (res == 0)
            res = curl_share_setopt(gs_pCurlShare, CURLSHOPT_UNLOCKFUNC, curlShareUnlock);
        if (res == 0)
            res = curl_share_setopt(gs_pCurlShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        if (res == 0)
            res = curl_share_setopt(gs_pCurlShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // A constructor that throws gets no destructor call, so everything set up so far is undone
        // here. The static in inst() then counts as uninitialized, and the next call starts again
        // from curl_global_init.
        if (res != 0) {
            if (gs_pCurlShare)
                curl_share_cleanup(gs_pCurlShare);
            gs_pCurlShare = nullptr;
            curl_global_cleanup();
            std::string text = "ThreadInet initialization failure. Error while setting up shared data: " +
                               std::to_string(res);
            if (res == CURLSHE_NOT_BUILT_IN)
                text += ". Try upgrading libcurl to a later version";
            throw Exc(text, 0);
        }
    }

    ~InitCurlGlobals() {
        // Handles still registered go before the share they use.
        shutdown();
        curl_share_cleanup(gs_pCurlShare);
        gs_pCurlShare = nullptr;
        curl_global_cleanup();
    }
};

// Strips trailing line ends only: "a\r\nb\r\n\r\n" becomes "a\r\nb".
std::string trimLineEnds(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// Shows the values of credential headers as "***", line by line.
std::string maskHeaderLines(std::string const& block) {
    static const char* const secretNames[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    std::string out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        // `next` lies just past the newline, or at the end of the block for a last line without
        // one, so `pos` advances on every pass.
        size_t next = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(pos, next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Blanks before the colon are ignored for the comparison, so "Cookie : x" is masked
            // too.
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            for (char const* secret : secretNames) {
                if (strcasecmp(name.c_str(), secret) == 0) {
                    std::string ending;
                    if (!line.empty() && line.back() == '\n') {
                        ending = "\n";
                        if (line.size() > 1 && line[line.size() - 2] == '\r')
                            ending = "\r\n";
                    }
                    // The line end is put back, so the following header stays on its own line:
                    // "cookie: a=1\r\n" becomes "cookie: ***\r\n".
                    line = line.substr(0, colon) + ": ***" + ending;
                    break;
                }
            }
        }
        out += line;
        pos = next;
    }
    return out;
}

// Rebuilds the value recursively. Keys, numbers and other non-string values stay readable:
// {"a":"x","n":[5,"y"]} becomes {"a":"***","n":[5,"***"]}.
json::Value maskStrings(json::Value const& v) {
    if (v.isString())
        return json::Value("***");
    if (v.isObject()) {
        json::Object const& obj = v.asObject();
        json::Object out;
        for (std::string const& key : obj.keys())
            out.setAt(key, maskStrings(obj[key]));
        return out;
    }
    if (v.isArray()) {
        json::Array const& arr = v.asArray();
        json::Array out;
        for (size_t i = 0; i < arr.size(); ++i)
            out.push_back(maskStrings(arr.at(i)));
        return out;
    }
    return v;
}

}  // namespace

// ---- Exc --------------------------------------------------------------------

Exc::Exc(std::string const& descr, int code) : std::runtime_error(errAndStatDescr(descr, code)) {}

std::string Exc::errAndStatDescr(std::string const& descr, int code) {
    if (code == 0)
        return descr;
    // Widened before the sign is changed, because negating the smallest int would overflow.
    long long absCode = code < 0 ? -static_cast<long long>(code) : code;
    std::ostringstream os;
    if (!descr.empty()) {
        os << "Internet request error" << (code < 0 ? " ( code " : " ( http status ") << absCode << " ) : "
           << descr;
    } else {
        os << "Internet request failed with" << (code < 0 ? " error " : " invalid http status ") << absCode;
    }
    return os.str();
}

// ---- WrapCurlHeaders ----------------------------------------------------------

void ThreadInet::WrapCurlHeaders::release() {
    curl_slist_free_all(m_list);
    m_list = nullptr;
}

// Frees the old list, so a handle that was given it must get the new one through
// CURLOPT_HTTPHEADER before its next transfer.
void ThreadInet::WrapCurlHeaders::resetToDefault() {
    release();
    addHeader("Expect:");
}

void ThreadInet::WrapCurlHeaders::addHeader(char const* line) {
    // curl_slist_append copies the line. On failure it returns null and leaves the old list
    // intact, so m_list is replaced only after the check; assigning directly would leak the list.
    curl_slist* grown = curl_slist_append(m_list, line);
    if (!grown)
        throw Exc("Failed to add an HTTP header line", 0);
    m_list = grown;
}

// ---- ThreadInet -------------------------------------------------------------

ThreadInet::ThreadInet() : errorBuffer(new char[CURL_ERROR_SIZE]()) {}

// The handle goes in the destructor's body, before the members are destroyed, because it still
// points at errorBuffer and the header list.
ThreadInet::~ThreadInet() {
    releaseInetHandle();
}

ThreadInet* ThreadInet::inst() {
    // The language runs this initialization once even when several threads arrive together; the
    // others wait for it.
    static InitCurlGlobals initCurlGlobalsOnFirstCall;
    Slot& slot = rawInstPtr();
    uint64_t generation = gs_generation.load();
    // The usual path takes no registry lock. After a shutdown() the generations differ, and the
    // stale pointer is not followed.
    if (slot.inst && slot.generation == generation)
        return slot.inst;
    std::lock_guard<std::mutex> lock(m_instsMutex);
    std::unique_ptr<ThreadInet> created(new ThreadInet());
    m_insts.push_back(std::move(created));
    slot.inst = m_insts.back().get();
    // Read again under the lock: shutdown() raises the number under the same lock, so this value
    // belongs to the registry that now holds the object.
    slot.generation = gs_generation.load();
    return slot.inst;
}

// A change of forMail alone does not count. Going from web only to mail only is noticed because
// forWeb changes as well.
bool ThreadInet::initNeeded(InitMode newMode) const {
    return (!mode.forWeb && !mode.forMail) || newMode.forceReinit || newMode.forWeb != mode.forWeb;
}

bool ThreadInet::initNeeded(InetCfg const& cfg, InitMode newMode) const {
    return initNeeded(newMode) || !m_cfg || *m_cfg != cfg;
}

InitMode ThreadInet::init(InetCfg const& cfg, InitMode newMode) {
    // Kept for the return value, since `mode` is overwritten below. A stored forceReinit has no
    // later effect: initNeeded() reads that flag from the new mode.
    InitMode prev = mode;
    if (inetHandle && !initNeeded(cfg, newMode))
        return prev;
    try {
        configure(cfg, newMode);
    } catch (...) {
        // A half-configured handle must not serve requests: the next init
        // starts again from nothing.
        releaseInetHandle();
        // `mode` may still hold an earlier success, so it is the missing settings that make
        // initNeeded() true next time.
        m_cfg.reset();
        throw;
    }
    // Reached only after every option was accepted, so `mode` and m_cfg describe a fully
    // configured handle.
    mode = newMode;
    m_cfg = std::make_unique<InetCfg>(cfg);
    return prev;
}

void ThreadInet::configure(InetCfg const& cfg, InitMode newMode) {
    createHandle(newMode);
    setTransferOptions(cfg);
    setProxyOptions(cfg, newMode);
}

void ThreadInet::createHandle(InitMode newMode) {
    releaseInetHandle();
    inetHandle = curl_easy_init();
    if (!inetHandle)
        throw Exc("Failed to initialize the ThreadInet!", 0);
    CURL* h = inetHandle;

    // chkCurlRes() appends this buffer whenever it holds text, so a message left by the previous
    // handle would be reported as the detail of a new error.
    errorBuffer[0] = 0;
    errorBuffer[CURL_ERROR_SIZE - 1] = 0;
    chkCurlRes(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer.get()));

    if (g_LogVerbose) {
        chkCurlRes(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L));
        chkCurlRes(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, curlDebugToLog));
        chkCurlRes(curl_easy_setopt(h, CURLOPT_DEBUGDATA, this));
        LOG_TRACE("ThreadInet handle " << static_cast<void*>(h) << " initialized. Curl features: 0x" << std::hex
                                       << curl_version_info(CURLVERSION_NOW)->features << std::dec);
    }
    if (!newMode.forMail)
        chkCurlRes(curl_easy_setopt(h, CURLOPT_SHARE, gs_pCurlShare));
}

void ThreadInet::setTransferOptions(InetCfg const& cfg) {
    CURL* h = inetHandle;
    std::string userAgent = Platform::inst()->exeName().string() + ":" + cfg.userAgentSuffix;
    // libcurl copies string options, so the local string may end with this method.
    chkCurlRes(curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str()));
    chkCurlRes(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
    chkCurlRes(curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE)));

    // Timeouts on a multi-threaded process must not use signals.
    TransferLimits limits = transferLimits();
    chkCurlRes(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    chkCurlRes(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSecs));
    // With the defaults, a transfer slower than 1 byte per second for 60 seconds is aborted. The
    // limits are copied into the handle here, so a later setTransferLimits() reaches it only at
    // the next configuration. The two whole-duration limits are not applied in this method.
    chkCurlRes(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit));
    chkCurlRes(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSecs));

    headers.resetToDefault();
    // Unlike strings, the header list is not copied: libcurl keeps the pointer, so `headers` must
    // hold the list for as long as the handle uses it.
    chkCurlRes(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list()));
}

void ThreadInet::setProxyOptions(InetCfg const& cfg, InitMode newMode) {
    CURL* h = inetHandle;
    if (!cfg.useProxy || newMode.forMail) {
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXY, ""));
        LOG_TRACE("ThreadInet proxy disabled.");
        return;
    }
    if (!cfg.useDefaultProxy) {
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXY, cfg.proxyURI.c_str()));
        LOG_TRACE("ThreadInet using proxy " << withoutUserInfo(cfg.proxyURI));
    } else if (!initDefaultProxy(cfg)) {
        // No proxy was found, or the choice was a direct connection, so there is nothing to log in
        // to and the credentials in `cfg` are left unused.
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYAUTH, 0L));
        LOG_TRACE("ThreadInet proxy authentication disabled.");
        return;
    }
    // Reached with a proxy set, whether from the configured URI or from the system's settings.
    setProxyAuthOptions(cfg);
}

void ThreadInet::setProxyAuthOptions(InetCfg const& cfg) {
    CURL* h = inetHandle;
    if (!cfg.authenticateWithProxy) {
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYAUTH, 0L));
        LOG_TRACE("ThreadInet proxy authentication disabled.");
    } else if (cfg.useAccountCredentials) {
        // CURLAUTH_ANY lets libcurl pick a method from those the proxy offers.
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY));
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":"));
        LOG_TRACE("ThreadInet proxy authentication using default credentials.");
    } else {
        unsigned long scheme = CURLAUTH_ANY;
        switch (cfg.proxyAuthMethodEnum()) {
        case InetCfg::Negotiate: scheme = CURLAUTH_NEGOTIATE; break;
        case InetCfg::NTLM: scheme = CURLAUTH_NTLM; break;
        case InetCfg::Digest: scheme = CURLAUTH_DIGEST; break;
        case InetCfg::Basic: scheme = CURLAUTH_BASIC; break;
        default: scheme = CURLAUTH_ANY; break;
        }
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYAUTH, scheme));
        // libcurl splits this option at the colon and URL-decodes both halves, so each is encoded
        // first. User "a:b" with password "c" gives "a%3Ab:c"; unencoded, the name would end at
        // "a".
        std::string userPwd = urlEncode(cfg.proxyUserName) + ":" + urlEncode(cfg.proxyPassword);
        chkCurlRes(curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, userPwd.c_str()));
        LOG_TRACE("ThreadInet proxy authentication using specific user (" << cfg.proxyUserName
                                                                          << ") credentials.");
    }
}

char const* ThreadInet::chooseProxy(char const* const* proxies) {
    if (!proxies || !proxies[0])
        return nullptr;
    size_t n = 0;
    char const* chosen = nullptr;
    for (; proxies[n]; ++n) {
        if (std::strncmp(proxies[n], "http", 4) == 0) {
            chosen = proxies[n];
            break;
        }
        LOG_TRACE("proxy url found:" << withoutUserInfo(proxies[n]));
    }
    if (!chosen) {
        LOG_TRACE("proxy url search found " << n << " proxi urls");
        chosen = proxies[0];
    }
    if (std::strncmp(chosen, "direct", 6) == 0)
        return nullptr;
    return chosen;
}

bool ThreadInet::initDefaultProxy(InetCfg const& cfg) {
    std::unique_ptr<pxProxyFactory, void (*)(pxProxyFactory*)> factory(px_proxy_factory_new(),
                                                                       px_proxy_factory_free);
    if (!factory)
        throw Exc("ThreadInet failed to get handle to default proxy configuration!", 0);
    // Declared after the factory and thus freed before it. `chosen` points into this list, which
    // lives until libcurl has copied the address.
    std::unique_ptr<char*, void (*)(char**)> proxies(px_proxy_factory_get_proxies(factory.get(), cfg.srvURL.c_str()),
                                                     [](char** list) {
                                                         if (list)
                                                             px_proxy_factory_free_proxies(list);
                                                     });
    char const* chosen = chooseProxy(proxies.get());
    if (!chosen) {
        LOG_TRACE("ThreadInet could not find proxy configuration in user settings.");
        return false;
    }
    chkCurlRes(curl_easy_setopt(inetHandle, CURLOPT_PROXY, chosen));
    LOG_TRACE("ThreadInet using proxy from system/user configuration. Proxy URL: " << withoutUserInfo(chosen));
    return true;
}

void ThreadInet::chkCurlRes(int res) {
    if (res == 0)
        return;
    std::string text = curl_easy_strerror(static_cast<CURLcode>(res));
    if (errorBuffer && errorBuffer[0] != 0) {
        text += ". Details: ";
        text += std::string(errorBuffer.get(), strnlen(errorBuffer.get(), CURL_ERROR_SIZE));
    }
    // The sign marks a libcurl result: 28 is thrown as -28, which Exc words as "( code 28 )",
    // while positive codes read as HTTP statuses.
    throw Exc(text, -res);
}

std::string ThreadInet::urlEncode(std::string const& text) const {
    return urlEncodeC(text.data(), text.size());
}

std::string ThreadInet::urlEncodeC(char const* data, size_t len) const {
    // curl_easy_escape takes length 0 as a request to measure the text with strlen, which would
    // read past an empty range.
    if (len == 0)
        return std::string();
    std::unique_ptr<char, void (*)(void*)> escaped(curl_easy_escape(inetHandle, data, static_cast<int>(len)),
                                                   curl_free);
    if (!escaped)
        throw Exc("Failed to URL-encode a text", 0);
    return std::string(escaped.get());
}

// Leaves `mode` and m_cfg alone, which is why init() tests inetHandle separately. Calling it again
// does nothing.
void ThreadInet::releaseInetHandle() {
    if (!inetHandle)
        return;
    LOG_TRACE("Releasing ThreadInet handle " << static_cast<void*>(inetHandle));
    curl_easy_cleanup(inetHandle);
    inetHandle = nullptr;
}

TransferLimits ThreadInet::transferLimits() {
    std::lock_guard<std::mutex> lock(gs_limitsMutex);
    return gs_limits;
}

void ThreadInet::setTransferLimits(TransferLimits const& limits) {
    std::lock_guard<std::mutex> lock(gs_limitsMutex);
    gs_limits = limits;
}

std::string ThreadInet::maskUrlCredentials(std::string const& text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        // The address runs to the next blank or quote.  Its scheme's name
        // stays where it is: withoutUserInfo() needs only the "://".
        size_t end = text.find_first_of(" \t\r\n'\"", scheme + 3);
        if (end == std::string::npos)
            end = text.size();
        // Copies the text up to the "://" unchanged. The search then resumes at `end`, at least
        // three characters further on, so the loop terminates.
        out.append(text, pos, scheme - pos);
        out += withoutUserInfo(text.substr(scheme, end - scheme));
        pos = end;
    }
}

std::string ThreadInet::debugLine(curl_infotype type, char const* data, size_t size, bool mailMode) {
    // libcurl's debug data has no terminating zero, so the length must come from `size`. Null data
    // gives an empty text.
    std::string raw(data ? data : "", data ? size : 0);
    char const* label = "HEADER TYPE UNKOWN";
    std::string text;
    bool sizeOnly = false;
    switch (type) {
    case CURLINFO_TEXT:
        label = "info";
        text = maskUrlCredentials(raw);
        break;
    case CURLINFO_HEADER_IN:
        label = "header in";
        text = maskHeaderLines(raw);
        break;
    case CURLINFO_HEADER_OUT:
        label = "header out";
        // SMTP commands are not "Name: value" lines, so maskHeaderLines() could not find a login
        // in them.
        if (mailMode)
            sizeOnly = true;
        else
            text = maskHeaderLines(raw);
        break;
    case CURLINFO_DATA_IN:
        label = "data in";
        // 99 bytes are shown whole; 100 become the first 99 and "...".
        text = raw.size() > 99 ? raw.substr(0, 99) + "..." : raw;
        break;
    case CURLINFO_DATA_OUT:
        label = "data out";
        if (mailMode) {
            sizeOnly = true;
        } else if (!raw.empty() && raw[0] == '{') {
            try {
                // Masked first and shortened afterwards: a body cut beforehand would no longer
                // parse.
                text = maskedJsonText(json::strToObject(raw.data(), raw.size()));
                if (text.size() > 66)
                    text = text.substr(0, 66) + "...";
            } catch (std::exception const&) {
                // A body that starts like JSON but does not parse, such as one piece of a longer
                // body, cannot be masked, so none of its text is shown.
                sizeOnly = true;
            }
        } else {
            // Other bodies show at most 9 bytes: "abcdefghijk" becomes "abcdefghi...".
            text = raw.size() > 9 ? raw.substr(0, 9) + "..." : raw;
        }
        break;
    case CURLINFO_SSL_DATA_IN:
        label = "SSL binary data in";
        sizeOnly = true;
        break;
    case CURLINFO_SSL_DATA_OUT:
        label = "SSL binary data out";
        sizeOnly = true;
        break;
    default:
        text = raw;
        break;
    }
    std::ostringstream os;
    // The size is the full count from libcurl, even where the text is shortened or left out.
    os << "Inet debug " << label << " (sz " << size << ")";
    if (!sizeOnly)
        os << ":" << trimLineEnds(text);
    return os.str();
}

// ---- free functions -----------------------------------------------------------

void shutdown() {
    // No other thread may still be using its object when this runs, as the lock covers the
    // registry and not the transfers. Slots of other threads are not touched; the raised
    // generation makes them stale.
    std::vector<std::unique_ptr<ThreadInet>> doomed;
    {
        std::lock_guard<std::mutex> lock(ThreadInet::m_instsMutex);
        gs_generation.fetch_add(1);
        doomed.swap(ThreadInet::m_insts);
        // Destroyed under the lock, so that no thread registers meanwhile
        // into a registry that is being emptied.
        doomed.clear();
    }
}

void threadShutdown() {
    Slot& slot = rawInstPtr();
    if (!slot.inst)
        return;
    std::unique_ptr<ThreadInet> doomed;
    {
        std::lock_guard<std::mutex> lock(ThreadInet::m_instsMutex);
        // After a shutdown() the object is already gone, and its address may have been reused for
        // another thread's new object. Without this check the search could find and destroy that
        // one.
        if (slot.generation == gs_generation.load()) {
            auto& insts = ThreadInet::m_insts;
            auto it = std::find_if(insts.begin(), insts.end(),
                                   [&](std::unique_ptr<ThreadInet> const& p) { return p.get() == slot.inst; });
            if (it != insts.end()) {
                // Moved out before the erase, which would otherwise destroy the object while
                // removing its entry.
                doomed = std::move(*it);
                insts.erase(it);
            }
        }
        // Destroyed while the lock is held, so a shutdown() on another thread cannot finish, and
        // the share be cleaned up after it, while this handle is still closing.
        doomed.reset();
    }
    // An empty slot makes a later inst() on this thread create a new object, and another call of
    // this function return at once.
    slot = Slot();
}

// Works on a copy and masks nothing outside "params": {"method":"m","params":{"k":"v"}} keeps "m"
// but shows "***" for "v". A body without "params" does not gain one.
std::string maskedJsonText(json::Object const& body) {
    json::Object copy = body;
    json::Value params = body["params"];
    if (!params.isAbsent())
        copy.setAt("params", maskStrings(params));
    return json::jsonToString(copy, false);
}

}  // namespace Inet
