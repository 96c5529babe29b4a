// Move mode keeps a confirmed file whose bytes may not be the ones the
// service got, even when the change left no trace a quick look would see:
// the file grew between the request's preparation and its record (the
// request carries the old size), or it was rewritten at its size with its
// old modification time put back (only the change time tells).

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileDropCmd.h"
#include "MovedItem.h"
#include "Settings.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

Settings pdfSettings() {
    const std::string doc = R"({"AccountId":"TESTACCT","SpoolerId":101,"KeyId":1,"PublicKey":"PUBKEY",)"
                            R"("SrvFileExts":["pdf"],"IgnoredExtension":["tmp"]})";
    return Settings(json::strToObject(doc.data(), doc.size()));
}

struct stat statOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(p.c_str(), &st)) << p;
    return st;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes the file anew in place at its size, then puts its access and
// modification times back, until its change time differs from the one it
// had (the clock that stamps it may not have moved on yet).
void rewriteKeepingItsTimes(const fs::path& p) {
    const struct stat before = statOf(p);
    const std::string content(static_cast<size_t>(before.st_size), 'X');
    ASSERT_TRUE(waitUntil(
        [&] {
            writeFile(p, content);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(0, ::utimensat(AT_FDCWD, p.c_str(), times, 0));
            return !sameTime(statOf(p).st_ctim, before.st_ctim);
        },
        std::chrono::seconds(10)));
    const struct stat after = statOf(p);
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(before.st_size, after.st_size);
    ASSERT_TRUE(sameTime(before.st_mtim, after.st_mtim));
}

void append(const fs::path& p) {
    std::ofstream(p.string(), std::ios::binary | std::ios::app) << " and more";
}

struct Case {
    const char* name;
    std::function<void(const fs::path&)> beforeRecord;  // after the request was prepared
    std::function<void(const fs::path&)> afterRecord;
    bool removed;
};

}  // namespace

TEST(MovedItemKeeps, AFileChangedUnseenSinceTheRequestWasPreparedIsKept) {
    const auto none = [](const fs::path&) {};
    const Case cases[] = {
        {"unchanged", none, none, true},
        {"grown after the request was prepared", append, none, false},
        {"rewritten at its size with its times put back", none, rewriteKeepingItsTimes, false},
    };
    const Settings settings = pdfSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path file = dir.path() / "a.pdf";
        writeFile(file, "content");
        Ipc::FileDrop cmd(nullptr, file);
        ASSERT_TRUE(cmd.prepareReq());
        c.beforeRecord(file);
        const MovedItem sent(file, cmd.files);
        c.afterRecord(file);
        sent.removeConfirmed(settings);
        EXPECT_EQ(!c.removed, fs::exists(file));
    }
}
