// The drop's rules that need no window: the notification text, the names
// of dropped items, the title file of a folder and whether a folder has a
// title of its own.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "DropFilesDlg.h"
#include "TempDir.h"

namespace fs = boost::filesystem;
using namespace qdtest;
using DropHow = DropFilesDlg::DropHow;

namespace {

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// One call of notifyText: the dropped paths, whether they were copied or moved, and the whole text
// expected back.
struct NotifyCase {
    std::vector<std::string> paths;
    DropHow how;
    std::string text;
};

// Each name counts as its bytes plus 4, for the two quotes and the comma and space. Names are
// added until the count passes 49; if items are left then, the text ends with "..." and the total.
// With long1 and long2 first, 35 + 24 = 59, so the cut follows the second of five names. Inside a
// name, a quote gets an ampersand before it and an ampersand is doubled. No paths give an empty
// text.
TEST(DropRulesTest, NotificationNamesTheAcceptedItemsUntilTheCountPasses49) {
    const std::string long1 = "quarterly-report-2024-final.pdf";  // 31 bytes: 35 counted
    const std::string long2 = "annual-statement.pdf";             // 20 bytes: 24 counted
    const NotifyCase cases[] = {
        {{}, DropHow::copy, ""},
        {{}, DropHow::move, ""},
        {{"/x/a.pdf", "/y/b.pdf"}, DropHow::copy, "Copy of \"a.pdf\", \"b.pdf\" dropped for upload"},
        {{"/x/folder"}, DropHow::move, "\"folder\" dropped for upload"},
        {{"/x/folder/"}, DropHow::move, "\"folder\" dropped for upload"},
        {{"/x/say \"hi\" & go.pdf"}, DropHow::copy, "Copy of \"say &\"hi&\" && go.pdf\" dropped for upload"},
        // The cut comes after the name that takes the count above 49.
        {{"/" + long1, "/" + long2, "/c.pdf", "/d.pdf", "/e.pdf"}, DropHow::copy,
         "Copy of " + quoted(long1) + ", " + quoted(long2) + ", ... (5 items) dropped for upload"},
        // 35 + 9 + 9 = 53: three names, then the cut.
        {{"/" + long1, "/c.pdf", "/d.pdf", "/e.pdf", "/f.pdf"}, DropHow::move,
         quoted(long1) + ", \"c.pdf\", \"d.pdf\", ... (5 items) dropped for upload"},
        // The last name is never followed by the cut.
        {{"/" + long1, "/" + long2}, DropHow::move, quoted(long1) + ", " + quoted(long2) + " dropped for upload"},
    };
    for (const NotifyCase& c : cases) {
        std::vector<fs::path> paths(c.paths.begin(), c.paths.end());
        EXPECT_EQ(c.text, DropFilesDlg::notifyText(paths, c.how));
    }
}

// A plain filename() would not do here: for a path that ends in a separator it gives a dot or
// nothing, not the folder's name.
TEST(DropRulesTest, ItemNameIsTheLastComponentWithoutTrailingSeparators) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/a.pdf", "a.pdf"}, {"rel/d", "d"}, {"rel/d/", "d"}, {"/x/d/.", "d"}, {"/x/d//", "d"}, {"a.pdf", "a.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, DropFilesDlg::itemName(c.first).string()) << c.first;
}

// The trailing slash of the second path is not part of the title. Quotes in the name are escaped
// for JSON, while the two UTF-8 bytes of the accented letter stay as they are.
TEST(DropRulesTest, TitleFileIsACompactObjectWithTheFoldersOwnName) {
    EXPECT_EQ(R"({"title":"Letters"})", DropFilesDlg::titleFileContent("/x/Letters"));
    EXPECT_EQ("{\"title\":\"Caf\xC3\xA9 \\\"2024\\\"\"}", DropFilesDlg::titleFileContent("/x/Caf\xC3\xA9 \"2024\"/"));
}

// Only the last extension decides, so "a.json.pdf" does not count, nor does "json", which has no
// extension. A folder counts as much as a file.
TEST(DropRulesTest, AnyTopLevelJsonEntryInAnyCaseCountsAsATitleOfItsOwn) {
    struct Case {
        const char* entry;
        bool folder;
        bool holds;
    };
    const Case cases[] = {
        {"a.JSON", false, true}, {"meta.json", false, true}, {"x.Json", true, true},
        {"a.pdf", false, false}, {"json", false, false},     {"a.json.pdf", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // A new folder for each case, so that a JSON entry from an earlier case cannot answer for
        // a later one.
        TempDir dir;
        if (c.folder)
            fs::create_directory(dir.path() / c.entry);
        else
            writeFile(dir.path() / c.entry, "x");
        EXPECT_EQ(c.holds, DropFilesDlg::holdsJsonEntry(dir.path()));
    }
}

}  // namespace
