#pragma once

// One libcurl easy handle per thread, configured from the web settings, with
// the DNS cache and TLS sessions shared between all web handles.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "InetCfg.h"
#include "NoCopyAssign.h"
#include "zjson.h"

namespace Inet {

// The web client's exception.  Negative codes are libcurl results (negated),
// positive ones HTTP statuses (or the mail server's reply code), 0 no code.
class Exc : public std::runtime_error {
public:
    // Takes: a description and a code; the text is errAndStatDescr(descr, code).
    Exc(std::string const& descr, int code);

    // Returns: `descr` for code 0; "Internet request error ( code N ) : descr"
    // or "( http status N )" for a negative or positive code; with an empty
    // `descr`, "Internet request failed with error N" or "... invalid http
    // status N".
    static std::string errAndStatDescr(std::string const& descr, int code);
};

// What a handle is configured for; passed by value.
struct InitMode {
    uint8_t forWeb = 0;       // web requests
    uint8_t forMail = 0;      // SMTP: no shared data, proxy always off
    uint8_t forceReinit = 0;  // configure even when nothing changed

    bool operator==(InitMode const& o) const {
        return forWeb == o.forWeb && forMail == o.forMail && forceReinit == o.forceReinit;
    }
    bool operator!=(InitMode const& o) const { return !(*this == o); }
};

// Limits every transfer gets, so that a silent peer cannot hold a thread
// forever: the time to connect, and the speed (bytes per second) below which
// a transfer is aborted once it has lasted lowSpeedTimeSecs.  A peer that
// trickles a byte now and then stays above any speed limit, so a request
// that only waits for a reply also has a limit on its whole duration.
struct TransferLimits {
    long connectTimeoutSecs = 20;
    long lowSpeedLimit = 1;
    long lowSpeedTimeSecs = 60;
    // A JSON call, GET or PROPFIND, connect included.  Every legitimate
    // reply is a few KiB and comes at once; the slowest, session_state,
    // waits for the server's digests of what it holds.  Twice the speed
    // limit's window leaves that plenty while bounding a trickling peer.
    long callTimeLimitSecs = 120;
    // A mail, connect included.  A notification is never cut by a stop
    // (it may report why the service stops), so this bounds how long one
    // under way can hold a stop; a healthy mail server, even one that
    // delays its greeting, takes a few seconds.
    long mailTimeLimitSecs = 30;
};

// The calling thread's transfer handle.  Neither copied nor moved; owned by
// a process-wide registry.
class ThreadInet : private NoCopyAssignMove {
public:
    // Owner of the handle's header list; "Expect:" keeps libcurl from
    // asking for 100-continue before a body.
    class WrapCurlHeaders : private ::NoCopyAssign {
    public:
        WrapCurlHeaders() = default;
        ~WrapCurlHeaders() { release(); }

        // Frees the list; it is then empty (null).
        void release();
        // Leaves exactly the line "Expect:".  Throws Exc (code 0) when
        // memory runs out.
        void resetToDefault();
        // Appends one line.  Throws Exc (code 0) when memory runs out.
        void addHeader(char const* line);
        // The list to give to CURLOPT_HTTPHEADER; null when empty.
        curl_slist* list() const { return m_list; }

    private:
        curl_slist* m_list = nullptr;
    };

    // Lets libcurl's own trace reach the log (while g_LogVerbose is set too).
    static bool g_curlDbgLog;

    // Returns: the calling thread's object, created and registered on first
    // use; never null.  The first call of the process sets up libcurl and the
    // share.  Throws Exc "ThreadInet initialization failure. ..." (code 0)
    // when the share cannot be set up; the next call tries again.
    static ThreadInet* inst();

    // Configures the handle for `cfg` and `mode` when initNeeded(cfg, mode)
    // says so or there is no handle yet.  Returns: the mode in force before
    // the call, whether or not anything was done.  Throws Exc "Failed to
    // initialize the ThreadInet!" (code 0) when no handle can be created,
    // the chkCurlRes exception when libcurl refuses an option, and Exc
    // "ThreadInet failed to get handle to default proxy configuration!"
    // when libproxy cannot be used; after any failure there is no handle,
    // so the next init starts afresh.
    InitMode init(InetCfg const& cfg, InitMode mode);

    // Returns: true when the handle was never configured, `mode` forces it,
    // or the web flag differs from the current one.
    bool initNeeded(InitMode mode) const;

    // Returns: initNeeded(mode), or true when `cfg` differs from the settings
    // the handle was last configured with.
    bool initNeeded(InetCfg const& cfg, InitMode mode) const;

    // Asks libproxy for the proxy of cfg.srvURL and sets it on the handle.
    // Returns: true when a proxy was set.  Throws Exc (code 0) without a
    // libproxy factory, or the chkCurlRes exception.
    bool initDefaultProxy(InetCfg const& cfg);

    // Throws for a libcurl result other than 0: Exc with curl_easy_strerror
    // (and ". Details: " and the error buffer when it holds text) and the
    // code -res.
    void chkCurlRes(int res);

    // Returns: `text` percent-encoded: every byte but ASCII letters, digits,
    // "-", ".", "_" and "~" becomes "%XX".  Throws Exc (code 0) when libcurl
    // cannot encode it.
    std::string urlEncode(std::string const& text) const;
    std::string urlEncodeC(char const* data, size_t len) const;

    // Cleans up the easy handle, if any.
    void releaseInetHandle();

    // The mode the handle was last configured for; all zero until then.
    InitMode currentMode() const { return mode; }

    ~ThreadInet();

    CURL* inetHandle = nullptr;
    std::unique_ptr<char[]> errorBuffer;  // CURL_ERROR_SIZE chars
    WrapCurlHeaders headers;

    // ---- test seams and helpers used by the requests -----------------------

    // The limits the next init gives a handle; process-wide, the production
    // values by default.
    static TransferLimits transferLimits();
    static void setTransferLimits(TransferLimits const& limits);

    // Picks the proxy from libproxy's null-terminated list (null: empty),
    // tracing the entries passed over.  Returns: the chosen entry, or null
    // when there is none or it is libproxy's direct connection.
    static char const* chooseProxy(char const* const* proxies);

    // Returns: `text` (free text, for log lines) with every "scheme://"
    // address in it, up to the next blank or quote, as withoutUserInfo()
    // gives it.
    static std::string maskUrlCredentials(std::string const& text);

    // Returns: the text of the trace line libcurl's debug data of `type` gives
    // ("Inet debug <label> (sz <size>):<text>"), secrets masked; the
    // outgoing types show only their size when `mailMode` is set.
    static std::string debugLine(curl_infotype type, char const* data, size_t size, bool mailMode);

private:
    ThreadInet();

    InitMode mode;
    std::unique_ptr<InetCfg> m_cfg;  // the settings of the last configuration

    // The steps of init's configuration, in this order.  Each throws what
    // init documents; init drops a half-configured handle.
    void configure(InetCfg const& cfg, InitMode newMode);
    // A fresh handle: error buffer, the trace when logging is verbose, and
    // the shared caches (not for mail).
    void createHandle(InitMode newMode);
    // User agent, encodings, TLS revocation, the transfer limits, headers.
    void setTransferOptions(InetCfg const& cfg);
    // The proxy of `cfg` (none for mail), then its authentication.
    void setProxyOptions(InetCfg const& cfg, InitMode newMode);
    void setProxyAuthOptions(InetCfg const& cfg);

    static std::vector<std::unique_ptr<ThreadInet>> m_insts;
    static std::mutex m_instsMutex;

    friend void shutdown();
    friend void threadShutdown();
};

// Destroys every thread's object (and easy handle).  The last use of the web
// client in a process but for threadShutdown(); a thread that calls inst()
// afterwards gets a new object.
void shutdown();

// Destroys the calling thread's object, if it has one.  Never throws but for
// the lock's error.
void threadShutdown();

// Returns: the compact JSON text of `body` with every string value inside its
// member "params", at any depth, replaced by "***".  Throws json::Exc when
// `body` is not an object that can be written.
std::string maskedJsonText(json::Object const& body);

}  // namespace Inet
