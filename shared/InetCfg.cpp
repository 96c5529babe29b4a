/*
 * Reads, writes, repairs and compares the web and SMTP settings records. One table of keys per
 * record drives both directions: readKeys() fills the members from a JSON object and writeKeys()
 * puts them back, so a key added to a table is read and written alike. The constructors that take
 * arguments and both deserialize() methods end in fix(), which brings addresses into the form the
 * other methods expect. Code that assigns the public members directly has to call fix() itself.
 * The dump() methods give log text and pass each address through withoutUserInfo() first.
 */
#include "InetCfg.h"

#include <strings.h>

#include <sstream>
#include <vector>

#include "CfgDoc.h"

#ifndef QD_DEFAULT_SITE
#error "QD_DEFAULT_SITE must be given by the build"
#endif
#ifndef QD_DEFAULT_SITE2
#error "QD_DEFAULT_SITE2 must be given by the build"
#endif

namespace Inet {

using cfgdoc::writeFlag;
using cfgdoc::writeStr;

// Set up at run time like other global strings. fix() copies it, so a global InetCfg in another
// source file could be built before this has its value.
const std::string InetCfg::DEFAULT_SITE = QD_DEFAULT_SITE;
const std::string InetCfg::DEFAULT_SITE2 = QD_DEFAULT_SITE2;
const std::string InetCfg::DEFAULT_URL_SUFFIX = "publicinterface/jsonrpc";
const std::string EmailCfg::SMTP_PROT_PREF = "smtp://";

namespace {

bool startsWithNoCase(std::string const& text, std::string const& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

void fixSiteURLOrDefault(std::string& url, std::string const& defaultURL) {
    if (url.empty()) {
        url = defaultURL;
        return;
    }
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://"))
        url.insert(0, "https://");
    if (url.back() != '/')
        url.push_back('/');
}

std::string readStr(json::Object const& obj, char const* key) {
    return obj[key].asStringSafe();
}

bool readFlag(json::Object const& obj, char const* key) {
    return obj[key].isTrue();
}

// One key of a settings group's document: its name and the member it holds
// (a text or a flag).  A text equal to `*unwritten` is left out of the
// document, so that a built-in default stays the build's and not the file's.
template <class Cfg>
struct CfgKey {
    const char* name;
    // Exactly one of `text` and `flag` is set; readKeys() and writeKeys() test `text` to tell
    // which kind of key they have. textKey() and flagKey() keep to this.
    std::string Cfg::*text;
    bool Cfg::*flag;
    // Points at the default instead of copying it, so the string must live as long as the table.
    // Null means that no text is held back.
    const std::string* unwritten;
};

template <class Cfg>
CfgKey<Cfg> textKey(const char* name, std::string Cfg::*text, const std::string* unwritten = nullptr) {
    return {name, text, nullptr, unwritten};
}

template <class Cfg>
CfgKey<Cfg> flagKey(const char* name, bool Cfg::*flag) {
    return {name, nullptr, flag, nullptr};
}

// Every member in the table is overwritten, also when its key is absent: a text becomes "" and a
// flag false, even where the class starts it as true. A caller therefore runs fix() afterwards to
// bring back default addresses.
template <class Cfg>
void readKeys(const std::vector<CfgKey<Cfg>>& keys, json::Object const& obj, Cfg& cfg) {
    for (const CfgKey<Cfg>& k : keys) {
        if (k.text)
            cfg.*k.text = readStr(obj, k.name);
        else
            cfg.*k.flag = readFlag(obj, k.name);
    }
}

// A site equal to the built-in default is not written, so it reads back as "" and fix() puts in
// the default of the build that reads it. A changed default thus reaches users who never chose a
// site of their own.
template <class Cfg>
void writeKeys(const std::vector<CfgKey<Cfg>>& keys, const Cfg& cfg, json::Object& obj) {
    for (const CfgKey<Cfg>& k : keys) {
        if (!k.text)
            writeFlag(obj, k.name, cfg.*k.flag);
        else if (!k.unwritten || cfg.*k.text != *k.unwritten)
            writeStr(obj, k.name, cfg.*k.text);
    }
}

// In the order they are written.
const std::vector<CfgKey<InetCfg>>& inetKeys() {
    // Built on the first call and then shared. The names are the stored format: renaming one makes
    // existing settings read as empty or false.
    static const std::vector<CfgKey<InetCfg>> keys{
        textKey("SrvURL", &InetCfg::srvURL, &InetCfg::DEFAULT_SITE),
        textKey("SrvURL2", &InetCfg::srvURL2, &InetCfg::DEFAULT_SITE2),
        flagKey("UseProxy", &InetCfg::useProxy),
        textKey("ProxyURI", &InetCfg::proxyURI),
        flagKey("UseDefaultProxy", &InetCfg::useDefaultProxy),
        flagKey("AuthenticateWithProxy", &InetCfg::authenticateWithProxy),
        flagKey("UseAccountCredentials", &InetCfg::useAccountCredentials),
        textKey("ProxyAuthenticationMethod", &InetCfg::proxyAuthenticationMethod),
        textKey("ProxyUserName", &InetCfg::proxyUserName),
        textKey("ProxyPassword", &InetCfg::proxyPassword),
    };
    return keys;
}

const std::vector<CfgKey<EmailCfg>>& emailKeys() {
    static const std::vector<CfgKey<EmailCfg>> keys{
        textKey("SmtpHost", &EmailCfg::smtpHost),
        textKey("SmtpRecipient", &EmailCfg::smtpRecipient),
        textKey("SmtpSender", &EmailCfg::smtpSender),
        flagKey("SmtpOverSSL", &EmailCfg::smtpOverSSL),
        flagKey("SmtpEnableAuth", &EmailCfg::smtpEnableAuth),
        flagKey("SmtpUseDefaultCreds", &EmailCfg::smtpUseDefaultCreds),
        textKey("SmtpUser", &EmailCfg::smtpUser),
        textKey("SmtpPass", &EmailCfg::smtpPass),
    };
    return keys;
}

}  // namespace

std::string withoutUserInfo(std::string const& address) {
    // A "://" after the first "/", "?", "#" or "@" belongs to the path or
    // the query of an address given without a scheme.
    const size_t scheme = address.find("://");
    const bool hasScheme = scheme != std::string::npos && address.find_first_of("/?#@") >= scheme;
    const size_t authority = hasScheme ? scheme + 3 : 0;
    const size_t end = address.find_first_of("/?#", authority);
    // Searching backwards from `end` finds the last "@" of the authority, so a password that holds
    // an "@" is removed whole. With no `end`, the search covers the whole text. An "@" found
    // before `authority` does not count.
    const size_t at = address.rfind('@', end);
    if (at == std::string::npos || at < authority)
        return address;
    return address.substr(0, authority) + address.substr(at + 1);
}

InetCfg::InetCfg(std::string userAgentSuffix) : userAgentSuffix(std::move(userAgentSuffix)) {
    fix();
}

InetCfg::InetCfg(json::Object const& obj) {
    deserialize(obj);
}

// Several neighbouring parameters share a type, so the compiler won't notice swapped arguments.
// The initialisers follow the order in which the class declares its members, which differs from
// the parameter order.
InetCfg::InetCfg(std::string const& srvURL, std::string const& srvURL2, bool useProxy,
                 std::string const& proxyURI, bool useDefaultProxy, bool authenticateWithProxy,
                 bool useAccountCredentials, ProxyAuthMethod method, std::string const& proxyUserName,
                 std::string const& proxyPassword, std::string const& userAgentSuffix)
    : srvURL(srvURL),
      srvURL2(srvURL2),
      useProxy(useProxy),
      useDefaultProxy(useDefaultProxy),
      proxyURI(proxyURI),
      authenticateWithProxy(authenticateWithProxy),
      useAccountCredentials(useAccountCredentials),
      proxyAuthenticationMethod(proxyAuthMethodFromEnum(method)),
      proxyUserName(proxyUserName),
      proxyPassword(proxyPassword),
      userAgentSuffix(userAgentSuffix) {
    fix();
}

void InetCfg::deserialize(json::Object const& obj) {
    readKeys(inetKeys(), obj, *this);
    fix();
}

void InetCfg::serialize(json::Object& obj) const {
    writeKeys(inetKeys(), *this, obj);
}

void InetCfg::fix() {
    fixSiteURLOrDefault(srvURL, DEFAULT_SITE);
    fixSiteURLOrDefault(srvURL2, DEFAULT_SITE2);
}

// The password itself is not compared, nor are useProxy and the authentication flags. The match is
// exact, so a proxy address that differs only in case counts as another login.
bool InetCfg::sameProxyLogin(InetCfg const& stored) const {
    return useDefaultProxy == stored.useDefaultProxy && proxyURI == stored.proxyURI &&
           proxyUserName == stored.proxyUserName;
}

bool InetCfg::operator==(InetCfg const& other) const {
    return srvURL == other.srvURL && srvURL2 == other.srvURL2 && useProxy == other.useProxy &&
           useDefaultProxy == other.useDefaultProxy && proxyURI == other.proxyURI &&
           authenticateWithProxy == other.authenticateWithProxy &&
           useAccountCredentials == other.useAccountCredentials &&
           proxyAuthenticationMethod == other.proxyAuthenticationMethod &&
           proxyUserName == other.proxyUserName && proxyPassword == other.proxyPassword &&
           userAgentSuffix == other.userAgentSuffix;
}

std::string InetCfg::dump() const {
    std::ostringstream os;
    os << "Server URL 1: " << withoutUserInfo(srvURL) << "\n";
    os << "Server URL 2: " << withoutUserInfo(srvURL2) << "\n";
    // Proxy details are left out when no proxy is used, whatever the other members still hold.
    if (!useProxy) {
        os << "Proxy disabled\n";
        return os.str();
    }
    os << "Proxy enabled\n";
    if (useDefaultProxy)
        os << "Using default proxy\n";
    else
        os << "Using proxy URL: " << withoutUserInfo(proxyURI) << "\n";
    if (!authenticateWithProxy) {
        os << "Not using proxy authentication\n";
    } else if (useAccountCredentials) {
        os << "Using default proxy credentials\n";
    } else {
        os << "Proxy user name: " << proxyUserName << "\n";
        os << "Proxy authentication method: " << proxyAuthenticationMethod << "\n";
    }
    return os.str();
}

// "digest" matches entry 2 and gives Digest. The loop index is cast straight to the enumeration,
// which works only while the name table keeps the order of the enumerators.
InetCfg::ProxyAuthMethod InetCfg::proxyAuthMethodEnum() const {
    if (proxyAuthenticationMethod.empty())
        return Auto;
    auto const& names = proxyAuthMethodsAsStrs();
    for (size_t i = 0; i < names.size(); ++i) {
        if (strcasecmp(names[i].c_str(), proxyAuthenticationMethod.c_str()) == 0)
            return static_cast<ProxyAuthMethod>(i);
    }
    return Auto;
}

std::string InetCfg::proxyAuthMethodFromEnum(ProxyAuthMethod method) {
    auto const& names = proxyAuthMethodsAsStrs();
    // Compared as a signed number, so that a negative value cast to the enumeration is caught
    // before it is used as an index.
    int index = static_cast<int>(method);
    if (index < 0 || index >= static_cast<int>(names.size()))
        return names[Auto];
    return names[index];
}

std::vector<std::string> const& InetCfg::proxyAuthMethodsAsStrs() {
    // The order must match ProxyAuthMethod; a new method needs its enumerator and its name at the
    // same position.
    static const std::vector<std::string> names{"Negotiate", "NTLM", "Digest", "Auto", "Basic"};
    return names;
}

EmailCfg::EmailCfg(std::string const& smtpHost, std::string const& smtpRecipient,
                   std::string const& smtpSender, bool smtpOverSSL, bool smtpEnableAuth,
                   bool smtpUseDefaultCreds, std::string const& smtpUser, std::string const& smtpPass)
    : smtpHost(smtpHost),
      smtpSender(smtpSender),
      smtpRecipient(smtpRecipient),
      smtpOverSSL(smtpOverSSL),
      smtpEnableAuth(smtpEnableAuth),
      smtpUseDefaultCreds(smtpUseDefaultCreds),
      smtpUser(smtpUser),
      smtpPass(smtpPass) {
    fix();
}

void EmailCfg::deserialize(json::Object const& obj) {
    readKeys(emailKeys(), obj, *this);
    fix();
}

void EmailCfg::serialize(json::Object& obj) const {
    writeKeys(emailKeys(), *this, obj);
}

// An empty host stays empty, which dump() reports as not configured. A prefix already there keeps
// its case, so running this twice changes nothing more.
void EmailCfg::fix() {
    if (!smtpHost.empty() && !startsWithNoCase(smtpHost, SMTP_PROT_PREF))
        smtpHost.insert(0, SMTP_PROT_PREF);
}

bool EmailCfg::sameSmtpLogin(EmailCfg const& stored) const {
    return smtpHost == stored.smtpHost && smtpUser == stored.smtpUser;
}

bool EmailCfg::operator==(EmailCfg const& other) const {
    return smtpHost == other.smtpHost && smtpSender == other.smtpSender &&
           smtpRecipient == other.smtpRecipient && smtpOverSSL == other.smtpOverSSL &&
           smtpEnableAuth == other.smtpEnableAuth && smtpUseDefaultCreds == other.smtpUseDefaultCreds &&
           smtpUser == other.smtpUser && smtpPass == other.smtpPass;
}

std::string EmailCfg::dump() const {
    if (smtpHost.size() <= SMTP_PROT_PREF.size())
        return "SMTP not configured\n";
    std::ostringstream os;
    os << "SMTP URL: " << withoutUserInfo(smtpHost) << "\n";
    os << "SMTP recipient: " << smtpRecipient << "\n";
    os << "SMTP sender: " << smtpSender << "\n";
    os << (smtpOverSSL ? "Secure SMTP enabled\n" : "Secure SMTP not enabled\n");
    os << (smtpEnableAuth ? "SMTP authentication enabled\n" : "SMTP authentication not enabled\n");
    os << (smtpUseDefaultCreds ? "SMTP using default credentials\n" : "SMTP not using default credentials\n");
    os << "SMTP user: " << smtpUser << "\n";
    return os.str();
}

}  // namespace Inet
