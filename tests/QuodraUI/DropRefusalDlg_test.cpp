// A drop the real service refuses for want of room: the drop dialog's box
// names the item and carries the service's own reason (not a broken
// connection), the refused file stays, and the item dropped with it still
// reaches the service.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <wx/weakref.h>
#include <boost/filesystem.hpp>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "EventLoop.h"
#include "MainFrame.h"
#include "NotificationRecorder.h"
#include "QuodraUIApp.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

class DropRefusalDlgTest : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
    }

    SvcProcess svc;
    TempDir dir;
    NotificationRecorder notes;
    wxWeakRef<MainFrame> frame;
};

}  // namespace

TEST_F(DropRefusalDlgTest, TheBoxCarriesTheServiceReasonAndTheOtherItemStillGoes) {
    const fs::path huge = dir.path() / "huge.pdf", small = dir.path() / "small.pdf";
    // More than the incoming folder's file system has free, held as a hole.
    const uint64_t size = std::max<uint64_t>(uint64_t(100) << 30, 4 * fs::space(svc.in()).available);
    writeFile(huge, "%PDF-1.4 ");
    if (::truncate(huge.c_str(), static_cast<off_t>(size)) != 0)
        GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    writeFile(small, "%PDF-1.4 small");

    ClientSettings::inst().svcHost = "127.0.0.1";
    ClientSettings::inst().svcPort = std::to_string(svc.ipcPort);
    frame = new MainFrame();
    wxArrayString paths;
    paths.Add(path2wxS(huge));
    paths.Add(path2wxS(small));
    recorder().answerNext(wxID_OK);
    wxWeakRef<DropFilesDlg> dlg = new DropFilesDlg(frame.get(), paths, DropFilesDlg::DropHow::move);
    ASSERT_TRUE(loopUntil([&] { return !dlg && (!frame || (frame->IsShown() && frame->pendingRequests() == 0)); },
                          std::chrono::seconds(60)));

    ASSERT_EQ(1u, recorder().boxes().size());
    const std::string text = recorder().boxes()[0].text;
    EXPECT_EQ(0u, text.find("Failed to send for upload \"" + huge.string() +
                            "\"\nPlease contact customer service for help.\n\n"
                            "The service cannot take this drop: it holds " +
                            std::to_string(size) + " bytes, and only "))
        << text;
    EXPECT_TRUE(fs::exists(huge)) << "a refused item stays";
    EXPECT_FALSE(fs::exists(small)) << "the item dropped with it was placed";
    ASSERT_TRUE(notes.waitCount(1));
    EXPECT_EQ("\"small.pdf\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}
