#include <sys/stat.h>
#include <unistd.h>

#include <iomanip>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "FileFacts.h"
#include "Log.h"
#include "LogMark.h"
#include "Platform.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "Utf8.h"

namespace fs = boost::filesystem;
using qdtest::modeOf;
using qdtest::readFile;
using qdtest::runProgram;
using qdtest::TempDir;

namespace {

// Before anything asks Platform for a path: this process logs under a
// temporary root, never into the real log folder.
const fs::path& g_root = qdtest::useTempRoot();

const std::string PROBE = std::string(QUODRA_BIN_DIR) + "/PlatformProbe";

fs::path probeLog(const TempDir& root) {
    return root.path() / "var/log/Velmo/PlatformProbe.log";
}

std::string lineRegex(const std::string& prefixAndText) {
    return R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\]: )" +
           prefixAndText + "\n$";
}

}  // namespace

TEST(LogLine, EveryLevelHasItsPrefixDirectlyBeforeTheText) {
    struct Case {
        int level;
        std::string expected;  // regex of the prefix and text
    } cases[] = {
        {2, R"(ERR:\[CRITICAL\]disk full)"},
        {3, R"(ERR:disk full)"},
        {4, R"(WARNING:disk full)"},
        {5, R"(disk full)"},
    };
    for (const Case& c : cases) {
        TempDir root;
        auto r = runProgram({PROBE, "log", std::to_string(c.level), "disk full"}, {{"QUODRA_ROOT", root.str()}});
        ASSERT_EQ(0, r.status) << r.err;
        std::string text = readFile(probeLog(root));
        EXPECT_TRUE(std::regex_match(text, std::regex(lineRegex(c.expected)))) << "level " << c.level << ": " << text;
    }
}

TEST(LogLine, TraceIsWrittenOnlyWhileVerbose) {
    TempDir root;
    auto quiet = runProgram({PROBE, "log", "7", "hidden"}, {{"QUODRA_ROOT", root.str()}});
    ASSERT_EQ(0, quiet.status);
    // A disabled trace as the first statement touches nothing at all.
    EXPECT_FALSE(fs::exists(root.path() / "var/log"));

    auto loud = runProgram({PROBE, "verbose", "shown"}, {{"QUODRA_ROOT", root.str()}});
    ASSERT_EQ(0, loud.status);
    std::string text = readFile(probeLog(root));
    EXPECT_TRUE(std::regex_match(text, std::regex(lineRegex("TRACE:shown")))) << text;
}

TEST(LogLine, TraceStatementBuildsNoTextWhileQuiet) {
    g_LogVerbose = false;
    int built = 0;
    auto costly = [&] {
        ++built;
        return "x";
    };
    LOG_TRACE(costly());
    QD_LOG_BLOCK(LOG_LEVEL_TRACE, costly());
    EXPECT_EQ(0, built);
}

TEST(LogLine, ControlBytesAreEscapedAndEveryOtherByteStays) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"newline", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"ESC of a terminal sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"lowest and highest control bytes", "\x01\x1f", "\\x01\\x1f"},
        {"UTF-8 name", "Rechnung \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac.pdf", "Rechnung \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac.pdf"},
        {"any byte from 0x80", "\x80\xff", "\x80\xff"},
        {"backslash", "C:\\dir\\n", "C:\\dir\\n"},
        {"printable ASCII", " ~!\"#", " ~!\"#"},
        {"empty", "", ""},
        {"a forged line", "x.pdf\n2026-Dec-17 10:00:00 [1]: ERR:forged", "x.pdf\\n2026-Dec-17 10:00:00 [1]: ERR:forged"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Log::escaped(c.in)) << c.what;
}

TEST(LogLine, TimeStampUsesEnglishMonthAndTwoDigitFields) {
    struct tm tmv = {};
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 2;
    tmv.tm_mday = 5;
    tmv.tm_hour = 9;
    tmv.tm_min = 7;
    tmv.tm_sec = 3;
    tmv.tm_isdst = -1;
    EXPECT_EQ("2026-Mar-05 09:07:03", Log::timeStamp(mktime(&tmv)));
}

TEST(LogFiles, FirstLineCreatesFolderAndFileWithSharedModes) {
    TempDir root;
    ::umask(022);
    auto r = runProgram({PROBE, "log", "5", "hello"}, {{"QUODRA_ROOT", root.str()}});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(01777, modeOf(root.path() / "var/log/Velmo"));
    EXPECT_EQ(0644, modeOf(probeLog(root)));

    // An existing file keeps the mode it has.
    fs::permissions(probeLog(root), fs::owner_read | fs::owner_write);
    r = runProgram({PROBE, "log", "5", "again"}, {{"QUODRA_ROOT", root.str()}});
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0600, modeOf(probeLog(root)));
    EXPECT_NE(std::string::npos, readFile(probeLog(root)).find("again"));
}

TEST(LogFiles, PlantedSymbolicLinkIsNotFollowed) {
    TempDir root;
    fs::create_directories(root.path() / "var/log/Velmo");
    fs::path victim = root.path() / "victim";
    qdtest::writeFile(victim, "precious\n");
    fs::create_symlink(victim, probeLog(root));

    auto r = runProgram({PROBE, "log", "3", "should not land"}, {{"QUODRA_ROOT", root.str()}});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("precious\n", readFile(victim));
}

TEST(LogFiles, UnusableLogFolderEndsProcessWith253) {
    TempDir root;
    // A file where the folder "var" should be: the log folder cannot be made.
    qdtest::writeFile(root.path() / "var", "");
    auto r = runProgram({PROBE, "log", "5", "x"}, {{"QUODRA_ROOT", root.str()}});
    EXPECT_EQ(253, r.status);
    EXPECT_EQ(0u, r.err.find("Fatal error: Failed to access the log file at \"" + probeLog(root).string() +
                             "\". Error:\n"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nEnsure the specified path is accessible and try again\n"));
}

TEST(LogFiles, LocationIsTheLogFolder) {
    bool isFolder = false;
    EXPECT_EQ(Platform::inst()->logDir().string(), Log::inst()->logLocation(&isFolder));
    EXPECT_TRUE(isFolder);
    EXPECT_EQ(Log::inst()->logLocation(nullptr), Platform::inst()->logDir().string());
}

// The in-process cases share one log file under one temporary root.
class LogInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Platform::inst()->logDir().string().find(g_root.string()));
        LOG_INFO("start of " << ::testing::UnitTest::GetInstance()->current_test_info()->name());
        file = Log::getLogFilePath();
        ASSERT_TRUE(fs::exists(file));
    }
    fs::path file;
};

TEST_F(LogInProcess, RotatesOncePastTheLimitNotAtIt) {
    fs::path old = file;
    old.replace_extension("oldlog");
    qdtest::writeFile(old, "stale generation\n");

    // Exactly at the limit: no rotation; the line goes to the same file.
    ASSERT_EQ(0, ::truncate(file.c_str(), Log::SIZE_LIMIT));
    LOG_INFO("at the limit");
    EXPECT_EQ("stale generation\n", readFile(old));
    ASSERT_GT(fs::file_size(file), uintmax_t(Log::SIZE_LIMIT));

    // Past the limit: the whole current file becomes the older generation and
    // the triggering line is the first of a new file.
    uintmax_t before = fs::file_size(file);
    LOG_WARN("first of the new file");
    EXPECT_EQ(before, fs::file_size(old));
    std::string fresh = readFile(file);
    EXPECT_TRUE(std::regex_match(fresh, std::regex(lineRegex("WARNING:first of the new file")))) << fresh;
}

TEST_F(LogInProcess, ConcurrentLinesStayWhole) {
    const int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                LOG_INFO("thread " << t << " line " << i << " " << std::string(100, char('a' + t)));
        });
    for (auto& th : threads)
        th.join();

    std::istringstream in(readFile(file));
    std::string line;
    int ours = 0;
    std::regex whole(R"(^\S+ \S+ \[[0-9a-f]+\]: thread (\d) line \d+ ([a-d])\2{99}$)");
    while (std::getline(in, line)) {
        if (line.find("]: thread ") == std::string::npos)
            continue;
        ++ours;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(4 * perThread, ours);
}

TEST_F(LogInProcess, PathsInTextAreQuoted) {
    LOG_INFO("moved " << fs::path("/tmp/a \"b\"&c"));
    std::string text = readFile(file);
    EXPECT_NE(std::string::npos, text.find("moved \"/tmp/a &\"b&\"&&c\"\n")) << text;
}

TEST_F(LogInProcess, AStatementIsOneLineWhateverItsTextHolds) {
    qdtest::LogMark mark;
    const std::string name = "a\n2026-Dec-17 10:00:00 [1]: ERR:forged.pdf\r\t";
    LOG_WARN("Starting upload for " << fs::path(name) << std::string("\0\x1b", 2) << std::endl << "end");
    EXPECT_TRUE(std::regex_match(
        mark.text(), std::regex(lineRegex(R"(WARNING:Starting upload for "a\\n2026-Dec-17 10:00:00 \[1\]: )"
                                          R"(ERR:forged\.pdf\\r\\t"\\x00\\x1b\\nend)"))))
        << mark.text();
}

TEST_F(LogInProcess, EveryStatementStartsWithTheDefaultFormat) {
    qdtest::LogMark mark;
    LOG_INFO("hex " << std::hex << std::showbase << std::setprecision(2) << 255 << std::setw(6)
                    << std::setfill('*'));
    LOG_INFO(255 << " " << 1.0 / 3 << " decimal");
    EXPECT_NE(std::string::npos, mark.text().find("]: 255 0.333333 decimal\n")) << mark.text();
}

TEST_F(LogInProcess, ABlockIsOneLinePerLineEachWithItsPrefix) {
    struct Case {
        std::string block;
        std::vector<std::string> lines;  // prefix and text as they follow the stamp
    } cases[] = {
        {"head:\nfirst\nsecond\n", {"ERR:head:", "ERR:first", "ERR:second"}},
        {"crlf\r\nlone\rcr\r\n", {"ERR:crlf", "ERR:lone\\rcr"}},
        {"a\n\nb", {"ERR:a", "ERR:", "ERR:b"}},
        {"tab\tand nul" + std::string(1, '\0'), {"ERR:tab\\tand nul\\x00"}},
        {"", {"ERR:"}},
        {"\n", {"ERR:"}},
    };
    const std::regex stamp(R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\]: (.*)$)");
    for (const Case& c : cases) {
        SCOPED_TRACE(Log::escaped(c.block));
        qdtest::LogMark mark;
        LOG_ERR_BLOCK(c.block);
        std::istringstream in(mark.text());
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
            got.push_back(m[1]);
        }
        EXPECT_EQ(c.lines, got);
    }
}

TEST_F(LogInProcess, ABlockStaysTogetherAmongOtherThreadsLines) {
    const int rounds = 100;
    std::vector<std::thread> threads;
    threads.emplace_back([] {
        for (int i = 0; i < rounds; ++i)
            LOG_INFO_BLOCK("block " << i << ":\nb1\nb2\nb3");
    });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < rounds; ++i)
                LOG_INFO("single line");
        });
    for (auto& th : threads)
        th.join();

    std::istringstream in(readFile(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find("]: ") + 3));
    int blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 6, "block ") != 0)
            continue;
        ++blocks;
        ASSERT_LT(i + 3, lines.size());
        EXPECT_EQ((std::vector<std::string>{"b1", "b2", "b3"}),
                  std::vector<std::string>(lines.begin() + i + 1, lines.begin() + i + 4));
    }
    EXPECT_EQ(rounds, blocks);
}

// Whatever a statement is given, its line holds at most LINE_BYTES_MAX
// bytes: the text that fits, never ending inside an escape or a UTF-8
// character, then a note of how many bytes were left out.
TEST_F(LogInProcess, ALineIsCutAtItsBoundWithANoteOfWhatWasLeftOut) {
    const std::string euro = "\xe2\x82\xac";
    std::string euros;
    for (int i = 0; i < 2000; ++i)
        euros += euro;
    const struct {
        const char* what;
        std::string text;
        size_t piece;  // written in pieces of this many bytes; 0: at once
    } cases[] = {
        {"a short text", "a short text", 0},
        {"a text near the bound", std::string(Log::LINE_BYTES_MAX - 200, 'n'), 0},
        {"a text of 10 MB", std::string(10 << 20, 'a'), 0},
        // Three starts, so that the bound falls at every byte of a character.
        {"UTF-8 characters across the bound", euros, 0},
        {"UTF-8 characters across the bound, a byte on", "a" + euros, 0},
        {"UTF-8 characters across the bound, two bytes on", "ab" + euros, 0},
        {"escapes across the bound", std::string(3000, '\x01'), 0},
        {"a text of many small pieces", std::string(20000, 'p'), 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qdtest::LogMark mark;
        {
            Log::Lock lock(LOG_LEVEL_WARNING);
            std::ostream& os = lock.logStreamLine();
            if (c.piece == 0)
                os << c.text;
            for (size_t i = 0; c.piece && i < c.text.size(); i += c.piece)
                os << c.text.substr(i, c.piece);
        }
        const std::string line = mark.text();
        ASSERT_FALSE(line.empty());
        ASSERT_EQ('\n', line.back());
        ASSERT_EQ(line.size() - 1, line.find('\n')) << "one line";
        EXPECT_LE(line.size() - 1, Log::LINE_BYTES_MAX);
        const size_t textStart = line.find("]: WARNING:") + 11;
        ASSERT_NE(std::string::npos, textStart);
        const std::string shown = line.substr(textStart, line.size() - 1 - textStart);

        const std::string whole = Log::escaped(c.text);
        if (whole.size() + textStart <= Log::LINE_BYTES_MAX - 48) {
            EXPECT_EQ(whole, shown);
            continue;
        }
        // Cut: the text kept is the escaped start of the text, the rest is
        // counted in the note, and no more is left out than a character.
        const size_t note = shown.rfind(" [line cut: ");
        ASSERT_NE(std::string::npos, note) << shown.substr(0, 100);
        const uint64_t leftOut = std::stoull(shown.substr(note + 12));
        EXPECT_EQ(Log::cutNote(leftOut), shown.substr(note));
        ASSERT_LE(leftOut, c.text.size());
        const std::string kept = c.text.substr(0, c.text.size() - leftOut);
        EXPECT_EQ(Log::escaped(kept), shown.substr(0, note));
        EXPECT_TRUE(utf8::isValid(kept));
        EXPECT_GE(line.size() - 1 + 4, Log::LINE_BYTES_MAX - 48 + Log::cutNote(leftOut).size());
    }
}

// A name in a line shows its start and its end and says its length, never
// a part of a UTF-8 character; a name of a usual length stays whole.
TEST(LogLine, ALongNameIsQuotedByItsStartAndEndAndItsLength) {
    const std::string euro = "\xe2\x82\xac";
    std::string euros;
    for (int i = 0; i < 200; ++i)
        euros += euro;  // 600 bytes; 256 is no multiple of 3
    const std::string component = std::string(248, 'n') + ".pdf";
    std::string hugePath;
    while (hugePath.size() < 10000000)
        hugePath += "dir/";
    hugePath += component;
    const std::string half(Log::NAME_SHOWN_MAX / 2, 'x');
    const struct {
        const char* what;
        std::string name;
        std::string quoted;
    } cases[] = {
        {"a plain name", "a.pdf", "\"a.pdf\""},
        {"an empty name", "", "\"\""},
        {"quotes and ampersands", "a\"b&c.pdf", "\"a&\"b&&c.pdf\""},
        {"the longest file name", component, "\"" + component + "\""},
        {"a name of the bound", std::string(Log::NAME_SHOWN_MAX, 'x'),
         "\"" + std::string(Log::NAME_SHOWN_MAX, 'x') + "\""},
        {"a byte more", "a" + std::string(Log::NAME_SHOWN_MAX, 'x'),
         "\"a" + half.substr(1) + "..." + half + "\" (" + std::to_string(Log::NAME_SHOWN_MAX + 1) + " bytes)"},
        {"a path of 10 MB keeps its last component", hugePath,
         "\"" + hugePath.substr(0, Log::NAME_SHOWN_MAX / 2) + "..." +
             hugePath.substr(hugePath.size() - Log::NAME_SHOWN_MAX / 2) + "\" (" + std::to_string(hugePath.size()) +
             " bytes)"},
        {"UTF-8 characters at both cuts", euros,
         "\"" + euros.substr(0, 255) + "..." + euros.substr(600 - 255) + "\" (600 bytes)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.quoted, Log::quotedName(c.name)) << c.what;
    EXPECT_NE(std::string::npos, Log::quotedName(hugePath).find(component + "\" ("));
}

// ---- Entries planted at the log's names --------------------------------------

namespace {

const uid_t NOBODY = 65534;

enum class Plant { fifo, link, othersFile, folder, hardLink };

const char* plantName(Plant p) {
    switch (p) {
    case Plant::fifo:
        return "FIFO";
    case Plant::link:
        return "symbolic link";
    case Plant::othersFile:
        return "another account's 0666 file";
    case Plant::folder:
        return "folder";
    default:
        return "second link of a file";
    }
}

// What was planted, to find it again (by its inode) and see it untouched.
struct Planted {
    Plant kind = Plant::fifo;
    ino_t ino = 0;
    fs::path victim;  // the file a link leads to
};

// Puts an entry of `kind` at `at`, made as another account would (the
// link's and hard link's victim is root's file, never to be written).
Planted plant(Plant kind, const fs::path& at, const fs::path& scratch) {
    Planted p;
    p.kind = kind;
    p.victim = scratch / "victim";
    qdtest::writeFile(p.victim, "precious\n");
    switch (kind) {
    case Plant::fifo:
        EXPECT_EQ(0, ::mkfifo(at.c_str(), 0666));
        break;
    case Plant::link:
        fs::create_symlink(p.victim, at);
        break;
    case Plant::othersFile:
        qdtest::writeFile(at, "planted\n");
        EXPECT_EQ(0, ::chmod(at.c_str(), 0666));
        EXPECT_EQ(0, ::chown(at.c_str(), NOBODY, NOBODY));
        break;
    case Plant::folder:
        fs::create_directory(at);
        qdtest::writeFile(at / "inside", "planted\n");
        EXPECT_EQ(0, ::chown(at.c_str(), NOBODY, NOBODY));
        break;
    case Plant::hardLink:
        fs::create_hard_link(p.victim, at);
        break;
    }
    struct stat st;
    EXPECT_EQ(0, ::lstat(at.c_str(), &st));
    p.ino = st.st_ino;
    return p;
}

// The entry of `p`, wherever it was put in `dir`, is still what was planted.
void expectUntouched(const Planted& p, const fs::path& dir) {
    SCOPED_TRACE(plantName(p.kind));
    EXPECT_EQ("precious\n", readFile(p.victim));
    fs::path found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && st.st_ino == p.ino)
            found = e.path();
    }
    ASSERT_FALSE(found.empty()) << "the planted entry is gone";
    switch (p.kind) {
    case Plant::fifo:
        EXPECT_EQ(fs::fifo_file, fs::symlink_status(found).type());
        break;
    case Plant::link:
        EXPECT_EQ(p.victim, fs::read_symlink(found));
        break;
    case Plant::othersFile:
        EXPECT_EQ("planted\n", readFile(found));
        break;
    case Plant::folder:
        EXPECT_EQ("planted\n", readFile(found / "inside"));
        break;
    case Plant::hardLink:
        EXPECT_EQ("precious\n", readFile(found));
        break;
    }
}

// The one regular file of account `uid` with a single link in `dir` that
// holds `text`; empty when there is none or more than one.
fs::path ownFileWith(const fs::path& dir, const std::string& text, uid_t uid) {
    fs::path result;
    int found = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            readFile(e.path()).find(text) == std::string::npos)
            continue;
        EXPECT_EQ(uid, st.st_uid) << e.path();
        EXPECT_EQ(1u, st.st_nlink) << e.path();
        result = e.path();
        ++found;
    }
    return found == 1 ? result : fs::path();
}

const Plant ALL_PLANTS[] = {Plant::fifo, Plant::link, Plant::othersFile, Plant::folder, Plant::hardLink};

}  // namespace

// Whatever another account put at the log's name, when the log opens or
// after a rotation freed the name, or at the older generation's name: the
// logger does not block (a FIFO without reader included), writes nothing
// into it, puts it aside and logs into a file of its own, with a warning
// that names it.
TEST(LogPlanted, EntriesAtTheLogsNamesAreNeverWrittenInto) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another account's entries needs root";
    enum class When { atStart, atRotation, atOlderGeneration };
    const struct {
        When when;
        const char* what;
    } moments[] = {
        {When::atStart, "at start"},
        {When::atRotation, "at rotation"},
        {When::atOlderGeneration, "at the older generation's name"},
    };
    for (const auto& moment : moments) {
        for (Plant kind : ALL_PLANTS) {
            SCOPED_TRACE(std::string(plantName(kind)) + " " + moment.what);
            TempDir root;
            const fs::path dir = root.path() / "var/log/Velmo";
            fs::create_directories(dir);
            fs::permissions(dir, fs::all_all | fs::sticky_bit);
            const fs::path log = probeLog(root);
            const fs::path go = root.path() / "go";
            fs::path at = log;
            Planted planted;

            std::vector<std::string> argv = {PROBE, "log", "5", "the line"};
            if (moment.when == When::atStart)
                planted = plant(kind, at, root.path());
            else
                argv = {PROBE, "rotate", "the line", go.string()};
            qdtest::ChildProcess probe(argv, {"QUODRA_ROOT=" + root.str()});
            if (moment.when != When::atStart) {
                ASSERT_TRUE(probe.waitForFile(go.string() + ".ready"));
                if (moment.when == When::atRotation) {
                    // The name is free again, as right after the rotation's rename.
                    fs::rename(log, root.path() / "moved.log");
                } else {
                    at = fs::path(log).replace_extension("oldlog");
                }
                planted = plant(kind, at, root.path());
                qdtest::writeFile(go, "");
            }
            qdtest::ChildResult r = probe.finish(std::chrono::seconds(20));
            ASSERT_FALSE(r.timedOut) << "the logger blocked";
            EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;

            expectUntouched(planted, dir);
            const fs::path own = ownFileWith(dir, "]: the line\n", 0);
            ASSERT_FALSE(own.empty()) << "the line is not in exactly one file of the log's account";
            std::ostringstream warning;
            warning << (moment.when == When::atOlderGeneration ? "WARNING:The older log file "
                                                               : "WARNING:The log file ")
                    << at << " was ";
            EXPECT_NE(std::string::npos, readFile(own).find(warning.str())) << readFile(own);
        }
    }
}

// A private log (the desktop client's) is created 0600, an own log readable
// by others is narrowed to 0600, and another account's planted file is
// neither written into nor read: where that account's entry cannot even be
// put aside (the folder's sticky bit), the log goes to a name of its own.
TEST(LogPlanted, APrivateLogIsNeverAFileOthersCanRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another account needs root";
    struct Case {
        const char* what;
        uid_t account;       // the account the probe runs as
        uid_t plantedOwner;  // owner of the file at the log's name; -1: none
        mode_t plantedMode;
        bool ownNameExpected;  // logs beside the usual name
    } cases[] = {
        {"no file yet", 0, uid_t(-1), 0, false},
        {"own file readable by all", 0, 0, 0644, false},
        {"another account's 0666 file, put aside", 0, NOBODY, 0666, false},
        {"another account's 0666 file it may not move", NOBODY, 0, 0666, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        fs::permissions(root.path(), fs::perms(0755));
        const fs::path dir = root.path() / "var/log/Velmo";
        fs::create_directories(dir);
        fs::permissions(root.path() / "var", fs::perms(0755));
        fs::permissions(root.path() / "var/log", fs::perms(0755));
        fs::permissions(dir, fs::all_all | fs::sticky_bit);
        const fs::path log = probeLog(root);
        if (c.plantedOwner != uid_t(-1)) {
            qdtest::writeFile(log, "planted\n");
            ASSERT_EQ(0, ::chown(log.c_str(), c.plantedOwner, c.plantedOwner));
            ASSERT_EQ(0, ::chmod(log.c_str(), c.plantedMode));
        }
        std::vector<std::string> argv = {PROBE, "--as", std::to_string(c.account), "private",
                                         "opened /home/u/payslip.pdf"};
        qdtest::ChildProcess probe(argv, {"QUODRA_ROOT=" + root.str()});
        qdtest::ChildResult r = probe.finish(std::chrono::seconds(20));
        ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;

        const fs::path own = ownFileWith(dir, "payslip.pdf", c.account);
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(0600, modeOf(own));
        EXPECT_EQ(c.ownNameExpected, own != log) << own;
        if (c.plantedOwner != uid_t(-1) && c.plantedOwner != c.account) {
            EXPECT_NE(std::string::npos, readFile(own).find("WARNING:The log file \"" + log.string() + "\""));
        }
        if (c.ownNameExpected) {
            EXPECT_EQ("planted\n", readFile(log));
        }
    }
}
