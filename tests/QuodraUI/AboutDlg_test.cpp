// The about box under a real X server: its contents and layout, the licences
// link only for a licences folder that exists as a folder, the links opened
// through the client's own way, and the licences folder the build fills.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AboutDlg.h"
#include "GuiTest.h"
#include "LogText.h"
#include "Platform.h"
#include "ProductLinks.h"
#include "Screenshot.h"
#include "TempDir.h"
#include "WxStrings.h"
#include "XdgOpenRecorder.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

using AboutDlgTest = GuiTest;

// Looks only at direct children and keeps the parent's own order, so a control inside a nested
// panel is not found and links[0] means the first link the dialog holds. The cast also accepts
// classes derived from W.
template <class W>
std::vector<W*> childrenOf(wxWindow* parent) {
    std::vector<W*> found;
    for (wxWindow* w : parent->GetChildren())
        if (auto* c = dynamic_cast<W*>(w))
            found.push_back(c);
    return found;
}

// The position is turned back into dialog units of the parent, so the expected coordinates do not
// depend on the font's pixel size. The window must have a parent.
wxPoint du(wxWindow* w) {
    return w->GetParent()->ConvertPixelsToDialog(w->GetPosition());
}

// The label is the only thing that tells this link from the website link. Null means the dialog
// made no such link, which the tests use as an answer and not only as a failure.
wxHyperlinkCtrl* licencesLink(wxWindow* dlg) {
    for (wxHyperlinkCtrl* link : childrenOf<wxHyperlinkCtrl>(dlg))
        if (link->GetLabel() == "3rd party licences")
            return link;
    return nullptr;
}

// Sends the event of a click without any mouse input. As a command event it also climbs to the
// parent, so a handler bound to the dialog gets it. The control's own fallback, which launches the
// browser when no handler takes the event, is not run from here.
void clickLink(wxHyperlinkCtrl* link) {
    wxHyperlinkEvent ev(link, link->GetId(), link->GetURL());
    link->ProcessWindowEvent(ev);
}

TEST_F(AboutDlgTest, ShowsNameVersionCopyrightSiteAndCredits) {
    TempDir dir;
    // The folder is never created, so the licences link is left out and exactly one link is
    // expected below. The dialog is not shown either: the constructor alone must finish the
    // layout.
    AboutDlg dlg(nullptr, dir.path() / "licences");
    EXPECT_EQ("Quodra", dlg.GetTitle().utf8_string());
    // The mask includes the resize border, so equality demands every default style bit and also
    // that the dialog cannot be resized.
    EXPECT_EQ(long(wxDEFAULT_DIALOG_STYLE), dlg.GetWindowStyle() & (wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER));

    const auto texts = childrenOf<wxStaticText>(&dlg);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Quodra 7.0.1 Copyright (C) Harrow Technologies", texts[0]->GetLabel().utf8_string());
    EXPECT_EQ(wxPoint(22, 5), du(texts[0]));

    const auto links = childrenOf<wxHyperlinkCtrl>(&dlg);
    ASSERT_EQ(1u, links.size());
    EXPECT_EQ("www.example.invalid", links[0]->GetLabel().utf8_string());
    EXPECT_EQ(ProductLinks::WEBSITE_URL, links[0]->GetURL().utf8_string());
    EXPECT_EQ(wxPoint(22, 15), du(links[0]));

    const auto edits = childrenOf<wxTextCtrl>(&dlg);
    ASSERT_EQ(1u, edits.size());
    EXPECT_TRUE(edits[0]->IsMultiLine());
    EXPECT_FALSE(edits[0]->IsEditable());
    EXPECT_EQ(wxPoint(5, 30), du(edits[0]));
    // Compared in pixels, as the dialog computes them, which avoids a rounding error from
    // converting back.
    EXPECT_EQ(dlg.ConvertDialogToPixels(wxSize(310, 115)), edits[0]->GetSize());
    const std::string credits = edits[0]->GetValue().utf8_string();
    EXPECT_EQ(0u, credits.find("Portions of this product use 3rd party libraries:\n\n"));
    // The leading line break ties each name to the start of its own line, so a library mentioned
    // inside another entry does not count as a second one.
    for (const char* lib : {"Boost", "wxWidgets", "libcurl", "OpenSSL", "jansson", "zlib", "libproxy", "CMake/CPack"})
        EXPECT_EQ(1u, countOf(credits, std::string("\n - ") + lib + " - ")) << lib;
    // Two of the ten line breaks belong to the heading and the blank line after it. The other
    // eight end one line for each library, and the next check wants a ">" before each of them.
    EXPECT_EQ(10u, countOf(credits, "\n"));
    EXPECT_EQ(8u, countOf(credits, ">\n"));

    // Everything lies inside, with a margin.
    const wxRect client(wxPoint(0, 0), dlg.GetClientSize());
    for (wxWindow* w : dlg.GetChildren())
        EXPECT_TRUE(client.Contains(w->GetRect()));
}

// makeFolder and makeFile concern the same path, so at most one is set; with neither, the path
// stays missing.
struct LicencesCase {
    const char* name;
    bool makeFolder;
    bool makeFile;
    bool link;
};

TEST_F(AboutDlgTest, LicencesLinkOnlyForALicencesFolder) {
    const LicencesCase cases[] = {
        {"missing", false, false, false},
        {"a folder", true, false, true},
        {"a plain file", false, true, false},
    };
    for (const LicencesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that nothing an earlier case created is found by the
        // next.
        TempDir dir;
        const fs::path licences = dir.path() / "licences";
        if (c.makeFolder)
            fs::create_directories(licences);
        // The file takes the very name of the folder, so a mere test for existence would wrongly
        // offer the link.
        if (c.makeFile)
            writeFile(licences, "not a folder");
        AboutDlg dlg(nullptr, licences);
        wxHyperlinkCtrl* link = licencesLink(&dlg);
        EXPECT_EQ(c.link, link != nullptr);
        // The website link is there in every case and accounts for the one.
        EXPECT_EQ(c.link ? 2u : 1u, childrenOf<wxHyperlinkCtrl>(&dlg).size());
        if (link) {
            // The credits start at 30 and are 115 high, so 145 puts the link directly below them.
            EXPECT_EQ(wxPoint(22, 145), du(link));
            // DirName makes the last part of the path a folder; otherwise it would be taken for a
            // file name.
            EXPECT_EQ(wxFileName::FileNameToURL(wxFileName::DirName(licences.string())), link->GetURL());
            EXPECT_EQ(0u, link->GetURL().utf8_string().rfind("file://", 0));
            // The dialog must have grown for the extra link, or the link would be cut off at the
            // bottom.
            EXPECT_LE(link->GetRect().GetBottom(), dlg.GetClientSize().y);
            dlg.Move(0, 0);
            dlg.Show();
            saveShot(&dlg, "AboutDlg");
        }
    }
}

// Needs no display, since folderUrl is called without a dialog. A bare "#" would begin a fragment
// and a bare "%" an escape, so both must be encoded; the percent sign and the accented letter are
// proved by the way back.
TEST(AboutDlgUrls, FolderUrlEscapesWhatAnAddressCannotHoldAndLeadsBackToTheFolder) {
    TempDir dir;
    for (const char* name : {"licences", "with blank", "hash#and%percent", "caf\xC3\xA9"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / name;
        fs::create_directories(folder);
        const wxString url = AboutDlg::folderUrl(folder);
        EXPECT_EQ(0u, url.utf8_string().rfind("file://", 0)) << url;
        EXPECT_EQ(wxString::npos, url.find(' ')) << url;
        EXPECT_EQ(wxString::npos, url.find('#')) << url;
        // GetPath returns the folder itself only when the address ends like a folder. Without the
        // closing separator the last name would be read as a file and the parent would come back.
        EXPECT_EQ(path2wxS(folder), wxFileName::URLToFileName(url).GetPath()) << url;
    }
    EXPECT_TRUE(AboutDlg::folderUrl(dir.path() / "missing").empty());
}

TEST_F(AboutDlgTest, LinksOpenThroughTheClientsOwnWayAndAFailureGivesItsOwnMessage) {
    TempDir dir;
    const fs::path licences = dir.path() / "licences";
    fs::create_directories(licences);
    {
        XdgOpenRecorder xdg;
        AboutDlg dlg(nullptr, licences);
        dlg.Show();
        const auto links = childrenOf<wxHyperlinkCtrl>(&dlg);
        ASSERT_EQ(2u, links.size());
        clickLink(links[0]);
        // Waiting here before the second click fixes the order of the recorded addresses and makes
        // the two indexes below valid.
        ASSERT_TRUE(xdg.waitCount(1));
        clickLink(licencesLink(&dlg));
        ASSERT_TRUE(xdg.waitCount(2));
        const std::vector<std::string> opened = xdg.opened();
        EXPECT_EQ(ProductLinks::WEBSITE_URL, opened[0]);
        // The desktop gets the folder, as an address or as its path.
        EXPECT_TRUE(contains(opened[1], licences.string())) << opened[1];
        EXPECT_TRUE(recorder().boxes().empty());
    }
    {
        XdgOpenRecorder failing(false);
        AboutDlg dlg(nullptr, licences);
        dlg.Show();
        // Queued before the click, because the message box may come up while the click is still
        // being handled.
        recorder().answerNext(wxID_OK);
        clickLink(childrenOf<wxHyperlinkCtrl>(&dlg)[0]);
        pumpFor(std::chrono::milliseconds(300));  // a box of the framework's own would come now
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_EQ(std::string("Failed to open default browser for ") + ProductLinks::WEBSITE_URL,
                  recorder().boxes()[0].text);
        EXPECT_EQ("Quodra", recorder().boxes()[0].title);
        EXPECT_EQ(nullptr, recorder().boxes()[0].parent);
    }
}

TEST_F(AboutDlgTest, TheBuildPutsTheLicenceTextsBesideTheExecutable) {
    const fs::path dir = AboutDlg::defaultLicencesDir();
    EXPECT_EQ(Platform::inst()->exeDir() / "licences", dir);
    ASSERT_TRUE(fs::is_directory(dir));
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
        // The size catches an empty or nearly empty text. A subfolder would make file_size throw,
        // so the folder must hold plain files only.
        EXPECT_GT(fs::file_size(e.path()), 100u) << e.path();
    }
    // Only the start of the name is compared, so whatever follows it may change. Exactly one match
    // is wanted: a library without its text fails, and so does one with two.
    for (const char* lib : {"libboost", "libwxgtk", "libwxbase", "libcurl", "libssl", "libjansson", "zlib1g",
                            "libproxy", "libminizip", "libtinyxml"}) {
        EXPECT_EQ(1, std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(lib, 0) == 0; }))
            << lib;
    }
    // Without a folder argument the dialog must find the licences by itself, which the link
    // proves.
    AboutDlg dlg(nullptr);
    EXPECT_NE(nullptr, licencesLink(&dlg));
}

}  // namespace
