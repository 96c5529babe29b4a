// What move mode removes once the service has confirmed an item: only the
// files sent and unchanged since, a folder only when nothing is left in
// it, and a failed removal only as a warning.

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "DropFilesDlg.h"
#include "FileDropCmd.h"
#include "FileFacts.h"
#include "LogMark.h"
#include "LogText.h"
#include "MovedItem.h"
#include "Settings.h"
#include "TempDir.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

// A system root, and so a log, of this process's own: the tests read what
// they wrote to the log (LogMark), and each runs in a process of its own
// beside the others.
const boost::filesystem::path& g_root = useTempRoot();

// A registered node's settings.
Settings settingsOf() {
    const std::string text = R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                             R"("SrvFileExts":["pdf","csv","json"],"IgnoredExtension":["noqd","tmp"]})";
    return Settings(json::strToObject(text.data(), text.size()));
}

// What a file drop of `item` sends, recorded as the dialog records it.
MovedItem recordSent(const fs::path& item, const std::string& title = std::string()) {
    Ipc::FileDrop cmd(nullptr, item);
    if (!title.empty())
        cmd.addMemFile(DropFilesDlg::TITLE_FILE, title);
    EXPECT_TRUE(cmd.prepareReq());
    return MovedItem(item, cmd.files);
}

struct FileChangeCase {
    const char* name;
    std::function<void(const fs::path&)> change;  // after the file was read
    bool removed;
};

TEST(MovedItemTest, AConfirmedFileGoesOnlyWhileItIsStillTheFileThatWasRead) {
    const FileChangeCase cases[] = {
        {"unchanged", [](const fs::path&) {}, true},
        {"appended to", [](const fs::path& p) { writeFile(p, "content plus"); }, false},
        {"rewritten with the same size",
         [](const fs::path& p) {
             writeFile(p, "CONTENT");
             setMtime(p, time(nullptr) + 60);
         },
         false},
        {"only its modification time set back", [](const fs::path& p) { setMtime(p, 1000000000); }, false},
        {"replaced by another file of the same size and time",
         [](const fs::path& p) {
             struct stat st;
             ASSERT_EQ(0, stat(p.c_str(), &st));
             const fs::path other = p.parent_path() / "other";
             writeFile(other, "CONTENT");
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), times, 0));
             fs::rename(other, p);
         },
         false},
    };
    const Settings settings = settingsOf();
    for (const FileChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "a.pdf";
        writeFile(file, "content");
        const MovedItem sent = recordSent(file);
        c.change(file);
        LogMark mark;
        sent.removeConfirmed(settings);
        EXPECT_EQ(!c.removed, fs::exists(file));
        if (!c.removed) {
            EXPECT_TRUE(contains(mark.text(), "File drop kept \"" + file.string() + "\""));
        }
        EXPECT_FALSE(contains(mark.text(), "WARNING:")) << mark.text();
    }
}

struct FolderCase {
    const char* name;
    std::function<void(const fs::path&)> before;  // before the request is built
    std::function<void(const fs::path&)> after;   // after the files were read
    std::set<std::string> left;                    // empty: the folder is gone
};

TEST(MovedItemTest, AConfirmedFolderLosesWhatWasSentAndGoesOnlyWhenNothingIsLeft) {
    const auto none = [](const fs::path&) {};
    const FolderCase cases[] = {
        {"every file sent", none, none, {}},
        {"a skipped sub-folder", [](const fs::path& d) { fs::create_directory(d / "old.tmp"); }, none, {"old.tmp"}},
        {"a file of an ignored type", [](const fs::path& d) { writeFile(d / "notes.tmp", "N"); }, none,
         {"notes.tmp"}},
        {"a skipped empty file", [](const fs::path& d) { writeFile(d / "empty.pdf", ""); }, none, {"empty.pdf"}},
        {"a file changed after it was read", none, [](const fs::path& d) { writeFile(d / "a.pdf", "AAA"); },
         {"a.pdf"}},
        {"a file added after the request was built", none, [](const fs::path& d) { writeFile(d / "c.pdf", "C"); },
         {"c.pdf"}},
    };
    const Settings settings = settingsOf();
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir.path() / "Letters";
        fs::create_directory(folder);
        writeFile(folder / "a.pdf", "A");
        writeFile(folder / "b.pdf", "B");
        c.before(folder);
        const MovedItem sent = recordSent(folder, R"({"title":"Letters"})");
        c.after(folder);
        LogMark mark;
        sent.removeConfirmed(settings);
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(folder));
        } else {
            ASSERT_TRUE(fs::is_directory(folder));
            EXPECT_EQ(c.left, listing(folder));
            EXPECT_TRUE(contains(mark.text(), "File drop kept the folder \"" + folder.string() + "\""));
        }
        EXPECT_FALSE(contains(mark.text(), "WARNING:")) << mark.text();
        // The in-memory title file never names a local file.
        EXPECT_FALSE(contains(mark.text(), "set_title.json"));
    }
}

TEST(MovedItemTest, AFileAlreadyGoneIsNoErrorAndAFailedRemovalIsAWarning) {
    TempDir dir;
    const fs::path file = dir.path() / "a.pdf";
    writeFile(file, "content");
    MovedItem gone = recordSent(file);
    fs::remove(file);
    {
        LogMark mark;
        gone.removeConfirmed(settingsOf());
        EXPECT_EQ("", mark.text());
    }
    // A folder replaced by a file of its name cannot be removed as a folder.
    const fs::path folder = dir.path() / "Letters";
    fs::create_directory(folder);
    writeFile(folder / "a.pdf", "A");
    MovedItem sent = recordSent(folder);
    fs::remove_all(folder);
    writeFile(folder, "not a folder");
    LogMark mark;
    sent.removeConfirmed(settingsOf());
    EXPECT_TRUE(contains(mark.text(),
                         "WARNING:File drop failed to remove the local file after sending it to the service. "))
        << mark.text();
    EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
