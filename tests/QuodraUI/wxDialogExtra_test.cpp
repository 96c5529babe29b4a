// The dialog base: the logged message box.

#include <string>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include "GuiTest.h"
#include "Log.h"
#include "LogMark.h"
#include "LogText.h"
#include "wxDialogExtra.h"

using namespace qdtest;

namespace {

using DialogBaseTest = GuiTest;

// One row of the table: title and text are UTF-8 bytes. The answer is a button id (wxID_NO), while
// the expected return is the matching style flag (wxNO), so each row also checks that translation.
struct BoxCase {
    std::string title;
    std::string text;
    long style;
    int answer;    // what the user chooses
    int returned;  // what showMsgBox gives
};

TEST_F(DialogBaseTest, MessageBoxIsLoggedOnceWithTitleAndTextAndGivesTheChosenButton) {
    const BoxCase cases[] = {
        {"Quodra Client Settings", "Client settings saved.", wxOK | wxICON_WARNING | wxCENTRE, wxID_OK, wxOK},
        {"Quodra", "Apply changes?\n\n ", wxYES_NO | wxCANCEL | wxICON_WARNING, wxID_NO, wxNO},
        {"Quodra", "Apply changes?\n\n ", wxYES_NO | wxCANCEL | wxICON_WARNING, wxID_CANCEL, wxCANCEL},
        {"Caf\xC3\xA9 \"r\xC3\xA9sum\xC3\xA9\"", "Line 1\nLine \"2\" \xE2\x82\xAC 100%s", wxYES_NO | wxICON_QUESTION,
         wxID_YES, wxYES},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.text);
        recorder().reset();
        wxDialogExtra dlg(nullptr, wxID_ANY, wxString::FromUTF8(c.title));
        dlg.Show();  // the framework takes only a shown window as a box's parent
        // Marked after Show(), so that only what showMsgBox logs is counted below.
        LogMark mark;
        recorder().answerNext(c.answer);
        EXPECT_EQ(c.returned, dlg.showMsgBox(wxString::FromUTF8(c.text), c.style));
        ASSERT_EQ(1u, recorder().boxes().size());
        const ShownBox& box = recorder().boxes()[0];
        EXPECT_EQ(c.title, box.title);
        EXPECT_EQ(c.text, box.text);
        // Only buttons and icon are compared; wxCENTRE in the first row lies outside the mask.
        EXPECT_EQ(c.style & (wxYES_NO | wxCANCEL | wxOK | wxICON_MASK), box.style & (wxYES_NO | wxCANCEL | wxOK | wxICON_MASK));
        EXPECT_EQ(&dlg, box.parent);
        const std::string log = mark.text();
        EXPECT_EQ(1u, countOf(log, "]: "));  // one line
        // The log writes line breaks escaped.
        EXPECT_TRUE(contains(log, "Showing msg box \"" + c.title + "\" with text: \"" + Log::escaped(c.text) + "\"\n"))
            << log;
    }
}

TEST_F(DialogBaseTest, MessageBoxTakesTheDialogsCurrentTitle) {
    wxDialogExtra dlg(nullptr, wxID_ANY, "Before");
    // Changed after construction, so a title remembered from the constructor would give "Before"
    // and fail.
    dlg.SetTitle("After");
    recorder().answerNext(wxID_OK);
    dlg.showMsgBox("text", wxOK);
    ASSERT_EQ(1u, recorder().boxes().size());
    EXPECT_EQ("After", recorder().boxes()[0].title);
}

}  // namespace
