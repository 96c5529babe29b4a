// Loading and saving JSON configuration files.

#include <sys/stat.h>

#include <set>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "LogMark.h"
#include "Platform.h"
#include "TempDir.h"
#include "zjson.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Before anything asks Platform for a path (fixture members do): this
// process logs and saves under a temporary root.
const fs::path& g_root = useTempRoot();

json::Object sample() {
    json::Object inner;
    inner.setAt("d", json::Value("x"));
    inner.setAt("c", json::Value(true));
    json::Object cfg;
    cfg.setAt("b", json::Value(1));
    cfg.setAt("a", inner);
    return cfg;
}

const char* const SAMPLE_TEXT =
    "{\n"
    "    \"a\": {\n"
    "        \"c\": true,\n"
    "        \"d\": \"x\"\n"
    "    },\n"
    "    \"b\": 1\n"
    "}";

class PlatformCfg : public ::testing::Test {
protected:
    const Platform& p = *Platform::inst();
    TempDir dir;
};

TEST_F(PlatformCfg, NewFileInAMissingFolder) {
    // No mask at all: the modes come from the code, not from the mask.
    UmaskScope mask(0);
    fs::path folder = dir.path() / "etc" / "Velmo";
    fs::path file = folder / "SvcConfig.json";
    fs::path old = dir.path() / "ClientConfig.json";
    writeFile(old, "{}");

    LogMark mark;
    ASSERT_TRUE(p.saveCfg(sample(), file, old));
    EXPECT_EQ(SAMPLE_TEXT, readFile(file));
    EXPECT_EQ(0600, modeOf(file));
    EXPECT_EQ(01777, modeOf(folder));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(Names{"SvcConfig.json"}, namesIn(folder));
    EXPECT_NE(std::string::npos, mark.text().find("Configuration saved to \"" + file.string() + "\""));
}

TEST_F(PlatformCfg, SavingAgainKeepsModesAndTheOlderFile) {
    fs::path file = dir.path() / "cfg.json";
    fs::path old = dir.path() / "old.json";
    ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
    fs::permissions(file, static_cast<fs::perms>(0640));
    writeFile(old, "{}");

    json::Object changed;
    changed.setAt("z", json::Value("new"));
    ASSERT_TRUE(p.saveCfg(changed, file, old));
    EXPECT_EQ("{\n    \"z\": \"new\"\n}", readFile(file));
    EXPECT_EQ(0640, modeOf(file));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ((Names{"cfg.json", "old.json"}), namesIn(dir.path()));
}

TEST_F(PlatformCfg, FailedSaveReportsAndLeavesNothingBehind) {
    writeFile(dir.path() / "plain", "not a folder");
    fs::create_directory(dir.path() / "taken");

    LogMark mark;
    EXPECT_FALSE(p.saveCfg(sample(), dir.path() / "plain" / "cfg.json", fs::path()));
    // A folder where the file should be is not replaced.
    EXPECT_FALSE(p.saveCfg(sample(), dir.path() / "taken", fs::path()));
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    EXPECT_EQ((Names{"plain", "taken"}), namesIn(dir.path()));
    EXPECT_EQ("not a folder", readFile(dir.path() / "plain"));

    std::string log = mark.text();
    EXPECT_NE(std::string::npos,
              log.find("ERR:Faid to save configuration to \"" + (dir.path() / "plain" / "cfg.json").string() +
                       "\" Error: "))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("ERR:Faid to save configuration to \"" + (dir.path() / "taken").string() + "\" Error: "))
        << log;
}

TEST_F(PlatformCfg, EmptyPathMeansTheDefaultFile) {
    ASSERT_TRUE(p.saveCfg(sample(), fs::path(), fs::path()));
    EXPECT_EQ(SAMPLE_TEXT, readFile(p.defCfgPath()));
    EXPECT_EQ(Platform::systemPath("/etc/Velmo"), p.defCfgPath().parent_path());
    json::Object back = p.loadCfg(fs::path(), fs::path());
    EXPECT_TRUE(back == sample());
}

TEST_F(PlatformCfg, LoadCases) {
    const std::string SIG = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        const char* content;    // null: no such file
        const char* fallback;   // null: no fallback path; "" no such file
        const char* expected;   // JSON text of the result, null: absent
        const char* warning;    // expected end of the warning, null: none
    };
    const Case cases[] = {
        {"plain", "{\"a\":1}", nullptr, "{\"a\":1}", nullptr},
        {"signature", "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}", nullptr, "{\"a\":\"\xC3\xA9\"}", nullptr},
        {"shorter than a signature", "{}", nullptr, "{}", nullptr},
        {"missing, fallback read", nullptr, "{\"f\":2}", "{\"f\":2}", nullptr},
        {"missing, fallback missing", nullptr, "", nullptr, nullptr},
        {"missing, no fallback", nullptr, nullptr, nullptr, nullptr},
        {"present file wins", "{\"main\":1}", "{\"f\":2}", "{\"main\":1}", nullptr},
        {"empty", "", nullptr, nullptr, "JSON error: Deserialization failure: "},
        {"signature only", "\xEF\xBB\xBF", nullptr, nullptr, "JSON error: Deserialization failure: "},
        {"array", "[1,2]", nullptr, nullptr,
         "JSON error: Deserialization failure: Expecting object but deserialized array"},
        {"broken", "{\"a\":", nullptr, nullptr, "JSON error: Deserialization failure: "},
        {"broken fallback", nullptr, "{oops", nullptr, "JSON error: Deserialization failure: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir.path() / ("c" + std::to_string(n) + ".json");
        fs::path fallback;
        if (c.content)
            writeFile(file, c.content);
        if (c.fallback) {
            fallback = dir.path() / ("f" + std::to_string(n) + ".json");
            if (*c.fallback)
                writeFile(fallback, c.fallback);
        }
        ++n;

        LogMark mark;
        json::Object got = p.loadCfg(file, fallback);
        std::string log = mark.text();
        if (c.expected) {
            ASSERT_FALSE(got.isAbsent());
            EXPECT_EQ(c.expected, json::jsonToString(got, true));
        } else {
            EXPECT_TRUE(got.isAbsent());
        }
        if (c.warning) {
            const fs::path& read = c.content ? file : fallback;
            std::string head = "WARNING:Failed to load config file \"" + file.string() + "\". Error reading \"" +
                               read.string() + "\". " + c.warning;
            EXPECT_NE(std::string::npos, log.find(head)) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

}  // namespace
