// The recent uploads window (the rules of its rows, which need no display,
// are in UploadRows_test) against a scripted service (every row kind, the
// check box, sorting, sizing, closing early) and against the real service
// and the stand-in delivery server.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/treelist.h>
#include <wx/weakref.h>

#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "EventLoop.h"
#include "GuiEnv.h"
#include "MainFrame.h"
#include "ProductLinks.h"
#include "QuodraUIApp.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "SrvUploadedDlg.h"
#include "SvcProcess.h"
#include "WaitUntil.h"
#include "WxStrings.h"
#include "XdgOpenRecorder.h"
#include "zjson.h"

using namespace qdtest;

namespace {

// The two placeholders end separately: WAIT goes when the service's upload list (tag 11) has come,
// WAIT_SRV when the server call (tag 8) has an outcome. At the start both stand in the list,
// WAIT_SRV first.
const std::string WAIT = "Waiting for response...";
const std::string WAIT_SRV = "Waiting for server response...";
const std::string NOT_REGISTERED = "No server history available when Quodra is not registered!";

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

std::string str(const wxString& s) {
    return wxS2Str(s);
}

// ---- the window -------------------------------------------------------------

std::vector<std::string> cellsOf(const std::string& row) {
    // Undoes the joining that `rows()` does and keeps empty cells, so "a||b" gives "a", "" and
    // "b". As `rows()` drops trailing bars, a row whose last cells are empty gives fewer than five
    // cells. An empty row gives one empty cell.
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t bar = row.find('|', from);
        // For the last cell `bar` is npos; the count is then larger than what is left, and
        // `substr` stops at the end of the row.
        out.push_back(row.substr(from, bar - from));
        if (bar == std::string::npos)
            return out;
        from = bar + 1;
    }
}

// A registered node's settings with `extra` members over them.
std::string settingsDoc(const std::string& extra = "{}") {
    json::Object doc = parse(R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY"})");
    json::Object more = parse(extra);
    // A member that is already there is replaced: `{"PublicKey":""}` is how a test makes the node
    // an unregistered one.
    for (const std::string& k : more.keys())
        doc.setAt(k, more[k]);
    return json::jsonToString(doc, false);
}

const std::string TWO_QUEUED = R"({"vals":[{"name":"queued1.pdf","sts":"Waiting"},{"name":"queued2.pdf","sts":"Uploading"}]})";
// The three packages stand in no sorted order and differ in time, status code, letter count and
// id, so that each column's sort can be told from the reply's order. The first has two documents,
// which makes child rows, and the last has none.
const std::string SERVER_ROWS =
    R"({"jsonrpc":"2.0","id":1,"result":[)"
    R"({"qdid":"B2C3D4E5F6A7","documents":[{"file":"/in/x.pdf"},{"file":"y.ps"}],"letter_count":2,"sts":"Delivered","status_code":4,"uploaded":1717400000},)"
    R"({"qdid":"a1b2c3d4e5f6","documents":[{"file":"Memo.pdf"}],"letter_count":7,"sts":"Printed","status_code":3,"uploaded":1717500000},)"
    R"({"qdid":"C9","documents":[],"letter_count":1,"sts":"Posted","status_code":5,"uploaded":1717300000}]})";

// Every test reads upload times in UTC.  The client shows them in the C
// library's local zone, which follows TZ; the environment is the harness's
// to set, before the window framework starts (GuiEnv.h).
const GuiEnv::ForProgram utc("TZ", "UTC0");

// Runs the uploads dialog against a service on a local port. A test scripts or starts the service,
// calls `open()`, and then compares the text of `rows()` while the event loop runs. The dialog
// asks for the settings (tag 4) and the service's uploads (tag 11) at once, and makes the server
// call (tag 8) only when the settings have come. `frame` and `dlg` are weak references that turn
// null when the windows are deleted, which is how the helpers see that a window is gone.
class SrvUploadedDlgTest : public ClientGuiTest {
protected:
    void SetUp() override {
        ClientGuiTest::SetUp();
        const char* tz = std::getenv("TZ");
        // A wrong zone stops the test here, before its body runs, instead of showing up later as
        // shifted upload times. The "(unset)" text is needed because a string must not be built
        // from a null pointer.
        ASSERT_EQ("UTC0", std::string(tz ? tz : "(unset)"));
    }

    void TearDown() override {
        // Both references may be null, when the test opened no window or `closeAll()` has run.
        // `Destroy()` on a top-level window only schedules its deletion, so the loop has to run
        // until `dlg` turns null. The service, a local of the test body, is already gone by now.
        if (dlg)
            dlg->Destroy();
        // The processor counts on the main window until its last command
        // has come back.
        if (frame)
            loopUntil([&] { return !dlg && (!frame || frame->pendingRequests() == 0); }, std::chrono::seconds(20));
        ClientGuiTest::TearDown();
    }

    // The service must be scripted and listening before this call, since the dialog starts its
    // requests without a further call from the test. The address is set before the windows are
    // made for the same reason. A second call in one test needs `closeAll()` first, because both
    // references are overwritten.
    void open(unsigned short port) {
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = std::to_string(port);
        // Shown, as when the user opens the dialog: a main window never
        // shown ends with its last pending request.
        frame = new MainFrame();
        frame->Show();
        dlg = new SrvUploadedDlg(frame.get());
        dlg->Show();
    }

    // The top-level rows, each as its five cells joined with "|", and a
    // child row as "  " and its name.
    std::vector<std::string> rows() const {
        // Reads the items in the order the control keeps them, not in the order a sorted view
        // shows. The dialog must still exist.
        std::vector<std::string> out;
        wxTreeListCtrl* t = tree();
        for (wxTreeListItem i = t->GetFirstItem(); i.IsOk(); i = t->GetNextSibling(i)) {
            std::string line;
            for (unsigned c = 0; c < t->GetColumnCount(); ++c)
                line += (c ? "|" : "") + str(t->GetItemText(i, c));
            // Cuts empty cells at the end, so a queued row reads "queued1.pdf||Waiting" and not
            // "queued1.pdf||Waiting||". Empty cells in the middle keep their bars, and the size
            // check lets a row of empty cells end as "".
            while (line.size() >= 1 && line.back() == '|')
                line.pop_back();
            out.push_back(line);
            for (wxTreeListItem k = t->GetFirstChild(i); k.IsOk(); k = t->GetNextSibling(k))
                out.push_back("  " + str(t->GetItemText(k)));
        }
        return out;
    }

    bool waitRows(const std::vector<std::string>& expected, std::chrono::seconds limit = std::chrono::seconds(15)) {
        // The whole list has to match, in order: the expected rows with one more among them do not
        // count. A match ends the wait at once, so a test that needs the rows to stay must go on
        // looping and compare again.
        return loopUntil([&] { return rows() == expected; }, limit);
    }

    // The last row, once some row starts with `head`.
    std::string waitRowStarting(const std::string& head) {
        // The result of the wait is ignored, and on a timeout the last row comes back whatever it
        // says. Callers therefore check the beginning of the returned text themselves.
        loopUntil([&] {
            for (const std::string& r : rows())
                if (r.compare(0, head.size(), head) == 0)
                    return true;
            return false;
        });
        std::vector<std::string> r = rows();
        return r.empty() ? std::string() : r.back();
    }

    // Ends the dialog, waits for its last command, then ends the main
    // window, so that the next case starts afresh.
    void closeAll() {
        if (dlg)
            dlg->Destroy();
        // The main window may go only after the dialog and its requests. A failure here returns
        // from this helper alone; the calling test goes on.
        ASSERT_TRUE(loopUntil([&] { return !dlg && (!frame || frame->pendingRequests() == 0); }));
        if (frame)
            frame->Destroy();
        loopUntil([&] { return !frame; });
    }

    // Looked up by id at each call, so no pointer is kept that could outlive the dialog. `dlg`
    // must not be null.
    wxTreeListCtrl* tree() const { return dynamic_cast<wxTreeListCtrl*>(dlg->FindWindow(SrvUploadedDlg::ID_TREE)); }
    wxCheckBox* checkBox() const { return dynamic_cast<wxCheckBox*>(dlg->FindWindow(SrvUploadedDlg::ID_ONLY_LOCAL)); }

    bool boxEnabled() const { return checkBox()->IsEnabled(); }

    // The bodies of the server calls the service received.
    static std::vector<json::Object> serverCalls(ScriptedService& svc) {
        std::vector<json::Object> out;
        for (const std::string& line : svc.requests()) {
            json::Object req = parse(line);
            // Tag 8 marks the server call; the settings and upload list requests are passed over.
            // The calls keep the order of arrival, so index 1 is the one made after the box was
            // unchecked.
            if (req["tag"].asInt() == 8)
                out.push_back(req["body"].asObject());
        }
        return out;
    }

    void uncheck() {
        // `SetValue` changes the box without sending an event, so the event of a user's click is
        // made by hand. It is handled before this method returns, and tests can look at the
        // restarted rows straight away.
        checkBox()->SetValue(false);
        wxCommandEvent ev(wxEVT_CHECKBOX, checkBox()->GetId());
        ev.SetEventObject(checkBox());
        ev.SetInt(0);
        checkBox()->GetEventHandler()->ProcessEvent(ev);
    }

    wxWeakRef<MainFrame> frame;
    wxWeakRef<SrvUploadedDlg> dlg;
};

TEST_F(SrvUploadedDlgTest, StartsWaitingThenShowsServiceRowsThenServerRowsWithTheirColumns) {
    ScriptedService svc;
    // Holding the settings also holds back the server call, which needs them. That leaves time to
    // see the stage in which the service's rows are there and the server's are not.
    svc.script(4, {ScriptedService::hold(settingsDoc())});
    svc.script(11, {ScriptedService::reply(TWO_QUEUED)});
    svc.script(8, {ScriptedService::reply(SERVER_ROWS)});
    open(svc.port());

    wxTreeListCtrl* t = tree();
    ASSERT_EQ(5u, t->GetColumnCount());
    // The test has not run the event loop since `open()`, so these are the rows the dialog starts
    // with, whatever the service has already sent.
    EXPECT_EQ((std::vector<std::string>{WAIT_SRV, WAIT}), rows());
    EXPECT_TRUE(checkBox()->GetValue());
    EXPECT_FALSE(boxEnabled());
    EXPECT_EQ("Quodra Recent Uploads", str(dlg->GetTitle()));
    EXPECT_TRUE(dlg->HasFlag(wxRESIZE_BORDER));

    ASSERT_TRUE(waitRows({"queued1.pdf||Waiting", "queued2.pdf||Uploading", WAIT_SRV})) << rows().size();
    EXPECT_FALSE(boxEnabled());
    // The upload list may have been answered before the settings request arrived. Both must be in,
    // so that there is a held answer to release.
    ASSERT_TRUE(svc.waitRequests(2));
    svc.releaseHeld();
    // A package's name is built from its files without folder and extension: "/in/x.pdf" and
    // "y.ps" give "x + y", with a child row for each. Time 1717400000 is 07:33:20 on 3 June 2024
    // in UTC. The id is cut to six characters, B2C3D4E5F6A7 to B2C3D4, and the shorter C9 stays
    // whole.
    ASSERT_TRUE(waitRows({"queued1.pdf||Waiting", "queued2.pdf||Uploading",
                          "x + y|Mon 03 Jun 2024 07:33:20|Delivered|2|B2C3D4", "  x", "  y",
                          "Memo|Tue 04 Jun 2024 11:20:00|Printed|7|a1b2c3",
                          "<no documents>|Sun 02 Jun 2024 03:46:40|Posted|1|C9"}));
    EXPECT_TRUE(boxEnabled());
    const std::vector<json::Object> calls = serverCalls(svc);
    ASSERT_EQ(1u, calls.size());
    // The account and `uploader_id` come from AccountId and SpoolerId in the settings. With the
    // box checked, `uploader_id` limits the answer to this node.
    EXPECT_EQ(R"({"method":"recent_uploads","params":{"account":"TESTACCT","pstatus":true,"uploader_id":101}})",
              json::jsonToString(calls[0], false));
    saveShot(dlg, "recent-uploads");
}

TEST_F(SrvUploadedDlgTest, UncheckingStartsOverAndAsksForTheWholeAccount) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(11, {ScriptedService::reply(R"({"vals":[]})")});
    // The second answer is held so that the rows between unchecking and the new result can be
    // seen. A package without time, status and count shows three empty cells, hence
    // "mine||||MINE".
    svc.script(8, {ScriptedService::reply(R"({"result":[{"qdid":"MINE","documents":[{"file":"mine.pdf"}]}]})"),
                   ScriptedService::hold(R"({"result":[{"qdid":"ALL","documents":[{"file":"all.pdf"}]}]})")});
    open(svc.port());
    ASSERT_TRUE(waitRows({"mine||||MINE"}));
    uncheck();
    EXPECT_EQ((std::vector<std::string>{WAIT_SRV, WAIT}), rows());
    EXPECT_FALSE(boxEnabled());
    ASSERT_TRUE(loopUntil([&] { return serverCalls(svc).size() == 2 && svc.heldCount() == 1; }));
    // Without `uploader_id` the request covers the whole account.
    EXPECT_EQ(R"({"account":"TESTACCT","pstatus":true})", json::jsonToString(serverCalls(svc)[1]["params"].asObject(), false));
    ASSERT_TRUE(waitRows({WAIT_SRV}));
    svc.releaseHeld();
    ASSERT_TRUE(waitRows({"all||||ALL"}));
    EXPECT_TRUE(boxEnabled());
    EXPECT_FALSE(checkBox()->GetValue());
}

TEST_F(SrvUploadedDlgTest, AServerReplyToARequestMadeBeforeTheCheckBoxChangedIsNotShown) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(11, {ScriptedService::reply(TWO_QUEUED)});
    svc.script(8, {ScriptedService::hold(R"({"result":[{"qdid":"OLD"}]})"),
                   ScriptedService::reply(R"({"result":[{"qdid":"NEW"}]})")});
    open(svc.port());
    // The first server call must be out before the box changes. Otherwise the held OLD answer
    // would go to the call made after the change, and the test would prove nothing.
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
    ASSERT_TRUE(waitRows({"queued1.pdf||Waiting", "queued2.pdf||Uploading", WAIT_SRV}));
    uncheck();
    // Released only after the box has changed, so OLD reaches a dialog that has already started
    // over. Its row must not appear, nor may it take the place of NEW.
    svc.releaseHeld();
    ASSERT_TRUE(waitRows({"queued1.pdf||Waiting", "queued2.pdf||Uploading", "<no documents>||||NEW"}));
    // Gives a late OLD row time to appear after the list was already right.
    loopFor(std::chrono::milliseconds(300));
    EXPECT_EQ((std::vector<std::string>{"queued1.pdf||Waiting", "queued2.pdf||Uploading", "<no documents>||||NEW"}),
              rows());
    // Two calls show that the first request really was made.
    EXPECT_EQ(2u, serverCalls(svc).size());
}

TEST_F(SrvUploadedDlgTest, EveryServerAnswerThatIsNoListBecomesItsRowAfterTheRowsHeld) {
    // Each case gives the settings, the server's answer, the full list expected and the number of
    // server calls. An empty PublicKey ends the matter without a call. In the last case the
    // package "a" was read before the bad one, so its row stays and the error comes below it.
    struct Case {
        const char* what;
        std::string settings;
        std::string reply;
        std::vector<std::string> expected;
        size_t serverCalls;
    } cases[] = {
        {"unregistered node", settingsDoc(R"({"PublicKey":""})"), "{}", {NOT_REGISTERED}, 0},
        {"server error", settingsDoc(), R"({"error":{"code":-32000,"message":"Unknown account"}})",
         {R"(Server responded with error. {"code":-32000,"message":"Unknown account"})"}, 1},
        {"no result", settingsDoc(), R"({"id":1})",
         {"Invalid server response. JSON error: Wrong type: empty. Expected type: array"}, 1},
        {"a file that is a number", settingsDoc(),
         R"({"result":[{"qdid":"A","documents":[{"file":"a.pdf"}]},{"documents":[{"file":5}]}]})",
         {"a||||A", "Invalid server response. JSON error: Wrong type: integer. Expected type: string"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(c.settings)});
        svc.script(11, {ScriptedService::reply(R"({"vals":[]})")});
        svc.script(8, {ScriptedService::reply(c.reply)});
        open(svc.port());
        EXPECT_TRUE(waitRows(c.expected)) << (rows().empty() ? "" : rows().back());
        EXPECT_TRUE(boxEnabled());
        // A call that should not have been made gets time to arrive before the calls are counted.
        loopFor(std::chrono::milliseconds(100));
        EXPECT_EQ(c.serverCalls, serverCalls(svc).size());
        // Needed in each round, since the next `open()` overwrites the window references and this
        // round's service ends with its scope.
        closeAll();
    }
}

TEST_F(SrvUploadedDlgTest, TransferFailuresShowTheirRowAndEnableTheBoxOnlyForTheServerCall) {
    // Set before the first `open()`, so that all four cases run with these values.
    ClientSettings::inst().timeouts = Ipc::Timeouts(7, 5, 1, 1, 71);
    const std::string fault = "Service communication fault. ";
    {
        SCOPED_TRACE("a silent service: the settings request times out");
        ScriptedService svc;
        svc.script(4, {ScriptedService::silence()});
        svc.script(11, {ScriptedService::reply(TWO_QUEUED)});
        open(svc.port());
        const std::string last = waitRowStarting(fault);
        EXPECT_EQ(0u, last.find(fault + "\"Get Configuration\" request failed. ")) << last;
        const std::vector<std::string> r = rows();
        // The failure is added below the rows that are there. WAIT_SRV stays, because without
        // settings the server call was not made; the box stays disabled for the same reason.
        EXPECT_EQ((std::vector<std::string>{"queued1.pdf||Waiting", "queued2.pdf||Uploading", WAIT_SRV}),
                  std::vector<std::string>(r.begin(), r.end() - 1));
        EXPECT_FALSE(boxEnabled());
    }
    closeAll();
    {
        SCOPED_TRACE("the server call's connection closes");
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc())});
        svc.script(11, {ScriptedService::reply(TWO_QUEUED)});
        svc.script(8, {ScriptedService::close()});
        open(svc.port());
        const std::string last = waitRowStarting(fault);
        EXPECT_EQ(0u, last.find(fault + "\"Server Call\" request failed. ")) << last;
        EXPECT_EQ("queued1.pdf||Waiting", rows().at(0));
        // Here the server call was made and has ended, though by a failure, so the box can be used
        // again.
        EXPECT_TRUE(boxEnabled());
    }
    closeAll();
    {
        SCOPED_TRACE("an upload list of the wrong shape");
        ScriptedService svc;
        // With the settings held, only the upload list can fail. Its error row takes the place of
        // WAIT, while WAIT_SRV stays above it.
        svc.script(4, {ScriptedService::hold(settingsDoc())});
        svc.script(11, {ScriptedService::reply(R"({"list":[]})")});
        open(svc.port());
        ASSERT_TRUE(waitRows({WAIT_SRV, fault + "\"Get Uploads\" request failed. JSON error: Wrong type: empty. Expected type: array"}));
        EXPECT_FALSE(boxEnabled());
        // Released only after the checks; settings that came earlier would lead to a server call
        // and change the rows.
        svc.releaseHeld();
    }
    closeAll();
    {
        SCOPED_TRACE("settings from which no Settings can be built");
        ScriptedService svc;
        // The reply is valid JSON, but the number in IgnoredExtension makes building the settings
        // fail. The failure is reported under the settings request, and no server call follows.
        svc.script(4, {ScriptedService::reply(settingsDoc(R"({"IgnoredExtension":[1]})"))});
        svc.script(11, {ScriptedService::reply(R"({"vals":[]})")});
        open(svc.port());
        const std::string last = waitRowStarting(fault);
        EXPECT_EQ(0u, last.find(fault + "\"Get Configuration\" request failed. JSON error")) << last;
        EXPECT_FALSE(boxEnabled());
        EXPECT_TRUE(serverCalls(svc).empty());
    }
}

TEST_F(SrvUploadedDlgTest, SortingByEachColumnOrdersTheRowsAsThatColumnSays) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(11, {ScriptedService::reply(R"({"vals":[{"name":"queued.pdf","sts":"Waiting"}]})")});
    svc.script(8, {ScriptedService::reply(SERVER_ROWS)});
    open(svc.port());
    // Six rows: the queued one, three packages, and the two documents of "x + y".
    ASSERT_TRUE(loopUntil([&] { return rows().size() == 6; })) << rows().size();
    // The view sorts with the comparator the dialog installed; the order
    // is taken here the way the view takes it, from the comparator over the
    // rows the dialog built (the view's own order cannot be read back).
    wxTreeListCtrl* t = tree();
    // Takes the children of one parent in the control's order and sorts them with the dialog's
    // comparator. Descending turns the test round rather than the finished list, and the sort is
    // stable, so equal rows keep their order in both directions. The comparison must be strict, as
    // the sort requires: equal rows may not count as less.
    auto sortedBy = [&](wxTreeListItem parent, unsigned col, bool ascending) {
        std::vector<wxTreeListItem> items;
        for (wxTreeListItem i = t->GetFirstChild(parent); i.IsOk(); i = t->GetNextSibling(i))
            items.push_back(i);
        wxTreeListItemComparator& cmp = dlg->comparator();
        std::stable_sort(items.begin(), items.end(), [&](wxTreeListItem x, wxTreeListItem y) {
            const int c = cmp.Compare(t, col, x, y);
            return ascending ? c < 0 : c > 0;
        });
        std::vector<std::string> out;
        for (wxTreeListItem i : items)
            out.push_back(str(t->GetItemText(i)));
        return out;
    };
    // "Ascending" does not mean smallest first in every column. Names and ids run backwards by
    // character code (x, q, M, <), times from the newest (4, 3, 2 June) and letter counts from the
    // largest (7, 2, 1). Only the status column runs upwards, and by status code (3, 4, 5), not by
    // its text. The queued row, with no time, count, code or id, comes last in columns 1, 3 and 4
    // but first in column 2.
    struct Case {
        unsigned col;
        bool ascending;
        std::vector<std::string> order;
    } cases[] = {
        {0, true, {"x + y", "queued.pdf", "Memo", "<no documents>"}},
        {0, false, {"<no documents>", "Memo", "queued.pdf", "x + y"}},
        {1, true, {"Memo", "x + y", "<no documents>", "queued.pdf"}},
        {2, true, {"queued.pdf", "Memo", "x + y", "<no documents>"}},
        {3, true, {"Memo", "x + y", "<no documents>", "queued.pdf"}},
        {4, true, {"Memo", "<no documents>", "x + y", "queued.pdf"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.order, sortedBy(t->GetRootItem(), c.col, c.ascending))
            << "column " << c.col << (c.ascending ? " ascending" : " descending");
    // The document rows are ordered under their package.
    wxTreeListItem pack = t->GetFirstItem();
    // If the package is not there, the loop ends on an invalid item, which the assertion below
    // catches before it is used as a parent.
    while (pack.IsOk() && str(t->GetItemText(pack)) != "x + y")
        pack = t->GetNextSibling(pack);
    ASSERT_TRUE(pack.IsOk());
    EXPECT_EQ((std::vector<std::string>{"y", "x"}), sortedBy(pack, 0, true));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), sortedBy(pack, 1, true));  // equal: kept
}

TEST_F(SrvUploadedDlgTest, ResizingGivesTheDocumentsColumnAThirdOfTheOuterWidth) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(11, {ScriptedService::reply(R"({"vals":[]})")});
    svc.script(8, {ScriptedService::reply(SERVER_ROWS)});
    open(svc.port());
    ASSERT_TRUE(loopUntil([&] { return rows().size() == 5; }));
    dlg->SetSize(700, 400);
    // The width is cut to a whole number: 700 / 3 gives 233.
    EXPECT_TRUE(loopUntil([&] { return tree()->GetColumnWidth(dlg->docsColumn()) == 233; }))
        << tree()->GetColumnWidth(dlg->docsColumn()) << " at width " << dlg->GetSize().GetWidth();
    // Called directly, without resizing the window. 902 / 3 is 300.67, so 300 shows that the
    // fraction is dropped and not rounded up to 301.
    dlg->setColumnWidths(902);
    EXPECT_TRUE(loopUntil([&] { return tree()->GetColumnWidth(dlg->docsColumn()) == 300; }));
}

TEST_F(SrvUploadedDlgTest, ClosingBeforeTheRepliesLeavesThemNoEffectAndTheRequestPendingUntilTheLast) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::hold(settingsDoc())});
    svc.script(11, {ScriptedService::hold(TWO_QUEUED)});
    open(svc.port());
    // Both replies must be held before the dialog closes, so that both arrive after it.
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 2; }));
    wxCommandEvent click(wxEVT_BUTTON, SrvUploadedDlg::ID_CLOSE);
    dlg->GetEventHandler()->ProcessEvent(click);
    // Closing lets go of the processor and hides the dialog at once, but does not delete it, so
    // its rows can still be read below.
    EXPECT_FALSE(dlg->processor());
    EXPECT_FALSE(dlg->IsShown());
    // Two replies are outstanding, yet the main window counts one pending request, which lasts
    // until the later reply has come.
    EXPECT_EQ(1, frame->pendingRequests());
    svc.releaseHeld();
    ASSERT_TRUE(loopUntil([&] { return (!frame || frame->pendingRequests() == 0); }));
    // The late replies left the starting rows as they were, and the late settings did not set off
    // a server call.
    EXPECT_EQ((std::vector<std::string>{WAIT_SRV, WAIT}), rows());
    EXPECT_TRUE(serverCalls(svc).empty());
}

TEST_F(SrvUploadedDlgTest, PortalLinkOpensTheBuiltInAddressThroughTheClientsOwnWay) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(11, {ScriptedService::reply(R"({"vals":[]})")});
    svc.script(8, {ScriptedService::reply(R"({"result":[]})")});
    const auto portalLink = [&]() -> wxHyperlinkCtrl* {
        for (wxWindow* w : dlg->GetChildren())
            if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(w))
                return link;
        return nullptr;
    };
    // The event a real click would send, made by hand and sent through the link's own window, so
    // that it reaches the handlers for the link.
    const auto click = [](wxHyperlinkCtrl* link) {
        wxHyperlinkEvent ev(link, link->GetId(), link->GetURL());
        link->ProcessWindowEvent(ev);
    };
    open(svc.port());
    ASSERT_TRUE(loopUntil([&] { return boxEnabled(); }));
    loopFor(std::chrono::milliseconds(200));
    wxHyperlinkCtrl* link = portalLink();
    ASSERT_NE(nullptr, link);
    EXPECT_EQ("Harrow Portal", str(link->GetLabel()));
    EXPECT_EQ(ProductLinks::PORTAL_URL, str(link->GetURL()));
    {
        XdgOpenRecorder xdg;
        click(link);
        ASSERT_TRUE(xdg.waitCount(1));
        EXPECT_EQ((std::vector<std::string>{ProductLinks::PORTAL_URL}), xdg.opened());
        EXPECT_TRUE(recorder().boxes().empty());
    }
    {
        // Without a browser the client's own message comes, not the
        // framework's.
        XdgOpenRecorder failing(false);
        // The answer is queued before the click, so that it is ready when the message box opens.
        recorder().answerNext(wxID_OK);
        click(link);
        loopFor(std::chrono::milliseconds(300));  // a box of the framework's own would come now
        ASSERT_EQ(1u, recorder().boxes().size());
        EXPECT_EQ(std::string("Failed to open default browser for ") + ProductLinks::PORTAL_URL,
                  recorder().boxes()[0].text);
        EXPECT_EQ("Quodra", recorder().boxes()[0].title);
    }
}

// ---- against the real service and the stand-in server ----------------------

TEST_F(SrvUploadedDlgTest, RealServiceListsWhatTheServerReceivedForThisNodeThenForTheAccount) {
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("report-2024.pdf", "the report");
    // The second node uploads only after the first session is kept, so index 0 belongs to this
    // node and index 1 to the other. The node check further down confirms it.
    ASSERT_TRUE(waitUntil([&] { return svc.keptSessions().size() == 1; }, std::chrono::seconds(30)));
    const std::string sid = svc.keptSessions()[0]["session_id"].asStringSafe();
    // A real upload of the account's second node, through its own service.
    SvcProcess otherNode(svc.otherNodeSettings());
    otherNode.start();
    ASSERT_TRUE(otherNode.waitLog("Svc running"));
    otherNode.drop("other-node.pdf", "from afar");
    ASSERT_TRUE(waitUntil([&] { return svc.keptSessions().size() == 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(std::to_string(SvcProcess::OTHER_NODE), svc.keptSessions()[1]["node"].asStringSafe());
    const std::string otherSid = svc.keptSessions()[1]["session_id"].asStringSafe();
    // A row is known by its file name or by the first six characters of the session id, which are
    // what the id column shows.
    const auto isOthers = [&](const std::string& row) {
        return row.find("other-node") != std::string::npos || row.find(otherSid.substr(0, 6)) != std::string::npos;
    };

    open(svc.ipcPort);
    // The server's row of the upload; the service may still list the item
    // for a moment (as "100% Uploaded") above it.
    const std::string mine = "report-2024|";
    // The bar right after the name keeps out a row that still carries the extension, such as
    // "report-2024.pdf|...". Returns an empty string while there is no such row.
    auto serverRow = [&] {
        for (const std::string& row : rows())
            if (row.compare(0, mine.size(), mine) == 0)
                return row;
        return std::string();
    };
    ASSERT_TRUE(loopUntil([&] { return !serverRow().empty() && boxEnabled(); }, std::chrono::seconds(30)))
        << (rows().empty() ? "" : rows()[0]);
    std::vector<std::string> r = rows();
    const std::vector<std::string> cells = cellsOf(serverRow());
    ASSERT_EQ(5u, cells.size()) << serverRow();
    // The upload time differs from run to run, so it is only required to be there.
    EXPECT_FALSE(cells[1].empty());
    EXPECT_EQ((std::vector<std::string>{"Received", "1", sid.substr(0, 6)}),
              std::vector<std::string>(cells.begin() + 2, cells.end()));
    for (const std::string& row : r)
        EXPECT_FALSE(isOthers(row)) << "another node's upload: " << row;
    const std::vector<json::Object> calls = svc.server.calls("recent_uploads");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(101, calls[0]["json"].asObject()["params"].asObject()["uploader_id"].asInt());

    uncheck();
    // The count alone would only show that the server was asked. The box is disabled by unchecking
    // and enabled again when the answer is in, so both together mean that the new rows can be
    // read.
    ASSERT_TRUE(loopUntil([&] { return svc.server.calls("recent_uploads").size() == 2 && boxEnabled(); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(svc.server.calls("recent_uploads")[1]["json"].asObject()["params"].asObject()["uploader_id"].isAbsent());
    r = rows();
    ASSERT_FALSE(r.empty());
    EXPECT_FALSE(serverRow().empty());
    bool other = false;
    for (const std::string& row : r)
        other = other || isOthers(row);
    EXPECT_TRUE(other) << "the account's other node is missing";
    saveShot(dlg, "recent-uploads-account");
}

TEST_F(SrvUploadedDlgTest, RealServiceShowsAFailingServerAsItsRow) {
    SvcProcess svc;
    svc.server.script(R"({"faults":[{"match":{"rpc":"recent_uploads"},"refuse":"Unknown account"}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    open(svc.ipcPort);
    // On a timeout this returns whatever row is last, so the beginning is checked again below. The
    // server's own message must be part of the row.
    const std::string last = waitRowStarting("Server responded with error. ");
    EXPECT_EQ(0u, last.find("Server responded with error. ")) << last;
    EXPECT_NE(std::string::npos, last.find("Unknown account")) << last;
    EXPECT_TRUE(boxEnabled());
}

}  // namespace
