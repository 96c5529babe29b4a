#pragma once

// The web client's two settings records: how to reach the delivery server
// (two sites, proxy) and how to send notification e-mails (SMTP).  Their
// JSON keys stand flat in the service settings object.

#include <string>
#include <vector>

#include "zjson.h"

namespace Inet {

// Takes: one address as a setting holds it (a proxy, a mail server, a site),
// with or without "scheme://": "http://bob:pw@proxy:8080/", "bob:pw@proxy".
// Returns: the address without the user information before its host (up to
// the last "@" before the first "/", "?" or "#" after the scheme), for every
// text that shows the address; the rest as it is, so an "@" in the path or
// query stays.  Never throws but for memory.
std::string withoutUserInfo(std::string const& address);

// Server sites, proxy and user agent of the web requests.
class InetCfg {
public:
    // Index into proxyAuthMethodsAsStrs().
    enum ProxyAuthMethod { Negotiate = 0, NTLM = 1, Digest = 2, Auto = 3, Basic = 4 };

    // Base URLs used when none is configured; "https://..." ending in "/".
    static const std::string DEFAULT_SITE;
    static const std::string DEFAULT_SITE2;
    // "publicinterface/jsonrpc": appended to a site URL for JSON-RPC calls.
    static const std::string DEFAULT_URL_SUFFIX;

    std::string srvURL;
    std::string srvURL2;
    bool useProxy = true;
    bool useDefaultProxy = true;
    std::string proxyURI;
    bool authenticateWithProxy = true;
    bool useAccountCredentials = true;
    std::string proxyAuthenticationMethod;  // as stored; empty means "Auto"
    std::string proxyUserName;
    std::string proxyPassword;
    std::string userAgentSuffix;  // never written to JSON

    // Takes: the text after ":" in the user agent.  Gives the default
    // settings: both default sites, proxy from the system, default
    // credentials.  Never throws (but for memory).
    explicit InetCfg(std::string userAgentSuffix);

    // Takes: a settings object.  All strings empty, then deserialize(obj).
    explicit InetCfg(json::Object const& obj);

    // Takes every field; note proxyURI before useDefaultProxy.  The method is
    // stored by its name ("Auto" for a value outside the table).  Then fix().
    InetCfg(std::string const& srvURL, std::string const& srvURL2, bool useProxy,
            std::string const& proxyURI, bool useDefaultProxy, bool authenticateWithProxy,
            bool useAccountCredentials, ProxyAuthMethod method, std::string const& proxyUserName,
            std::string const& proxyPassword, std::string const& userAgentSuffix);

    // Overwrites every field but userAgentSuffix from `obj`: a string field
    // takes a JSON string (anything else gives ""), a flag is true only for
    // JSON true.  Then fix().  Never throws, never logs.
    void deserialize(json::Object const& obj);

    // Adds the keys whose values differ from "nothing": non-default URLs,
    // true flags, non-empty strings.  Throws json::Exc when a member cannot
    // be set; keys written before the failure stay.
    void serialize(json::Object& obj) const;

    // Puts the default sites in place of empty URLs, "https://" before a URL
    // without an http(s) scheme and "/" at the end.
    void fix();

    // All eleven fields equal, userAgentSuffix included.
    bool operator==(InetCfg const& other) const;
    bool operator!=(InetCfg const& other) const { return !(*this == other); }

    // Whether a proxy password given for `stored` would go where it went
    // with these settings: the same "system default" choice, proxy address
    // and user name.  Never throws.
    bool sameProxyLogin(InetCfg const& stored) const;

    // Readable lines for the start-up log; never shows the password, nor
    // the user information of an address.
    std::string dump() const;

    // The stored method name as the enumeration (case ignored); "Auto" for
    // an empty or unknown name.
    ProxyAuthMethod proxyAuthMethodEnum() const;

    // The table name of `method`; "Auto" outside 0 to 4.
    static std::string proxyAuthMethodFromEnum(ProxyAuthMethod method);

    // "Negotiate", "NTLM", "Digest", "Auto", "Basic".
    static std::vector<std::string> const& proxyAuthMethodsAsStrs();
};

// SMTP settings of the notification e-mails.
class EmailCfg {
public:
    // "smtp://"
    static const std::string SMTP_PROT_PREF;

    std::string smtpHost;  // kept with the "smtp://" prefix
    std::string smtpSender;
    std::string smtpRecipient;
    bool smtpOverSSL = false;
    bool smtpEnableAuth = false;
    bool smtpUseDefaultCreds = false;
    std::string smtpUser;
    std::string smtpPass;

    // Everything empty or false: no e-mail is sent.
    EmailCfg() = default;

    // Takes every field; note the recipient before the sender.  Then fix().
    EmailCfg(std::string const& smtpHost, std::string const& smtpRecipient,
             std::string const& smtpSender, bool smtpOverSSL, bool smtpEnableAuth,
             bool smtpUseDefaultCreds, std::string const& smtpUser, std::string const& smtpPass);

    // Read rules as InetCfg::deserialize, then fix().  Never throws.
    void deserialize(json::Object const& obj);

    // Adds non-empty strings and true flags.  Throws json::Exc like
    // InetCfg::serialize.
    void serialize(json::Object& obj) const;

    // Puts "smtp://" before a non-empty host that lacks it (case ignored).
    void fix();

    bool operator==(EmailCfg const& other) const;
    bool operator!=(EmailCfg const& other) const { return !(*this == other); }

    // Whether an SMTP password given for `stored` would go where it went
    // with these settings: the same host and user.  Never throws.
    bool sameSmtpLogin(EmailCfg const& stored) const;

    // "SMTP not configured\n", or seven readable lines; never the password,
    // nor the user information of the host's address.
    std::string dump() const;
};

}  // namespace Inet
