// The drop dialog: the drop against a scripted
// service (checks before anything is sent, one file drop per item, failures
// while other replies arrive, replies of the wrong shape, move mode, the
// progress window, closing), and drop-only runs of the QuodraUI program
// against the real service and the stand-in delivery server.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "ChildProcess.h"
#include "ClientGuiTest.h"
#include "ClientSettings.h"
#include "DropFilesDlg.h"
#include "EventLoop.h"
#include "FileDropCmd.h"
#include "FileFacts.h"
#include "GuiEnv.h"
#include "LogMark.h"
#include "LogText.h"
#include "MainFrame.h"
#include "NotificationRecorder.h"
#include "QuodraUIApp.h"
#include "ScriptedService.h"
#include "Screenshot.h"
#include "Settings.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "WindowManager.h"
#include "WxStrings.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;
using DropHow = DropFilesDlg::DropHow;

namespace {

// The expected title of the drop's message boxes. The desktop notification carries TITLE instead,
// as its summary.
const std::string CAPTION = "Quodra Upload";
const std::string TITLE = "Quodra 7.0.1";
// Expected both for a node without an account and for settings that cannot be used, such as a
// SpoolerId of -1. The two differ in the warning line of the log, not in the box.
const std::string UNREGISTERED = "Drop operation failed!\n\nYou cannot use unregistered service.";
const std::string ALL_IGNORABLE = "Drop operation failed.\n\nAll items ignorable.";
// Ends the box's text when earlier items had already gone out. A drop whose first item fails is
// expected without it.
const std::string OTHERS_SENT = "\n\nOther items may have already been sent!";
const std::string OK_REPLY = R"({"ok":true})";

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// A registered node's settings, with `extra` members set over them.
std::string settingsDoc(const std::string& extra = "{}") {
    // The defaults accept pdf, csv and json and ignore noqd and tmp. The tests pick their file
    // names by these two lists: a.pdf is sent, x.tmp is dropped silently and e.exe is refused.
    json::Object doc = parse(R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                             R"("SrvFileExts":["pdf","csv","json"],"IgnoredExtension":["noqd","tmp"]})");
    json::Object more = parse(extra);
    // Members are replaced whole at the top level, not merged. With extra
    // {"IgnoredExtension":["tmp",5]} the document holds just that list and noqd is no longer in
    // it, while SrvFileExts keeps its default.
    for (const std::string& k : more.keys())
        doc.setAt(k, more[k]);
    return json::jsonToString(doc, false);
}

// ---- the dialog against a scripted service -----------------------------------------

class DropFilesDlgTest : public ClientGuiTest {
protected:
    // Starts a drop of `items` on a new main window whose proxy points at
    // `svc`.
    wxWeakRef<DropFilesDlg> drop(ScriptedService& svc, const std::vector<fs::path>& items,
                                 DropHow how = DropHow::copy) {
        // The address is set before the main window is built, since that window's proxy has to
        // reach this service. A second call in the same test therefore points the new window at
        // the new service.
        ClientSettings::inst().svcHost = "127.0.0.1";
        ClientSettings::inst().svcPort = svc.portText();
        frame = new MainFrame();
        wxArrayString paths;
        for (const fs::path& p : items)
            paths.Add(path2wxS(p));
        // The dialog ends by itself and no test deletes it. The weak reference turns null at that
        // moment, which is what runToEnd waits for.
        return new DropFilesDlg(frame.get(), paths, how);
    }

    // Handles events until the dialog and its processor have ended; a main
    // window never shown then ends too.  Notes whether the dialog ever
    // showed itself.
    bool runToEnd(const wxWeakRef<DropFilesDlg>& dlg, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return loopUntil(
            [&] {
                // Looked at on each pass and never set back, so the flag still tells of a window
                // that has gone by the time the dialog ends.
                if (dlg && dlg->IsShown())
                    everShown = true;
                // Two endings count once the dialog has gone: the main window has ended too, or it
                // is shown and has no request pending. A window that is hidden but still alive
                // keeps the wait going, because it is expected to end by itself.
                return !dlg && (!frame || (frame->IsShown() && frame->pendingRequests() == 0));
            },
            limit);
    }

    // The tags of the requests the service received, in order.
    static std::vector<int> tags(ScriptedService& svc) {
        std::vector<int> t;
        for (const std::string& line : svc.requests())
            t.push_back(int(parse(line)["tag"].asInt()));
        return t;
    }

    // The file drops the service received: per drop, the names and the
    // contents of its files in request order.
    static std::vector<std::vector<std::pair<std::string, std::string>>> drops(ScriptedService& svc) {
        std::vector<std::vector<std::pair<std::string, std::string>>> all;
        for (const std::string& line : svc.requests()) {
            const json::Object req = parse(line);
            // 10 is the tag of a file drop. The settings request, tag 4, is passed over here and
            // is checked through tags() instead.
            if (req["tag"].asInt() != 10)
                continue;
            std::vector<std::pair<std::string, std::string>> files;
            // Names and contents travel in two parallel arrays, the names inside the body and the
            // contents beside it. Index i of one belongs to index i of the other.
            json::Value list = req["body"].asObject()["files"];
            json::Value contents = req["contents"];
            for (size_t i = 0; i < list.size(); ++i)
                files.emplace_back(list.asArray().at(i).asObject()["name"].asStringSafe(),
                                   contents.asArray().at(i).asStringSafe());
            all.push_back(files);
        }
        return all;
    }

    // Flattens the drops into one list of names in sending order. It no longer shows which files
    // shared a drop, so tests that care about the grouping use drops().
    static std::vector<std::string> dropNames(ScriptedService& svc) {
        std::vector<std::string> names;
        for (const auto& d : drops(svc))
            for (const auto& f : d)
                names.push_back(f.first);
        return names;
    }

    static void expectBox(const ShownBox& box, const std::string& text) {
        EXPECT_EQ("wxMessageDialog", box.kind);
        EXPECT_EQ(CAPTION, box.title);
        EXPECT_EQ(text, box.text);
        // The box must have no parent, even when a main window is on screen that the toolkit could
        // pick for it.
        EXPECT_EQ(nullptr, box.parent);
        // Just the bits in the mask are compared. Cancel and Yes/No are part of it although they
        // are not expected, so an extra button fails the check, while style bits outside the mask
        // are left alone.
        EXPECT_EQ(long(wxOK | wxICON_ERROR | wxCENTRE | wxSTAY_ON_TOP),
                  box.style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK | wxCENTRE | wxSTAY_ON_TOP));
    }

    static void expectBoxStarting(const ShownBox& box, const std::string& head) {
        EXPECT_EQ(0u, box.text.find(head)) << box.text;
        // Passing the box's own text as the expected one makes the text comparison pass trivially,
        // which leaves the kind, title, parent and style to be checked.
        expectBox(box, box.text);
    }

    // Writes the file anew on each call. Loops over cases rely on this: a file that one case moved
    // away or changed is back with its usual content for the next.
    fs::path file(const std::string& name, const std::string& content = "content") {
        writeFile(dir.path() / name, content);
        return dir.path() / name;
    }

    // An empty list gives an empty folder, which several tests need as an item that cannot be
    // sent.
    fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directories(dir.path() / name);
        for (const auto& f : files)
            writeFile(dir.path() / name / f.first, f.second);
        return dir.path() / name;
    }

    // Shared by the cases of a test, so what one case leaves behind is still there for the next.
    TempDir dir;
    // Records for the whole test. Loops that count notifications per case create a recorder of
    // their own inside the loop.
    NotificationRecorder notes;
    // Weak because a main window that was never shown ends by itself after the drop, and the
    // reference must then read as null.
    wxWeakRef<MainFrame> frame;
    bool everShown = false;
};

// The plain course of a drop: one settings request, then one file drop per item in the order
// given, then a single notification that names both.
TEST_F(DropFilesDlgTest, CopyOfTwoFilesSendsOneDropEachInOrderNotifiesAndLeavesTheFiles) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(10, {ScriptedService::reply(OK_REPLY)});
    const fs::path a = file("a.pdf", "AAA"), b = file("b.pdf", "BB");
    LogMark mark;
    auto dlg = drop(svc, {a, b});
    ASSERT_TRUE(runToEnd(dlg));

    // 4 is the settings request and 10 a file drop, so two files give 4, 10, 10: the settings are
    // asked for once per drop and not once per item.
    EXPECT_EQ((std::vector<int>{4, 10, 10}), tags(svc));
    const auto d = drops(svc);
    ASSERT_EQ(2u, d.size());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a.pdf", "AAA"}}), d[0]);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"b.pdf", "BB"}}), d[1]);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(recorder().boxes().empty());
    EXPECT_FALSE(everShown) << "a quick drop shows no window";

    // Waited for, since the end of the dialog does not prove that the notification has already
    // reached the recorder.
    ASSERT_TRUE(notes.waitCount(1));
    const json::Object n = notes.notifications().at(0);
    EXPECT_EQ(TITLE, n["summary"].asStringSafe());
    EXPECT_EQ("Copy of \"a.pdf\", \"b.pdf\" dropped for upload", n["body"].asStringSafe());

    const std::string log = mark.text();
    EXPECT_TRUE(contains(log, "Sending for upload 2 dropped path(s):\n"));
    EXPECT_TRUE(contains(log, "Dropped path " + a.string() + "\n"));
    EXPECT_LT(log.find("Dropped path " + a.string()), log.find("Dropped path " + b.string()));
}

// One drop that the settings forbid, with the box and the log line it must end in.
struct RefusalCase {
    const char* name;
    std::string settings;
    std::vector<std::string> items;  // names in the test folder
    std::string box;                 // the box's text; $ stands for the test folder
    std::string warning;             // the warning line; $ as above
};

// The check covers the whole list before anything is sent. In the case with ten items e.exe is the
// fifth, yet the four good files before it are not sent either: the service sees tag 4 and no tag
// 10.
TEST_F(DropFilesDlgTest, DropsTheSettingsRefuseEndWithTheirBoxAndNothingSent) {
    // The warning names the dropped item first and the offending entry second. For a plain file
    // both are the same path; for the folder Box they are $/Box and $/Box/inner.zip. In the name
    // that is not UTF-8, the box shows the replacement character for the byte FF while the log
    // keeps the byte itself.
    const RefusalCase cases[] = {
        {"node not registered", settingsDoc(R"({"AccountId":""})"), {"a.pdf"}, UNREGISTERED,
         "WARNING:Drop operation failed - not registered\n"},
        {"settings not readable", settingsDoc(R"({"SpoolerId":-1})"), {"a.pdf"}, UNREGISTERED,
         "WARNING:Drop operation failed - invalid configuration!\n"},
        {"every item ignorable", settingsDoc(), {"x.tmp", "y.noqd"}, ALL_IGNORABLE,
         "WARNING:Drop operation failed because all items are ignorable\n"},
        {"one unacceptable type among many", settingsDoc(),
         {"a.pdf", "b.pdf", "c.pdf", "d.csv", "e.exe", "f.pdf", "g.pdf", "h.pdf", "i.pdf", "j.pdf"},
         "Drop operation failed.\n\nCan not send for upload \"$/e.exe\".\n\"e.exe\" has unacceptable file type",
         "WARNING:Drop operation failed because \"$/e.exe\", \"$/e.exe\" is not acceptable\n"},
        {"a folder holding a zip", settingsDoc(), {"a.pdf", "Box"},
         "Drop operation failed.\n\nCan not send for upload \"$/Box\".\n\"inner.zip\" has unacceptable file type",
         "WARNING:Drop operation failed because \"$/Box\", \"$/Box/inner.zip\" is not acceptable\n"},
        {"an unacceptable entry whose name is not UTF-8", settingsDoc(), {"Odd"},
         "Drop operation failed.\n\nCan not send for upload \"$/Odd\".\n\"bad\xEF\xBF\xBD.exe\" has unacceptable file "
         "type",
         "WARNING:Drop operation failed because \"$/Odd\", \"$/Odd/bad\xFF.exe\" is not acceptable\n"},
    };
    // Both folders are made before the loop, so that the loop finds these names already present
    // and does not write plain files in their place.
    folder("Box", {{"a.pdf", "A"}, {"inner.zip", "Z"}});
    folder("Odd", {{"bad\xFF.exe", "X"}});
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        // Takes the text by value, so the table entry keeps its $ signs. More than one may occur:
        // the warning for e.exe has two.
        const auto fill = [&](std::string text) {
            for (size_t at; (at = text.find('$')) != std::string::npos;)
                text.replace(at, 1, dir.str());
            return text;
        };
        std::vector<fs::path> items;
        for (const std::string& name : c.items) {
            // Names that do not exist yet become small files with content, so that an item is
            // refused for its type or the settings and not for being missing or empty.
            if (!fs::exists(dir.path() / name))
                file(name);
            items.push_back(dir.path() / name);
        }
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(c.settings)});
        // The answer is queued before the drop starts, because the box opens while runToEnd is
        // handling events and nothing else would close it.
        recorder().answerNext(wxID_OK);
        LogMark mark;
        auto dlg = drop(svc, items);
        // A shown main window, which the toolkit would lend the box as its
        // parent unless told otherwise.
        frame->Show();
        ASSERT_TRUE(runToEnd(dlg));
        // A main window that has been shown does not end with the drop. It is destroyed here so
        // that the next case starts with a window of its own.
        frame->Destroy();
        EXPECT_EQ((std::vector<int>{4}), tags(svc)) << "only the settings request";
        ASSERT_EQ(1u, recorder().boxes().size());
        expectBox(recorder().boxes()[0], fill(c.box));
        EXPECT_TRUE(contains(mark.text(), fill(c.warning))) << mark.text();
    }
    EXPECT_TRUE(notes.notifications().empty());
}

// Ignored items vanish without a box as long as something is left to send. Extensions are compared
// without regard to case, as the folder skip.TMP shows, and Box is accepted although it holds a
// folder named old.tmp.
TEST_F(DropFilesDlgTest, IgnoredItemsLeaveTheDropSilentlyAndAnIgnoredSubFolderPassesTheCheck) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(10, {ScriptedService::reply(OK_REPLY)});
    const fs::path box = folder("Box", {{"a.pdf", "A"}});
    fs::create_directory(box / "old.tmp");
    auto dlg = drop(svc, {file("x.tmp"), file("b.pdf", "B"), folder("skip.TMP", {{"c.pdf", "C"}}), box});
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_TRUE(recorder().boxes().empty());
    EXPECT_EQ((std::vector<std::string>{"b.pdf", "a.pdf"}), dropNames(svc));
    ASSERT_TRUE(notes.waitCount(1));
    // The notification names the items as dropped, so it says Box, while the request carried the
    // file a.pdf from inside it.
    EXPECT_EQ("Copy of \"b.pdf\", \"Box\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}

struct TitleCase {
    const char* name;
    bool useDirName;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> sent;  // the first entries of the request
};

// The title file is put in front of the folder's files and holds the folder's name. A JSON file
// already in the folder suppresses it, also when its extension is written in capitals as in
// a.JSON.
TEST_F(DropFilesDlgTest, AFolderGetsItsTitleFileFirstOnlyWhenAskedAndWithoutJsonOfItsOwn) {
    const TitleCase cases[] = {
        {"asked", true, {{"a.pdf", "A"}}, {{"set_title.json", R"({"title":"Letters"})"}, {"a.pdf", "A"}}},
        {"not asked", false, {{"a.pdf", "A"}}, {{"a.pdf", "A"}}},
        {"a json file of its own", true, {{"a.JSON", "{}"}}, {{"a.JSON", "{}"}}},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a folder of the same name, Letters, with different files in it. A
        // separate parent folder keeps the files of one case out of the next.
        TempDir own;
        fs::create_directory(own.path() / "Letters");
        for (const auto& f : c.files)
            writeFile(own.path() / "Letters" / f.first, f.second);
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc(c.useDirName ? R"({"UseDirName":true})" : "{}"))});
        svc.script(10, {ScriptedService::reply(OK_REPLY)});
        auto dlg = drop(svc, {own.path() / "Letters"});
        ASSERT_TRUE(runToEnd(dlg));
        const auto d = drops(svc);
        ASSERT_EQ(1u, d.size());
        // Names, contents and order are compared as a whole, so an unexpected additional file in
        // the drop fails here as well.
        EXPECT_EQ(c.sent, d[0]);
    }
}

// An empty folder is found out only when its turn comes, unlike an unacceptable type. Of a.pdf,
// b.pdf, Empty and c.pdf the first two have gone by then, c.pdf is given up, and the notification
// still tells of the two that were sent.
TEST_F(DropFilesDlgTest, AnItemThatCannotBeSentStopsTheRestAndTheDropEndsWithTheItemsSent) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(10, {ScriptedService::reply(OK_REPLY)});
    const fs::path empty = folder("Empty", {});
    recorder().answerNext(wxID_OK);
    LogMark mark;
    auto dlg = drop(svc, {file("a.pdf"), file("b.pdf"), empty, file("c.pdf")});
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.pdf"}), dropNames(svc)) << "c.pdf is never sent";
    ASSERT_EQ(1u, recorder().boxes().size());
    const std::string error = "\"" + empty.string() + "\" is empty";
    expectBox(recorder().boxes()[0], "Drop operation failed.\n\n" + error + OTHERS_SENT);
    EXPECT_TRUE(contains(mark.text(), "WARNING:Drop operation failed " + error + "\n"));
    ASSERT_TRUE(notes.waitCount(1));
    EXPECT_EQ("Copy of \"a.pdf\", \"b.pdf\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}

// The box of the item that cannot be sent runs its own event loop, so replies to items sent
// earlier are handled while it is open. The drop must still end afterwards, with its counts right,
// whether those replies confirm or refuse.
TEST_F(DropFilesDlgTest, RepliesHandledWhileTheFailureBoxIsOpenNeverLeaveAnUnsentItemPending) {
    struct Case {
        const char* name;
        std::string first, second;  // the answers to a.pdf and b.pdf
        // One box for the missing file and one more for each refusal, which gives 1, 2 and 3 for
        // the three cases.
        size_t boxes;
        const char* notified;  // null: no notification
    };
    const std::string NO_ROOM = R"({"msg":"No room"})";
    const Case cases[] = {
        {"both confirmed", OK_REPLY, OK_REPLY, 1, "Copy of \"a.pdf\", \"b.pdf\" dropped for upload"},
        {"the second refused", OK_REPLY, NO_ROOM, 2, "Copy of \"a.pdf\" dropped for upload"},
        {"both refused", NO_ROOM, NO_ROOM, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        NotificationRecorder caseNotes;
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc())});
        // A refusal ends its connection, and a drop sent behind it on that
        // connection reaches the service only if it was written whole
        // before the refusal was read: the answer to a.pdf waits until
        // b.pdf has arrived, so that the service always receives both.
        svc.script(10, {ScriptedService::hold(c.first), ScriptedService::reply(c.second)});
        // Answers for the refusals' boxes and for the failure's own box are queued in advance. One
        // too few would leave a box waiting.
        for (size_t i = 0; i < c.boxes; ++i)
            recorder().answerNext(wxID_OK);
        const fs::path missing = dir.path() / "missing.pdf";
        wxWeakRef<DropFilesDlg> dlg;
        // Set up before the drop starts, since its callback has to be in place when the box
        // appears. The lambdas capture dlg by reference and read it only then, after drop() has
        // filled it in.
        WhileBoxOpen open;
        // The failure's box stays open until both replies have been handled.
        // Each sent item is answered once it counts as done or has left the
        // sent part of the list.
        const auto answered = [&] {
            const auto& proc = dlg->replyProc();
            // Starts at 0, with two items sent and none done. Both confirmed gives 2 + (2 - 2),
            // one refused gives 1 + (2 - 1), and both refused gives 0 + (2 - 0), so each case
            // reaches 2 when both replies have been handled.
            return proc->doneCount() + (2 - proc->sent());
        };
        open.next([&] {
            // Both drops must have arrived, with the answer to a.pdf still held, before the hold
            // is released.
            EXPECT_TRUE(loopUntil([&] { return dropNames(svc).size() == 2 && svc.heldCount() == 1; }));
            svc.releaseHeld();
            // The dialog is tested first because the reference may turn null while events are
            // handled, and the count reads through it.
            EXPECT_TRUE(loopUntil([&] { return dlg && answered() == 2; }));
        });
        dlg = drop(svc, {file("a.pdf"), file("b.pdf"), missing, file("c.pdf")});
        ASSERT_TRUE(runToEnd(dlg)) << "the drop must end";
        EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.pdf"}), dropNames(svc));
        ASSERT_EQ(c.boxes, recorder().boxes().size());
        // The refusals' boxes came while the failure's box was open.
        expectBox(recorder().boxes().back(), "Drop operation failed.\n\nItem(s) at \"" + missing.string() +
                                                 "\" is empty or not accessible" + OTHERS_SENT);
        if (c.notified) {
            ASSERT_TRUE(caseNotes.waitCount(1));
            EXPECT_EQ(c.notified, caseNotes.notifications().at(0)["body"].asStringSafe());
        } else {
            // There is nothing to wait for when no notification is expected, so events are handled
            // for a while to give a wrong one time to arrive.
            loopFor(std::chrono::milliseconds(300));
            EXPECT_TRUE(caseNotes.notifications().empty());
        }
    }
}

TEST_F(DropFilesDlgTest, AFirstItemThatCannotBeSentEndsTheDropWithNothingSent) {
    struct Case {
        const char* name;
        // A function, so that the file or folder is created when its case runs and not when the
        // table is built.
        std::function<fs::path()> item;
        std::string error;  // $ stands for the item's path
    };
    // A folder without entries and a folder whose files are all empty give different texts: the
    // first is reported as empty, the second as empty or not accessible.
    const Case cases[] = {
        {"a command-line path that does not exist", [&] { return dir.path() / "nope.pdf"; },
         "Item(s) at \"$\" is empty or not accessible"},
        {"an empty file", [&] { return file("empty.pdf", ""); }, "Item(s) at \"$\" is empty or not accessible"},
        {"an empty folder", [&] { return folder("Nothing", {}); }, "\"$\" is empty"},
        {"a folder of empty files only", [&] { return folder("Blank", {{"a.pdf", ""}}); },
         "Item(s) at \"$\" is empty or not accessible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        const fs::path item = c.item();
        std::string error = c.error;
        error.replace(error.find('$'), 1, item.string());
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc())});
        recorder().answerNext(wxID_OK);
        auto dlg = drop(svc, {item, file("b.pdf")});
        ASSERT_TRUE(runToEnd(dlg));
        EXPECT_EQ((std::vector<int>{4}), tags(svc));
        ASSERT_EQ(1u, recorder().boxes().size());
        expectBox(recorder().boxes()[0], "Drop operation failed.\n\n" + error);
    }
    EXPECT_TRUE(notes.notifications().empty());
}

// An item that was sent and then refused does not stop the drop, in contrast to an item that
// cannot be sent. Move mode shows the result on disk: a.pdf is confirmed and removed, b.pdf stays.
TEST_F(DropFilesDlgTest, ARefusedOrFailedItemIsLeftOutOfTheDropWhichStillEnds) {
    struct Case {
        const char* name;
        ScriptedService::Answer answer;  // for b.pdf
        // An empty text leaves just the fixed head of the message to be compared, which is used
        // where the reply gives no usable message.
        std::string text;                // how the failure's text in the box starts
    };
    // Success needs a proper confirmation. An ok that is the string "yes" counts as a refusal, and
    // a reply that is not a JSON object is reported as a failed request.
    const Case cases[] = {
        {"refused with a message", ScriptedService::reply(R"({"msg":"Service file operation failed."})"),
         "Service file operation failed."},
        {"refused without a message", ScriptedService::reply("{}"), ""},
        {"a reply of the wrong types", ScriptedService::reply(R"({"ok":"yes","msg":7})"), ""},
        {"a reply that is no object", ScriptedService::reply("[true]"), "\"Drop File\" request failed. "},
        {"a reply that is no JSON", ScriptedService::reply("ok!"), "\"Drop File\" request failed. "},
        {"the connection closed", ScriptedService::close(), "\"Drop File\" request failed. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        NotificationRecorder caseNotes;
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc())});
        // The answers are used in the order in which the drops arrive, so a.pdf gets the
        // confirmation and b.pdf the answer under test.
        svc.script(10, {ScriptedService::reply(OK_REPLY), c.answer});
        // Both files are written again for each case, because the case before has moved a.pdf
        // away.
        const fs::path a = file("a.pdf"), b = file("b.pdf");
        recorder().answerNext(wxID_OK);
        LogMark mark;
        auto dlg = drop(svc, {a, b}, DropHow::move);
        ASSERT_TRUE(runToEnd(dlg)) << "the drop ends and the client goes on";
        ASSERT_EQ(1u, recorder().boxes().size());
        expectBoxStarting(recorder().boxes()[0], "Failed to send for upload \"" + b.string() +
                                                     "\"\nPlease contact customer service for help.\n\n" + c.text);
        EXPECT_TRUE(contains(mark.text(), "Ipc \"Drop File\" request failed for \"" + b.string() + "\". " + c.text));
        EXPECT_FALSE(fs::exists(a));
        EXPECT_TRUE(fs::exists(b)) << "nothing is removed for a failed item";
        ASSERT_TRUE(caseNotes.waitCount(1));
        // In move mode the text lacks the words "Copy of", and the failed b.pdf is not named.
        EXPECT_EQ("\"a.pdf\" dropped for upload", caseNotes.notifications().at(0)["body"].asStringSafe());
    }
}

// Without usable settings the drop cannot judge its items, so it ends with a box before any file
// is sent.
TEST_F(DropFilesDlgTest, ASettingsRequestThatFailsAbortsTheDropWithNothingSent) {
    struct Case {
        const char* name;
        // Builds the service when its case runs, so that just one of them exists at a time.
        std::function<std::unique_ptr<ScriptedService>()> svc;
        std::string text;
    };
    // In the first case the service does receive the request and then closes the connection, which
    // is why tag 4 is expected there too. In the third the reply is a valid JSON object, but the
    // number 5 among the ignored extensions makes building the settings fail, and the box says so
    // with a JSON error.
    const Case cases[] = {
        {"service not reachable",
         [] {
             auto svc = std::make_unique<ScriptedService>();
             svc->script(4, {ScriptedService::close()});
             return svc;
         },
         "\"Get Configuration\" request failed. "},
        {"a reply that is no object",
         [] {
             auto svc = std::make_unique<ScriptedService>();
             svc->script(4, {ScriptedService::reply("[]")});
             return svc;
         },
         "\"Get Configuration\" request failed. "},
        {"settings the library cannot build",
         [] {
             auto svc = std::make_unique<ScriptedService>();
             svc->script(4, {ScriptedService::reply(settingsDoc(R"({"IgnoredExtension":["tmp",5]})"))});
             return svc;
         },
         "\"Get Configuration\" request failed. JSON error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        auto svc = c.svc();
        recorder().answerNext(wxID_OK);
        auto dlg = drop(*svc, {file("a.pdf")});
        ASSERT_TRUE(runToEnd(dlg));
        EXPECT_EQ((std::vector<int>{4}), tags(*svc));
        ASSERT_EQ(1u, recorder().boxes().size());
        expectBoxStarting(recorder().boxes()[0],
                          "Drop files operation aborted - service communication failure.\n\n" + c.text);
    }
    // Nobody listening at all.
    recorder().reset();
    // The port is taken from a service that ends with the block, so the number is a real one on
    // which nobody listens any more.
    uint16_t port;
    {
        ScriptedService gone;
        port = gone.port();
    }
    // The drop is started by hand because drop() takes its address from a running service. The
    // host is still the one that drop() set in the loop above.
    ClientSettings::inst().svcPort = std::to_string(port);
    frame = new MainFrame();
    recorder().answerNext(wxID_OK);
    wxArrayString paths;
    paths.Add(path2wxS(file("a.pdf")));
    wxWeakRef<DropFilesDlg> dlg = new DropFilesDlg(frame.get(), paths, DropHow::copy);
    ASSERT_TRUE(runToEnd(dlg));
    ASSERT_EQ(1u, recorder().boxes().size());
    expectBoxStarting(recorder().boxes()[0],
                      "Drop files operation aborted - service communication failure.\n\n\"Get Configuration\" "
                      "request failed. ");
    EXPECT_TRUE(notes.notifications().empty());
}

struct MoveCase {
    const char* name;
    ScriptedService::Answer answer;
    // Runs after the service has received the request and before it confirms, which is the time in
    // which a user could still change the file.
    std::function<void(const fs::path& item)> whileHeld;  // with the reply held back
    bool removed;
};

// A confirmation alone does not allow the removal: the file must also still be as it was when it
// was read. The cases change its content and size, or its time alone, and in both the file must
// stay.
TEST_F(DropFilesDlgTest, MoveModeRemovesOnlyWhatTheServiceConfirmedUnchanged) {
    const auto nothing = [](const fs::path&) {};
    const MoveCase cases[] = {
        {"confirmed", ScriptedService::hold(OK_REPLY), nothing, true},
        {"changed after it was read", ScriptedService::hold(OK_REPLY),
         [](const fs::path& p) { writeFile(p, "content and more"); }, false},
        {"its time changed after it was read", ScriptedService::hold(OK_REPLY),
         [](const fs::path& p) { setMtime(p, 1000000000); }, false},
        {"refused", ScriptedService::hold(R"({"msg":"no"})"), nothing, false},
        {"a transfer failure", ScriptedService::close(), nothing, false},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(settingsDoc())});
        svc.script(10, {c.answer});
        // Creates a.pdf anew for each case. keep.pdf lies beside it and is not part of the drop,
        // so it must survive in each case.
        const fs::path a = file("a.pdf"), keep = file("keep.pdf");
        // The cases in which the file stays get an answer for a box; a confirmed move is expected
        // to run without one.
        if (!c.removed)
            recorder().answerNext(wxID_OK);
        auto dlg = drop(svc, {a}, DropHow::move);
        // The case that closes the connection holds nothing back, so waiting for a held reply
        // there would run into the time limit.
        if (c.answer.act == ScriptedService::Answer::HOLD) {
            ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
            c.whileHeld(a);
            svc.releaseHeld();
        }
        ASSERT_TRUE(runToEnd(dlg));
        EXPECT_EQ(!c.removed, fs::exists(a));
        EXPECT_TRUE(fs::exists(keep));
    }
}

// A folder is removed only when nothing is left in it. From Mixed just a.pdf was sent, so the
// ignored file, the empty file and the ignored subfolder stay, and the folder with them.
TEST_F(DropFilesDlgTest, MoveModeKeepsAFolderThatStillHoldsWhatWasNotSent) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc(R"({"UseDirName":true})"))});
    svc.script(10, {ScriptedService::reply(OK_REPLY)});
    const fs::path whole = folder("Whole", {{"a.pdf", "A"}, {"b.pdf", "B"}});
    const fs::path mixed = folder("Mixed", {{"a.pdf", "A"}, {"notes.tmp", "N"}, {"empty.pdf", ""}});
    fs::create_directory(mixed / "old.tmp");
    auto dlg = drop(svc, {whole, mixed}, DropHow::move);
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_FALSE(fs::exists(whole));
    ASSERT_TRUE(fs::is_directory(mixed));
    // The exact listing also shows that the title file, asked for by UseDirName, is not left
    // behind in the folder.
    EXPECT_EQ((std::set<std::string>{"notes.tmp", "empty.pdf", "old.tmp"}), listing(mixed));
    ASSERT_TRUE(notes.waitCount(1));
    EXPECT_EQ("\"Whole\", \"Mixed\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}

TEST_F(DropFilesDlgTest, ProgressWindowAppearsAfterItsDelayAtTheBottomRightAndHideHidesIt) {
    // As in a drop-only run: a window manager, and the main window (the
    // dialog's parent) iconized.
    WindowManager wm;
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    // Holding the reply keeps the drop unfinished for as long as the test needs the progress
    // window.
    svc.script(10, {ScriptedService::hold(OK_REPLY)});
    // Read before the dialog exists, so the time measured from here is never shorter than the time
    // the dialog itself has waited. Less than the delay by this clock means less by the dialog's
    // clock too.
    const auto started = std::chrono::steady_clock::now();
    auto dlg = drop(svc, {file("a.pdf")});
    frame->ShowWithoutActivating();
    frame->Iconize();
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
    // Hidden for as long as its delay has not passed since the drop began.
    // Read before the clock: a run slowed down (a sanitizer, a loaded
    // machine) may have no time left to look, but never sees a window shown
    // late as one shown early.
    const auto delay = std::chrono::milliseconds(DropFilesDlg::FIRST_TICK_MS);
    const auto margin = std::chrono::milliseconds(300);
    // Ends as soon as the window shows itself, or 300 ms before the delay is over, which leaves
    // time for the check below to fall within the delay.
    loopUntil([&] { return dlg->IsShown() || std::chrono::steady_clock::now() - started >= delay - margin; }, delay);
    const bool shown = dlg->IsShown();
    // On a slow run the delay may already have passed, and a shown window then proves nothing, so
    // the check is skipped.
    if (std::chrono::steady_clock::now() - started < delay) {
        EXPECT_FALSE(shown) << "shown before its delay";
    }
    ASSERT_TRUE(loopUntil([&] { return dlg->IsShown(); }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(DropFilesDlg::FIRST_TICK_MS));

    auto* progressText = dynamic_cast<wxStaticText*>(dlg->FindWindow(DropFilesDlg::ID_PROGRESS_TEXT));
    auto* hideBtn = dynamic_cast<wxButton*>(dlg->FindWindow(DropFilesDlg::ID_HIDE_BTN));
    auto* progressGauge = dynamic_cast<wxGauge*>(dlg->FindWindow(DropFilesDlg::ID_PROGRESS_GAUGE));
    ASSERT_NE(nullptr, progressText);
    ASSERT_NE(nullptr, hideBtn);
    ASSERT_NE(nullptr, progressGauge);
    EXPECT_EQ("Copying Files...", progressText->GetLabel().utf8_string());
    EXPECT_EQ("Hide", hideBtn->GetLabel().utf8_string());
    EXPECT_EQ(DropFilesDlg::ID_HIDE_BTN, hideBtn->GetId());
    EXPECT_EQ(99, progressGauge->GetRange());
    // Positions are compared in pixels converted from dialog units, since the pixel values depend
    // on the dialog's font.
    EXPECT_EQ(dlg->ConvertDialogToPixels(wxPoint(5, 7)), progressText->GetPosition());
    EXPECT_EQ(dlg->ConvertDialogToPixels(wxPoint(100, 5)), hideBtn->GetPosition());
    EXPECT_EQ(dlg->ConvertDialogToPixels(wxPoint(5, 20)), progressGauge->GetPosition());
    // Just the width is laid down; the height of the gauge is left to the toolkit.
    EXPECT_EQ(dlg->ConvertDialogToPixels(wxSize(150, 0)).x, progressGauge->GetSize().x);
    // The client area leaves out the space taken by panels, so the window is expected in the
    // corner of the usable area and not of the whole screen.
    const wxRect area = wxDisplay(0u).GetClientArea();
    EXPECT_EQ(area.GetBottomRight(), dlg->GetScreenRect().GetBottomRight());
    // Every control lies inside the window.
    const wxRect client(wxPoint(0, 0), dlg->GetClientSize());
    for (wxWindow* w : dlg->GetChildren())
        EXPECT_TRUE(client.Contains(w->GetRect()));

    // As a user would: once the window is on the screen (the toolkit maps a
    // new window a moment after it is shown).
    loopFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(dlg->progressTimer()->IsRunning()) << "the gauge pulses";
    // A look at it, with QUODRA_UI_SHOTS set.
    saveShot(dlg.get(), "DropFilesDlg-progress");
    wxCommandEvent hide(wxEVT_BUTTON, DropFilesDlg::ID_HIDE_BTN);
    hide.SetEventObject(hideBtn);
    // The event is handed straight to the button and handled before the call returns, so the
    // checks below need no event loop in between.
    hideBtn->ProcessWindowEvent(hide);
    EXPECT_FALSE(dlg->IsShown());
    // Hiding also removes the three controls, so the pointers fetched above must not be used from
    // here on.
    EXPECT_EQ(nullptr, dlg->FindWindow(DropFilesDlg::ID_PROGRESS_GAUGE));
    EXPECT_EQ(nullptr, dlg->FindWindow(DropFilesDlg::ID_HIDE_BTN));
    EXPECT_EQ(nullptr, dlg->FindWindow(DropFilesDlg::ID_PROGRESS_TEXT));
    // Longer than the first delay: if hiding had left the timer able to show the window again, it
    // would have done so by then.
    loopFor(std::chrono::milliseconds(DropFilesDlg::FIRST_TICK_MS + 200));
    EXPECT_FALSE(dlg->IsShown()) << "the progress window came back";

    svc.releaseHeld();
    ASSERT_TRUE(runToEnd(dlg));
    ASSERT_TRUE(notes.waitCount(1)) << "the hidden drop still notifies";
    EXPECT_EQ("Copy of \"a.pdf\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}

// noUI suppresses boxes and notifications but not the progress window. The first item would
// normally bring a notification and the refused second one a box, so both are put to the test in
// one drop.
TEST_F(DropFilesDlgTest, WithoutWindowsNoBoxOrNotificationButASlowDropStillShowsItsProgress) {
    wxGetApp().noUI = true;
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(10, {ScriptedService::hold(OK_REPLY), ScriptedService::reply("{}")});
    auto dlg = drop(svc, {file("a.pdf"), file("b.pdf")});
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
    ASSERT_TRUE(loopUntil([&] { return dlg && dlg->IsShown(); }, std::chrono::seconds(5)));
    svc.releaseHeld();
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_TRUE(recorder().boxes().empty());
    loopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(notes.notifications().empty());

    // Nor for a refusal before sending.
    ScriptedService unregistered;
    // A refusal by the settings takes another way to its box than a refused item, so it is tried
    // separately, with a new service and a new main window.
    unregistered.script(4, {ScriptedService::reply(settingsDoc(R"({"AccountId":""})"))});
    auto dlg2 = drop(unregistered, {file("c.pdf")});
    ASSERT_TRUE(runToEnd(dlg2));
    EXPECT_TRUE(recorder().boxes().empty());
}

// Move mode makes a late effect visible: if the confirmation were still acted on after the window
// was closed, a.pdf would be gone.
TEST_F(DropFilesDlgTest, ClosingTheWindowEndsTheDropAndLaterAnswersChangeNothing) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(settingsDoc())});
    svc.script(10, {ScriptedService::hold(OK_REPLY)});
    const fs::path a = file("a.pdf");
    auto dlg = drop(svc, {a}, DropHow::move);
    ASSERT_TRUE(loopUntil([&] { return svc.heldCount() == 1; }));
    // A weak pointer, so that the test does not itself keep the processor alive and can see that
    // it has ended.
    std::weak_ptr<DropFilesDlg::SvcReplyProc> proc = dlg->replyProc();
    dlg->Close();
    // Releasing lets the proxy end gracefully; its reply reaches a processor
    // whose dialog has gone.
    svc.releaseHeld();
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_TRUE(proc.expired());
    EXPECT_TRUE(fs::exists(a)) << "nothing is removed after the dialog ended";
    loopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(notes.notifications().empty());
    EXPECT_TRUE(recorder().boxes().empty());
}

// With no items there is nothing to check or send, so not even the settings are asked for.
TEST_F(DropFilesDlgTest, AnEmptyListEndsTheDialogAtOnceWithoutAnyRequest) {
    ScriptedService svc;
    ClientSettings::inst().svcPort = svc.portText();
    frame = new MainFrame();
    wxWeakRef<DropFilesDlg> dlg = new DropFilesDlg(frame.get(), wxArrayString(), DropHow::copy);
    ASSERT_TRUE(runToEnd(dlg));
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(recorder().boxes().empty());
}

// ---- drop-only runs of the program -------------------------------------------------

class DropOnlyRunTest : public ::testing::Test {
protected:
    static std::string exe() { return std::string(QUODRA_BIN_DIR) + "/QuodraUI"; }

    // The client's settings go beside the service's, under the root that runClient passes as
    // QUODRA_ROOT; this is how the program finds the port. The service is not started here, so
    // that a test can still change its settings first.
    void SetUp() override {
        fs::create_directories(svc.settingsPath().parent_path());
        writeFile(svc.settingsPath().parent_path() / "QuodraUIConfig.json",
                  R"({"svcPort":")" + std::to_string(svc.ipcPort) + R"(","preInitTrace":true})");
    }

    void startService() {
        svc.start();
        // The client is started only after this line is in the log, so that a drop does not meet a
        // service that is still starting.
        ASSERT_TRUE(svc.waitLog("Svc running"));
    }

    // Runs the client with `args` on the test's display, the service's root
    // and (unless `bus` is false) the notification recorder's bus, and
    // returns once it has ended by itself (or after the limit).
    ChildResult runClient(const std::vector<std::string>& args, bool bus = true) {
        // The client's surroundings are spelled out here, with the test's own home folder and
        // display, so that the result does not depend on the desktop of the user running the
        // tests.
        std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "HOME=" + home.str(),
                                     "QUODRA_ROOT=" + svc.root.str(),
                                     "LC_ALL=C.UTF-8",
                                     "NO_AT_BRIDGE=1",
                                     "GDK_BACKEND=x11",
                                     "GSETTINGS_BACKEND=memory",
                                     "XDG_RUNTIME_DIR=" + home.str(),
                                     "DISPLAY=" + GuiEnv::current->display()};
        // Without the recorder's bus: an address nobody listens at, so that
        // no bus is started for the client either.
        env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") +
                      (bus ? getenv("DBUS_SESSION_BUS_ADDRESS") : "unix:path=" + (home.path() / "no-bus").string()));
        std::vector<std::string> argv{exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess proc(argv, env);
        // The time limit ends a client that hangs, for instance at a box nobody answers.
        // expectEndedByItself then reports it through timedOut.
        return proc.finish(std::chrono::seconds(60));
    }

    std::string clientLog() const { return readFile(svc.root.path() / "var/log/Velmo/QuodraUI.log"); }

    // Waits until the server holds sessions with these file names between
    // them; returns the names it holds.
    std::multiset<std::string> delivered(const std::multiset<std::string>& expected) {
        // A multiset, because the same name may occur in more than one session. How the files are
        // spread over the sessions is not compared.
        std::multiset<std::string> names;
        waitUntil(
            [&] {
                // Rebuilt from nothing on each pass; otherwise names from an earlier look would be
                // counted twice.
                names.clear();
                for (const json::Object& s : svc.keptSessions())
                    for (const std::string& n : SvcProcess::fileNames(s))
                        names.insert(n);
                return names == expected;
            },
            std::chrono::seconds(30));
        // After a timeout this is what was last seen, so the caller's comparison shows which names
        // are missing or too many.
        return names;
    }

    // The content the server holds for `name`.
    std::string storedContent(const std::string& name) {
        // Returns the content of the first match, so a name should be used once per test. An
        // unknown name gives an empty string, which fails against the expected content.
        for (const json::Object& s : svc.keptSessions())
            for (const std::string& n : SvcProcess::fileNames(s))
                if (n == name)
                    return readFile(svc.server.stored(s["session_id"].asStringSafe(), n));
        return std::string();
    }

    static void expectEndedByItself(const ChildResult& r) {
        EXPECT_FALSE(r.timedOut) << "the drop-only run did not end by itself";
        EXPECT_TRUE(r.exited) << r.err;
        // A drop the service refused also ends with exit code 0; the failure is told by the log,
        // not by the exit code.
        EXPECT_EQ(0, r.exitCode) << r.err;
    }

    WindowManager wm;
    NotificationRecorder notes;
    // UseDirName is on for these runs, so a dropped folder is sent with a title file in addition
    // to its own files.
    SvcProcess svc{R"({"UseDirName":true})"};
    TempDir home;
    TempDir files;
};

TEST_F(DropOnlyRunTest, CopyOfTwoFilesIsDeliveredNotifiedAndTheFilesStay) {
    startService();
    const fs::path a = files.path() / "a.pdf", b = files.path() / "b.pdf";
    writeFile(a, "%PDF-1.4 first");
    writeFile(b, "%PDF-1.4 second");
    const ChildResult r = runClient({a.string(), b.string()});
    expectEndedByItself(r);
    // The client ends once the service has taken the files, and the delivery to the server may
    // come later. That is why the names are waited for here.
    EXPECT_EQ((std::multiset<std::string>{"a.pdf", "b.pdf"}), delivered({"a.pdf", "b.pdf"}));
    EXPECT_EQ("%PDF-1.4 first", storedContent("a.pdf"));
    ASSERT_TRUE(notes.waitCount(1));
    const json::Object n = notes.notifications().at(0);
    EXPECT_EQ(TITLE, n["summary"].asStringSafe());
    EXPECT_EQ("Copy of \"a.pdf\", \"b.pdf\" dropped for upload", n["body"].asStringSafe());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(contains(clientLog(), "Sending for upload 2 dropped path(s):"));
}

// The file and the folder's two letters make three names, and the title file made for Letters is
// the fourth. That one never existed on disk, so its content is checked at the server.
TEST_F(DropOnlyRunTest, MovedFileAndTitledFolderAreGoneAfterTheServicesOk) {
    startService();
    const fs::path a = files.path() / "a.pdf", letters = files.path() / "Letters";
    writeFile(a, "%PDF-1.4 first");
    fs::create_directory(letters);
    writeFile(letters / "l1.pdf", "%PDF-1.4 letter one");
    writeFile(letters / "l2.pdf", "%PDF-1.4 letter two");
    const ChildResult r = runClient({"-m", a.string(), letters.string()});
    expectEndedByItself(r);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(letters));
    EXPECT_EQ((std::multiset<std::string>{"a.pdf", "l1.pdf", "l2.pdf", "set_title.json"}),
              delivered({"a.pdf", "l1.pdf", "l2.pdf", "set_title.json"}));
    EXPECT_EQ(R"({"title":"Letters"})", storedContent("set_title.json"));
    ASSERT_TRUE(notes.waitCount(1));
    EXPECT_EQ("\"a.pdf\", \"Letters\" dropped for upload", notes.notifications().at(0)["body"].asStringSafe());
}

// Both files are refused by the service itself and must stay despite move mode.
TEST_F(DropOnlyRunTest, MovedFilesStayWhenTheServiceRefusesThem) {
    // An incoming "folder" that is a file: the service cannot place a drop.
    const fs::path notAFolder = files.path() / "incoming";
    writeFile(notAFolder, "x");
    // Written before the service starts, so that it runs with this folder from the beginning.
    svc.writeSettings(R"({"ReceiveFolder":")" + notAFolder.string() + R"("})");
    startService();
    const fs::path a = files.path() / "a.pdf", b = files.path() / "b.pdf";
    writeFile(a, "%PDF-1.4 first");
    writeFile(b, "%PDF-1.4 second");
    // Started with -noui because nobody could answer a failure's box in the child process, and the
    // run would not end by itself.
    const ChildResult r = runClient({"-m", "-noui", a.string(), b.string()});
    expectEndedByItself(r);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    const std::string log = clientLog();
    EXPECT_TRUE(contains(log, "Ipc \"Drop File\" request failed for \"" + a.string() + "\""));
    // The second file is tried although the first was refused, so the log must name both.
    EXPECT_TRUE(contains(log, "Ipc \"Drop File\" request failed for \"" + b.string() + "\""));
    EXPECT_TRUE(notes.notifications().empty());
}

// A missing notification service must neither hold up the run nor change the drop; it leaves a
// trace line in the client's log, and the file still reaches the server.
TEST_F(DropOnlyRunTest, WithoutANotificationServiceTheDropStillCompletesAndSaysSo) {
    startService();
    const fs::path a = files.path() / "a.pdf";
    writeFile(a, "%PDF-1.4 first");
    const ChildResult r = runClient({a.string()}, false);
    expectEndedByItself(r);
    EXPECT_TRUE(contains(clientLog(), "TRACE:Drop notification not shown: no desktop notification service answered"))
        << clientLog();
    EXPECT_EQ((std::multiset<std::string>{"a.pdf"}), delivered({"a.pdf"}));
}

}  // namespace
