// Loading and saving JSON configuration files.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "LogMark.h"
#include "LogText.h"
#include "Platform.h"
#include "TempDir.h"
#include "zjson.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Before anything asks Platform for a path (fixture members do): this
// process logs and saves under a temporary root.
const fs::path& g_root = useTempRoot();

// The members go in as d, c and b, a, the reverse of their order in SAMPLE_TEXT, so comparing the
// saved file with that text also checks that the order written does not depend on the order of
// insertion.
json::Object sample() {
    json::Object inner;
    inner.setAt("d", json::Value("x"));
    inner.setAt("c", json::Value(true));
    json::Object cfg;
    cfg.setAt("b", json::Value(1));
    cfg.setAt("a", inner);
    return cfg;
}

// The exact bytes a save of sample() must leave: four spaces per level, members sorted by name,
// and no newline after the last brace. Tests compare the whole file with it, so any change to the
// writer's layout shows up here.
const char* const SAMPLE_TEXT =
    "{\n"
    "    \"a\": {\n"
    "        \"c\": true,\n"
    "        \"d\": \"x\"\n"
    "    },\n"
    "    \"b\": 1\n"
    "}";

// GoogleTest builds a new fixture object for each test, so every test starts with its own `dir`,
// while `p` refers to the one shared Platform instance.
class PlatformCfg : public ::testing::Test {
protected:
    const Platform& p = *Platform::inst();
    TempDir dir;
};

TEST_F(PlatformCfg, NewFileInAMissingFolder) {
    // No mask at all: the modes come from the code, not from the mask.
    UmaskScope mask(0);
    // Neither "etc" nor "Velmo" exists below the temporary directory, so the save has to create
    // both levels before it can write the file.
    fs::path folder = dir.path() / "etc" / "Velmo";
    fs::path file = folder / "SvcConfig.json";
    fs::path old = dir.path() / "ClientConfig.json";
    writeFile(old, "{}");

    LogMark mark;
    // The third argument names the older settings file. The target did not exist before this call,
    // which makes it the first save, and that is when the older file is removed.
    ASSERT_TRUE(p.saveCfg(sample(), file, old));
    EXPECT_EQ(SAMPLE_TEXT, readFile(file));
    EXPECT_EQ(0600, modeOf(file));
    // With the mask at 0 these exact bits must have been set on purpose: everyone may create
    // entries in the folder, and the sticky bit keeps accounts from renaming or deleting each
    // other's.
    EXPECT_EQ(01777, modeOf(folder));
    EXPECT_FALSE(fs::exists(old));
    // The full listing is compared, so a temporary file left behind by the save would fail here as
    // well.
    EXPECT_EQ(Names{"SvcConfig.json"}, namesIn(folder));
    EXPECT_NE(std::string::npos, mark.text().find("Configuration saved to \"" + file.string() + "\""));
}

// The first save gets an empty older path and creates the target. The second gets an existing
// older file, but the target is already there by then, so the older file has to survive.
TEST_F(PlatformCfg, SavingAgainLeavesAPrivateFileAndKeepsTheOlderFile) {
    fs::path file = dir.path() / "cfg.json";
    fs::path old = dir.path() / "old.json";
    ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
    fs::permissions(file, static_cast<fs::perms>(0640));
    writeFile(old, "{}");

    json::Object changed;
    changed.setAt("z", json::Value("new"));
    ASSERT_TRUE(p.saveCfg(changed, file, old));
    EXPECT_EQ("{\n    \"z\": \"new\"\n}", readFile(file));
    // The wider mode of the replaced file is not taken over.
    EXPECT_EQ(0600, modeOf(file));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ((Names{"cfg.json", "old.json"}), namesIn(dir.path()));
}

// Two different obstacles are tried: a parent that is a regular file, so no folder can be made
// there, and a directory standing at the target path itself. Both must give false, log an error
// with the full path, and leave the listing as it was.
TEST_F(PlatformCfg, FailedSaveReportsAndLeavesNothingBehind) {
    writeFile(dir.path() / "plain", "not a folder");
    fs::create_directory(dir.path() / "taken");

    // One mark covers both failing saves, so each error is searched for by its own path in the
    // same text.
    LogMark mark;
    EXPECT_FALSE(p.saveCfg(sample(), dir.path() / "plain" / "cfg.json", fs::path()));
    // A folder of the saver's own where the file should be is not replaced.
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

// In the world-writable settings folder another account may take the
// settings file's name first: a save puts what it finds there aside (never
// following it, never removing it) with a warning naming it, and saves.
TEST_F(PlatformCfg, SavePutsAsideWhatHoldsTheFilesName) {
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another account's entries needs root";
    // Any account other than root's would do. The entries only have to belong to someone other
    // than the saver.
    const uid_t nobody = 65534;
    enum Kind { OthersFolder, OthersFile, OthersFifo, OthersLink };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"another account's folder", OthersFolder},
        {"another account's 0666 file", OthersFile},
        {"another account's FIFO", OthersFifo},
        {"another account's link", OthersLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        // This gives mode 01777, the same as the settings folder a save creates, so the planted
        // entry sits in the kind of folder the saver has to cope with.
        fs::permissions(folder.path(), fs::all_all | fs::sticky_bit);
        const fs::path file = folder.path() / "cfg.json";
        // Only the link case points at this file, but it is rewritten and checked in every round.
        // It lies outside `folder`, so it does not disturb the listing below.
        const fs::path victim = dir.path() / "victim";
        writeFile(victim, "precious");
        switch (c.kind) {
        case OthersFolder:
            fs::create_directory(file);
            writeFile(file / "inside", "planted");
            break;
        case OthersFile:
            writeFile(file, "planted");
            fs::permissions(file, static_cast<fs::perms>(0666));
            break;
        case OthersFifo:
            ASSERT_EQ(0, ::mkfifo(file.c_str(), 0666));
            break;
        case OthersLink:
            fs::create_symlink(victim, file);
            break;
        }
        // lchown changes the owner of the link itself. Plain chown would follow it and give away
        // `victim`, leaving the link owned by root and the case untested.
        ASSERT_EQ(0, ::lchown(file.c_str(), nobody, nobody));
        // Inode and owner are noted before the save, so that the entry put aside can later be
        // recognised as this very one.
        struct stat planted;
        ASSERT_EQ(0, ::lstat(file.c_str(), &planted));

        LogMark mark;
        ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
        EXPECT_EQ(SAMPLE_TEXT, readFile(file));
        EXPECT_EQ(0600, modeOf(file));
        struct stat saved;
        ASSERT_EQ(0, ::lstat(file.c_str(), &saved));
        // The test runs as root here, so the new file must belong to uid 0 and not to the account
        // that held the name.
        EXPECT_EQ(0u, saved.st_uid);
        EXPECT_EQ("precious", readFile(victim));

        const Names names = namesIn(folder.path());
        // Exactly two entries may remain: the saved file and the one put aside. This is an ASSERT
        // because the checks below go on to open the second name.
        ASSERT_EQ((Names{".cfg.json.aside-0", "cfg.json"}), names);
        const fs::path aside = folder.path() / ".cfg.json.aside-0";
        struct stat st;
        ASSERT_EQ(0, ::lstat(aside.c_str(), &st));
        // An equal inode number shows that the entry was renamed and not copied, and the equal
        // owner that it was not taken over on the way.
        EXPECT_EQ(planted.st_ino, st.st_ino);
        EXPECT_EQ(planted.st_uid, st.st_uid);
        // The FIFO and the link are left out of the content check. Reading a FIFO without a writer
        // would block the test, and what the link points at has been checked through `victim`.
        if (c.kind == OthersFolder) {
            EXPECT_EQ("planted", readFile(aside / "inside"));
        } else if (c.kind == OthersFile) {
            EXPECT_EQ("planted", readFile(aside));
        }
        // The message is matched in two pieces because the words between "was" and "put aside as"
        // are not pinned down by this test.
        EXPECT_NE(std::string::npos, mark.text().find("WARNING:The configuration file \"" + file.string() + "\" was "))
            << mark.text();
        EXPECT_NE(std::string::npos, mark.text().find("put aside as \"" + aside.string() + "\"")) << mark.text();

        // The next save replaces the saver's own file: nothing more is put aside.
        ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
        // The listing must equal the one taken after the first save, so a second entry put aside
        // would fail here.
        EXPECT_EQ(names, namesIn(folder.path()));
    }
}

// An empty path stands for defCfgPath() in both saving and loading. That path goes through
// systemPath, so the file lands under the temporary root set up at the top and not in the real
// /etc.
TEST_F(PlatformCfg, EmptyPathMeansTheDefaultFile) {
    ASSERT_TRUE(p.saveCfg(sample(), fs::path(), fs::path()));
    EXPECT_EQ(SAMPLE_TEXT, readFile(p.defCfgPath()));
    EXPECT_EQ(Platform::systemPath("/etc/Velmo"), p.defCfgPath().parent_path());
    json::Object back = p.loadCfg(fs::path(), fs::path());
    // Comparing objects checks the full round trip, including the nested object and the types of
    // the values.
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
    // Columns count the characters read on the line: `{"a":` breaks off after five, hence column
    // 5, and an empty file gives column 0. A file with just the signature gives the same message
    // as an empty one, so its three bytes are dropped before parsing. Files that are merely
    // missing produce no warning, while one that exists and cannot be parsed does.
    const Case cases[] = {
        {"plain", "{\"a\":1}", nullptr, "{\"a\":1}", nullptr},
        {"signature", "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}", nullptr, "{\"a\":\"\xC3\xA9\"}", nullptr},
        {"shorter than a signature", "{}", nullptr, "{}", nullptr},
        {"missing, fallback read", nullptr, "{\"f\":2}", "{\"f\":2}", nullptr},
        {"missing, fallback missing", nullptr, "", nullptr, nullptr},
        {"missing, no fallback", nullptr, nullptr, nullptr, nullptr},
        {"present file wins", "{\"main\":1}", "{\"f\":2}", "{\"main\":1}", nullptr},
        {"empty", "", nullptr, nullptr, "JSON error: Deserialization failure: invalid JSON at line 1, column 0"},
        {"signature only", "\xEF\xBB\xBF", nullptr, nullptr,
         "JSON error: Deserialization failure: invalid JSON at line 1, column 0"},
        {"array", "[1,2]", nullptr, nullptr,
         "JSON error: Deserialization failure: Expecting object but deserialized array"},
        {"broken", "{\"a\":", nullptr, nullptr, "JSON error: Deserialization failure: invalid JSON at line 1, column 5"},
        {"broken fallback", nullptr, "{oops", nullptr,
         "JSON error: Deserialization failure: invalid JSON at line 1, column 5"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share `dir`, so the counter gives each its own names, such as c3.json and
        // f3.json. With a fixed name, a file from an earlier case would still be there when a
        // later one expects it to be missing.
        fs::path file = dir.path() / ("c" + std::to_string(n) + ".json");
        fs::path fallback;
        if (c.content)
            writeFile(file, c.content);
        // Null leaves the fallback path empty, while "" gives a path at which nothing is created.
        // An empty fallback file therefore cannot be expressed in this table.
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
            // The warning names the requested file first and then the one that was actually read.
            // In "broken fallback" these differ: it says that c11.json failed to load because of
            // an error reading f11.json.
            const fs::path& read = c.content ? file : fallback;
            std::string line = "WARNING:Failed to load config file \"" + file.string() + "\". Error reading \"" +
                               read.string() + "\". " + c.warning + "\n";
            EXPECT_NE(std::string::npos, log.find(line)) << log;
        } else {
            // A clean load, and also a plain miss, must log nothing at all.
            EXPECT_EQ("", log);
        }
    }
}

// ---- files planted in the settings folder ---------------------------------------

// Every account may write the settings folder, so a settings file anybody
// else could have put there or changed is not read: what it says, and what
// it holds, goes nowhere.
const char SECRET[] = "S3cretPw";

// The two Good kinds are the ones a load accepts, None creates nothing, and the rest must be
// refused. expectLoad works out the refused files from this split, so a new acceptable kind has to
// be added to its conditions too.
enum class Planted { None, Good0600, Good0644, Link, Mode0664, Mode0646, Fifo, Foreign };

// A settings file of the kind `kind` at `file`, holding a password and the
// member `marker`; a link points at such a good file beside it.
void plant(Planted kind, const fs::path& file, const std::string& marker) {
    // For the marker "main" this gives an object whose member "main" is 1, which lets a test tell
    // which of two files was read.
    const std::string text = std::string("{\"ProxyPassword\": \"") + SECRET + "\", \"" + marker + "\": 1}";
    const auto placed = [&](int mode) {
        writeFile(file, text);
        // The mode is set after writing because a newly created file's mode is cut down by the
        // process's creation mask, which could strip the very write bits a case needs.
        fs::permissions(file, static_cast<fs::perms>(mode));
    };
    switch (kind) {
    case Planted::None: break;
    case Planted::Good0600: placed(0600); break;
    case Planted::Good0644: placed(0644); break;
    case Planted::Mode0664: placed(0664); break;
    case Planted::Mode0646: placed(0646); break;
    case Planted::Foreign:
        placed(0600);
        // A failed ASSERT would return from this helper and let the test go on with a wrong setup.
        // An exception ends the whole test.
        if (::chown(file.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("chown failed for " + file.string());
        break;
    case Planted::Link: {
        const fs::path target = file.string() + ".target";
        writeFile(target, text);
        // The target is a file that would be accepted by itself, so the link is the sole reason
        // for a refusal.
        fs::permissions(target, static_cast<fs::perms>(0600));
        fs::create_symlink(target, file);
        break;
    }
    case Planted::Fifo:
        // Owner and mode are acceptable, so only the type of the entry can lead to the refusal.
        if (::mkfifo(file.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed for " + file.string());
        break;
    }
}

// One row for expectLoad. `reasons` must hold exactly as many entries as there are refused kinds
// in the row, in the order primary, fallback.
struct PlantedCase {
    const char* name;
    Planted primary;
    Planted fallback;             // None: no such file
    const char* used;             // the marker of the file read, null: absent
    std::vector<const char*> reasons;  // one warning per refused file, primary first
};

// Plants both files, loads once, and compares result and log with the row. The two names are
// fixed, so every call needs a fresh `dir`. A failed ASSERT leaves only this function, and the
// caller's loop goes on with the next row.
void expectLoad(const Platform& p, const fs::path& dir, const PlantedCase& c) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "QuodraSvcConfig.json";
    const fs::path fallback = dir / "config.json";
    plant(c.primary, file, "main");
    plant(c.fallback, fallback, "fallback");

    LogMark mark;
    json::Object got = p.loadCfg(file, fallback);
    const std::string log = mark.text();
    if (c.used) {
        ASSERT_TRUE(got.isObject());
        // Both files carry the same password, so the marker is what proves which one was used.
        EXPECT_EQ(1, got[c.used].asInt());
        EXPECT_EQ(SECRET, got["ProxyPassword"].asStringSafe());
    } else {
        EXPECT_TRUE(got.isAbsent());
    }
    // Equal counts of warnings and line ends mean that each refusal takes one line and that
    // nothing else was logged.
    EXPECT_EQ(c.reasons.size(), countOf(log, "WARNING:")) << log;
    EXPECT_EQ(c.reasons.size(), countOf(log, "\n")) << log;
    // Built in the order the files are tried, primary first, so that index i matches reasons[i].
    std::vector<fs::path> refused;
    if (c.primary != Planted::None && c.primary != Planted::Good0600 && c.primary != Planted::Good0644)
        refused.push_back(file);
    if (c.fallback != Planted::None && c.fallback != Planted::Good0600 && c.fallback != Planted::Good0644)
        refused.push_back(fallback);
    // An ASSERT, because the loop below indexes `reasons` by the size of `refused`.
    ASSERT_EQ(c.reasons.size(), refused.size());
    // Only the start of the reason is compared. The log may add details after it, such as the
    // owner and mode that the older-file test spells out.
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_TRUE(contains(log, "WARNING:Ignoring config file \"" + refused[i].string() + "\": " + c.reasons[i]))
            << log;
    EXPECT_FALSE(contains(log, SECRET)) << log;
    EXPECT_FALSE(contains(log, "ProxyPassword")) << log;
}

// A refused file counts as missing: the fallback gets its turn, and it has to pass the same
// checks. In "refused file, good fallback" the 0664 file costs one warning and the 0644 fallback
// supplies the result. Nothing here changes an owner, so root is not needed.
TEST_F(PlatformCfg, LoadRefusesFilesOthersCouldHaveWritten) {
    const PlantedCase cases[] = {
        {"own file, mode 0600", Planted::Good0600, Planted::None, "main", {}},
        {"own file, mode 0644", Planted::Good0644, Planted::None, "main", {}},
        {"link to a good file", Planted::Link, Planted::None, nullptr, {"it is a symbolic link"}},
        {"mode 0664", Planted::Mode0664, Planted::None, nullptr, {"it is writable by group or others"}},
        {"mode 0646", Planted::Mode0646, Planted::None, nullptr, {"it is writable by group or others"}},
        // Would hold the open forever if it were waited for.
        {"a FIFO", Planted::Fifo, Planted::None, nullptr, {"it is not a regular file"}},
        {"refused file, good fallback", Planted::Mode0664, Planted::Good0644, "fallback",
         {"it is writable by group or others"}},
        {"refused file, refused fallback", Planted::Link, Planted::Mode0646, nullptr,
         {"it is a symbolic link", "it is writable by group or others"}},
        {"missing file, refused fallback", Planted::None, Planted::Link, nullptr, {"it is a symbolic link"}},
    };
    for (const PlantedCase& c : cases) {
        TempDir folder;
        expectLoad(p, folder.path(), c);
    }
}

// Kept apart from the cases above so that those still run for an ordinary user, who cannot give
// files away.
TEST_F(PlatformCfg, LoadRefusesAnotherAccountsFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    const PlantedCase cases[] = {
        {"another account's file", Planted::Foreign, Planted::None, nullptr, {"it is owned by another account"}},
        {"another account's file, good fallback", Planted::Foreign, Planted::Good0600, "fallback",
         {"it is owned by another account"}},
        {"missing file, another account's fallback", Planted::None, Planted::Foreign, nullptr,
         {"it is owned by another account"}},
    };
    for (const PlantedCase& c : cases) {
        TempDir folder;
        expectLoad(p, folder.path(), c);
    }
}

// The parser's own words quote the text near the fault: a broken settings
// file is reported by its place alone.
TEST_F(PlatformCfg, BrokenFileIsReportedByItsPlaceOnly) {
    struct Case {
        const char* name;
        const char* text;
        const char* place;
    };
    const Case cases[] = {
        {"one line", "{\"ProxyPassword\": \"S3cretPw\", oops}", "line 1, column 34"},
        {"password on the broken line", "{\n  \"a\": 1,\n  \"ProxyPassword\": S3cretPw\n}", "line 3, column 20"},
        {"unterminated password", "{\"ProxyPassword\": \"S3cretPw", "line 1, column 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path file = folder.path() / "cfg.json";
        writeFile(file, c.text);
        LogMark mark;
        EXPECT_TRUE(p.loadCfg(file, fs::path()).isAbsent());
        const std::string log = mark.text();
        // Everything from the first "WARNING:" to the end of the log must match, so nothing may
        // follow the place. Without any warning, find returns npos and substr throws
        // std::out_of_range, which fails the test as well.
        EXPECT_EQ("WARNING:Failed to load config file \"" + file.string() + "\". Error reading \"" + file.string() +
                      "\". JSON error: Deserialization failure: invalid JSON at " + c.place + "\n",
                  log.substr(log.find("WARNING:")));
        EXPECT_EQ(1u, countOf(log, "\n")) << log;
        // "S3cret" also catches a password that was cut short, and "near" the parser's phrase that
        // introduces the quoted text.
        for (const char* piece : {SECRET, "S3cret", "ProxyPassword", "oops", "near"})
            EXPECT_FALSE(contains(log, piece)) << piece << " in " << log;
    }
}

// lstat reports the owner of a link itself, not of its target. If the call fails the result is
// uid_t(-1), which does not match the account running the test.
uid_t ownerOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Whatever stood at the path, the saved settings are a plain file of the
// saver's own with mode 0600, whatever the creation mask.
TEST_F(PlatformCfg, SaveLeavesAPrivateFileOfItsOwn) {
    struct Case {
        const char* name;
        int oldMode;     // -1: a link to a file elsewhere
        mode_t mask;
    };
    // The mask 0277 is the telling one: a file created with 0600 under it comes out as 0400, so
    // the expected 0600 needs the mode to be set explicitly. Mask 0 checks the other direction,
    // that nothing wider gets through.
    const Case cases[] = {
        {"own 0644 file", 0644, 022},
        {"own 0666 file", 0666, 0},
        {"own 0400 file, strict mask", 0400, 0277},
        {"link to a file elsewhere", -1, 022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UmaskScope mask(c.mask);
        TempDir folder;
        const fs::path file = folder.path() / "cfg.json";
        // The row's index makes the name unique, because `dir` is shared by all rows while
        // `folder` is new for each.
        const fs::path elsewhere = dir.path() / (std::string("target-") + std::to_string(&c - cases));
        if (c.oldMode < 0) {
            writeFile(elsewhere, "{\"kept\": 1}");
            fs::create_symlink(elsewhere, file);
        } else {
            writeFile(file, "{}");
            fs::permissions(file, static_cast<fs::perms>(c.oldMode));
        }
        ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
        // symlink_status does not follow links. Asking is_regular_file about the path directly
        // would also be true for a link to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(SAMPLE_TEXT, readFile(file));
        EXPECT_EQ(0600, modeOf(file));
        EXPECT_EQ(geteuid(), ownerOf(file));
        // What the saver itself owned, the link included, is replaced without being put aside,
        // unlike the entries of another account.
        EXPECT_EQ(Names{"cfg.json"}, namesIn(folder.path()));
        if (c.oldMode < 0) {
            // The save replaced the link and did not write through it.
            EXPECT_EQ("{\"kept\": 1}", readFile(elsewhere));
        }
    }
}

TEST_F(PlatformCfg, SaveOverAnotherAccountsOpenFileMakesItTheSaversOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    const fs::path file = dir.path() / "cfg.json";
    writeFile(file, "{}");
    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
    fs::permissions(file, static_cast<fs::perms>(0666));

    ASSERT_TRUE(p.saveCfg(sample(), file, fs::path()));
    EXPECT_EQ(SAMPLE_TEXT, readFile(file));
    EXPECT_EQ(0600, modeOf(file));
    EXPECT_EQ(0u, ownerOf(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The group must be the saver's too. Otherwise the account that held the name would keep a
    // trace of its ownership.
    EXPECT_EQ(getegid(), st.st_gid);
    // What was saved is what loading accepts.
    LogMark mark;
    EXPECT_TRUE(p.loadCfg(file, fs::path()) == sample());
    EXPECT_EQ("", mark.text());
}

// The older file lies in a folder of its own inside the settings folder,
// where every account may create entries: through a link there, or a
// folder of another account, a read or a removal by root would reach a file
// of that account's choosing.  Such an older file is neither read nor
// removed (a removal leaves a link or another account's entry in place
// too); the sound one is read and then removed by the first save.
TEST_F(PlatformCfg, OlderFileIsReadAndRemovedOnlyBelowATrustedFolder) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving entries to another account needs root";
    const uid_t nobody = 65534;
    enum Kind { Sound, FolderLink, OthersFolder, FileLink, OthersFile };
    const struct {
        const char* name;
        Kind kind;
        const char* loadRefusal;    // null: the older file is read
        const char* removeRefusal;  // null: the first save removes it
    } cases[] = {
        {"root's file in root's folder", Sound, nullptr, nullptr},
        {"folder is a link to a folder elsewhere", FolderLink, "its folder is a symbolic link",
         "its folder is a symbolic link"},
        {"another account's folder", OthersFolder, "its folder is owned by another account (owner 65534, mode 0755)",
         "its folder is owned by another account (owner 65534, mode 0755)"},
        {"file is a link", FileLink, "it is a symbolic link", "it is a symbolic link"},
        {"another account's file", OthersFile, "it is owned by another account (owner 65534, mode 0600)",
         "it is owned by another account (owner 65534, mode 0600)"},
    };
    const std::string text = std::string("{\"ProxyPassword\": \"") + SECRET + "\", \"older\": 1}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path cfgDir = root.path() / "etc";
        const fs::path file = cfgDir / "SvcConfig.json";
        const fs::path older = cfgDir / "Quodra" / "config.json";
        // Where the older file really is: behind the link, or in place.
        const fs::path real = c.kind == FolderLink ? root.path() / "victim" / "config.json"
                              : c.kind == FileLink ? root.path() / "victim.json"
                                                   : older;
        fs::create_directories(real.parent_path());
        // Makes "etc" but not "Quodra" inside it. In the FolderLink case that name must stay free
        // for the link created below.
        fs::create_directories(older.parent_path().parent_path());
        // The refusal texts quote modes 0755 and 0600, so both are set explicitly and do not
        // depend on the creation mask.
        fs::permissions(real.parent_path(), static_cast<fs::perms>(0755));
        writeFile(real, text);
        fs::permissions(real, static_cast<fs::perms>(0600));
        if (c.kind == FolderLink)
            fs::create_symlink(real.parent_path(), older.parent_path());
        if (c.kind == FileLink) {
            fs::create_directories(older.parent_path());
            fs::create_symlink(real, older);
        }
        if (c.kind == OthersFolder) {
            // Only the folder changes hands. The file in it stays root's with mode 0600, so the
            // refusal must come from the folder check.
            ASSERT_EQ(0, ::chown(older.parent_path().c_str(), nobody, nobody));
        }
        if (c.kind == OthersFile) {
            ASSERT_EQ(0, ::chown(real.c_str(), nobody, nobody));
        }

        LogMark mark;
        // `file` has not been created yet, so the load has to turn to the older file.
        json::Object got = p.loadCfg(file, older);
        if (c.loadRefusal) {
            EXPECT_TRUE(got.isAbsent());
            EXPECT_TRUE(contains(mark.text(), "WARNING:Ignoring config file \"" + older.string() +
                                                  "\": " + c.loadRefusal + ". It is treated as missing"))
                << mark.text();
        } else {
            ASSERT_TRUE(got.isObject());
            EXPECT_EQ(1, got["older"].asInt());
        }

        // A second mark keeps the messages of the save apart from those of the load, which may
        // also hold a warning about the same path.
        LogMark saveMark;
        ASSERT_TRUE(p.saveCfg(sample(), file, older));
        EXPECT_EQ(SAMPLE_TEXT, readFile(file));
        if (c.removeRefusal) {
            // Reading `real` and not `older` shows that the file behind a link was neither removed
            // nor changed.
            EXPECT_EQ(text, readFile(real));
            EXPECT_TRUE(contains(saveMark.text(), "WARNING:Leaving the older config file \"" + older.string() +
                                                      "\" in place: " + c.removeRefusal))
                << saveMark.text();
            // The link itself stays too.
            EXPECT_TRUE(fs::exists(fs::symlink_status(older)));
        } else {
            // With symlink_status even a dangling link would count as existing, so this proves
            // that the entry itself is gone.
            EXPECT_FALSE(fs::exists(fs::symlink_status(older)));
            EXPECT_FALSE(contains(saveMark.text(), "WARNING:")) << saveMark.text();
        }
        EXPECT_FALSE(contains(mark.text(), SECRET)) << mark.text();
    }
}

}  // namespace
