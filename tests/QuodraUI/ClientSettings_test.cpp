// The client's connection settings and their file: defaults, reading rules,
// writing only what differs, the per-user fallback file and its move to the
// standard place.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ClientSettings.h"
#include "LogText.h"
#include "Platform.h"
#include "TempDir.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

// One root and one home for the whole process: Platform keeps the paths it
// computed first.
const fs::path& testHome() {
    // Created on the first call and kept until the process ends. It must come before the next
    // static, whose initializer reads its path.
    static TempDir home;
    // The comma expression calls setenv for its effect and yields true. Being a static, it runs
    // once, and it has to run before Platform first works out a path.
    static bool set = (setenv("HOME", home.str().c_str(), 1), true);
    (void)set;
    return home.path();
}

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// The false asks for the form without spaces or line breaks, which lets the writing test compare
// literal text, including the order of the members.
std::string compact(const json::Object& doc) {
    return json::jsonToString(doc, false);
}

// Reads the time-outs by index, giving connect, ping, default, web, file, the order of the
// Timeouts constructor.
std::vector<uint32_t> timeoutsOf(const ClientSettings& cs) {
    std::vector<uint32_t> v;
    for (int i = 0; i < Ipc::Timeouts::COUNT; ++i)
        v.push_back(cs.timeouts.at(i));
    return v;
}

const std::vector<uint32_t> DEFAULT_TIMEOUTS{7, 5, 17, 61, 71};

// Gives the tests a private root and home and removes both possible settings files first, so a
// test finds just the files it writes itself.
class ClientSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root and home must be set before stdFile() is called, since that call asks Platform for
        // a path which it then keeps.
        useTempRoot();
        testHome();
        fs::remove_all(stdFile());
        fs::remove_all(oldFile());
    }

    static fs::path stdFile() { return Platform::inst()->defCfgPath(); }
    static fs::path oldFile() { return testHome() / ".config" / "Velmo" / "ClientConfig.json"; }

    // The parent folder may not exist yet in a fresh root or home, so it is created before the
    // file is written.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        writeFile(p, text);
    }

    static json::Object fileDoc(const fs::path& p) { return parse(readFile(p)); }
};

TEST_F(ClientSettingsTest, TheStandardFileIsTheExecutablesOwnInTheRootedConfigFolder) {
    // The name is the executable's followed by "Config.json", so renaming this test program
    // changes the expected path.
    EXPECT_EQ(useTempRoot() / "etc" / "Velmo" / "ClientSettings_testConfig.json", stdFile());
}

TEST_F(ClientSettingsTest, NoFileAnywhereGivesTheDefaults) {
    // Passing true loads the settings from the file; the default constructor used for comparison
    // below gives the built-in values.
    const ClientSettings cs(true);
    EXPECT_EQ("localhost", cs.svcHost);
    EXPECT_EQ("45654", cs.svcPort);
    EXPECT_EQ(DEFAULT_TIMEOUTS, timeoutsOf(cs));
    EXPECT_FALSE(cs.preInitTrace);
    EXPECT_EQ(ClientSettings(), cs);
}

struct ReadCase {
    const char* doc;
    const char* host;
    const char* port;
    bool trace;
    std::vector<uint32_t> timeouts;
};

TEST_F(ClientSettingsTest, ReadingTakesEachMemberByItsRule) {
    // The members differ in strictness. An empty or non-text host falls back to the default, while
    // an empty port is kept. Trace needs a real true, so 1 and "true" count as false. A time-out
    // of 0 means its default: connect 0 with file 300 gives 7, 5, 17, 61, 300. Time-outs that are
    // not an object are ignored.
    const ReadCase cases[] = {
        {R"({})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"svcHost": ""})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"svcHost": 5})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"svcHost": "svc.example"})", "svc.example", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"svcHost": "h\u00f6st"})", "h\xC3\xB6st", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"svcPort": ""})", "localhost", "", false, DEFAULT_TIMEOUTS},
        {R"({"svcPort": "1234"})", "localhost", "1234", false, DEFAULT_TIMEOUTS},
        {R"({"preInitTrace": true})", "localhost", "45654", true, DEFAULT_TIMEOUTS},
        {R"({"preInitTrace": 1})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"preInitTrace": "true"})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"timeouts": {"web": 120}})", "localhost", "45654", false, {7, 5, 17, 120, 71}},
        {R"({"timeouts": {"connect": 0, "file": 300}})", "localhost", "45654", false, {7, 5, 17, 61, 300}},
        {R"({"timeouts": "fast"})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
        {R"({"timeouts": [1, 2]})", "localhost", "45654", false, DEFAULT_TIMEOUTS},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.doc);
        // A fresh object for each case, because an absent port or time-out keeps the value already
        // there.
        ClientSettings cs;
        cs.deserializeFromJ(parse(c.doc));
        EXPECT_EQ(c.host, cs.svcHost);
        EXPECT_EQ(c.port, cs.svcPort);
        EXPECT_EQ(c.trace, cs.preInitTrace);
        EXPECT_EQ(c.timeouts, timeoutsOf(cs));
    }
}

TEST_F(ClientSettingsTest, AbsentPortAndTimeoutsKeepWhatWasThereWhileHostAndTraceReset) {
    ClientSettings cs;
    cs.svcHost = "old.example";
    cs.svcPort = "999";
    cs.timeouts = Ipc::Timeouts(1, 2, 3, 4, 5);
    cs.preInitTrace = true;
    // An empty document is not a full reset: host and trace return to their defaults, port and
    // time-outs stay.
    cs.deserializeFromJ(parse("{}"));
    EXPECT_EQ("localhost", cs.svcHost);
    EXPECT_EQ("999", cs.svcPort);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), timeoutsOf(cs));
    EXPECT_FALSE(cs.preInitTrace);
}

TEST_F(ClientSettingsTest, WrongTypeThrowsAndChangesNothing) {
    for (const char* doc : {R"({"svcHost": "new.example", "svcPort": 45654})",
                            R"({"svcHost": "new.example", "timeouts": {"ping": "5"}})"}) {
        SCOPED_TRACE(doc);
        ClientSettings cs;
        cs.svcHost = "old.example";
        EXPECT_THROW(cs.deserializeFromJ(parse(doc)), json::Exc);
        // The host in the document is valid, yet it must not be taken over: reading is all or
        // nothing when a later member throws.
        EXPECT_EQ("old.example", cs.svcHost);
    }
}

struct WriteCase {
    const char* what;
    ClientSettings cs;
    const char* doc;
};

ClientSettings with(const char* host, const char* port, bool trace, Ipc::Timeouts t = Ipc::Timeouts()) {
    ClientSettings cs;
    cs.svcHost = host;
    cs.svcPort = port;
    cs.preInitTrace = trace;
    cs.timeouts = t;
    return cs;
}

TEST_F(ClientSettingsTest, WritingKeepsOnlyWhatDiffersFromTheDefaults) {
    // Zero time-outs count as defaults, so 0, 0, 0, 120, 0 writes just "web". In the last case 5,
    // 17 and 61 equal the defaults and are left out, leaving connect 8 and file 90. An empty port
    // is left out too, so a reload brings the default.
    const WriteCase cases[] = {
        {"defaults", ClientSettings(), R"({})"},
        {"empty host and port", with("", "", false), R"({})"},
        {"default texts", with("localhost", "45654", false), R"({})"},
        {"web time-out", with("localhost", "45654", false, Ipc::Timeouts(0, 0, 0, 120, 0)), R"({"timeouts":{"web":120}})"},
        {"everything", with("svc.example", "1234", true, Ipc::Timeouts(8, 5, 17, 61, 90)),
         R"({"svcHost":"svc.example","svcPort":"1234","preInitTrace":true,"timeouts":{"connect":8,"file":90}})"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.doc, compact(c.cs.serializeToJ()));
    }
}

TEST_F(ClientSettingsTest, SavedValuesComeBackAndTheFileHoldsNoDefaults) {
    // Saving pure defaults still creates a file, holding an empty object.
    ASSERT_TRUE(ClientSettings().save());
    EXPECT_EQ(parse("{}"), fileDoc(stdFile()));

    ClientSettings cs;
    cs.timeouts = Ipc::Timeouts(0, 0, 0, 120, 0);
    ASSERT_TRUE(cs.save());
    EXPECT_EQ(parse(R"({"timeouts": {"web": 120}})"), fileDoc(stdFile()));

    cs.svcHost = "svc.example";
    cs.svcPort = "1234";
    cs.preInitTrace = true;
    ASSERT_TRUE(cs.save());
    // cs was built with zeros for four time-outs, and the file holds "web" alone; the two still
    // compare equal, because zero stands for the default.
    EXPECT_EQ(cs, ClientSettings(true));
    EXPECT_TRUE(contains(logText(), "Configuration saved to " + ("\"" + stdFile().string() + "\"")));
}

TEST_F(ClientSettingsTest, FileWithSignatureIsRead) {
    // The three leading bytes are the UTF-8 byte order mark. They must be skipped before parsing,
    // or the port would come back as the default.
    write(stdFile(), "\xEF\xBB\xBF{\"svcPort\": \"777\"}");
    EXPECT_EQ("777", ClientSettings(true).svcPort);
}

TEST_F(ClientSettingsTest, PerUserFileIsReadAndMovedToTheStandardPlaceByTheFirstSave) {
    write(oldFile(), R"({"svcHost": "peruser.example"})");
    ClientSettings cs(true);
    EXPECT_EQ("peruser.example", cs.svcHost);

    // The standard file does not exist yet, so this save creates it, and the per-user file is then
    // removed.
    ASSERT_TRUE(cs.save());
    EXPECT_FALSE(fs::exists(oldFile()));
    EXPECT_EQ(parse(R"({"svcHost": "peruser.example"})"), fileDoc(stdFile()));
    EXPECT_EQ("peruser.example", ClientSettings(true).svcHost);
}

TEST_F(ClientSettingsTest, StandardFileWinsAndASaveThatDoesNotCreateItLeavesThePerUserFile) {
    write(stdFile(), R"({"svcHost": "standard.example"})");
    write(oldFile(), R"({"svcHost": "peruser.example"})");
    ClientSettings cs(true);
    EXPECT_EQ("standard.example", cs.svcHost);
    // The standard file is already there, so this save creates nothing new and the per-user file
    // stays, although it is ignored when reading.
    ASSERT_TRUE(cs.save());
    EXPECT_TRUE(fs::exists(oldFile()));
}

TEST_F(ClientSettingsTest, ValueOfTheWrongTypeInTheFileGivesAllDefaultsAndAWarning) {
    for (const char* doc : {R"({"svcHost": "svc.example", "svcPort": 1234, "preInitTrace": true})",
                            R"({"svcHost": "svc.example", "timeouts": {"web": "slow"}})"}) {
        SCOPED_TRACE(doc);
        // The log may already hold warnings, from the previous document for one, so the check is
        // for a rise of exactly one.
        const size_t warnings = countOf(logText(), "WARNING:");
        write(stdFile(), doc);
        // The valid host is dropped with the rest: deserializing throws on the wrong type, and
        // loading turns that into full defaults instead of passing the error on.
        EXPECT_EQ(ClientSettings(), ClientSettings(true));
        const std::string log = logText();
        EXPECT_EQ(warnings + 1, countOf(log, "WARNING:"));
        EXPECT_TRUE(contains(log, "Wrong type"));
    }
}

TEST_F(ClientSettingsTest, UnreadableFileGivesTheDefaults) {
    // Three kinds of bad content: text that is not JSON, valid JSON that is an array and not an
    // object, and an empty file.
    for (const char* text : {"not json", "[1, 2]", ""}) {
        SCOPED_TRACE(text);
        write(stdFile(), text);
        EXPECT_EQ(ClientSettings(), ClientSettings(true));
    }
}

TEST_F(ClientSettingsTest, SaveThatCannotWriteReportsFalse) {
    fs::create_directories(stdFile());  // a folder where the file should be
    ClientSettings cs;
    cs.svcPort = "1234";
    EXPECT_FALSE(cs.save());
    // This fixture has no TearDown, so the folder is removed here and not left in the way after
    // the test.
    fs::remove_all(stdFile());
}

}  // namespace
