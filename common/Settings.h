#pragma once

// The upload service's settings as one plain value: the node's credentials,
// the two extension lists, the spool folders, the web and mail settings, the
// backup policy, tracing, zipping, upload threads and the IPC listener.  One
// flat JSON object is its persistent form (the settings file, exported
// "*.cfg" files, the bodies of the settings commands); the keys of
// Inet::InetCfg and Inet::EmailCfg stand in it beside the keys below.

#include <cstdint>
#include <string>
#include <unordered_set>

#include <boost/filesystem/path.hpp>

#include "InetCfg.h"
#include "zjson.h"

class Settings {
public:
    // One extension list: the texts as the user or the server wrote them (any
    // case, with or without a leading dot) and a lookup set of their normal
    // forms (see fixExtForSet).  The set is built on first use by a test and
    // emptied whenever a new array is assigned, so it always follows the
    // array.  It is filled by const tests without a lock: a list whose set
    // may still be empty is not tested from two threads at once.
    class CfgFileExts {
    public:
        // A new empty array, an empty set.
        CfgFileExts() = default;

        // Deep-copies the array (absent stays absent) and copies the set.
        CfgFileExts(CfgFileExts const& other);
        CfgFileExts& operator=(CfgFileExts const& other);

        // Takes the array over (the source is left without one) and starts
        // with an empty set.
        CfgFileExts(CfgFileExts&& other) noexcept;
        CfgFileExts& operator=(CfgFileExts&& other) noexcept;

        // Takes: an array.  Holds a deep copy of it from now on and empties
        // the set.  Returns: this list.
        // Throws: json::Exc (wrong type, expected "array") when `arr` holds
        // no array; the list is then unchanged.
        CfgFileExts& operator=(json::Array const& arr);

        // The texts as stored; absent only in a list that was moved from.
        json::Array jExts;
        // Normal forms of jExts; empty until a test builds it.
        mutable std::unordered_set<std::string> extSet;
    };

    // The node id of settings whose document could not be read.
    static constexpr int64_t INVALID_NODE_ID = -1;

    // Whether `s` holds settings that can be used: there are some, and
    // their document was read whole (one that was not gives INVALID_NODE_ID).
    static bool usable(const Settings* s) { return s && s->nodeId != INVALID_NODE_ID; }
    // "noqd": always ignored; the extension of items still arriving in the
    // incoming folder and of the service's own test files.
    static const std::string RESERVED_IGNORED_EXT;
    // "zip" and "qdj": refused inside a dropped folder, never zipped.
    static const std::unordered_set<std::string> INDIR_BAD_EXTS;
    // The value "ConcurrentUploads" is clamped to after loading.
    static constexpr uint64_t MAX_CONCURRENT_UPLOADS = 64;

    // Takes: a settings document (absent members and members of another type
    // than expected give the defaults).  A standard runtime error while
    // reading writes one error line (without the two passwords) and leaves
    // nodeId at INVALID_NODE_ID.  Ends with fix().
    // Throws: json::Exc from fix() (a non-text element in the ignored list).
    explicit Settings(json::Object const& doc);

    // The values of the configuration dialog, in its order: credentials (the
    // node id as decimal text), the two lists (arrays taken over), the
    // incoming and outgoing folders, the ten web values of Inet::InetCfg's
    // full constructor, backup expiry and folder, two flags, the zip
    // threshold, the folder-name flag and the eight mail values of
    // Inet::EmailCfg's full constructor.  The five listener and tuning values
    // the dialog lacks take their defaults.  Ends with fix().
    // Throws: json::Exc from fix() (a list without an array, a non-text
    // element in the ignored list).
    Settings(std::string const& accountId, std::string const& nodeIdText, int64_t keyId,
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
             bool smtpUseDefaultCreds, std::string const& smtpUser, std::string const& smtpPass);

    // Member-wise; the lists deep-copy their arrays.
    Settings(Settings const&) = default;
    Settings& operator=(Settings const&) = default;
    ~Settings() = default;

    // Returns: the settings document: only what differs from the empty or
    // default state, but always both lists and the three folders of fixed
    // settings.  The two passwords are in it (see withoutPasswords).
    // Throws: json::Exc when a member cannot be set.
    json::Object serialize() const;

    // Reads every stored member from `doc`, overwriting all of them.  Never
    // throws for missing or mistyped members.
    void deserialize(json::Object const& doc);

    // Fills in the default ignored extensions (when "noqd" is missing), the
    // default folders, the rejected folder and the default accepted list.
    // Throws: json::Exc for a non-text element in the ignored list, or when
    // the ignored list holds no array.
    void fix();

    // Every member equal (lists by their arrays, not their sets).
    bool operator==(Settings const& other) const;
    bool operator!=(Settings const& other) const { return !(*this == other); }

    // Returns: the multi-line report for the service log; shows the public
    // key only as empty or not empty, and no password.
    // Throws: json::Exc when a list cannot be written.
    std::string dump() const;

    // Returns: nodeId / keyId as decimal text.
    std::string strNodeId() const;
    std::string strKeyId() const;

    // Set nodeId / keyId from a JSON integer, or from a JSON string read as a
    // decimal number; anything else gives 0.  Never throw.
    void setNodeId(json::Value const& v);
    void setKeyId(json::Value const& v);

    // ---- extension rules ------------------------------------------------

    // Returns: whether the normal form of p's extension is in the ignored list.
    // Throws: json::Exc when building the ignored set meets a non-text element.
    bool isIgnoredExtension(boost::filesystem::path const& p) const;

    // The acceptance test of one path; `inDir`: p is a top-level entry of a
    // dropped folder, where "zip" and "qdj" files and sub-folders are bad.
    // Returns: true when p is not acceptable.
    // Throws: json::Exc (non-text element in a list),
    // boost::filesystem::filesystem_error (status query).
    bool isBadFileExt(boost::filesystem::path const& p, bool inDir) const;

    // Returns: for a folder, its first top-level entry that is bad inside a
    // folder; for anything else, p itself when it is bad; else empty.
    // Throws: what isBadFileExt throws; filesystem_error of the folder walk.
    boost::filesystem::path checkPathForAcceptedExts(boost::filesystem::path const& p) const;

    // Returns: true for a folder, and for a file whose extension is not in
    // INDIR_BAD_EXTS.  Throws: filesystem_error of the status query.
    bool canZip(boost::filesystem::path const& p) const;

    // Applies a reconfiguration object of the server, changing only what
    // differs.  `pStop` (may be null) receives the pause the server asked
    // for ("service_stop", 0 after a registration reset) and is left alone
    // when none was asked.
    // Returns: "Reconfigured settings: " and the changed items joined by
    // "; ", or empty text when nothing changed.
    // Throws: json::Exc for a member of the wrong type; changes made before
    // it stay (callers reconfigure a copy).
    std::string reconfig(json::Object const& jReconf, long long* pStop);

    // ---- static helpers -------------------------------------------------

    // Returns: `ext` without one leading dot, lower-cased by the global
    // locale.
    static std::string fixExtForSet(std::string ext);

    // Returns: the lookup set of a list's array (empty for an absent one).
    // Throws: json::Exc (wrong type, expected "string") for a non-text element.
    static std::unordered_set<std::string> cfgExtsToSet(CfgFileExts const& exts);

    // Returns: the extension of a file name by the rule of the lists: from
    // its last dot on, dot included; empty without a dot and for "." and
    // "..".  A name whose only dot is its first character is all extension.
    static std::string fileNameExt(std::string const& fileName);

    // Returns: a copy of a settings document without "ProxyPassword" and
    // "SmtpPass" (the caller's document is not changed).
    // Throws: json::Exc when the copy cannot be built.
    static json::Object withoutPasswords(json::Object const& doc);

    // Returns: "45654".
    static std::string const& IPC_DEFAULT_SVC_PORT_STR();

    // Returns: <system configuration folder>/Quodra/config.json, the settings
    // file of older installations.
    static boost::filesystem::path const& OLD_CFG_FILE_PATH();

    // ---- members, in their order ----------------------------------------

    std::string accountId;
    int64_t nodeId = 0;
    int64_t keyId = 0;
    std::string publicKey;
    CfgFileExts ignoredExts;
    CfgFileExts srvFileExts;
    boost::filesystem::path receiveFolder;
    boost::filesystem::path spoolFolder;
    Inet::InetCfg inetCfg;
    Inet::EmailCfg emailCfg;
    uint32_t backupExpireSecs = 0;  // 0: none; all bits set: never expire
    boost::filesystem::path backupFolder;
    boost::filesystem::path rejectedFolder;  // backupFolder/.rejected, never stored
    bool enableLogging = false;
    bool allowRemoteConfig = false;
    uint32_t minFilesToZip = 10;  // stored as this minus 10
    bool useDirName = false;
    uint64_t concurrentUploads = 2;
    uint16_t ipcPort = 45654;
    bool ipcForceIP4 = false;
    uint32_t maxConnIdleSecs = 600;
    bool enableCurlDbgLog = false;

    // Not a setting: true only in settings a client read from the service
    // (Ipc::GetCfg::pSetts) when the service left its key out because the
    // client may not reconfigure it.  Never serialised, never compared.
    bool keyWithheld = false;
    // Not settings either: true only in a client's read-out when the
    // service holds a proxy or SMTP password (which it never sends).  Never
    // serialised, never compared.
    bool proxyPasswordHeld = false;
    bool smtpPassHeld = false;
};

// The registration test: the account id is not empty, the node id is at
// least 1 and the public key is not empty, or was withheld from a client's
// read-out (keyWithheld).  Never throws.
bool isNodeRegistered(Settings const& settings);
