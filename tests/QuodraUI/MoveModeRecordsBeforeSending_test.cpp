// Move mode records what a file drop sends before the proxy has the
// command: the proxy's thread empties the command's file queue as it sends,
// so a record taken after handing it over may find nothing, and the
// confirmed item would then stay.  Here the queue is emptied the moment the
// proxy is given the command, as the quickest proxy would.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "EventLoop.h"
#include "FileDropCmd.h"
#include "MainFrame.h"
#include "QuodraUIApp.h"
#include "ScriptedService.h"
#include "TempDir.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string SETTINGS = R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                             R"("SrvFileExts":["pdf","json"],"IgnoredExtension":["tmp"],"UseDirName":true})";

class MoveModeRecordsBeforeSending : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        // No box and no notification: only the files tell.
        wxGetApp().noUI = true;
    }

    TempDir dir;
};

}  // namespace

TEST_F(MoveModeRecordsBeforeSending, AConfirmedItemGoesEvenWhenTheProxyEmptiesItsQueueAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // empty: the item is a file, else a folder of these
    };
    const Case cases[] = {
        {"a file", {}},
        {"a folder", {"a.pdf", "b.pdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(SETTINGS)});
        svc.script(10, {ScriptedService::reply(R"({"ok":true})")});
        fs::path item = dir.path() / "item.pdf";
        if (c.files.empty()) {
            writeFile(item, "content");
        } else {
            item = dir.path() / "Letters";
            fs::create_directory(item);
            for (const std::string& f : c.files)
                writeFile(item / f, "content of " + f);
        }

        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = svc.portText();
        wxWeakRef<MainFrame> frame = new MainFrame();
        wxArrayString paths;
        paths.Add(path2wxS(item));
        wxWeakRef<DropFilesDlg> dlg = new DropFilesDlg(frame.get(), paths, DropFilesDlg::DropHow::move);
        ASSERT_TRUE(dlg && dlg->replyProc());
        size_t emptied = 0;
        dlg->replyProc()->m_beforeSend = [&](const std::shared_ptr<Ipc::CmdI>& cmd) {
            if (auto drop = std::dynamic_pointer_cast<Ipc::FileDrop>(cmd)) {
                drop->files.clear();
                ++emptied;
            }
        };
        ASSERT_TRUE(loopUntil([&] { return !dlg && (!frame || (frame->IsShown() && frame->pendingRequests() == 0)); },
                              std::chrono::seconds(20)));
        EXPECT_EQ(1u, emptied);
        EXPECT_FALSE(fs::exists(item)) << "the confirmed item stayed";
        if (frame)
            frame->Destroy();
    }
}
