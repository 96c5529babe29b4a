// The one way the client shows a message box: nothing in a run without
// windows, a box meant for no window owned by none even while a window
// could lend itself, and caption, style and answer as the caller gave them.

#include <string>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include "ClientGuiTest.h"
#include "MsgBox.h"
#include "QuodraUIApp.h"
#include "WxStrings.h"

using namespace qdtest;

namespace {

using MsgBoxTest = ClientGuiTest;

enum class Owner { Window, Framework, None };

struct BoxCase {
    const char* name;
    bool noUI;
    Owner owner;
    int answer;    // what the user chooses; unused when nothing is shown
    int returned;  // what the helper gives
};

TEST_F(MsgBoxTest, ShowsTheBoxAsAskedOwnedAsAskedAndNothingWithoutWindows) {
    const BoxCase cases[] = {
        {"owned by the window", false, Owner::Window, wxID_YES, wxYES},
        {"the framework picks the owner", false, Owner::Framework, wxID_NO, wxNO},
        {"owned by no window", false, Owner::None, wxID_OK, wxOK},
        {"-noui, owned by the window", true, Owner::Window, 0, wxCANCEL},
        {"-noui, owned by no window", true, Owner::None, 0, wxCANCEL},
    };
    // A shown top-level window: the one the framework would lend a box.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Quodra");  // top-level windows belong to the framework
    frame->Show();
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        wxGetApp().noUI = c.noUI;
        if (!c.noUI)
            recorder().answerNext(c.answer);
        const long style = wxYES_NO | wxICON_WARNING | wxCENTRE;
        int got = 0;
        switch (c.owner) {
        case Owner::Window:
            got = MsgBox::show("Apply changes?", style, frame, "Caption");
            break;
        case Owner::Framework:
            got = MsgBox::show("Apply changes?", style);
            break;
        case Owner::None:
            got = MsgBox::showNoParent("Apply changes?", style, "Caption");
            break;
        }
        EXPECT_EQ(c.returned, got);
        if (c.noUI) {
            EXPECT_TRUE(recorder().boxes().empty());
            continue;
        }
        ASSERT_EQ(1u, recorder().boxes().size());
        const ShownBox& box = recorder().boxes()[0];
        EXPECT_EQ("Apply changes?", box.text);
        EXPECT_EQ(c.owner == Owner::Framework ? MsgBox::CAPTION : std::string("Caption"), box.title);
        EXPECT_EQ(style, box.style & ~wxDIALOG_NO_PARENT);
        if (c.owner == Owner::None) {
            EXPECT_EQ(nullptr, box.parent);
            EXPECT_TRUE(box.style & wxDIALOG_NO_PARENT);
        } else {
            EXPECT_EQ(frame, box.parent);
        }
    }
    wxGetApp().noUI = false;
}

}  // namespace
