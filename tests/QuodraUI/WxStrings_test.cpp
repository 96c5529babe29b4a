// The client's string conversions: paths, wide strings and UTF-8.  The test
// binary runs once under a UTF-8 locale and once under LANG=C; like the
// window framework, it takes the environment's locale first.

#include <clocale>
#include <string>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "Utf8.h"
#include "WxStrings.h"

namespace {

class WxStringsTest : public ::testing::Test {
protected:
    // Runs once, ahead of the suite's first case, and takes the locale from the environment before
    // switching paths to UTF-8.
    static void SetUpTestSuite() {
        std::setlocale(LC_ALL, "");
        useUtf8Paths();
    }
};

struct PathCase {
    const char* utf8;
    const wchar_t* wide;
};

// The rows hold plain pointers, so the path objects are built in the test body, after the suite's
// set-up. The literal is split before "berweisung" because a hex escape takes every hex digit that
// follows, and b and e are hex digits.
const PathCase PATH_CASES[] = {
    {"plain/ascii.pdf", L"plain/ascii.pdf"},
    {"/tmp/caf\xC3\xA9/\xC3\x9C" "berweisung.pdf", L"/tmp/caf\u00E9/\u00DCberweisung.pdf"},
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", L"\u65E5\u672C\u8A9E.txt"},
    {"a b/\xF0\x9F\x98\x80 smile.pdf", L"a b/\U0001F600 smile.pdf"},
};

TEST_F(WxStringsTest, PathsBecomeWideStringsAndComeBackAsTheSameBytes) {
    for (const PathCase& c : PATH_CASES) {
        SCOPED_TRACE(c.utf8);
        const boost::filesystem::path p(c.utf8);
        const wxString wide = path2wxS(p);
        EXPECT_EQ(std::wstring(c.wide), wide.ToStdWstring());
        EXPECT_EQ(std::string(c.utf8), wxS2Str(wide));
        EXPECT_EQ(p, boost::filesystem::path(wxS2Str(wide)));
    }
}

TEST_F(WxStringsTest, EmptyInEmptyOut) {
    EXPECT_TRUE(path2wxS(boost::filesystem::path()).empty());
    EXPECT_EQ("", wxS2Str(wxString()));
    EXPECT_TRUE(utf8ToWxS("").empty());
}

TEST_F(WxStringsTest, PathThatIsNotUtf8IsRefusedNotEmptied) {
    // E9 opens a three-byte character, but a full stop follows it. An exception is expected,
    // because an empty result would look the same as an empty path.
    EXPECT_THROW(path2wxS(boost::filesystem::path("/tmp/caf\xE9.pdf")), boost::system::system_error);
}

TEST_F(WxStringsTest, WideToUtf8StopsAtTheFirstNul) {
    // The explicit length 5 puts the NUL and "cd" into the wxString; without it the constructor
    // itself would stop at the NUL and the case would prove nothing.
    EXPECT_EQ("ab", wxS2Str(wxString(L"ab\0cd", 5)));
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", wxS2Str(wxString(L"\u00E9\u20AC")));
}

struct LossyCase {
    const char* name;
    std::string in;
    std::string out;
};

// Must stay above LOSSY_CASES: both are initialised at run time in the order they stand, and the
// table's rows copy this string.
const std::string FFFD = "\xEF\xBF\xBD";

// A cut-off but so far valid start counts as one error: E2 82 gives one replacement. In E0 80 AF
// the 80 may not follow E0, so each byte is an error of its own and gives three.
const LossyCase LOSSY_CASES[] = {
    {"ascii", "Ping request failed. refused", "Ping request failed. refused"},
    {"well-formed 2, 3 and 4 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"latin-1 byte", "caf\xE9 ok", "caf" + FFFD + " ok"},
    {"only bad bytes", "\xFF\xFE", FFFD + FFFD},
    {"stray continuation", "a\x80" "b", "a" + FFFD + "b"},
    {"truncated at the end", "x\xE2\x82", "x" + FFFD},
    {"truncated before ascii", "\xF0\x9F" "A", FFFD + "A"},
    {"overlong 2 bytes", "\xC0\xAF", FFFD + FFFD},
    {"overlong 3 bytes", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
    {"lead F5", "\xF5\x80", FFFD + FFFD},
    {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST_F(WxStringsTest, IllFormedUtf8IsReplacedNotDropped) {
    for (const LossyCase& c : LOSSY_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, utf8::lossy(c.in));
    }
}

TEST_F(WxStringsTest, IllFormedUtf8IsEscapedByteByByteAndGoodTextKept) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"valid text", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"latin-1 byte", "caf\xE9.pdf", "caf\\xe9.pdf"},
        {"truncated at the end", "x\xE2\x82", "x\\xe2\\x82"},
        {"overlong", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"stray continuation between good characters", "\xC3\xA9\x80\xC3\xA9", "\xC3\xA9\\x80\xC3\xA9"},
        {"a backslash is kept as it is", "a\\xe9", "a\\xe9"},
    };
    // Unlike lossy(), which turns the cut-off E2 82 into one mark, escaped() writes one escape per
    // byte. A backslash already in the text isn't doubled, so the result can't be turned back into
    // the input for certain.
    for (const auto& c : cases)
        EXPECT_EQ(c.out, utf8::escaped(c.in)) << c.name;
}

TEST_F(WxStringsTest, LossyWideStringKeepsTheGoodCharacters) {
    // The space after E9 is no continuation byte, so only E9 is replaced and the space survives.
    const wxString w = utf8ToWxS("caf\xE9 \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(std::wstring(L"caf\uFFFD \u00E9t\u00E9"), w.ToStdWstring());
    EXPECT_FALSE(utf8ToWxS("\xFF").empty());
}

}  // namespace
