/*
 * Turns a flat JSON document into a settings value and back. Both constructors first fill the
 * members, one from a document through deserialize() and the other from the dialog's values, then
 * call fix(), which supplies default lists and folders and derives the rejected folder.
 * serialize() leaves out values equal to their defaults and deserialize() puts those defaults back
 * for absent keys, so the two must agree on key names and defaults. The remaining code compares
 * and reports settings, strips passwords from a document and tests whether a node is registered.
 */
#include "Settings.h"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "CfgDoc.h"
#include "Log.h"
#include "Platform.h"

using cfgdoc::writeFlag;
using cfgdoc::writeStr;

namespace {

const char* const USER_AGENT_SUFFIX = "7.0.1";
// The member initialisers in the header repeat the port, idle time, upload count and zip threshold
// as literals, and settings built from the dialog rely on them for the first three. Change both
// places together.
const uint16_t DEFAULT_IPC_PORT = 45654;
const uint32_t DEFAULT_MAX_CONN_IDLE_SECS = 600;
const uint64_t DEFAULT_CONCURRENT_UPLOADS = 2;
const uint32_t DEFAULT_MIN_FILES_TO_ZIP = 10;
// 4294967295 is reserved as a marker, so it is not a usable expiry time in seconds.
const uint32_t BACKUP_NEVER_EXPIRES = std::numeric_limits<uint32_t>::max();

// The accepted types when the server has named none.
const char DEFAULT_SRV_FILE_EXTS[] =
    R"(["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","qdj","qdk"])";

// The spool folders are fixed system locations: QUODRA_ROOT moves them.
const boost::filesystem::path& DEFAULT_INCOMING_DIR() {
    // The path is worked out on the first call and kept for the rest of the process, so a later
    // change of the root has no effect.
    static const boost::filesystem::path p = Platform::systemPath("/var/spool/QDUpload/in");
    return p;
}

const boost::filesystem::path& DEFAULT_OUTGOING_DIR() {
    static const boost::filesystem::path p = Platform::systemPath("/var/spool/QDUpload/out");
    return p;
}

const boost::filesystem::path& DEFAULT_BACKUP_DIR() {
    static const boost::filesystem::path p = Platform::systemPath("/var/spool/QDUpload/backup");
    return p;
}

// A number given as a JSON integer or as decimal text, read the way an input
// stream reads one (leading blanks skipped, reading stops at the first
// character that cannot continue it, limits on overflow); anything else is 0.
int64_t jsonNumberOrStr(json::Value const& v) {
    if (v.isInteger())
        return v.asInt();
    std::string text = v.asStringSafe();
    if (text.empty())
        return 0;
    // For example, " 12ab" gives 12, "ab" gives 0 and "99999999999999999999" gives
    // 9223372036854775807.
    std::istringstream is(text);
    long long number = 0;
    is >> number;  // a failed read leaves 0, an overflow the nearest limit
    return number;
}

// Stricter than jsonNumberOrStr(): decimal text is not accepted here. "MaxConnIdleSecs" given as
// the text "300" yields 0 and so ends up as the default 600.
json_int_t intOrZero(json::Object const& doc, const char* key) {
    json::Value v = doc[key];
    return v.isInteger() ? v.asInt() : 0;
}

}  // namespace

// Kept in normal form, lower case without a dot, because fix() looks it up directly in the set of
// normal forms.
const std::string Settings::RESERVED_IGNORED_EXT = "noqd";

Settings::Settings(json::Object const& doc) : nodeId(INVALID_NODE_ID), inetCfg(USER_AGENT_SUFFIX) {
    // Only reading is guarded. fix() runs after the handler, so its exceptions reach the caller,
    // and settings that failed to load still get their default folders and lists.
    try {
        deserialize(doc);
    } catch (std::runtime_error const& e) {
        std::string text;
        // Building the log text can itself throw. The inner handler keeps that from escaping the
        // constructor and losing the original error.
        try {
            text = json::jsonToString(withoutPasswords(doc), false);
        } catch (std::exception const&) {
            text = "<unprintable>";
        }
        LOG_ERR("Failed to deserialize settings from \"" << text << "\"!Error: " << e.what());
        // deserialize() may have stored a valid id before a later member threw, so the marker set
        // by the initialiser has to be restored.
        nodeId = INVALID_NODE_ID;
    }
    fix();
}

Settings::Settings(std::string const& accountId, std::string const& nodeIdText, int64_t keyId,
                   std::string const& publicKey, CfgFileExts&& ignoredExts, CfgFileExts&& srvFileExts,
                   boost::filesystem::path const& receiveFolder, boost::filesystem::path const& spoolFolder,
                   std::string const& srvURL, std::string const& srvURL2, bool useProxy,
                   std::string const& proxyURI, bool useDefaultProxy, bool authenticateWithProxy,
                   bool useAccountCredentials, Inet::InetCfg::ProxyAuthMethod proxyAuthMethod,
                   std::string const& proxyUserName, std::string const& proxyPassword,
                   uint32_t backupExpireSecs, boost::filesystem::path const& backupFolder,
                   bool enableLogging, bool allowRemoteConfig, uint32_t minFilesToZip, bool useDirName,
                   std::string const& smtpHost, std::string const& smtpRecipient,
                   std::string const& smtpSender, bool smtpOverSSL, bool smtpEnableAuth,
                   bool smtpUseDefaultCreds, std::string const& smtpUser, std::string const& smtpPass)
    : accountId(accountId),
      nodeId(INVALID_NODE_ID),
      keyId(keyId),
      publicKey(publicKey),
      ignoredExts(std::move(ignoredExts)),
      srvFileExts(std::move(srvFileExts)),
      receiveFolder(receiveFolder),
      spoolFolder(spoolFolder),
      inetCfg(srvURL, srvURL2, useProxy, proxyURI, useDefaultProxy, authenticateWithProxy,
              useAccountCredentials, proxyAuthMethod, proxyUserName, proxyPassword, USER_AGENT_SUFFIX),
      emailCfg(smtpHost, smtpRecipient, smtpSender, smtpOverSSL, smtpEnableAuth, smtpUseDefaultCreds,
               smtpUser, smtpPass),
      backupExpireSecs(backupExpireSecs),
      backupFolder(backupFolder),
      enableLogging(enableLogging),
      allowRemoteConfig(allowRemoteConfig),
      minFilesToZip(minFilesToZip),
      useDirName(useDirName) {
    // Text that is not a number gives 0 here, not INVALID_NODE_ID: the settings still count as
    // usable, but isNodeRegistered() refuses them.
    setNodeId(json::Value(nodeIdText));
    fix();
}

// Does not touch rejectedFolder and may leave folders and lists empty, so a caller has to run
// fix() afterwards, as the constructor does.
void Settings::deserialize(json::Object const& doc) {
    accountId = doc["AccountId"].asStringSafe();
    nodeId = jsonNumberOrStr(doc["SpoolerId"]);
    keyId = jsonNumberOrStr(doc["KeyId"]);
    publicKey = doc["PublicKey"].asStringSafe();

    // A missing or mistyped list becomes a new empty one instead of keeping the old entries.
    // Either assignment also leaves the lookup set empty, which makes fix() rebuild it from the
    // new array.
    json::Value ign = doc["IgnoredExtension"];
    if (ign.isArray())
        ignoredExts = ign.asArray();
    else
        ignoredExts = CfgFileExts();
    json::Value srv = doc["SrvFileExts"];
    if (srv.isArray())
        srvFileExts = srv.asArray();
    else
        srvFileExts = CfgFileExts();

    receiveFolder = doc["ReceiveFolder"].asStringSafe();
    spoolFolder = doc["SpoolFolder"].asStringSafe();
    inetCfg.deserialize(doc);

    backupExpireSecs = static_cast<uint32_t>(intOrZero(doc, "BackupExpireSecs"));
    // "BackupEnabled" matters only without an expiry time: true with no "BackupExpireSecs" means
    // keep forever, while an expiry of 86400 wins whatever the flag says. serialize() writes just
    // the number.
    if (backupExpireSecs == 0 && doc["BackupEnabled"].isTrue())
        backupExpireSecs = BACKUP_NEVER_EXPIRES;
    backupFolder = doc["BackupFolder"].asStringSafe();
    enableLogging = doc["EnableLogging"].isTrue();
    allowRemoteConfig = doc["AllowRemoteConfig"].isTrue();
    // The file holds the threshold minus 10, so that 0 (absent) means 10.
    minFilesToZip = static_cast<uint32_t>(static_cast<uint64_t>(intOrZero(doc, "MinFilesToZip")) + 10u);
    useDirName = doc["UseDirName"].isTrue();
    emailCfg.deserialize(doc);

    concurrentUploads = static_cast<uint64_t>(intOrZero(doc, "ConcurrentUploads"));
    // Zero is replaced before the upper limit is applied: an absent count gives 2, 5 stays 5 and
    // 200 becomes 64.
    if (concurrentUploads == 0)
        concurrentUploads = DEFAULT_CONCURRENT_UPLOADS;
    // One thread per upload: a value from a file or a peer must not ask for
    // more threads than the machine can give (a negative number reads huge).
    if (concurrentUploads > MAX_CONCURRENT_UPLOADS)
        concurrentUploads = MAX_CONCURRENT_UPLOADS;
    ipcPort = static_cast<uint16_t>(intOrZero(doc, "IpcPort"));
    if (ipcPort == 0)
        ipcPort = DEFAULT_IPC_PORT;
    maxConnIdleSecs = static_cast<uint32_t>(intOrZero(doc, "MaxConnIdleSecs"));
    // Zero counts as absent, so it cannot be used to switch the idle limit off.
    if (maxConnIdleSecs == 0)
        maxConnIdleSecs = DEFAULT_MAX_CONN_IDLE_SECS;
    ipcForceIP4 = doc["IpcForceIP4"].isTrue();
    enableCurlDbgLog = doc["EnableCurlDbgLog"].isTrue();
}

json::Object Settings::serialize() const {
    json::Object doc;
    writeStr(doc, "AccountId", accountId);
    // Neither 0 nor INVALID_NODE_ID is written; both read back as 0.
    if (nodeId > 0)
        doc.setAt("SpoolerId", json::Value(nodeId));
    if (keyId > 0)
        doc.setAt("KeyId", json::Value(keyId));
    writeStr(doc, "PublicKey", publicKey);
    // The lists go in as copies: a document often travels to another thread,
    // and a shared array's reference count is not atomic.
    if (ignoredExts.jExts.isArray() && ignoredExts.jExts.size() > 0)
        doc.setAt("IgnoredExtension", ignoredExts.jExts.deepCopy());
    if (srvFileExts.jExts.isArray() && srvFileExts.jExts.size() > 0)
        doc.setAt("SrvFileExts", srvFileExts.jExts.deepCopy());
    writeStr(doc, "ReceiveFolder", receiveFolder.string());
    writeStr(doc, "SpoolFolder", spoolFolder.string());
    if (backupExpireSecs != 0)
        doc.setAt("BackupExpireSecs", json::Value(backupExpireSecs));
    writeStr(doc, "BackupFolder", backupFolder.string());
    writeFlag(doc, "EnableLogging", enableLogging);
    writeFlag(doc, "AllowRemoteConfig", allowRemoteConfig);
    // A threshold of 25 is stored as 15. One of 3 is stored as -7, and the unsigned addition in
    // deserialize() wraps round to 3 again.
    if (minFilesToZip != DEFAULT_MIN_FILES_TO_ZIP)
        doc.setAt("MinFilesToZip", json::Value(static_cast<int64_t>(minFilesToZip) - 10));
    writeFlag(doc, "UseDirName", useDirName);
    if (concurrentUploads != DEFAULT_CONCURRENT_UPLOADS)
        doc.setAt("ConcurrentUploads", json::Value(concurrentUploads));
    if (ipcPort != DEFAULT_IPC_PORT)
        doc.setAt("IpcPort", json::Value(ipcPort));
    if (maxConnIdleSecs != DEFAULT_MAX_CONN_IDLE_SECS)
        doc.setAt("MaxConnIdleSecs", json::Value(maxConnIdleSecs));
    writeFlag(doc, "IpcForceIP4", ipcForceIP4);
    writeFlag(doc, "EnableCurlDbgLog", enableCurlDbgLog);
    // Both write into this same flat object, so their keys must stay distinct from the ones above.
    inetCfg.serialize(doc);
    emailCfg.serialize(doc);
    return doc;
}

// Can be called repeatedly: once the defaults are in place, another call adds nothing and only
// derives the rejected folder again.
void Settings::fix() {
    static const std::string DEF_IGN_EXTS[] = {RESERVED_IGNORED_EXT, "ds_store", "db"};

    // The set must be built before the test below, or a list that already holds the reserved
    // extension would get the defaults appended again.
    if (ignoredExts.extSet.empty())
        ignoredExts.extSet = cfgExtsToSet(ignoredExts);
    // The reserved extension also marks a list that has had its defaults. [".TMP"] becomes
    // [".TMP", "noqd", "ds_store", "db"]; if the user later removes "db" but keeps "noqd", "db"
    // stays out.
    if (ignoredExts.extSet.count(RESERVED_IGNORED_EXT) == 0) {
        for (std::string const& ext : DEF_IGN_EXTS) {
            // Appending to the array directly does not empty the set, so both are updated side by
            // side.
            ignoredExts.jExts.push_back(json::Value(ext));
            ignoredExts.extSet.insert(ext);
        }
    }

    if (receiveFolder.empty())
        receiveFolder = DEFAULT_INCOMING_DIR();
    if (spoolFolder.empty())
        spoolFolder = DEFAULT_OUTGOING_DIR();
    if (backupFolder.empty())
        backupFolder = DEFAULT_BACKUP_DIR();
    // Has to follow the default for backupFolder. With /data/b the result is /data/b/.rejected,
    // and any earlier value is overwritten.
    rejectedFolder = backupFolder / ".rejected";

    // An empty accepted list is treated as not yet named by the server, not as accepting nothing.
    // The size passed excludes the literal's terminating zero byte.
    if (!srvFileExts.jExts.isArray() || srvFileExts.jExts.size() == 0)
        srvFileExts = json::strToArray(DEFAULT_SRV_FILE_EXTS, sizeof DEFAULT_SRV_FILE_EXTS - 1);
}

// Lists are compared as written, so ["zip"] and [".ZIP"] differ although their lookup sets are
// equal. A new setting must be added here too, or a change to it goes unnoticed.
bool Settings::operator==(Settings const& o) const {
    return accountId == o.accountId && nodeId == o.nodeId && keyId == o.keyId && publicKey == o.publicKey &&
           ignoredExts.jExts == o.ignoredExts.jExts && srvFileExts.jExts == o.srvFileExts.jExts &&
           receiveFolder == o.receiveFolder && spoolFolder == o.spoolFolder && inetCfg == o.inetCfg &&
           emailCfg == o.emailCfg && backupExpireSecs == o.backupExpireSecs && backupFolder == o.backupFolder &&
           rejectedFolder == o.rejectedFolder && enableLogging == o.enableLogging &&
           allowRemoteConfig == o.allowRemoteConfig && minFilesToZip == o.minFilesToZip &&
           useDirName == o.useDirName && concurrentUploads == o.concurrentUploads && ipcPort == o.ipcPort &&
           ipcForceIP4 == o.ipcForceIP4 && maxConnIdleSecs == o.maxConnIdleSecs &&
           enableCurlDbgLog == o.enableCurlDbgLog;
}

std::string Settings::dump() const {
    std::ostringstream os;
    os << "Account Id: " << accountId << "\n";
    os << "Node Id: " << nodeId << "\n";
    os << "Key Id: " << keyId << "\n";
    os << "Key: " << (publicKey.empty() ? "empty" : "not empty") << "\n";
    os << "Ignored extensions: " << ignoredExts.jExts << "\n";
    os << "Incoming Folder: " << receiveFolder << "\n";
    os << "Outgoing Folder: " << spoolFolder << "\n";
    os << inetCfg.dump();
    // The two special values are tested first; otherwise "never" would be reported as 49710 days.
    // The day count is rounded down: 100000 seconds show as 1 day.
    if (backupExpireSecs == 0)
        os << "Backup disabled\n";
    else if (backupExpireSecs == BACKUP_NEVER_EXPIRES)
        os << "Backup enabled, no expire\n";
    else
        os << "Backup items expire in " << backupExpireSecs << "s (" << backupExpireSecs / 86400 << " day(s) )\n";
    os << "Backup folder " << backupFolder << "\n";
    os << "Rejected folder " << rejectedFolder << "\n";
    os << (enableLogging ? "Trace logging enabled" : "Trace logging disabled") << "\n";
    os << "Remote clients " << (allowRemoteConfig ? "can" : "cannot") << " configure the service\n";
    os << "Zip uploads with " << minFilesToZip << " or more files\n";
    os << (useDirName ? "Setting folder name as pack title" : "Not using folder name") << "\n";
    os << emailCfg.dump();
    os << "Server accepted extensions: " << srvFileExts.jExts << "\n";
    os << "Max upload threads: " << concurrentUploads << "\n";
    os << "IPC TCP port: " << ipcPort << "\n";
    os << "Maximum idle connection time: " << maxConnIdleSecs << "s\n";
    os << "IP4 is " << (ipcForceIP4 ? "forced" : "not forced") << "\n";
    // The stored cURL flag is reported only while trace logging is on.
    if (enableLogging)
        os << "cURL debug tracing is " << (enableCurlDbgLog ? "enabled" : "disabled") << "\n";
    return os.str();
}

std::string Settings::strNodeId() const {
    return std::to_string(nodeId);
}

std::string Settings::strKeyId() const {
    return std::to_string(keyId);
}

void Settings::setNodeId(json::Value const& v) {
    nodeId = jsonNumberOrStr(v);
}

void Settings::setKeyId(json::Value const& v) {
    keyId = jsonNumberOrStr(v);
}

// Looks at top-level keys only, which fits the flat document. The two names must match the keys
// under which the passwords are stored, or they would appear in the constructor's error line.
json::Object Settings::withoutPasswords(json::Object const& doc) {
    json::Object out;
    for (std::string const& key : doc.keys()) {
        if (key != "ProxyPassword" && key != "SmtpPass")
            out.setAt(key, doc[key]);
    }
    return out;
}

// This is the default port as text, independent of the ipcPort of any settings object.
std::string const& Settings::IPC_DEFAULT_SVC_PORT_STR() {
    static const std::string port = std::to_string(DEFAULT_IPC_PORT);
    return port;
}

boost::filesystem::path const& Settings::OLD_CFG_FILE_PATH() {
    static const boost::filesystem::path p = Platform::inst()->sysCfgDir() / "Quodra" / "config.json";
    return p;
}

bool isNodeRegistered(Settings const& settings) {
    // The lower bound rejects both 0, from absent or unreadable ids, and INVALID_NODE_ID. A
    // withheld key counts as present, so a client without configuration rights still sees the node
    // as registered.
    return !settings.accountId.empty() && settings.nodeId >= 1 && (!settings.publicKey.empty() || settings.keyWithheld);
}
