// The settings document: defaults, reading, fixing, writing, reporting and
// comparing, and the registration test.

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Platform.h"
#include "Settings.h"
#include "TempDir.h"
#include "zjson.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

using qdtest::parse;

namespace {

// Every fixed system path of this process lies in a temporary root.
const fs::path& g_root = useTempRoot();

// Anything that is not an array is taken as an object, so a caller must pass one of the two.
std::string text(const json::Value& arrOrObj) {
    if (arrOrObj.isArray())
        return json::jsonToString(arrOrObj.asArray(), false);
    return json::jsonToString(arrOrObj.asObject(), true);
}

// A set makes the comparison independent of the order of the keys in the document.
std::set<std::string> keysOf(const json::Object& doc) {
    auto k = doc.keys();
    return std::set<std::string>(k.begin(), k.end());
}

// Compared as text, so the order and the spelling of the entries count as well as the entries
// themselves.
const char* const DEFAULT_ACCEPTED =
    R"(["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","qdj","qdk"])";

// Built by assignment, which is the way a list takes in an array. Each call gives a new list that
// the constructor may move from.
Settings::CfgFileExts listOf(const std::string& arrText) {
    Settings::CfgFileExts l;
    l = arrayOf(arrText);
    return l;
}

// Settings from the dialog's values, with every value away from its default.
Settings dialogSettings(const std::string& nodeIdText = "77") {
    // The values go by position, with many flags and texts side by side, so a swapped pair would
    // still compile. A change in the constructor's parameters has to be followed here and in the
    // other direct call below. The bare 3 is the zip threshold, which is written as -7.
    return Settings("acc-1", nodeIdText, 5, "PUBKEY", listOf(R"(["tmp"])"), listOf(R"(["pdf","xml"])"),
                    "/data/in", "/data/out", "https://one.example/", "https://two.example/", true,
                    "http://proxy:3128", false, true, false, Inet::InetCfg::Basic, "puser", "ppass", 3600,
                    "/data/backup", true, true, 3, true, "smtp://mail.example", "to@example", "from@example",
                    true, true, false, "suser", "spass");
}

}  // namespace

TEST(Settings, EmptyDocumentGivesTheDefaults) {
    Settings s{json::Object()};
    EXPECT_EQ("", s.accountId);
    // A missing id reads as 0, not as INVALID_NODE_ID, which is -1. Neither counts as registered.
    EXPECT_EQ(0, s.nodeId);
    EXPECT_EQ(0, s.keyId);
    EXPECT_EQ("", s.publicKey);
    EXPECT_EQ(R"(["noqd","ds_store","db"])", text(s.ignoredExts.jExts));
    EXPECT_EQ(DEFAULT_ACCEPTED, text(s.srvFileExts.jExts));
    EXPECT_EQ(g_root / "var/spool/QDUpload/in", s.receiveFolder);
    EXPECT_EQ(g_root / "var/spool/QDUpload/out", s.spoolFolder);
    EXPECT_EQ(g_root / "var/spool/QDUpload/backup", s.backupFolder);
    // This folder has no member of its own in the document. It is derived from the backup folder
    // as its ".rejected" sub-folder.
    EXPECT_EQ(g_root / "var/spool/QDUpload/backup/.rejected", s.rejectedFolder);
    // Zero seconds means that no backup is kept, not that items expire at once.
    EXPECT_EQ(0u, s.backupExpireSecs);
    EXPECT_FALSE(s.enableLogging || s.allowRemoteConfig || s.useDirName || s.ipcForceIP4 || s.enableCurlDbgLog);
    EXPECT_EQ(10u, s.minFilesToZip);
    EXPECT_EQ(2u, s.concurrentUploads);
    EXPECT_EQ(45654, s.ipcPort);
    EXPECT_EQ(600u, s.maxConnIdleSecs);
    EXPECT_EQ("7.0.1", s.inetCfg.userAgentSuffix);
    EXPECT_EQ(Inet::InetCfg::DEFAULT_SITE, s.inetCfg.srvURL);

    // Only the lists and the folders are written (the web and mail settings
    // read from an empty document write nothing either).
    json::Object doc = s.serialize();
    // Values equal to their default are left out, but the lists and folders are written even then.
    // The rejected folder is absent because reading derives it again.
    EXPECT_EQ((std::set<std::string>{"IgnoredExtension", "SrvFileExts", "ReceiveFolder", "SpoolFolder",
                                     "BackupFolder"}),
              keysOf(doc));
    EXPECT_EQ((g_root / "var/spool/QDUpload/in").string(), doc["ReceiveFolder"].asStringSafe());
}

// Each case: a document, a member, and the number read into it.
TEST(Settings, ReadingNumbersKeepsDefaultsForWrongTypes) {
    using Get = std::function<long double(const Settings&)>;
    // The ids are also read from text: leading blanks are skipped, reading stops at the first
    // character that does not fit, and too large a number is clamped to the 64-bit limits. "42abc"
    // gives 42, and "0x1F" gives 0 because only the decimal "0" is taken. Other types and
    // fractions give 0.
    const Get nodeId = [](const Settings& s) { return s.nodeId; };
    const Get keyId = [](const Settings& s) { return s.keyId; };
    // The document holds the distance from the default of 10, so -7 means 3, 5 means 15 and -10
    // means 0. A text is not read as a number here and leaves the 10.
    const Get minZip = [](const Settings& s) { return s.minFilesToZip; };
    // The low 32 bits are kept, so 4294967301 becomes 5. "BackupEnabled" matters only when the
    // time is 0 or missing: a real true then gives 4294967295, the value for backups that never
    // expire.
    const Get backup = [](const Settings& s) { return s.backupExpireSecs; };
    // Zero falls back to 2 and anything above 64 is cut to 64. -1 also ends at 64, as it turns
    // into a huge unsigned number before the limit is applied.
    const Get uploads = [](const Settings& s) { return s.concurrentUploads; };
    // The low 16 bits are kept before the test for zero. 65536 becomes 0 and so the default, while
    // 65537 becomes port 1.
    const Get port = [](const Settings& s) { return s.ipcPort; };
    const Get idle = [](const Settings& s) { return s.maxConnIdleSecs; };
    // The getters return long double so that one table can hold signed and unsigned members. With
    // a 64-bit mantissa, as on x86 Linux, it holds these limits exactly. Where it is no wider than
    // double, numbers next to the limit would compare equal to it.
    const long double i64max = std::numeric_limits<int64_t>::max();
    const long double i64min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* doc;
        Get get;
        long double expected;
    } cases[] = {
        {R"({"SpoolerId":"123"})", nodeId, 123},
        {R"({"SpoolerId":"abc"})", nodeId, 0},
        {R"({"SpoolerId":""})", nodeId, 0},
        {R"({"SpoolerId":"   "})", nodeId, 0},
        {R"({"SpoolerId":12.5})", nodeId, 0},
        {R"({"SpoolerId":true})", nodeId, 0},
        {R"({"SpoolerId":-1})", nodeId, -1},
        {R"({"SpoolerId":" 42"})", nodeId, 42},
        {R"({"SpoolerId":"42abc"})", nodeId, 42},
        {R"({"SpoolerId":"-17"})", nodeId, -17},
        {R"({"SpoolerId":"0x1F"})", nodeId, 0},
        {R"({"SpoolerId":"99999999999999999999"})", nodeId, i64max},
        {R"({"SpoolerId":"-99999999999999999999"})", nodeId, i64min},
        {R"({"KeyId":"9"})", keyId, 9},
        {R"({"KeyId":[1]})", keyId, 0},
        {R"({})", minZip, 10},
        {R"({"MinFilesToZip":-7})", minZip, 3},
        {R"({"MinFilesToZip":5})", minZip, 15},
        {R"({"MinFilesToZip":-10})", minZip, 0},
        {R"({"MinFilesToZip":"5"})", minZip, 10},
        {R"({"BackupExpireSecs":0,"BackupEnabled":true})", backup, 4294967295.0L},
        {R"({"BackupEnabled":true})", backup, 4294967295.0L},
        {R"({"BackupExpireSecs":3600,"BackupEnabled":true})", backup, 3600},
        {R"({"BackupEnabled":"true"})", backup, 0},
        {R"({"BackupExpireSecs":4294967301})", backup, 5},
        {R"({"BackupExpireSecs":"3600"})", backup, 0},
        {R"({"ConcurrentUploads":"4"})", uploads, 2},
        {R"({"ConcurrentUploads":0})", uploads, 2},
        {R"({"ConcurrentUploads":1})", uploads, 1},
        {R"({"ConcurrentUploads":8})", uploads, 8},
        {R"({"ConcurrentUploads":64})", uploads, 64},
        {R"({"ConcurrentUploads":65})", uploads, 64},
        {R"({"ConcurrentUploads":4000000000})", uploads, 64},
        {R"({"ConcurrentUploads":-1})", uploads, 64},
        {R"({"IpcPort":0})", port, 45654},
        {R"({"IpcPort":65536})", port, 45654},
        {R"({"IpcPort":65537})", port, 1},
        {R"({"IpcPort":"4000"})", port, 45654},
        {R"({"IpcPort":4000})", port, 4000},
        {R"({"MaxConnIdleSecs":0})", idle, 600},
        {R"({"MaxConnIdleSecs":30})", idle, 30},
        {R"({"MaxConnIdleSecs":null})", idle, 600},
    };
    for (const Case& c : cases) {
        Settings s{parse(c.doc)};
        EXPECT_EQ(c.expected, c.get(s)) << c.doc;
    }
}

TEST(Settings, ReadingTextsFlagsAndFolders) {
    Settings s{parse(R"({"AccountId":5,"PublicKey":"K","EnableLogging":1,"AllowRemoteConfig":true,
        "UseDirName":"true","IpcForceIP4":true,"EnableCurlDbgLog":false,
        "ReceiveFolder":7,"SpoolFolder":"/o","BackupFolder":"/data/b"})")};
    // Nothing is converted here: a number is not taken as text, and neither the number 1 nor the
    // text "true" counts as a true flag. Each such member keeps its default.
    EXPECT_EQ("", s.accountId);
    EXPECT_EQ("K", s.publicKey);
    EXPECT_FALSE(s.enableLogging);
    EXPECT_TRUE(s.allowRemoteConfig);
    EXPECT_FALSE(s.useDirName);
    EXPECT_TRUE(s.ipcForceIP4);
    EXPECT_FALSE(s.enableCurlDbgLog);
    EXPECT_EQ(g_root / "var/spool/QDUpload/in", s.receiveFolder);
    EXPECT_EQ(fs::path("/o"), s.spoolFolder);
    EXPECT_EQ(fs::path("/data/b"), s.backupFolder);
    // Follows the folder given in the document, not the default backup folder.
    EXPECT_EQ(fs::path("/data/b/.rejected"), s.rejectedFolder);
}

// Each case: the lists of a document and the lists after fixing.
TEST(Settings, FixCompletesTheLists) {
    // The ignored list must contain "noqd" in some spelling. If it does not, the whole default
    // list is appended without looking for duplicates, so "ds_store" ends up there twice. ".NOQD"
    // has the normal form "noqd", so that list stays as it is. The accepted list is never
    // extended: the defaults replace it only when it is empty, missing or not an array.
    struct Case {
        const char* doc;
        const char* ignored;
        const char* accepted;
    } cases[] = {
        {R"({"IgnoredExtension":[".NOQD"]})", R"([".NOQD"])", DEFAULT_ACCEPTED},
        {R"({"IgnoredExtension":["ds_store"]})", R"(["ds_store","noqd","ds_store","db"])", DEFAULT_ACCEPTED},
        {R"({"IgnoredExtension":"noqd"})", R"(["noqd","ds_store","db"])", DEFAULT_ACCEPTED},
        {R"({"IgnoredExtension":[]})", R"(["noqd","ds_store","db"])", DEFAULT_ACCEPTED},
        {R"({"SrvFileExts":[]})", R"(["noqd","ds_store","db"])", DEFAULT_ACCEPTED},
        {R"({"SrvFileExts":["pdf"]})", R"(["noqd","ds_store","db"])", R"(["pdf"])"},
        {R"({"SrvFileExts":{"a":1}})", R"(["noqd","ds_store","db"])", DEFAULT_ACCEPTED},
        // A non-text accepted type is only noticed by the first acceptance test.
        {R"({"SrvFileExts":[5]})", R"(["noqd","ds_store","db"])", R"([5])"},
    };
    for (const Case& c : cases) {
        Settings s{parse(c.doc)};
        EXPECT_EQ(c.ignored, text(s.ignoredExts.jExts)) << c.doc;
        EXPECT_EQ(c.accepted, text(s.srvFileExts.jExts)) << c.doc;
        // No extension test has run yet, so the constructor itself must have built this set in its
        // search for "noqd".
        EXPECT_EQ(1u, s.ignoredExts.extSet.count("noqd")) << c.doc;
    }
}

TEST(Settings, NonTextIgnoredExtensionFailsTheConstructor) {
    try {
        // Looking for "noqd" reads the elements of the ignored list, so a bad one shows up during
        // construction. The accepted list is not read that early.
        Settings s{parse(R"({"IgnoredExtension":["db",7]})")};
        FAIL() << "built";
    } catch (const json::Exc& e) {
        EXPECT_STREQ("JSON error: Wrong type: integer. Expected type: string", e.what());
    }
}

TEST(Settings, SerializeWritesOnlyWhatDiffersAndReadsBack) {
    Settings s = dialogSettings();
    // The constructor has no parameters for most of these, so they are moved off their defaults
    // here. Otherwise they would not be written and the way back would not be tested.
    s.concurrentUploads = 7;
    s.ipcPort = 4000;
    s.ipcForceIP4 = true;
    s.maxConnIdleSecs = 30;
    s.enableCurlDbgLog = true;
    s.backupExpireSecs = 4294967295u;
    json::Object doc = s.serialize();

    EXPECT_EQ(77, doc["SpoolerId"].asInt());
    // The threshold 3 goes out as 3 - 10.
    EXPECT_EQ(-7, doc["MinFilesToZip"].asInt());
    // Written as the positive 32-bit number, not as -1. It is not zero, so reading needs no
    // "BackupEnabled" beside it.
    EXPECT_EQ(4294967295, doc["BackupExpireSecs"].asInt());
    EXPECT_TRUE(doc["BackupEnabled"].isAbsent());
    EXPECT_EQ("ppass", doc["ProxyPassword"].asStringSafe());  // the file keeps passwords
    EXPECT_EQ("spass", doc["SmtpPass"].asStringSafe());

    // Equality includes the ignored list, so reading must not extend it a second time. The first
    // construction has already added "noqd", and the second therefore leaves the list alone.
    Settings back{doc};
    EXPECT_TRUE(back == s) << back.dump() << "\n---\n" << s.dump();

    // Thresholds 0 to 9 go out negative; 10 is not written.
    for (uint32_t zip : {0u, 9u, 10u, 11u}) {
        s.minFilesToZip = zip;
        json::Value v = s.serialize()["MinFilesToZip"];
        // A missing member reads as 10, so leaving it out loses nothing. The threshold 0 has to be
        // written, as -10, or it would come back as 10.
        if (zip == 10)
            EXPECT_TRUE(v.isAbsent());
        else
            EXPECT_EQ(int64_t(zip) - 10, v.asInt());
        // Writing and reading must use the same offset, or thresholds would drift each time the
        // settings are saved.
        EXPECT_EQ(zip, Settings{s.serialize()}.minFilesToZip);
    }
}

TEST(Settings, IdsBelowOneAreNotWritten) {
    // The way back is not exact for negative ids: -1 and -5 are not written and come back as 0.
    // All of them mean an unregistered node, so that state is kept.
    for (int64_t id : {int64_t(0), int64_t(-1), int64_t(-5)}) {
        Settings s = dialogSettings();
        s.nodeId = id;
        s.keyId = id;
        json::Object doc = s.serialize();
        EXPECT_TRUE(doc["SpoolerId"].isAbsent());
        EXPECT_TRUE(doc["KeyId"].isAbsent());
        Settings back{doc};
        EXPECT_EQ(0, back.nodeId);
        EXPECT_EQ(0, back.keyId);
    }
}

TEST(Settings, SerializedListsAreIndependentCopies) {
    Settings s{json::Object()};
    json::Object doc = s.serialize();
    json::Array arr = doc["SrvFileExts"].asArray();
    arr.push_back(json::Value("exe"));
    // Put back explicitly, so the document holds the longer list whether or not the array taken
    // from it was a copy.
    doc.setAt("SrvFileExts", arr);
    EXPECT_EQ(DEFAULT_ACCEPTED, text(s.srvFileExts.jExts));

    // Copying the settings must copy the arrays too. If the two objects shared them, adding an
    // element through one would change the lists of the other.
    Settings copy(s);
    copy.srvFileExts.jExts.push_back(json::Value("exe"));
    copy.ignoredExts.jExts.push_back(json::Value("tmp"));
    EXPECT_EQ(DEFAULT_ACCEPTED, text(s.srvFileExts.jExts));
    EXPECT_EQ(R"(["noqd","ds_store","db"])", text(s.ignoredExts.jExts));
}

TEST(Settings, LongConstructorTakesTheDialogValues) {
    // Named variables rather than temporaries, so that the lists can be looked at after the
    // constructor has moved from them.
    Settings::CfgFileExts ign = listOf(R"(["tmp"])");
    Settings::CfgFileExts acc = listOf(R"(["pdf"])");
    Settings s("a", "12", 3, "K", std::move(ign), std::move(acc), "/i", "/o", "one.example", "", false, "", false,
               false, false, Inet::InetCfg::NTLM, "", "", 60, "", false, false, 10, false, "mail.example", "", "",
               false, false, false, "", "");
    EXPECT_TRUE(ign.jExts.isAbsent());
    EXPECT_TRUE(acc.jExts.isAbsent());
    EXPECT_EQ(12, s.nodeId);
    // The dialog's list goes through the same completion as one read from a document: "tmp" comes
    // without "noqd", so the default entries follow it.
    EXPECT_EQ(R"(["tmp","noqd","ds_store","db"])", text(s.ignoredExts.jExts));
    EXPECT_EQ(R"(["pdf"])", text(s.srvFileExts.jExts));
    EXPECT_EQ("https://one.example/", s.inetCfg.srvURL);
    EXPECT_EQ(Inet::InetCfg::DEFAULT_SITE2, s.inetCfg.srvURL2);
    EXPECT_EQ("NTLM", s.inetCfg.proxyAuthenticationMethod);
    EXPECT_EQ("7.0.1", s.inetCfg.userAgentSuffix);
    EXPECT_EQ("smtp://mail.example", s.emailCfg.smtpHost);
    EXPECT_EQ(g_root / "var/spool/QDUpload/backup", s.backupFolder);
    EXPECT_EQ(g_root / "var/spool/QDUpload/backup/.rejected", s.rejectedFolder);

    // The dialog has no values for these: always the defaults.
    Settings d = dialogSettings();
    EXPECT_EQ(45654, d.ipcPort);
    EXPECT_EQ(2u, d.concurrentUploads);
    EXPECT_EQ(600u, d.maxConnIdleSecs);
    EXPECT_FALSE(d.ipcForceIP4);
    EXPECT_FALSE(d.enableCurlDbgLog);
    // The constructor takes the threshold itself. Read as the document's offset, the 3 would have
    // become 13.
    EXPECT_EQ(3u, d.minFilesToZip);

    for (const char* idText : {"abc", "", " 9", "-3"}) {
        // The expected id comes from the document reader, which ties the two ways of reading an id
        // text together, also for a blank before the digits and for a negative number. The texts
        // are pasted between quotes, so they must not contain a quote or a backslash.
        Settings t = dialogSettings(idText);
        EXPECT_EQ(Settings{parse(std::string(R"({"SpoolerId":")") + idText + "\"}")}.nodeId, t.nodeId) << idText;
    }
}

TEST(Settings, DumpReportsWithoutSecrets) {
    Settings def{json::Object()};
    std::string d = def.dump();
    // The line breaks on both sides make this match a whole line of the report.
    EXPECT_NE(std::string::npos, d.find("\nBackup disabled\n"));
    // The default settings print no line about tracing at all, while the dialog settings below,
    // whose trace logging is on, end their report with one.
    EXPECT_EQ(std::string::npos, d.find("cURL debug tracing is "));
    EXPECT_NE(std::string::npos, d.find("Key: empty\n"));
    EXPECT_NE(std::string::npos, d.find("Ignored extensions: [\"noqd\",\"ds_store\",\"db\"]\n"));
    EXPECT_NE(std::string::npos, d.find("Rejected folder \"" + (g_root / "var/spool/QDUpload/backup/.rejected").string() + "\"\n"));
    EXPECT_NE(std::string::npos, d.find("\nZip uploads with 10 or more files\n"));
    EXPECT_NE(std::string::npos, d.find("\nIPC TCP port: 45654\nMaximum idle connection time: 600s\nIP4 is not forced\n"));

    Settings s = dialogSettings();
    // Boost writes a path in quotes and puts "&" before each quote and each "&" inside it, so this
    // one appears as "/b&"&&x".
    s.backupFolder = "/b\"&x";
    std::string t = s.dump();
    // The report tells of the key only whether it is empty. The test texts occur nowhere else in
    // the settings, so a single hit means that a secret was printed.
    for (const char* secret : {"PUBKEY", "ppass", "spass"})
        EXPECT_EQ(std::string::npos, t.find(secret)) << secret;
    // Position 0 fixes these lines as the start of the report.
    EXPECT_EQ(0u, t.find("Account Id: acc-1\nNode Id: 77\nKey Id: 5\nKey: not empty\n"));
    EXPECT_NE(std::string::npos, t.find("\nBackup folder \"/b&\"&&x\"\n"));
    EXPECT_NE(std::string::npos, t.find("\nTrace logging enabled\nRemote clients can configure the service\n"));
    EXPECT_NE(std::string::npos, t.find("\nSetting folder name as pack title\n"));
    EXPECT_NE(std::string::npos, t.find("Server accepted extensions: [\"pdf\",\"xml\"]\n"));
    const std::string last = "cURL debug tracing is disabled\n";
    // The last occurrence has to begin exactly its own length before the end, so nothing may
    // follow this line.
    EXPECT_EQ(t.size() - last.size(), t.rfind(last));

    struct Case {
        // Days are whole days rounded down: 172799 is one second short of two days and gives 1,
        // and 59 gives 0. The largest 32-bit number has a text of its own because it stands for no
        // expiry.
        uint32_t secs;
        const char* line;
    } cases[] = {
        {4294967295u, "\nBackup enabled, no expire\n"},
        {86400, "\nBackup items expire in 86400s (1 day(s) )\n"},
        {172799, "\nBackup items expire in 172799s (1 day(s) )\n"},
        {59, "\nBackup items expire in 59s (0 day(s) )\n"},
    };
    for (const Case& c : cases) {
        s.backupExpireSecs = c.secs;
        EXPECT_NE(std::string::npos, s.dump().find(c.line)) << c.secs;
    }
}

TEST(Settings, EqualityLooksAtEveryMemberButTheLookupSets) {
    const Settings base = dialogSettings();
    // The loop below works on copies. If a plain copy were already unequal, its results would say
    // nothing about the single changes.
    EXPECT_TRUE(base == Settings(base));

    // Every entry changes one member, so an inequality can be put down to that member. The swapped
    // accepted list shows that order counts. A member added to the settings needs an entry here,
    // as the test cannot notice a missing one.
    std::vector<std::function<void(Settings&)>> changes = {
        [](Settings& s) { s.accountId += "x"; },
        [](Settings& s) { s.nodeId++; },
        [](Settings& s) { s.keyId++; },
        [](Settings& s) { s.publicKey += "x"; },
        [](Settings& s) { s.ignoredExts.jExts.push_back(json::Value("x")); },
        [](Settings& s) { s.srvFileExts = arrayOf(R"(["xml","pdf"])"); },
        [](Settings& s) { s.receiveFolder /= "x"; },
        [](Settings& s) { s.spoolFolder /= "x"; },
        [](Settings& s) { s.inetCfg.proxyPassword += "x"; },
        [](Settings& s) { s.inetCfg.userAgentSuffix += "x"; },
        [](Settings& s) { s.emailCfg.smtpPass += "x"; },
        [](Settings& s) { s.backupExpireSecs++; },
        [](Settings& s) { s.backupFolder /= "x"; },
        [](Settings& s) { s.rejectedFolder /= "x"; },
        [](Settings& s) { s.enableLogging = !s.enableLogging; },
        [](Settings& s) { s.allowRemoteConfig = !s.allowRemoteConfig; },
        [](Settings& s) { s.minFilesToZip++; },
        [](Settings& s) { s.useDirName = !s.useDirName; },
        [](Settings& s) { s.concurrentUploads++; },
        [](Settings& s) { s.ipcPort++; },
        [](Settings& s) { s.ipcForceIP4 = !s.ipcForceIP4; },
        [](Settings& s) { s.maxConnIdleSecs++; },
        [](Settings& s) { s.enableCurlDbgLog = !s.enableCurlDbgLog; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each change, or an earlier change would hide a member that the
        // comparison leaves out.
        Settings other(base);
        changes[i](other);
        EXPECT_FALSE(base == other) << "change " << i;
        EXPECT_TRUE(base != other) << "change " << i;
    }

    Settings built(base);
    // The name does not matter; the call is made so that this object holds a filled set.
    built.isIgnoredExtension("a.pdf");  // builds a lookup set
    Settings fresh(base);
    // The copy may bring a set with it, so it is cleared. The two objects then differ in their
    // sets alone.
    fresh.ignoredExts.extSet.clear();
    EXPECT_TRUE(built == fresh);
}

// Each case: account, node id, key, and whether that is a registered node.
TEST(Settings, RegistrationNeedsAccountNodeIdAndKey) {
    // The account and the key must not be empty and the node id must be at least 1. The key id is
    // left at 0 in every case, so it has no part in the answer.
    struct Case {
        const char* account;
        int64_t nodeId;
        const char* key;
        bool registered;
    } cases[] = {
        {"acc", 1, "K", true},  {"acc", 123456789, "K", true}, {"", 1, "K", false},
        {"acc", 0, "K", false}, {"acc", -1, "K", false},       {"acc", Settings::INVALID_NODE_ID, "K", false},
        {"acc", 1, "", false},
    };
    for (const Case& c : cases) {
        Settings s{json::Object()};
        s.accountId = c.account;
        s.nodeId = c.nodeId;
        s.publicKey = c.key;
        EXPECT_EQ(c.registered, isNodeRegistered(s)) << c.account << "/" << c.nodeId << "/" << c.key;
    }
}

TEST(Settings, IdTextsAndFixedPaths) {
    Settings s{json::Object()};
    s.setNodeId(json::Value(-42));
    // Read as decimal in spite of the leading zeros, which would make it 15 in octal.
    s.setKeyId(json::Value("0017"));
    EXPECT_EQ("-42", s.strNodeId());
    EXPECT_EQ("17", s.strKeyId());
    // A value of the wrong type does not leave the 17 in place but sets the id to 0.
    s.setKeyId(json::Value(true));
    EXPECT_EQ(0, s.keyId);
    s.setKeyId(json::Value());
    EXPECT_EQ(0, s.keyId);

    // The text form must match the number that a document without a port gives.
    EXPECT_EQ("45654", Settings::IPC_DEFAULT_SVC_PORT_STR());
    // This path lies below the temporary root as well, so the tests do not touch a real
    // configuration.
    EXPECT_EQ(g_root / "etc/Velmo/Quodra/config.json", Settings::OLD_CFG_FILE_PATH());
    EXPECT_EQ("noqd", Settings::RESERVED_IGNORED_EXT);
    EXPECT_EQ(-1, Settings::INVALID_NODE_ID);
}

TEST(Settings, WithoutPasswordsLeavesTheCallersDocument) {
    // "SmtpUser" is there to show that only the two passwords are dropped and the other mail
    // settings stay.
    json::Object doc = parse(R"({"A":1,"ProxyPassword":"p","SmtpPass":"s","SmtpUser":"u"})");
    json::Object clean = Settings::withoutPasswords(doc);
    EXPECT_EQ(R"({"A":1,"SmtpUser":"u"})", text(clean));
    // The removal must work on a copy: the caller may still have to write its document, and the
    // settings file keeps the passwords.
    EXPECT_EQ("p", doc["ProxyPassword"].asStringSafe());
}
