// The upload session client against the stand-in delivery server: a
// stand-in for the service whose settings are set directly, a node key the
// server checks every token with, the SMTP sink for the notification e-mails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ArchiveSwap.h"
#include "DeliveryServer.h"
#include "FakeUploadHost.h"
#include "FileFacts.h"
#include "FileSizeLimit.h"
#include "InetRequests.h"
#include "LogMark.h"
#include "LogText.h"
#include "NodeKeys.h"
#include "Platform.h"
#include "QuickWeb.h"
#include "Settings.h"
#include "Sha1.h"
#include "SmtpSink.h"
#include "TempDir.h"
#include "ThreadInet.h"
#include "Unzip.h"
#include "Uploader.h"
#include "Utf8.h"
#include "TestData.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;

// Found by the test macros for their failure messages.
void PrintTo(const Uploader::Outcome& o, std::ostream* os) {
    using Kind = Uploader::Outcome::Kind;
    // Each case returns by itself, so a kind without a case here would print nothing and leave a
    // failure message with an empty value. A new kind of outcome needs its own case.
    switch (o.kind) {
    case Kind::delivered:
        *os << "delivered";
        return;
    case Kind::failed:
        *os << "failed";
        return;
    // The wait is part of the text because two serverWait outcomes can differ in it alone: a
    // mismatch of 120 against 0 then reads "serverWait 120s" and "serverWait 0s".
    case Kind::serverWait:
        *os << "serverWait " << o.waitSecs << "s";
        return;
    case Kind::refused:
        *os << "refused";
        return;
    }
}

using qdtest::DeliveryNode;
using qdtest::DeliveryServer;
using qdtest::FakeUploadHost;
using qdtest::NodeKeys;
using qdtest::Names;
using qdtest::namesIn;
using qdtest::SmtpSink;

using qdtest::randomBytes;
using qdtest::sha1Of;

namespace {

// The call runs while the program's static objects are initialised, so it is done before a
// fixture's SetUp asks Platform::inst() for a path.
const auto& g_root = qdtest::useTempRoot();

// These three values go both into the service's settings (baseSettings) and, the numbers as text,
// into the server's DeliveryNode. The two sides have to agree, so change them here and not in one
// place of use. SingleFileUploadedAndVerified finds them again as "ACME-77" and "42" in the token
// and as "5" in the request's key_id.
const char ACCOUNT[] = "ACME-77";
const int64_t NODE = 42;
const int64_t KEY_ID = 5;
using Outcome = Uploader::Outcome;
const Outcome DELIVERED{Outcome::Kind::delivered};
const Outcome FAILED{Outcome::Kind::failed};  // a plain failure: the worker tries again later
const Outcome REFUSED{Outcome::Kind::refused};
// Builds the expected outcome for a wait the server asked for. PropfindReplies expects
// serverWait(120) for a retry_after of 120, and serverWait(0) where the value is negative or not a
// number.
Outcome serverWait(int64_t secs) {
    return Outcome{Outcome::Kind::serverWait, secs};
}

std::string upper(std::string s) {
    // toupper is defined only for EOF and values an unsigned char can hold; where char is signed,
    // a byte above 0x7f would be negative without the inner cast.
    for (auto& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The end of this process's log, for failure messages.
std::string logTail() {
    // Takes the last 4000 bytes at most, or the whole log when it is shorter. The cut goes by
    // bytes, so the text may begin in the middle of a line.
    std::string all = qdtest::logText();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

// Google Test builds a new fixture for each TEST_F, so keys, server, mail sink, folders and
// counters start afresh with every test. Within one test they carry on: a test that loops over
// cases notes the counts before each case and compares differences.
class UploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        qdtest::quickTransfers(10);
        fs::create_directories(outDir());
        boost::system::error_code ec;
        // The configuration path belongs to the process and not to the fixture, so a file saved by
        // an earlier test would still be there. ReconfigurationThatChangesNothingIsSilent expects
        // no file, and ServerStopPausesTheService expects one that its own upload wrote. The
        // overload with an error code does not throw.
        fs::remove(Platform::inst()->defCfgPath(), ec);
        useSettings(baseSettings());
        // The service has to count as running at the start, since the reconfiguration tests look
        // at whether an upload turned this flag off or left it on.
        svc.config.running = true;
    }

    // Starts from an empty JSON object, so whatever is not set below keeps its default, the zip
    // threshold of 10 among them. The public key is the counterpart of the private key the server
    // was given, and the mail settings lead to the sink.
    Settings baseSettings() const {
        Settings s{json::Object()};
        s.accountId = ACCOUNT;
        s.nodeId = NODE;
        s.keyId = KEY_ID;
        s.publicKey = keys.publicDer64;
        // Both sites are addresses of the same server object. Its lists of sessions and requests
        // therefore cover both, and the "site" field of an entry tells which address was used.
        s.inetCfg.srvURL = server.site(1);
        s.inetCfg.srvURL2 = server.site(2);
        s.inetCfg.useProxy = false;
        s.receiveFolder = spool.path() / "in";
        s.spoolFolder = outDir();
        s.backupFolder = spool.path() / "bak";
        s.rejectedFolder = s.backupFolder / ".rejected";
        s.emailCfg = Inet::EmailCfg(sink.url(), "ops@example.com", "quodra@example.com", false, false, false, "", "");
        return s;
    }

    // Makes `s` the service's settings and readies this thread's transfer
    // handle for them.
    void useSettings(const Settings& s, FakeUploadHost* on = nullptr) {
        (on ? on : &svc)->config.setSettings(std::make_shared<const Settings>(s));
        // The handle belongs to the calling thread, so this has to run on the thread that later
        // calls upload(). The tests do both on the main test thread; their helper threads only
        // watch progress, signal a state change or write to a file.
        Inet::ThreadInet::inst()->init(s.inetCfg, Inet::InitMode{1, 0, 0});
    }

    // Starts again from baseSettings, so it replaces the current settings as a whole instead of
    // changing one value in them. The tests call it before they build the Uploader.
    void setMinFilesToZip(uint32_t n) {
        Settings s = baseSettings();
        s.minFilesToZip = n;
        useSettings(s);
    }

    fs::path outDir() const { return spool.path() / "out"; }

    fs::path makeFile(const fs::path& p, const std::string& bytes) const {
        qdtest::writeFile(p, bytes);
        return p;
    }

    // A folder item in the outgoing folder holding `files` (name, bytes).
    fs::path makeFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::path dir = outDir() / name;
        // An existing folder is accepted and its entries stay, so a second call with the same name
        // adds to what is there. Tests that loop either use a new name per case or remove the
        // folder at the end of the case.
        fs::create_directories(dir);
        for (auto& f : files)
            makeFile(dir / f.first, f.second);
        return dir;
    }

    // The one session the server ended, or a failed expectation.
    json::Object onlySession() const {
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // one; EXPECT records the failure and the function goes on. With no session the caller
        // gets an empty object, with several the last one.
        auto all = server.sessions();
        EXPECT_EQ(1u, all.size());
        return all.empty() ? json::Object() : all.back();
    }

    // name -> sha1 of the files the server holds for a session.
    std::map<std::string, std::string> storedFiles(const json::Object& session) const {
        // The map orders by name and folds two entries of the same name into one. Tests that care
        // about the number of files also look at the PUT count or at the length of
        // session["reported"].
        std::map<std::string, std::string> out;
        json::Value files = session["files"];
        for (size_t i = 0; i < files.size(); ++i) {
            json::Object f = files.asArray().at(i).asObject();
            out[f["name"].asStringSafe()] = f["sha1"].asStringSafe();
        }
        return out;
    }

    // Counts from the start of the test, over both sites. One more get_session means an upload
    // stayed at one site; two more mean that the other site was tried as well.
    size_t count(const std::string& rpc) const { return server.calls(rpc).size(); }

    // Counts requests and not files: a transfer that is cut and resumed adds one for each PUT the
    // server saw. The comparison yields a bool, which adds 0 or 1.
    size_t puts() const {
        size_t n = 0;
        for (auto& r : server.requests())
            n += r["method"].asStringSafe() == "PUT";
        return n;
    }

    // False when there is no session at all, so that a test cannot pass merely because the upload
    // never opened one.
    bool allDiscarded() const {
        auto all = server.sessions();
        for (auto& s : all)
            if (!s["discard"].isTrue())
                return false;
        return !all.empty();
    }

    // Members are initialised in the order of declaration, and the server's initialiser reads
    // keys.privatePem(). keys must therefore stay above server.
    NodeKeys keys;
    DeliveryServer server{DeliveryNode{keys.privatePem(), ACCOUNT, std::to_string(NODE), std::to_string(KEY_ID), {}}};
    SmtpSink sink;
    qdtest::TempDir spool;
    FakeUploadHost svc;
    // Atomic because helper threads read it while upload() sets it on the test thread. It keeps
    // its last value between the cases of a loop, 1000 after a success, so a case that depends on
    // the rise from the start sets it back to 0.
    std::atomic<uint32_t> progress{0};
};

}  // namespace

// ---- pure rules ----------------------------------------------------------------

TEST(UploaderRules, SessionIdsThatMayGoIntoPathsAndUrls) {
    // An id becomes a folder name (outDir() / sid), a file name (sid + ".log") and a part of the
    // upload URL. Hence the narrow rule the rows pin down: 1 to 128 ASCII letters, digits, "-" and
    // "_". A slash or ".." would lead to another folder, and "%2F" would turn into a slash once a
    // URL is decoded.
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"QD0001ABCDEF", true},          {"a-b_C9", true},        {std::string(128, 'z'), true},
        {"", false},                     {std::string(129, 'z'), false}, {"a/b", false},
        {"..", false},                   {"a.b", false},          {"a b", false},
        {"a%2Fb", false},                {"\xc3\xa9", false},     {"a\nb", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, Uploader::isValidSessionId(c.id)) << c.id;
}

// A negative stop gives one fixed long pause, and anything from 0 to 89 is raised to 90. Above
// that the value is kept up to 4294967295, the largest uint32_t. Without that upper bound, a plain
// conversion would turn 4294967296 into 0, the longest request into no pause at all.
TEST(UploaderRules, PauseLengthOfAServerStop) {
    struct Case {
        long long stop;
        uint32_t secs;
    } cases[] = {
        {-5, 276825600},          {-1, 276825600},       {0, 90},
        {30, 90},                 {89, 90},              {90, 90},
        {600, 600},               {4294967295LL, 4294967295u},
        {4294967296LL, 4294967295u}, {std::numeric_limits<long long>::max() - 1, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.secs, Uploader::serverPauseSecs(c.stop)) << c.stop;
}

// The rows fit sent * 1000 / (size + 1) for a single file: 500 of 999 bytes gives 500000 / 1000 =
// 500, and 1000 of 1000 gives 1000000 / 1001 = 999. For a folder the caller's total already holds
// the extra one: (400 + 100) * 1000 / 1001 = 499. The result stays within 1 to 999, also for a
// total of 0, which cannot be divided by. 1000 is left for a verified upload.
TEST(UploaderRules, ProgressPerMilleNeverClaimsVerification) {
    struct Case {
        uint64_t sent, size;
        bool inFolder;
        uint64_t doneBefore, total;
        uint32_t perMille;
    } cases[] = {
        {0, 1000, false, 0, 0, 1},          {500, 999, false, 0, 0, 500},
        {1000, 1000, false, 0, 0, 999},     {5000, 1000, false, 0, 0, 999},  // grew while sent
        {0, 100, true, 0, 1001, 1},         {100, 100, true, 400, 1001, 499},
        {100, 100, true, 900, 1001, 999},   {10, 100, true, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.perMille, Uploader::progressPerMille(c.sent, c.size, c.inFolder, c.doneBefore, c.total))
            << c.sent << " of " << c.size << (c.inFolder ? " in a folder" : "");
}

// An empty report means that the server's list agrees with what was sent. A file listed with wrong
// data is reported once, as a mismatch, and not as missing too. In the last row the 7 is no
// object, so it accounts for no file: it is reported itself and a.pdf counts as missing.
TEST(UploaderRules, AccountMismatchesOfTheServersFileList) {
    const std::string digest(40, 'a');
    std::unordered_map<std::string, Uploader::FileInf> sent;
    sent["a.pdf"].size = 10;
    sent["a.pdf"].sha1 = digest;
    struct Case {
        std::string files;  // session_state's "files"
        std::string report;
    } cases[] = {
        {R"([{"name":"a.pdf","sz":10,"sha1":")" + digest + R"("}])", ""},
        {R"([{"name":"a.pdf","sz":-10,"sha1":")" + digest + R"("}])",
         "\n\t\"a.pdf\" - Local #: " + digest + " size: 10. Server: \"{\"name\":\"a.pdf\",\"sz\":-10,\"sha1\":\"" +
             digest + "\"}\""},
        {R"([7])", "\n\tElement of unexpected type in response array: 7"
                   "\n\tServer response is missing information about some files: \"a.pdf\";"},
    };
    for (const Case& c : cases) {
        json::Object doc = qdtest::parse("{\"files\":" + c.files + "}");
        EXPECT_EQ(c.report, Uploader::accountMismatches(doc["files"], sent)) << c.files;
    }
}

TEST(UploaderRules, NamesTheProtocolCanCarry) {
    // A hex escape in a C++ literal runs on over every hex digit that follows it. The names below
    // therefore go on with a character such as ".", "(", "x" or another escape; a letter from a to
    // f or a digit would change the byte.
    struct Case {
        std::string name;
        bool utf8;
        std::string shown;  // in log lines
    } cases[] = {
        {"plain.pdf", true, "plain.pdf"},
        {"", true, ""},
        {"caf\xc3\xa9.pdf", true, "caf\xc3\xa9.pdf"},                          // U+00E9
        {"\xe2\x82\xac \xf0\x9f\x93\x84", true, "\xe2\x82\xac \xf0\x9f\x93\x84"},  // U+20AC, U+1F4C4
        {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", true, "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},    // U+FFFD, U+10FFFF
        {"line\nbreak", true, "line\nbreak"},  // control bytes are the log's to escape
        {"caf\xe9.pdf", false, "caf\\xe9.pdf"},             // Latin-1
        {"a\xff", false, "a\\xff"},
        {"\xc3", false, "\\xc3"},                            // cut short
        {"\xc3(", false, "\\xc3("},                          // no continuation byte
        {"\x80x", false, "\\x80x"},                          // a lone continuation byte
        {"\xc0\xaf", false, "\\xc0\\xaf"},                   // overlong "/"
        {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},          // overlong
        {"\xf0\x8f\xbf\xbf", false, "\\xf0\\x8f\\xbf\\xbf"},  // overlong
        {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false, "\\xf5\\x80\\x80\\x80"},
        {"ok\xc3\xa9\xff\xc3\xa9", false, "ok\xc3\xa9\\xff\xc3\xa9"},
    };
    for (const Case& c : cases) {
        // The message shows the escaped form, because the raw name of a failing row may not be
        // valid UTF-8. For a valid name escaped() has to return the bytes unchanged; for an
        // invalid one only the offending bytes are rewritten, as the last row shows with a valid
        // U+00E9 on either side of \xff.
        EXPECT_EQ(c.utf8, utf8::isValid(c.name)) << c.shown;
        EXPECT_EQ(c.shown, utf8::escaped(c.name)) << c.shown;
    }
}

namespace {

// Describes a file without touching the disk. The inode number comes from the length of the name,
// 105 for "a.pdf", so two calls with the same name describe the same file, while two names of
// equal length also share a number. Only a regular file counts as readable.
FileFacts factsOfFile(const std::string& name, FileFacts::Type type, uint64_t size, int64_t mtime = 7,
                      FileFacts::Writer writer = FileFacts::Writer::none) {
    FileFacts f;
    f.name = name;
    f.type = type;
    f.readable = type == FileFacts::Type::regular;
    f.size = size;
    f.mtimeNs = mtime;
    f.ino = 100 + name.size();
    f.writer = writer;
    return f;
}

}  // namespace

TEST(UploaderRules, WhatAnAttemptSendsOfAFolder) {
    using T = FileFacts::Type;
    Settings s{json::Object()};  // the default ignored types
    ItemFacts folder;
    folder.self = factsOfFile("scan", T::folder, 4096);
    folder.listed = true;
    // The entries stand in name order, and the vectors compared below expect both the files and
    // the left-out entries in that same order.
    folder.entries = {factsOfFile(".DS_Store", T::regular, 6), factsOfFile("a.pdf", T::regular, 10),
                      factsOfFile("empty.pdf", T::regular, 0), factsOfFile("fifo.pdf", T::other, 0),
                      factsOfFile("gone.pdf", T::missing, 0), factsOfFile("link.pdf", T::other, 0),
                      factsOfFile("sub", T::folder, 4096)};
    Uploader::Listing l = Uploader::listingOf("/out/scan", folder, s);
    // The ignored file stays in the list and only carries a mark, because the two ways of sending
    // treat it differently: file by file it is skipped, while in an archive it is counted and
    // packed, as ZippingFromMinFilesToZip checks.
    ASSERT_EQ(2u, l.files.size());
    EXPECT_EQ(fs::path("/out/scan/.DS_Store"), l.files[0].path);
    EXPECT_TRUE(l.files[0].ignored);
    EXPECT_EQ(fs::path("/out/scan/a.pdf"), l.files[1].path);
    EXPECT_FALSE(l.files[1].ignored);
    EXPECT_EQ(10u, l.files[1].facts.size);
    using Why = Uploader::Listing::LeftOut;
    // The type decides before the size does: fifo.pdf, link.pdf and gone.pdf have size 0 as well,
    // yet they are reported as not regular or gone. Only a regular file of 0 bytes counts as
    // empty.
    const std::vector<std::pair<fs::path, Why>> leftOut = {{"/out/scan/empty.pdf", Why::empty},
                                                           {"/out/scan/fifo.pdf", Why::notRegular},
                                                           {"/out/scan/gone.pdf", Why::gone},
                                                           {"/out/scan/link.pdf", Why::notRegular},
                                                           {"/out/scan/sub", Why::notRegular}};
    EXPECT_EQ(leftOut, l.leftOut);

    // A file item is sent as itself.
    ItemFacts file;
    file.self = factsOfFile("a.pdf", T::regular, 10);
    l = Uploader::listingOf("/out/a.pdf", file, s);
    ASSERT_EQ(1u, l.files.size());
    EXPECT_EQ(fs::path("/out/a.pdf"), l.files[0].path);
    EXPECT_TRUE(l.leftOut.empty());
}

TEST(UploaderRules, WhatKeepsListedFilesFromGoingOut) {
    using T = FileFacts::Type;
    // Two calls with the same arguments give equal facts, including the inode number, so a row
    // that repeats an entry of `before` stands for an untouched file.
    auto listed = [](const std::string& name, uint64_t size, int64_t mtime = 7,
                     FileFacts::Writer w = FileFacts::Writer::none) {
        return Uploader::ListedFile{fs::path("/out/scan") / name, factsOfFile(name, T::regular, size, mtime, w), false};
    };
    using Files = std::vector<Uploader::ListedFile>;
    const Files before = {listed("a.pdf", 10), listed("b.pdf", 20)};
    // An open writer holds files back even without an earlier listing to compare with, and also
    // when nothing else changed; an unknown writer state does not. Against an earlier listing, a
    // change of size, modification time or inode number is enough. "rewritten in place" keeps the
    // size of 10 and moves only the time from 7 to 8; "another file" keeps both and differs only
    // in the inode number, 106 instead of 105.
    struct Case {
        const char* what;
        Files now;
        bool withBefore;
        std::string change;
    } cases[] = {
        {"the same", before, true, ""},
        {"nothing to compare with", before, false, ""},
        {"open for writing", {listed("a.pdf", 10), listed("b.pdf", 20, 7, FileFacts::Writer::writing)}, false,
         "\"/out/scan/b.pdf\" is open for writing"},
        {"open for writing, unchanged", {listed("a.pdf", 10, 7, FileFacts::Writer::writing), listed("b.pdf", 20)},
         true, "\"/out/scan/a.pdf\" is open for writing"},
        {"writers unknown", {listed("a.pdf", 10, 7, FileFacts::Writer::unknown), listed("b.pdf", 20)}, true, ""},
        {"grown", {listed("a.pdf", 10), listed("b.pdf", 21)}, true, "\"/out/scan/b.pdf\" changed"},
        {"rewritten in place", {listed("a.pdf", 10, 8), listed("b.pdf", 20)}, true, "\"/out/scan/a.pdf\" changed"},
        {"another file", {[&] { auto f = listed("a.pdf", 10); f.facts.ino += 1; return f; }(), listed("b.pdf", 20)},
         true, "\"/out/scan/a.pdf\" changed"},
        {"new", {listed("a.pdf", 10), listed("b.pdf", 20), listed("c.pdf", 1)}, true, "\"/out/scan/c.pdf\" is new"},
        {"gone", {listed("b.pdf", 20)}, true, "\"/out/scan/a.pdf\" is gone"},
        {"a name not UTF-8", {listed("\xff.pdf", 1, 7, FileFacts::Writer::writing)}, false,
         "\"/out/scan/\\xff.pdf\" is open for writing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.change, Uploader::changeOf(c.now, c.withBefore ? &before : nullptr)) << c.what;
}

// ---- whole uploads ---------------------------------------------------------------

TEST_F(UploaderTest, SingleFileUploadedAndVerified) {
    std::string bytes = randomBytes(300000, 1);
    fs::path target = makeFile(outDir() / "a.pdf", bytes);
    // The uploader works on the caller's path variable and not on a copy: after zipping or setting
    // an item aside, the tests read the new location from `target`. The variable therefore has to
    // outlive the uploader.
    Uploader up(target, svc, progress);
    ASSERT_EQ(DELIVERED, up.upload()) << logTail();
    EXPECT_EQ(1000u, progress.load());
    EXPECT_EQ(outDir() / "a.pdf", target);
    EXPECT_TRUE(fs::exists(target));  // the worker finalizes it, not the uploader

    json::Object session = onlySession();
    std::string sid = session["session_id"].asStringSafe();
    EXPECT_EQ(sid, up.sessionId);
    EXPECT_FALSE(session["discard"].isTrue());
    EXPECT_TRUE(session["upload_completed"].isTrue());
    EXPECT_EQ(bytes, qdtest::readFile(server.stored(sid, "a.pdf")));
    EXPECT_EQ((std::map<std::string, std::string>{{"a.pdf", sha1Of(bytes)}}), storedFiles(session));
    // The list the client reported and the list the server made from the stored bytes are compared
    // as whole JSON values, so names, sizes and digests all have to agree.
    EXPECT_TRUE(session["reported"] == session["files"]);

    // The envelope and the token the server decrypted.
    json::Object getSession = server.calls("get_session").at(0);
    json::Object req = getSession["json"].asObject();
    EXPECT_EQ("2.0", req["json_rpc"].asStringSafe());
    EXPECT_EQ(1, req["id"].asInt());
    EXPECT_EQ("5", req["params"].asObject()["key_id"].asStringSafe());
    json::Object token = json::strToObject(getSession["token"].asStringSafe().data(), getSession["token"].asStringSafe().size());
    EXPECT_EQ(ACCOUNT, token["account"].asStringSafe());
    EXPECT_EQ("42", token["node"].asStringSafe());
    // The token carries the time at which it was made. Sixty seconds of difference either way
    // leave room for a slow machine.
    EXPECT_LE(std::abs(token["time"].asInt() - static_cast<long long>(time(nullptr))), 60);
    // The session ran at one site from start to end.
    EXPECT_EQ(session["site"].asInt(), session["end_site"].asInt());
    EXPECT_EQ(1u, count("get_session"));
    EXPECT_EQ(1u, puts());
    for (auto& r : server.requests()) {
        if (r["method"].asStringSafe() == "PUT") {
            EXPECT_TRUE(r["headers"].asObject()["content-range"].isAbsent());  // a first transfer has no range
        }
    }
}

TEST_F(UploaderTest, FolderItemsSentFileByFile) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::set<std::string> sent;
    } cases[] = {
        {"three documents and an ignored file",
         {{"a.pdf", randomBytes(1000, 2)}, {"b.pdf", randomBytes(70000, 3)}, {"c.csv", "x,y\n1,2\n"},
          {"Thumbs.ds_store", "junk"}},
         {"a.pdf", "b.pdf", "c.csv"}},
        {"an empty folder", {}, {}},
        {"an empty file is left out", {{"a.pdf", randomBytes(1000, 4)}, {"empty.pdf", ""}}, {"a.pdf"}},
        {"a folder of empty files", {{"e1.pdf", ""}, {"e2.pdf", ""}}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder name for each case keeps the files of one case out of the next.
        fs::path target = makeFolder("item" + std::to_string(++n), c.files);
        size_t putsBefore = puts();
        size_t sessionsBefore = server.sessions().size();
        Uploader up(target, svc, progress);
        ASSERT_EQ(DELIVERED, up.upload()) << logTail();
        EXPECT_EQ(1000u, progress.load());
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + 1, sessions.size());
        json::Object session = sessions.back();
        std::string sid = session["session_id"].asStringSafe();
        std::map<std::string, std::string> expected;
        // Files missing from `sent` are the ignored and the empty ones. They must not appear at
        // the server, which the comparison of the whole map below makes sure of.
        for (auto& f : c.files)
            if (c.sent.count(f.first)) {
                expected[f.first] = sha1Of(f.second);
                EXPECT_EQ(f.second, qdtest::readFile(server.stored(sid, f.first)));
            }
        EXPECT_EQ(expected, storedFiles(session));
        EXPECT_EQ(c.sent.size(), session["reported"].size());
        // With nothing to send both numbers are 0: an empty folder, or one with only empty files,
        // still opens a session, has it verified and counts as delivered without a single PUT.
        EXPECT_EQ(c.sent.size(), puts() - putsBefore);
        EXPECT_EQ(namesIn(target).size(), c.files.size());  // nothing added, nothing taken
    }
}

TEST_F(UploaderTest, ZippingFromMinFilesToZip) {
    // Each document has its own length, 5000 + i bytes, so contents that ended up under the wrong
    // name in the archive would show.
    auto pdfs = [](int n) {
        std::vector<std::pair<std::string, std::string>> v;
        for (int i = 0; i < n; ++i)
            v.push_back({"doc" + std::to_string(i) + ".pdf", randomBytes(5000 + i, 10 + i)});
        return v;
    };
    struct Case {
        const char* what;
        // Each row needs an item name of its own. The archives of earlier rows stay in the
        // outgoing folder, and an archive name already in use makes the attempt fail, as
        // ExistingArchiveNameFailsTheAttempt shows.
        std::string item;  // folder name, or file name when `file` is set
        std::vector<std::pair<std::string, std::string>> files;
        bool file;
        uint32_t minFiles;
        bool staleTemp;     // a crash left a temporary archive of this name
        std::string sent;   // the one file sent when zipped, else empty
    } cases[] = {
        {"10 files at 10", "scan", pdfs(10), false, 10, false, "scan.zip"},
        {"9 files below 10", "scan9", pdfs(9), false, 10, false, ""},
        {"a single file at 1", "a.pdf", {{"a.pdf", randomBytes(3000, 5)}}, true, 1, false, "a.pdf.zip"},
        {"ignored types count and are zipped", "mixed",
         {{"a.pdf", "1"}, {"b.pdf", "22"}, {"c.pdf", "333"}, {".DS_Store", "junk"}}, false, 4, false, "mixed.zip"},
        {"a zip file is never zipped again", "b.zip", {{"b.zip", "PK not really"}}, true, 0, false, ""},
        {"a crash's temporary archive is not added to", "again", pdfs(3), false, 3, true, "again.zip"},
        {"the longest name whose archive's name fits", std::string(251, 'l'), pdfs(3), false, 3, false,
         std::string(251, 'l') + ".zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setMinFilesToZip(c.minFiles);
        fs::path item = c.file ? makeFile(outDir() / c.item, c.files[0].second) : makeFolder(c.item, c.files);
        // Both paths are worked out before the upload, while `item` still names the original;
        // afterwards `target` may already be the archive.
        fs::path zip = ArchiveSwap::zipPathFromPath(item);
        fs::path temp = ArchiveSwap::tempZipPathFromZipPath(zip);
        if (c.staleTemp)
            makeFile(temp, randomBytes(777, 9));
        fs::path target = item;
        Uploader up(target, svc, progress);
        ASSERT_EQ(DELIVERED, up.upload()) << logTail();
        json::Object session = server.sessions().back();
        std::string sid = session["session_id"].asStringSafe();
        auto stored = storedFiles(session);
        EXPECT_FALSE(fs::exists(temp));
        // Not zipped: the item keeps its name, no archive appears beside it and each of its files
        // is stored under its own name.
        if (c.sent.empty()) {
            EXPECT_EQ(item, target);
            EXPECT_FALSE(fs::exists(zip));
            EXPECT_EQ(c.files.size(), stored.size());
            continue;
        }
        EXPECT_EQ(zip, target);
        EXPECT_FALSE(fs::exists(item));
        // While the archive takes its place, the original is set aside under a hidden name in the
        // same folder. After a success neither the original nor that hidden copy may be left.
        EXPECT_FALSE(fs::exists(ArchiveSwap::hiddenItemPathFromPath(item)));
        ASSERT_EQ(1u, stored.size());
        EXPECT_EQ(c.sent, stored.begin()->first);
        EXPECT_EQ(qdtest::readFile(zip), qdtest::readFile(server.stored(sid, c.sent)));
        Compress::Unzip unzip(zip);
        std::vector<std::string> entries = unzip.filePathsWithPrefix("");
        // The archive has to hold exactly the item's files. For "mixed" that is 4 entries
        // including .DS_Store; for "again" it is 3, with nothing taken over from the stale
        // temporary file.
        EXPECT_EQ(c.files.size(), entries.size());
        for (auto& f : c.files)
            EXPECT_EQ(f.second, unzip.getExistingFileStrData(f.first)) << f.first;
    }
}

// A folder whose archive's name would not fit a folder entry cannot be
// zipped: its files go as they are, instead of every attempt failing.
TEST_F(UploaderTest, AFolderWhoseArchiveNameCannotFitIsSentFileByFile) {
    // A folder entry's name may have 255 bytes and ".zip" takes 4 of them. 252 is thus the first
    // length that does not fit (256), and 255 is the longest name the folder itself can have.
    for (size_t len : {252u, 255u}) {
        SCOPED_TRACE(len);
        setMinFilesToZip(2);
        const std::string name(len, 'n');
        const std::vector<std::pair<std::string, std::string>> files{{"a.pdf", "first"}, {"b.pdf", "second"}};
        fs::path item = makeFolder(name, files);
        fs::path target = item;
        Uploader up(target, svc, progress);
        ASSERT_EQ(DELIVERED, up.upload()) << logTail();
        EXPECT_EQ(item, target);
        auto stored = storedFiles(server.sessions().back());
        EXPECT_EQ(2u, stored.size());
        EXPECT_NE(std::string::npos, qdtest::logText().find("leaves no room for its archive's; its files are sent as they are"));
        fs::remove_all(item);
    }
    EXPECT_TRUE(ArchiveSwap::archiveNameFits("/out/" + std::string(251, 'x')));
    EXPECT_FALSE(ArchiveSwap::archiveNameFits("/out/" + std::string(252, 'x')));
}

TEST_F(UploaderTest, ExistingArchiveNameFailsTheAttempt) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"p" + std::to_string(i) + ".pdf", randomBytes(100, i)});
    // Twelve files are above the default threshold of 10, so the upload has to zip and meets the
    // archive name that is already taken.
    fs::path item = makeFolder("scan", files);
    fs::path zip = makeFile(outDir() / "scan.zip", "an older archive");
    fs::path target = item;
    // The mark limits the search to what is logged from here on. The message is expected twice,
    // once for the attempt at each site.
    qdtest::LogMark mark;
    Uploader up(target, svc, progress);
    EXPECT_EQ(FAILED, up.upload());  // a plain failure: the worker tries again later
    EXPECT_EQ(item, target);
    EXPECT_EQ(12u, namesIn(item).size());
    EXPECT_EQ("an older archive", qdtest::readFile(zip));
    // The exact list of names shows that the failed attempt left neither a temporary archive nor a
    // hidden copy behind.
    EXPECT_EQ((Names{"scan", "scan.zip"}), namesIn(outDir()));
    EXPECT_EQ(0u, puts());
    EXPECT_EQ(2u, count("get_session"));  // both sites
    EXPECT_TRUE(allDiscarded());
    EXPECT_EQ(2u, qdtest::countOf(mark.text(), "Destination zip \"" + zip.string() +
                                                   "\" already exists. Possible temporary name colusion. "
                                                   "Failing current attempt"));
}

TEST_F(UploaderTest, ItemThatCannotBeSetAsideFailsTheAttemptAndStaysAsItWas) {
    setMinFilesToZip(2);
    fs::path item = makeFolder("scan", {{"a.pdf", "aaaa"}, {"b.pdf", "bbbb"}});
    // For "scan" the hidden name is ".scan.zd". A folder that is not empty stands there, and a
    // rename cannot replace such a folder, so setting the item aside fails after the archive was
    // written.
    fs::path hidden = makeFolder(ArchiveSwap::hiddenItemPathFromPath(item).filename().string(), {{"x.pdf", "in the way"}});
    fs::path target = item;
    Uploader up(target, svc, progress);
    EXPECT_NE(DELIVERED, up.upload());
    EXPECT_EQ(item, target);
    EXPECT_EQ((Names{".scan.zd", "scan"}), namesIn(outDir()));
    EXPECT_EQ((Names{"a.pdf", "b.pdf"}), namesIn(item));
    EXPECT_EQ("in the way", qdtest::readFile(hidden / "x.pdf"));
    EXPECT_EQ(0u, puts());
    EXPECT_TRUE(allDiscarded());
}

TEST_F(UploaderTest, ArchiveThatCannotBeWrittenLeavesNothingBehind) {
    // The archive outgrows the file size limit part way, as on a full disk;
    // unlike an unreadable source this holds for root too.  The item's
    // files are random, so the archive is as large as they are.
    setMinFilesToZip(2);
    // 1 << 20 is 1048576 bytes. Each source file is exactly that long and can still be written,
    // while an archive of both needs about twice as much and breaks off midway.
    const rlim_t limit = 1 << 20;
    fs::path item = makeFolder("scan", {{"a.pdf", randomBytes(limit, 11)}, {"b.pdf", randomBytes(limit, 12)}});
    fs::path target = item;
    Uploader up(target, svc, progress);
    {
        qdtest::FileSizeLimit small(limit);
        EXPECT_NE(DELIVERED, up.upload());
    }
    EXPECT_EQ((Names{"scan"}), namesIn(outDir()));
    EXPECT_EQ(0u, puts());
    EXPECT_TRUE(allDiscarded());
}

// ---- refused items ----------------------------------------------------------------

TEST_F(UploaderTest, RefusedFolderSendsOnlyTheLogExtract) {
    // A log longer than the extract: the extract is its tail.
    for (int i = 0; i < 1600; ++i)
        LOG_INFO("filler line " << i << " " << std::string(90, 'f'));
    // One entry of a refused type refuses the folder as a whole: a.pdf is an acceptable file, yet
    // it is not sent either.
    fs::path item = makeFolder("mixed", {{"a.pdf", "pdf bytes"}, {"b.qdj", "job"}});
    fs::path target = item;
    Uploader up(target, svc, progress);
    EXPECT_EQ(REFUSED, up.upload());
    EXPECT_EQ(item, target);
    EXPECT_EQ(1u, count("get_session"));  // a refusal is not tried at the other site

    json::Object session = onlySession();
    std::string sid = up.sessionId;
    // Unlike a failed attempt, a refusal ends its session normally, since the session delivers the
    // log extract.
    EXPECT_FALSE(session["discard"].isTrue());
    std::string extractName = sid + ".log";
    EXPECT_EQ((std::set<std::string>{extractName}), [&] {
        std::set<std::string> s;
        for (auto& f : storedFiles(session))
            s.insert(f.first);
        return s;
    }());
    EXPECT_THAT(namesIn(item), ::testing::UnorderedElementsAre("a.pdf", "b.qdj", extractName));
    std::string extract = qdtest::readFile(item / extractName);
    // The extract is limited to 131072 bytes. The filler alone has 1600 lines of at least 104
    // characters, 166400 bytes, so the log is certainly longer and the extract must reach the
    // limit exactly.
    EXPECT_EQ(131072u, extract.size());
    EXPECT_EQ(extract, qdtest::readFile(server.stored(sid, extractName)));
    std::string log = qdtest::logText();
    // Finding the extract in the log as one piece shows that it was copied without gaps. The next
    // check needs the line about the refused file inside it, so that line has to be logged before
    // the extract is taken.
    EXPECT_NE(std::string::npos, log.find(extract));
    EXPECT_NE(std::string::npos, extract.find("Upload session " + sid + " contains invalid item : \"" +
                                              (item / "b.qdj").string() + "\". Session file(s) "));
}

TEST_F(UploaderTest, RefusedSingleFileIsSetAsideInTheSessionFolder) {
    fs::path item = makeFile(outDir() / "setup.exe", "MZ");
    fs::path target = item;
    Uploader up(target, svc, progress);
    EXPECT_EQ(REFUSED, up.upload());
    std::string sid = up.sessionId;
    // Stops here when there is no id: outDir() / "" would name the outgoing folder itself, and the
    // checks below would look at the wrong place.
    ASSERT_FALSE(sid.empty());
    // A single file has no folder that could hold the log extract. It is therefore moved into a
    // new folder named after the session, and `target` is changed to that folder.
    EXPECT_EQ(outDir() / sid, target);  // what the worker rejects
    EXPECT_FALSE(fs::exists(item));
    EXPECT_THAT(namesIn(target), ::testing::UnorderedElementsAre("setup.exe", sid + ".log"));
    EXPECT_EQ("MZ", qdtest::readFile(target / "setup.exe"));
    std::string extract = qdtest::readFile(target / (sid + ".log"));
    std::string log = qdtest::logText();
    ASSERT_LE(extract.size(), 131072u);
    // How long the log is depends on which tests ran before in this process, so both cases have to
    // be handled. A short log may have grown since the extract was taken, hence the comparison
    // with its beginning only.
    if (extract.size() < 131072u) {
        EXPECT_EQ(0, log.compare(0, extract.size(), extract));  // a short log is copied whole
    } else {
        EXPECT_NE(std::string::npos, log.find(extract));
    }
    EXPECT_NE(std::string::npos, extract.find("contains invalid item : \"" + item.string() +
                                              "\" which will not be uploaded!"));
    json::Object session = onlySession();
    EXPECT_EQ(1u, storedFiles(session).size());
    EXPECT_EQ(extract, qdtest::readFile(server.stored(sid, sid + ".log")));
    EXPECT_EQ(1u, count("get_session"));
}

// ---- opening the session --------------------------------------------------------------

TEST_F(UploaderTest, RefusedAtTheFirstSiteUploadedAtTheOther) {
    // "match" picks the requests a fault applies to and "times" limits how often. Here only the
    // first get_session is turned away, so the one at the other site goes through.
    server.script(R"({"faults":[{"match":{"rpc":"get_session"},"times":1,"refuse":"Busy"}]})");
    fs::path target = makeFile(outDir() / "a.pdf", "12345");
    qdtest::LogMark mark;
    Uploader up(target, svc, progress);
    ASSERT_EQ(DELIVERED, up.upload()) << logTail();
    auto calls = server.calls("get_session");
    ASSERT_EQ(2u, calls.size());
    // The test does not assume which site comes first; it only requires that the second call went
    // to a different one and that the session was opened there.
    EXPECT_NE(calls[0]["site"].asInt(), calls[1]["site"].asInt());
    json::Object session = onlySession();
    EXPECT_EQ(calls[1]["site"].asInt(), session["site"].asInt());
    EXPECT_FALSE(session["discard"].isTrue());
    EXPECT_EQ(1u, count("end_session"));  // nothing is sent after a refusal
    EXPECT_NE(std::string::npos,
              mark.text().find("Upload session canceled. Server message \"{\"code\":-32000,\"message\":\"Busy\"}\""))
        << mark.text();
}

TEST_F(UploaderTest, SessionIdsThatCannotBeUsedOpenNothing) {
    // These are JSON texts that go into the script as they stand, quotes included. That is how a
    // number and a null can be tried beside strings the id rule forbids.
    const char* bad[] = {R"("")", R"("a/b")", R"("..")", R"("x y")", R"("\u00e9")", R"(123)", R"(null)"};
    for (const char* id : bad) {
        SCOPED_TRACE(id);
        server.script(std::string(R"({"faults":[{"match":{"rpc":"get_session"},"result":{"session_id":)") + id +
                      "}}]}");
        size_t before = count("get_session");
        fs::path target = makeFile(outDir() / "a.pdf", "12345");
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        EXPECT_EQ(FAILED, up.upload());
        EXPECT_EQ("", up.sessionId);
        // The fault has no "times", so it meets every get_session: both sites answer with an
        // unusable id, and the upload fails after two calls.
        EXPECT_EQ(before + 2, count("get_session"));
        EXPECT_EQ(2u, qdtest::countOf(mark.text(), "Failed to start upload session. No session id"));
    }
    std::string longest(128, 'Q');
    longest[0] = '-';
    longest[1] = '_';
    server.script(R"({"faults":[{"match":{"rpc":"get_session"},"times":1,"session_id":")" + longest + R"("}]})");
    fs::path target = makeFile(outDir() / "b.pdf", "12345");
    Uploader up(target, svc, progress);
    EXPECT_EQ(DELIVERED, up.upload()) << logTail();
    EXPECT_EQ(longest, up.sessionId);
    // These counts cover the whole test. They also show that none of the unusable ids above led to
    // an end_session or a PUT.
    EXPECT_EQ(1u, count("end_session"));
    EXPECT_EQ(1u, puts());
}

// ---- file transfers --------------------------------------------------------------------

TEST_F(UploaderTest, CutTransferResumesWithTheServersOffset) {
    // The space, the brackets and the two-byte letter make the difference between the two forms of
    // the name visible: percent-encoded in the path of the PUT, plain in the uri parameter of the
    // propfind call below.
    const std::string name = "scan 7 (\xc3\xa9).pdf";
    std::string bytes = randomBytes(3000000, 7);
    fs::path target = makeFile(outDir() / name, bytes);
    // libcurl itself may send a cut request once more on a new connection:
    // two cuts make sure the upload has to resume.
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":2,"cut_after":1000000}]})");
    Uploader up(target, svc, progress);
    ASSERT_EQ(DELIVERED, up.upload()) << logTail();
    std::string sid = up.sessionId;
    EXPECT_EQ(bytes, qdtest::readFile(server.stored(sid, name)));

    std::vector<json::Object> putReqs;
    for (auto& r : server.requests())
        if (r["method"].asStringSafe() == "PUT")
            putReqs.push_back(r);
    ASSERT_GE(putReqs.size(), 2u);
    EXPECT_TRUE(putReqs.front()["headers"].asObject()["content-range"].isAbsent());
    EXPECT_EQ("/direct_upload/" + sid + "/scan%207%20%28%C3%A9%29.pdf", putReqs.back()["path"].asStringSafe());
    // The last PUT brought the rest of the file, so the size minus what it stored is the offset it
    // resumed from. That is 1000000 when only one cut had left its bytes at the server, 2000000
    // when both had.
    long long from = 3000000 - putReqs.back()["stored"].asInt();
    EXPECT_TRUE(from == 1000000 || from == 2000000) << from << "\n" << logTail();
    EXPECT_EQ("bytes " + std::to_string(from) + "-3000000/3000000",
              putReqs.back()["headers"].asObject()["content-range"].asStringSafe());

    auto finds = server.calls("propfind");
    ASSERT_FALSE(finds.empty());
    EXPECT_EQ("/direct_upload/" + sid + "/" + name,
              finds[0]["json"].asObject()["params"].asObject()["uri"].asStringSafe());
    EXPECT_FALSE(onlySession()["discard"].isTrue());
}

TEST_F(UploaderTest, PropfindReplies) {
    struct Case {
        const char* what;
        const char* fault;  // on propfind
        bool ok;
        Outcome outcome;
        const char* logged;
    } cases[] = {
        {"retry_after", R"("retry_after":120)", false, serverWait(120),
         "Server stopped session upload for a.pdf in %s . May retry_after 120secs"},
        // A negative wait would read as a refusal, and a refused document
        // is deleted.
        {"negative retry_after", R"("retry_after":-1)", false, serverWait(0), "May retry_after 0secs"},
        {"retry_after not a number", R"("retry_after":"soon")", false, serverWait(0), "May retry_after 0secs"},
        {"len as text", R"("merge":{"len":"12"})", true, DELIVERED, "Exception while caling propfind for a.pdf. "},
        {"an error", R"("refuse":"Later")", true, DELIVERED, "Server error while caling propfind for a.pdf. "},
        {"an HTTP error", R"("status":500,"body":"oops")", true, DELIVERED,
         "Exception while caling propfind for a.pdf. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two cuts are there to make the upload ask for the offset: propfind is sent only
        // after a transfer broke off, and the second fault then shapes its reply.
        server.script(std::string(R"({"faults":[{"match":{"method":"PUT"},"times":2,"cut_after":100000},)"
                                  R"({"match":{"rpc":"propfind"},)") +
                      c.fault + "}]}");
        size_t sessionsBefore = server.sessions().size();
        size_t getsBefore = count("get_session");
        std::string bytes = randomBytes(400000, 8);
        fs::path target = makeFile(outDir() / "a.pdf", bytes);
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        const Outcome got = up.upload();
        EXPECT_EQ(c.ok, got == DELIVERED);
        // Only a reply with retry_after ends the upload, and its outcome carries the wait. A reply
        // that is an error or cannot be read does not: the file is sent again and delivered.
        EXPECT_EQ(c.outcome, got);
        EXPECT_EQ(getsBefore + 1, count("get_session"));  // never the other site
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + 1, sessions.size());
        EXPECT_EQ(!c.ok, sessions.back()["discard"].isTrue());
        // The session id is known only after the upload, so "%s" in the expected text is filled in
        // here.
        std::string logged = c.logged;
        size_t at = logged.find("%s");
        if (at != std::string::npos)
            logged.replace(at, 2, up.sessionId);
        EXPECT_NE(std::string::npos, mark.text().find(logged)) << mark.text();
        if (c.ok) {
            EXPECT_EQ(bytes, qdtest::readFile(server.stored(up.sessionId, "a.pdf")));
        }
    }
}

TEST_F(UploaderTest, StateChangeDuringATransfer) {
    struct Case {
        const char* what;
        SvcReqState request;
        bool ok;
    } cases[] = {
        {"a pause stops it", SVC_PAUSING, false},
        {"a reconfiguration lets it finish", SVC_RECONFIGURATING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A host of its own for each case: the signalled state stays set, so a pause in the shared
        // one would also affect the next case.
        FakeUploadHost local;
        useSettings(baseSettings(), &local);
        local.config.running = true;
        server.script(R"({"faults":[{"match":{"method":"PUT"},"throttle":400000}]})");
        size_t getsBefore = count("get_session");
        size_t sessionsBefore = server.sessions().size();
        std::string bytes = randomBytes(1000000, 11);
        fs::path target = makeFile(outDir() / "slow.pdf", bytes);
        std::atomic<uint32_t> prog{0};
        Uploader up(target, local, prog);
        std::atomic<bool> finished{false};
        std::thread changer([&] {
            // Progress is 1 before any byte has gone out, so a value of 2 means that the transfer
            // is under way. `finished` ends the wait when the upload is over without getting that
            // far; otherwise join() would never return.
            while (!finished && prog.load() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            local.signalStateChange(c.request, UploadHost::DEFAULT_PAUSE_SECS);
        });
        const Outcome got = up.upload();
        finished = true;
        changer.join();
        EXPECT_EQ(c.ok, got == DELIVERED);
        EXPECT_EQ(c.ok ? DELIVERED : FAILED, got);
        EXPECT_EQ(getsBefore + 1, count("get_session"));
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + 1, sessions.size());
        EXPECT_EQ(!c.ok, sessions.back()["discard"].isTrue());
    }
}

TEST_F(UploaderTest, ProgressInPerMille) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // one file: a single-file item
        // The last value before verification, worked out with the extra one in the divisor: 600 *
        // 1000 / 601 = 998 for the folder and 1 * 1000 / 2 = 500 for the single byte.
        uint32_t beforeVerification;
    } cases[] = {
        {"a folder of 100, 200 and 300 bytes", {{"a.pdf", randomBytes(100, 1)}, {"b.pdf", randomBytes(200, 2)},
                                                {"c.pdf", randomBytes(300, 3)}},
         600 * 1000 / 601},
        {"a file of one byte", {{"one.pdf", "1"}}, 1 * 1000 / 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A slow answer to the first PUT: the web client reports its last
        // byte again while it waits.  session_state is slowed down so that
        // the value before verification can be read.
        server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"delay":1.5},)"
                      R"({"match":{"rpc":"session_state"},"delay":1}]})");
        fs::path target = c.files.size() == 1 ? makeFile(outDir() / c.files[0].first, c.files[0].second)
                                              : makeFolder("item" + std::to_string(++n), c.files);
        size_t statesBefore = count("session_state");
        size_t requestsBefore = server.requests().size();
        // The previous case left 1000 here. Without the reset the sampler would record that value
        // first, and the check that nothing follows 1000 but 1000 would fail.
        progress = 0;
        std::atomic<bool> done{false};
        // The sampler thread writes these two without a lock. That is correct only because the
        // test thread reads them after join().
        std::vector<uint32_t> seen;
        uint32_t atVerification = 0;
        std::thread sampler([&] {
            while (!done) {
                seen.push_back(progress.load());
                // The call count rises when session_state has reached the server, and the delayed
                // answer keeps the upload waiting there. Progress read in that time is the final
                // value before verification; the test for 0 keeps a later sample from replacing
                // it.
                if (!atVerification && count("session_state") > statesBefore)
                    atVerification = progress.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        Uploader up(target, svc, progress);
        const Outcome got = up.upload();
        done = true;
        sampler.join();
        ASSERT_EQ(DELIVERED, got);
        EXPECT_EQ(c.beforeVerification, atVerification);
        EXPECT_EQ(1000u, progress.load());
        for (uint32_t v : seen)
            EXPECT_LE(v, 1000u);
        // Once 1000 has been seen, each later sample has to be 1000 too: progress must not fall
        // back after verification.
        auto firstThousand = std::find(seen.begin(), seen.end(), 1000u);
        EXPECT_TRUE(std::all_of(firstThousand, seen.end(), [](uint32_t v) { return v == 1000u; }));
        // Each case really had its slow answer: what followed its first PUT
        // came only after the delay.
        auto requests = server.requests();
        // The search starts behind the requests of earlier cases, so it finds the first PUT of
        // this one.
        auto firstPut = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore), requests.end(),
                                     [](json::Object& r) { return r["method"].asStringSafe() == "PUT"; });
        ASSERT_TRUE(firstPut != requests.end() && firstPut + 1 != requests.end());
        // Turns the JSON number into a double by way of its text. Seventeen digits are enough to
        // carry a double through text without loss; the stream's default of 6 would blur the
        // times.
        auto timeOf = [](const json::Value& v) {
            std::ostringstream text;
            text << std::setprecision(17);
            v.dump(text);
            return std::stod(text.str());
        };
        // The answer was held back for 1.5 seconds; 1.4 leaves a little room for the moment at
        // which each request is stamped.
        EXPECT_GE(timeOf((*(firstPut + 1))["time"]) - timeOf((*firstPut)["time"]), 1.4);
    }
}

// ---- verification -----------------------------------------------------------------------

TEST_F(UploaderTest, SessionStateThatDoesNotMatchFails) {
    std::string bytes = "0123456789";
    std::string digest = sha1Of(bytes);
    // Each fault changes only what session_state answers; the stored file itself is intact. The
    // first row shows that digests are compared with regard to case, and the last that a reply
    // without a file list fails instead of passing with nothing to compare.
    struct Case {
        const char* what;
        std::string fault;
        std::vector<std::string> inOrder;  // parts of the failure text, in this order
    } cases[] = {
        {"an upper-case digest", R"("edit_files":{"a.pdf":{"sha1":")" + upper(digest) + R"("}})",
         {"does not match uploaded data! \n\t\"a.pdf\" - Local #: " + digest + " size: 10. Server: \""}},
        {"another size", R"("edit_files":{"a.pdf":{"sz":11}})", {"\"a.pdf\" - Local #: " + digest + " size: 10."}},
        {"a foreign file and a missing one", R"("edit_files":{"a.pdf":null,"x.pdf":{"sz":1,"sha1":"00"}})",
         {"\n\tUnknown element in server report: \"{\"name\":\"x.pdf\"",
          "\n\tServer response is missing information about some files: \"a.pdf\";"}},
        {"no file list", R"("merge":{"files":null})", {"\n\tInvalid file information in response: #absent#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({"faults":[{"match":{"rpc":"session_state"},)" + c.fault + "}]}");
        size_t sessionsBefore = server.sessions().size();
        fs::path target = makeFile(outDir() / "a.pdf", bytes);
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        EXPECT_EQ(FAILED, up.upload());
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + 2, sessions.size());  // both sites, both discarded
        EXPECT_TRUE(sessions[sessionsBefore]["discard"].isTrue());
        EXPECT_TRUE(sessions[sessionsBefore + 1]["discard"].isTrue());
        std::string log = mark.text();
        size_t at = log.find("Failed to end upload session. Upload data verification failed. Server session "
                             "information for ");
        ASSERT_NE(std::string::npos, at) << log;
        // Each search starts where the previous part was found, so the parts have to appear in the
        // given order: the foreign file is named before the missing one.
        for (const std::string& part : c.inOrder) {
            size_t next = log.find(Log::escaped(part), at);  // its line breaks are escaped in the log
            ASSERT_NE(std::string::npos, next) << part << "\n" << log;
            at = next;
        }
    }
}

TEST_F(UploaderTest, OnlyTheServersVerdictRejects) {
    // A document is refused only when the reply carries a result object with a verdict other than
    // OK and no error beside it. Anything else counts as a failure that says nothing about the
    // document and is tried at the other site, hence 1 attempt against 2.
    struct Case {
        const char* what;
        const char* fault;
        Outcome outcome;
        size_t attempts;
    } cases[] = {
        {"a result other than OK", R"("merge":{"result":"FAILED"})", REFUSED, 1},
        {"an error", R"("error":{"code":-32000,"message":"Storage busy"})", FAILED, 2},
        {"an error beside a refusing result",
         R"("reply":{"json_rpc":"2.0","id":1,"error":"busy","result":{"result":"FAILED"}})", FAILED, 2},
        {"a result that is no object", R"("result":"FAILED")", FAILED, 2},
        {"no verdict", R"("merge":{"result":null})", FAILED, 2},
        {"an HTTP error", R"("status":502,"body":"gateway")", FAILED, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(std::string(R"({"faults":[{"match":{"rpc":"session_state"},)") + c.fault + "}]}");
        size_t getsBefore = count("get_session");
        size_t sessionsBefore = server.sessions().size();
        fs::path target = makeFile(outDir() / "a.pdf", "abc");
        Uploader up(target, svc, progress);
        const Outcome got = up.upload();
        EXPECT_NE(DELIVERED, got);
        EXPECT_EQ(c.outcome, got);
        EXPECT_EQ(getsBefore + c.attempts, count("get_session"));
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + c.attempts, sessions.size());
        // Here a refusal discards its session as well, unlike the refusal of an item by its type
        // or name, where the session stays to hold the log extract.
        for (size_t i = sessionsBefore; i < sessions.size(); ++i)
            EXPECT_TRUE(sessions[i]["discard"].isTrue());
        EXPECT_TRUE(fs::exists(target));
    }
}

TEST_F(UploaderTest, EachAttemptReportsOnlyWhatItSent) {
    // The first attempt's session_state fails; the file changes before the
    // second attempt, which must report the new content only.
    server.script(R"({"faults":[{"match":{"rpc":"session_state"},"times":1,"refuse":"Later"}]})");
    fs::path target = makeFile(outDir() / "a.pdf", "first content");
    Uploader up(target, svc, progress);
    // Calls the single attempt directly, because upload() would go on to the second one by itself
    // and leave no moment to change the file in between.
    EXPECT_FALSE(up.uploadAttempt());
    makeFile(target, "second, longer content");
    // Switches the site by hand, since uploadAttempt() is called here without upload() around it.
    up.useAltSite = !up.useAltSite;
    ASSERT_TRUE(up.uploadAttempt());
    auto calls = server.calls("session_state");
    ASSERT_EQ(2u, calls.size());
    json::Array reported = calls[1]["json"].asObject()["params"].asObject()["files"].asArray();
    // The same uploader makes both attempts, so it has to drop what it noted in the first one.
    // Left-over data would show as a second entry or as the old digest; the new text has 22 bytes.
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(sha1Of("second, longer content"), reported.at(0).asObject()["sha1"].asStringSafe());
    EXPECT_EQ(22, reported.at(0).asObject()["sz"].asInt());
}

// A document some process goes on writing is never confirmed: the attempt
// fails, at no other site, and the session is given up.
TEST_F(UploaderTest, AFileThatChangesWhileSentIsNotConfirmed) {
    // Each change comes from outside while the bytes are on their way. The first and third rows
    // alter the size, the fourth alters only the folder's list of files.
    struct Case {
        const char* what;
        bool folder;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"appended to", false, [](const fs::path& f) {
             UniqueFd fd(::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             ASSERT_TRUE(writeAll(fd.get(), "more", 4));
         }},
        {"rewritten in place, same size", false, [](const fs::path& f) {
             // Opened without O_TRUNC and written at offset 10, so the file keeps its 600000
             // bytes. The size gives nothing away here.
             UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(4, ::pwrite(fd.get(), "XXXX", 4, 10));
         }},
        {"a file of a folder appended to", true, [](const fs::path& f) {
             UniqueFd fd(::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             ASSERT_TRUE(writeAll(fd.get(), "more", 4));
         }},
        {"a file added to the folder", true, [](const fs::path& f) {
             qdtest::writeFile(f.parent_path() / "late.pdf", "a late page");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Slows the transfer down, so that the change falls between the start of the sending and
        // the check that follows it.
        server.script(R"({"faults":[{"match":{"method":"PUT"},"throttle":400000}]})");
        size_t getsBefore = count("get_session");
        size_t sessionsBefore = server.sessions().size();
        const std::string bytes = randomBytes(600000, 12);
        fs::path target = c.folder ? makeFolder("growing", {{"a.pdf", bytes}}) : makeFile(outDir() / "growing.pdf", bytes);
        const fs::path file = c.folder ? target / "a.pdf" : target;
        std::atomic<uint32_t> prog{0};
        qdtest::LogMark mark;
        Uploader up(target, svc, prog);
        std::atomic<bool> finished{false};
        std::thread writer([&] {
            // Waits until bytes have gone out: with 600000 bytes, progress reaches 2 after 1201 of
            // them (1201 * 1000 / 600001). Changing the file earlier could make the altered
            // content the one that is listed and sent.
            while (!finished && prog.load() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.change(file);
        });
        const Outcome got = up.upload();
        finished = true;
        writer.join();
        EXPECT_NE(DELIVERED, got);
        EXPECT_EQ(FAILED, got);  // tried again later, never rejected
        EXPECT_EQ(getsBefore + 1, count("get_session"));
        auto sessions = server.sessions();
        ASSERT_EQ(sessionsBefore + 1, sessions.size());
        EXPECT_TRUE(sessions.back()["discard"].isTrue());
        // No session_state was sent in this or any earlier row: the client finds the change itself
        // and does not ask the server to confirm the file.
        EXPECT_EQ(0u, server.calls("session_state").size());
        EXPECT_NE(std::string::npos, mark.text().find("The item is still being written: ")) << mark.text();
        // The names are used again by the next row. Without this, late.pdf or an already altered
        // file could be carried over.
        fs::remove_all(target);
    }
}

TEST_F(UploaderTest, AFileOpenForWritingIsNotSent) {
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "in a folder" : "a file item");
        fs::path target = folder ? makeFolder("open", {{"a.pdf", "a"}, {"b.pdf", "b"}}) : makeFile(outDir() / "open.pdf", "o");
        const fs::path file = folder ? target / "b.pdf" : target;
        // Nothing is written through this descriptor; that it is open for writing is enough to
        // hold the item back. In the folder case one such file stops the other one as well.
        UniqueFd writer(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        size_t getsBefore = count("get_session");
        size_t putsBefore = puts();
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        EXPECT_EQ(FAILED, up.upload());
        EXPECT_EQ(getsBefore + 1, count("get_session"));
        EXPECT_EQ(putsBefore, puts());
        EXPECT_TRUE(server.sessions().back()["discard"].isTrue());
        EXPECT_NE(std::string::npos, mark.text().find("\"" + file.string() + "\" is open for writing")) << mark.text();

        // Closed, it goes.
        writer.reset();
        // The same uploader is used a second time, so a failed upload has to leave it in a state
        // from which it can start over.
        EXPECT_EQ(DELIVERED, up.upload()) << logTail();
        fs::remove_all(target);
    }
}

// A name that is not UTF-8 cannot travel in the protocol's JSON: the item
// is refused as one of a refused type is, with the reason and the name
// escaped in the log line (and so in the extract the server gets).
TEST_F(UploaderTest, NamesThatAreNotUtf8AreRefused) {
    // The bad bytes may stand in a file item, in one entry or in the folder's own name. In the
    // last row the entry is fine, and the path reported is that of the folder.
    struct Case {
        const char* what;
        std::string item;  // a folder when `entries` is not empty
        std::vector<std::pair<std::string, std::string>> entries;
        std::string bad;   // the refused path's end, as logged
    } cases[] = {
        {"a file", "scan\xff.pdf", {}, "scan\\xff.pdf"},
        {"an entry of a folder", "docs", {{"ok.pdf", "fine"}, {"caf\xe9.pdf", "latin-1"}}, "docs/caf\\xe9.pdf"},
        {"a folder", "d\xe9j\xe0", {{"ok.pdf", "fine"}}, "d\\xe9j\\xe0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path item = c.entries.empty() ? makeFile(outDir() / c.item, "bytes") : makeFolder(c.item, c.entries);
        fs::path target = item;
        size_t getsBefore = count("get_session");
        size_t putsBefore = puts();
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        EXPECT_EQ(REFUSED, up.upload());
        EXPECT_EQ(getsBefore + 1, count("get_session"));  // not tried again anywhere
        EXPECT_EQ(putsBefore + 1, puts());                // the extract alone
        const std::string sid = up.sessionId;
        json::Object session = server.sessions().back();
        EXPECT_EQ((std::map<std::string, std::string>{{sid + ".log", sha1Of(qdtest::readFile(server.stored(sid, sid + ".log")))}}),
                  storedFiles(session));
        // The logged path has only the invalid bytes escaped; the rest of the name stays readable.
        // The same line is looked for in the stored extract, so the receiver learns the reason
        // too.
        const std::string line = "contains invalid item : \"" + (outDir() / c.bad).string() + "\" (name not valid UTF-8)";
        EXPECT_NE(std::string::npos, mark.text().find(line)) << mark.text();
        EXPECT_NE(std::string::npos, qdtest::readFile(server.stored(sid, sid + ".log")).find(line));
        if (c.entries.empty()) {
            EXPECT_EQ(outDir() / sid, target);
            // The file was moved into the session's folder under its original bytes. The escaping
            // is for the log only and does not rename anything.
            EXPECT_EQ("bytes", qdtest::readFile(target / c.item));
        } else {
            EXPECT_EQ(item, target);
            EXPECT_TRUE(fs::is_regular_file(item / (sid + ".log")));
        }
        fs::remove_all(target);
    }
}

TEST_F(UploaderTest, EndSessionFailingAfterVerificationStillSucceeds) {
    // An error reply, an HTTP error and a dropped connection are treated alike. The files are
    // already verified at this point, so a new attempt would deliver the same document twice.
    const char* faults[] = {R"("refuse":"Gone")", R"("status":503,"body":"down")", R"("close":true)"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        server.script(std::string(R"({"faults":[{"match":{"rpc":"end_session"},)") + fault + "}]}");
        size_t getsBefore = count("get_session");
        fs::path target = makeFile(outDir() / "a.pdf", "abc");
        qdtest::LogMark mark;
        // Cleared so that the 1000 checked below comes from this upload and not from the previous
        // fault.
        progress = 0;
        Uploader up(target, svc, progress);
        EXPECT_EQ(DELIVERED, up.upload()) << logTail();
        EXPECT_EQ(1000u, progress.load());
        EXPECT_EQ(getsBefore + 1, count("get_session"));
        EXPECT_NE(std::string::npos, mark.text().find("Encountered error while finalizing upload session " +
                                                      up.sessionId +
                                                      ". All files have been uploaded and verified, so upload "
                                                      "will not be retried"));
    }
}

// ---- server reconfiguration ----------------------------------------------------------------

TEST_F(UploaderTest, ReconfigurationSavedMailedAndTheUploadGoesOn) {
    // The server lowers the zip threshold: this very upload zips the folder.
    server.script(R"({"faults":[{"match":{"rpc":"get_session"},"times":1,"reconfig":{"zip_min_files":3}}]})");
    fs::path item = makeFolder("scan", {{"a.pdf", "a"}, {"b.pdf", "bb"}, {"c.pdf", "ccc"}});
    fs::path target = item;
    Uploader up(target, svc, progress);
    ASSERT_EQ(DELIVERED, up.upload()) << logTail();
    EXPECT_EQ(outDir() / "scan.zip", target);
    EXPECT_EQ((std::map<std::string, std::string>{{"scan.zip", sha1Of(qdtest::readFile(target))}}),
              storedFiles(onlySession()));

    // The uploader asks the service to reconfigure and clears its running flag, but it finishes
    // its own upload first.
    EXPECT_EQ(SVC_RECONFIGURATING, svc.reqState.load());
    EXPECT_FALSE(svc.config.running.load());
    EXPECT_EQ(10u, svc.config.settings()->minFilesToZip);  // the service reloads the file itself
    // The uploader goes on with settings of its own that include the change, while the service's
    // object keeps the old 10. That is how three files are zipped in this very upload.
    EXPECT_EQ(3u, up.settings()->minFilesToZip);

    fs::path saved = Platform::inst()->defCfgPath();
    ASSERT_TRUE(fs::exists(saved));
    // Loads the saved file again to show that it holds the complete settings, key and site address
    // included, and not just the value the server changed.
    Settings fromFile{Platform::inst()->loadCfg(saved, fs::path())};
    EXPECT_EQ(3u, fromFile.minFilesToZip);
    EXPECT_EQ(keys.publicDer64, fromFile.publicKey);
    EXPECT_EQ(server.site(1), fromFile.inetCfg.srvURL);

    auto mails = sink.messages();
    ASSERT_EQ(1u, mails.size());
    std::string mail = SmtpSink::dataOf(mails[0]);
    EXPECT_NE(std::string::npos,
              mail.find("Configuration update received from server.\r\nReconfigured settings: zip min files"))
        << mail;
}

TEST_F(UploaderTest, ReconfigurationThatChangesNothingIsSilent) {
    // Both values equal the ones in use, 10 being the default threshold. The upload has to compare
    // before it acts: no file saved, no mail sent and no change of state.
    server.script(R"({"faults":[{"match":{"rpc":"get_session"},"reconfig":{"zip_min_files":10,"account":"ACME-77"}}]})");
    fs::path target = makeFile(outDir() / "a.pdf", "abc");
    Uploader up(target, svc, progress);
    ASSERT_EQ(DELIVERED, up.upload()) << logTail();
    EXPECT_FALSE(fs::exists(Platform::inst()->defCfgPath()));
    EXPECT_EQ(SVC_RUNNING, svc.reqState.load());
    EXPECT_TRUE(svc.config.running.load());
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(UploaderTest, ServerStopPausesTheService) {
    struct Case {
        long long stop;
        uint32_t pause;
    } cases[] = {{30, 90}, {-5, 276825600}, {600, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        // The pause stays set in the host it was signalled to, so each row gets a host of its own.
        FakeUploadHost local;
        useSettings(baseSettings(), &local);
        local.config.running = true;
        server.script(R"({"faults":[{"match":{"rpc":"get_session"},"service_stop":)" + std::to_string(c.stop) +
                      "}]}");
        size_t getsBefore = count("get_session");
        size_t mailsBefore = sink.messages().size();
        fs::path target = makeFile(outDir() / "a.pdf", "abc");
        Uploader up(target, local, progress);
        EXPECT_EQ(FAILED, up.upload());  // a plain failure for the worker
        EXPECT_EQ(SVC_PAUSING, local.reqState.load());
        // The pause is the bounded value from PauseLengthOfAServerStop: a stop of 30 arrives at
        // the service as 90 seconds.
        EXPECT_EQ(c.pause, local.pauseSecs.load());
        EXPECT_EQ(getsBefore + 1, count("get_session"));  // no second site
        EXPECT_EQ(0u, puts());
        EXPECT_TRUE(fs::exists(Platform::inst()->defCfgPath()));
        auto mails = sink.messages();
        ASSERT_EQ(mailsBefore + 1, mails.size());
        EXPECT_NE(std::string::npos, SmtpSink::dataOf(mails.back()).find("Configuration update received from server."));
    }
}

// ---- what the service never reads -----------------------------------------------------------

TEST_F(UploaderTest, LinksDevicesAndFifosAreNeverOpened) {
    // Lies outside the outgoing folder and is reached only through the links made below. Its
    // content must neither be sent nor be changed.
    fs::path secret = makeFile(spool.path() / "secret.pdf", "SECRET");
    // The same folder contents go through both ways of sending: 10 keeps the one regular file as
    // it is, 1 makes an archive of it.
    for (uint32_t minFiles : {10u, 1u}) {
        SCOPED_TRACE(minFiles);
        setMinFilesToZip(minFiles);
        fs::path item = makeFolder("docs" + std::to_string(minFiles), {{"a.pdf", "open"}});
        fs::create_symlink(secret, item / "b.pdf");
        // Opening a fifo for reading waits until somebody opens it for writing, so an upload that
        // opened this one would hang the test.
        ASSERT_EQ(0, mkfifo((item / "c.pdf").c_str(), 0600));
        fs::path target = item;
        qdtest::LogMark mark;
        Uploader up(target, svc, progress);
        ASSERT_EQ(DELIVERED, up.upload()) << logTail();
        json::Object session = server.sessions().back();
        auto stored = storedFiles(session);
        ASSERT_EQ(1u, stored.size());
        if (minFiles == 10) {
            EXPECT_EQ("a.pdf", stored.begin()->first);
            EXPECT_EQ((Names{"a.pdf", "b.pdf", "c.pdf"}), namesIn(item));
            EXPECT_TRUE(fs::is_symlink(item / "b.pdf"));
        } else {
            EXPECT_EQ(item.filename().string() + ".zip", stored.begin()->first);
            Compress::Unzip unzip(target);
            EXPECT_EQ((std::vector<std::string>{"a.pdf"}), unzip.filePathsWithPrefix(""));
        }
        // One line for the link and one for the fifo.
        EXPECT_EQ(2u, qdtest::countOf(mark.text(), "Item in folder is not a regular file!"));
    }
    // In the second round the whole folder was replaced by its archive, the link included.
    // Removing the link must not reach the file it points to.
    EXPECT_EQ("SECRET", qdtest::readFile(secret));

    // An item that is itself a link or a fifo is not opened at all (a fifo
    // would block the worker).
    setMinFilesToZip(10);
    fs::path link = outDir() / "link.pdf";
    fs::create_symlink(secret, link);
    fs::path fifo = outDir() / "fifo.pdf";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const fs::path& item : {link, fifo}) {
        SCOPED_TRACE(item.string());
        size_t putsBefore = puts();
        fs::path target = item;
        Uploader up(target, svc, progress);
        // A plain failure and not a refusal: the item stays under its own name, and no log extract
        // is sent for it.
        EXPECT_EQ(FAILED, up.upload());
        EXPECT_EQ(item, target);
        EXPECT_EQ(putsBefore, puts());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("SECRET", qdtest::readFile(secret));
}
