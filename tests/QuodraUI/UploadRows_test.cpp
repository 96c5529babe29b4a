// The rules behind the rows of the recent uploads window, which need no
// display: the joined document names, the upload time, the order by column
// and the reading of both replies into rows.

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UploadRows.h"
#include "Utf8.h"
#include "WxStrings.h"
#include "zjson.h"

using UploadRows::Column;
using UploadRows::PackInf;

namespace {

// Passes the length along with the pointer, so the text is not cut at a zero byte.
json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

std::string str(const wxString& s) {
    return wxS2Str(s);
}

// Sets the names alone; the other fields keep their defaults, which concatTruncDocs() is not being
// tested on.
PackInf docs(const std::vector<std::string>& names) {
    PackInf p;
    p.docNames = names;
    return p;
}

// Sets a locale for one scope (only when the system has it).
class LocaleScope {
public:
    // setlocale() with a null name just asks for the current locale. Its result may be overwritten
    // by the next call, so it is copied into `old` before the body switches.
    LocaleScope(int category, const char* name) : category(category), old(setlocale(category, nullptr)) {
        ok = setlocale(category, name) != nullptr;
    }
    // Restores the locale even when a failed assertion leaves the scope early.
    ~LocaleScope() { setlocale(category, old.c_str()); }
    // False when the system lacks the locale. The current one then stays in force, so a test has
    // to check this before it relies on the switch.
    bool ok;

private:
    int category;
    std::string old;
};

// ---- concatTruncDocs --------------------------------------------------------

TEST(PackInfTest, JoinedNamesAreCutOnACharacterBoundaryAtOrBelowTheLimitInAnyLocale) {
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    auto rep = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    // All cases use a limit of 99 bytes; longer text is cut to at most 96, on a character
    // boundary. For 48 and 49 bytes the join has 48 + 3 + 49 = 100, so 45 bytes of the second name
    // remain. With "a" and 33 three-byte characters, 31 fit: 1 + 93 = 94. The longer ending " +
    // ... " is added after the cut and may pass the limit, as in 96 + 7 = 103.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string expected;
    } cases[] = {
        {"no names", {}, ""},
        {"one short name", {"x"}, "x"},
        {"one name of 99 bytes", {rep("a", 99)}, rep("a", 99)},
        {"one name of 100 bytes", {rep("a", 100)}, rep("a", 96) + "..."},
        {"joined names of 99 bytes", {rep("a", 48), rep("b", 48)}, rep("a", 48) + " + " + rep("b", 48)},
        {"joined names of 100 bytes", {rep("a", 48), rep("b", 49)}, rep("a", 48) + " + " + rep("b", 45) + " + ... "},
        {"no name after the one that passes", {rep("a", 98), "b", "c"}, rep("a", 96) + " + ... "},
        {"two-byte name of 100 bytes", {rep("\xC3\xA9", 50)}, rep("\xC3\xA9", 48) + "..."},
        {"three-byte cut below 96", {"a" + rep(euro, 33)}, "a" + rep(euro, 31) + "..."},
        {"four-byte name of 100 bytes", {rep("\xF0\x9F\x98\x80", 25)}, rep("\xF0\x9F\x98\x80", 24) + "..."},
        {"multi-byte joined cut below 96", {rep("x", 50), rep(euro, 20)}, rep("x", 50) + " + " + rep(euro, 14) + " + ... "},
        {"multi-byte name of 99 bytes whole", {rep(euro, 33)}, rep(euro, 33)},
    };
    // The "C" locale has no UTF-8, so a conversion that leaned on the locale would lose the
    // multi-byte names there.
    for (const char* locale : {"C.UTF-8", "C"}) {
        LocaleScope scope(LC_ALL, locale);
        ASSERT_TRUE(scope.ok) << locale;
        for (const Case& c : cases) {
            const std::string got = str(docs(c.names).concatTruncDocs(99));
            EXPECT_EQ(c.expected, got) << c.what << " in " << locale;
            // A second check, independent of the expected text: half a character would not come
            // through lossy() unchanged.
            EXPECT_EQ(got, utf8::lossy(got)) << c.what << ": a cut split a character";
        }
    }
    // A limit below the length of the ellipsis keeps nothing of the name.
    EXPECT_EQ("...", str(docs({"abcdef"}).concatTruncDocs(2)));
}

TEST(PackInfTest, CutUtf8KeepsWholeCharactersAndStrayBytes) {
    EXPECT_EQ("ab", utf8::cut("ab", 5));
    // The second character takes bytes 2 to 4, so a limit of 3 drops it whole.
    EXPECT_EQ("a", utf8::cut("a\xE2\x82\xAC", 3));
    // The limit falls exactly on the end of the character, which stays. The literal is split
    // because "b" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ("a\xE2\x82\xAC", utf8::cut("a\xE2\x82\xAC" "b", 4));
    // Bytes that start no valid character count one each and are kept up to the limit.
    EXPECT_EQ("\xFF\xFE", utf8::cut("\xFF\xFE\xFD", 2));
    EXPECT_EQ("", utf8::cut("\xC3\xA9", 1));
}

// ---- strTime ----------------------------------------------------------------

TEST(PackInfTest, StrTimeIsLocalTimeInTheFixedFormatAndEmptyForNoneOrTheUnrepresentable) {
    const char* oldTz = getenv("TZ");
    // Copied because the setenv() calls below may invalidate the pointer from getenv(); `oldTz`
    // itself is used later just to tell a set variable from an unset one.
    const std::string keep = oldTz ? oldTz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // Day and month names depend on the locale, and the expected texts are the English ones of
    // "C".
    LocaleScope scope(LC_ALL, "C");
    // Zero means no upload time and gives an empty text, while its neighbours 1 and -1 are real
    // times. The two extremes lie in years too large for the calendar structure, so they come out
    // empty as well.
    struct Case {
        int64_t t;
        std::string expected;
    } cases[] = {
        {0, ""},
        {1717400000, "Mon 03 Jun 2024 07:33:20"},
        {1, "Thu 01 Jan 1970 00:00:01"},
        {-1, "Wed 31 Dec 1969 23:59:59"},
        {std::numeric_limits<int64_t>::max(), ""},
        {std::numeric_limits<int64_t>::min(), ""},
    };
    for (const Case& c : cases) {
        PackInf p;
        p.uploadTime = c.t;
        EXPECT_EQ(c.expected, str(p.strTime())) << c.t;
    }
    // POSIX reverses the sign: "CET-1" is one hour ahead of UTC. It names no summer time, so the
    // June time moves from 07:33:20 to 08:33:20.
    setenv("TZ", "CET-1", 1);
    tzset();
    PackInf p;
    p.uploadTime = 1717400000;
    EXPECT_EQ("Mon 03 Jun 2024 08:33:20", str(p.strTime()));
    // An empty TZ is not the same as none, so an unset variable is removed again and not set to
    // "". The tzset() after it makes the C library take up the restored zone for later tests.
    if (oldTz)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- the comparator ---------------------------------------------------------

TEST(CompareRowsTest, EveryColumnOrdersAsAscendingAsksWithoutOverflow) {
    // The two rows hold the extremes of each number type. A comparator that subtracted them would
    // overflow and could return the wrong sign.
    PackInf lo, hi;
    lo.uploadTime = std::numeric_limits<int64_t>::min();
    hi.uploadTime = std::numeric_limits<int64_t>::max();
    lo.statusCode = std::numeric_limits<int32_t>::min();
    hi.statusCode = std::numeric_limits<int32_t>::max();
    lo.letterCount = 0;
    hi.letterCount = std::numeric_limits<uint32_t>::max();
    // Results are exactly -1, 0 or 1. Documents and Id compare the two texts in reverse, so
    // "apple" before "Banana" gives 1, and they work without packages. Uploaded and Letters put
    // the larger value first, Status the smaller. These three need both packages, and a missing
    // one makes the rows equal.
    struct Case {
        const char* what;
        Column col;
        std::string ta, tb;
        const PackInf* a;
        const PackInf* b;
        int expected;
    } cases[] = {
        {"documents reversed", Column::Documents, "apple", "Banana", &lo, &hi, 1},
        {"documents ignore case", Column::Documents, "ABC", "abc", &lo, &hi, 0},
        {"documents of rows without package", Column::Documents, "z", "a", nullptr, nullptr, -1},
        {"id reversed with case", Column::Id, "abc", "ABC", &lo, &hi, -1},
        {"id equal", Column::Id, "7F3A92", "7F3A92", &lo, &hi, 0},
        {"id later first", Column::Id, "7F", "6C", nullptr, nullptr, -1},
        {"uploaded later first", Column::Uploaded, "", "", &lo, &hi, 1},
        {"uploaded later first, swapped", Column::Uploaded, "", "", &hi, &lo, -1},
        {"uploaded equal", Column::Uploaded, "", "", &hi, &hi, 0},
        {"status smaller first", Column::Status, "", "", &lo, &hi, -1},
        {"status smaller first, swapped", Column::Status, "", "", &hi, &lo, 1},
        {"letters larger first", Column::Letters, "", "", &lo, &hi, 1},
        {"letters larger first, swapped", Column::Letters, "", "", &hi, &lo, -1},
        {"no package on one side", Column::Uploaded, "", "", nullptr, &hi, 0},
        {"no package on the other", Column::Letters, "", "", &lo, nullptr, 0},
        {"unknown column", Column::Other, "a", "b", &lo, &hi, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, UploadRows::compareRows(c.col, c.ta, c.tb, c.a, c.b)) << c.what;
}

// ---- reading the replies ----------------------------------------------------

std::string rowText(const PackInf& p) {
    // Puts a row into one comparable string: names joined by "|", then time, status code, status
    // text, letter count and short id, split by "/". A row of defaults with no name reads
    // "/0/0//0/".
    std::string names;
    for (const std::string& n : p.docNames)
        names += (names.empty() ? "" : "|") + n;
    return names + "/" + std::to_string(p.uploadTime) + "/" + std::to_string(p.statusCode) + "/" + p.statusText +
           "/" + std::to_string(p.letterCount) + "/" + p.shortId;
}

TEST(ReadRepliesTest, ServerReplyGivesPackagesAndTheRowOfItsErrorOrFault) {
    // File names lose their folder and last extension: "/in/x.pdf" gives "x", "a.b.c" gives "a.b",
    // ".hidden" stays and "dir/" gives an empty name. The id is cut to six characters. 4294967301
    // is 2^32 + 5, so 5 is kept. A wrong type in an optional member counts as absent, but a
    // package, document or file of the wrong type ends the reading with a message. Packages read
    // before it stay, and the faulty one gives no row.
    struct Case {
        const char* what;
        std::string reply;
        std::vector<std::string> rows;
        std::string msg;
    } cases[] = {
        {"full package", R"({"result":[{"qdid":"7F3A92C1D0E4","documents":[{"file":"/in/x.pdf"},{"file":"y.ps"}],)"
                         R"("letter_count":2,"sts":"Delivered","status_code":4,"uploaded":1717400000,"more":1}]})",
         {"x|y/1717400000/4/Delivered/2/7F3A92"}, ""},
        {"empty or absent documents", R"({"result":[{"documents":[]},{"qdid":"ab"},{"documents":"no"}]})",
         {"<no documents>/0/0//0/", "<no documents>/0/0//0/ab", "<no documents>/0/0//0/"}, ""},
        {"members of other types count as absent",
         R"({"result":[{"qdid":12,"letter_count":"2","sts":3,"status_code":"4","uploaded":1.5,"documents":[{"file":"a.b.c"}]}]})",
         {"a.b/0/0//0/"}, ""},
        {"integers keep their low 32 bits",
         R"({"result":[{"letter_count":4294967301,"status_code":4294967303,"uploaded":-5,"documents":[{"file":".hidden"}]},)"
         R"({"status_code":-1,"documents":[{"file":"dir/"}]}]})",
         {".hidden/-5/7//5/", "/0/-1//0/"}, ""},
        {"empty error is no error", R"({"error":"","result":[]})", {}, ""},
        {"error of another type is no error", R"({"error":7,"result":[]})", {}, ""},
        {"error text", R"({"error":"Unknown account","result":[{}]})", {}, "Server responded with error. Unknown account"},
        {"error object as compact JSON", R"({"error":{"code":-32000,"message":"Unknown account"}})", {},
         R"(Server responded with error. {"code":-32000,"message":"Unknown account"})"},
        {"no result", R"({"id":1})", {},
         "Invalid server response. JSON error: Wrong type: empty. Expected type: array"},
        {"a package that is not an object", R"({"result":[{"qdid":"A"},"B"]})", {"<no documents>/0/0//0/A"},
         "Invalid server response. JSON error: Wrong type: string. Expected type: object"},
        {"a file that is a number", R"({"result":[{"qdid":"A","documents":[{"file":"a"}]},{"documents":[{"file":5}]}]})",
         {"a/0/0//0/A"}, "Invalid server response. JSON error: Wrong type: integer. Expected type: string"},
        {"a document that is not an object", R"({"result":[{"documents":["a.pdf"]}]})", {},
         "Invalid server response. JSON error: Wrong type: string. Expected type: object"},
    };
    for (const Case& c : cases) {
        // Faults come back in `msg` beside the rows and not as an exception, so both are compared
        // for every case.
        const UploadRows::ServerAnswer a = UploadRows::readServerReply(parse(c.reply));
        std::vector<std::string> rows;
        for (const PackInf& p : a.infs)
            rows.push_back(rowText(p));
        EXPECT_EQ(c.rows, rows) << c.what;
        EXPECT_EQ(c.msg, a.msg) << c.what;
    }
}

TEST(ReadRepliesTest, UploadListGivesOneRowPerItemOrThrowsForTheWrongShape) {
    // Names from the service keep their extension, unlike those in the server's reply. An item
    // whose name is missing or not a string still gives a row, so the list keeps one row per item.
    const auto infs = UploadRows::readServiceUploads(
        parse(R"({"vals":[{"name":"a.pdf","sts":"Uploading 40%"},{"name":5},{}],"other":1})"));
    std::vector<std::string> rows;
    for (const PackInf& p : infs)
        rows.push_back(rowText(p));
    EXPECT_EQ((std::vector<std::string>{"a.pdf/0/0/Uploading 40%/0/", "/0/0//0/", "/0/0//0/"}), rows);
    EXPECT_TRUE(UploadRows::readServiceUploads(parse(R"({"vals":[]})")).empty());
    // A missing list, a list of another type and an item that is not an object each throw, where
    // readServerReply() would return a message.
    for (const char* bad : {R"({})", R"({"vals":{}})", R"({"vals":[1]})"})
        EXPECT_THROW(UploadRows::readServiceUploads(parse(bad)), json::Exc) << bad;
}

}  // namespace
