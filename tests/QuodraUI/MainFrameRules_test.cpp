// The main window's rules that need no window: the background image by the
// screen's diagonal, where the Browse button sits, and the file dialog's
// filter from the accepted types.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "zjson.h"

using namespace qdtest;

namespace {

// A system root, and so a log, of this process's own: the tests read what
// they wrote to the log (LogMark), and each runs in a process of its own
// beside the others.
const boost::filesystem::path& g_root = useTempRoot();

struct ScreenCase {
    double scale;
    int width, height;
    long long diagSq;
    const char* image;
};

TEST(MainFrameRules, BackgroundImageFollowsTheScreensDiagonal) {
    const ScreenCase cases[] = {
        {1, 1920, 1080, 4852800, MainFrame::BKG_MIDDLE},
        {1, 1280, 1024, 2686976, MainFrame::BKG_MIDDLE},
        {1, 1024, 768, 1638400, MainFrame::BKG_SMALL},
        {1, 2560, 1440, 8627200, MainFrame::BKG_BIG},
        {2, 1280, 720, 8627200, MainFrame::BKG_BIG},           // scale counts
        {1.25, 1023, 767, 2551048, MainFrame::BKG_MIDDLE},     // 1278 and 958, each truncated
        {1, 0, 0, 0, MainFrame::BKG_SMALL},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.scale));
        EXPECT_EQ(c.diagSq, MainFrame::screenDiagSq(c.scale, c.width, c.height));
        EXPECT_STREQ(c.image, MainFrame::bkgImageName(c.diagSq));
    }
    // The two limits.
    EXPECT_STREQ(MainFrame::BKG_SMALL, MainFrame::bkgImageName(2299999));
    EXPECT_STREQ(MainFrame::BKG_MIDDLE, MainFrame::bkgImageName(2300000));
    EXPECT_STREQ(MainFrame::BKG_MIDDLE, MainFrame::bkgImageName(4999999));
    EXPECT_STREQ(MainFrame::BKG_BIG, MainFrame::bkgImageName(5000000));
}

TEST(MainFrameRules, BrowseButtonSitsCentredAtFiveSixthsOfTheImage) {
    EXPECT_EQ(wxPoint(208, 250), MainFrame::browseBtnPos(wxSize(500, 300), wxSize(85, 30)));
    EXPECT_EQ(wxPoint(133, 291), MainFrame::browseBtnPos(wxSize(350, 350), wxSize(85, 30)));
    EXPECT_EQ(wxPoint(117, 234), MainFrame::browseBtnPos(wxSize(321, 281), wxSize(86, 34)));
}

struct FilterCase {
    const char* name;
    const char* exts;  // a JSON array
    std::string filter;
    size_t warnings;
};

TEST(MainFrameRules, BrowseFilterListsTheAcceptedTypesAndLeavesBadEntriesOut) {
    const FilterCase cases[] = {
        {"none", "[]", "*", 0},
        {"one", R"(["pdf"])", "Accepted Files (*.pdf)|*", 0},
        {"several, in order", R"(["pdf","xml","tar"])", "Accepted Files (*.pdf;*.xml;*.tar)|*", 0},
        {"leading dot and case", R"([".PDF","Xml"])", "Accepted Files (*.PDF;*.Xml)|*", 0},
        {"not UTF-8 free", R"(["caf\u00e9"])", "Accepted Files (*.caf\xC3\xA9)|*", 0},
        {"bad entries", R"([1,"pdf",null,"a|b","c;d","*","x*y",{"e":1},"tif"])",
         "Accepted Files (*.pdf;*.tif)|*", 7},
        {"nothing usable", R"([true,"|"])", "*", 2},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogMark mark;
        const json::Array exts = json::strToArray(c.exts, std::strlen(c.exts));
        EXPECT_EQ(c.filter, MainFrame::browseFilter(exts).utf8_string());
        EXPECT_EQ(c.warnings, countOf(mark.text(), "WARNING:Accepted extension "));
    }
}

}  // namespace
