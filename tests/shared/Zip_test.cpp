/*
 * Checks Zip and Unzip by packing files and memory into archives in a temporary folder, then
 * examining the result from three sides: the raw header fields, the unzip program and the Unzip
 * class. An archive is complete only after close(), which writes the central directory, so the
 * tests close the Zip before they read the file. Failures are compared by the exact text of the
 * ZipExc thrown. Some tests change state of the whole process, such as the zip64 threshold, the
 * umask or the file size limit.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "FileFacts.h"
#include "Unzip.h"
#include "Zip.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "TestData.h"

namespace fs = boost::filesystem;
using Compress::Unzip;
using Compress::Zip;
using Compress::ZipExc;

using qdtest::randomBytes;

namespace {

// What the archive's own records say about one entry.
struct Record {
    std::string name;
    unsigned method, time, date;
    uint32_t externalAttr;
    size_t centralCrcAt, localCrcAt;  // file offsets of the two CRC fields
    bool localZip64;                  // zip64 extra field in the local header
};

// The casts keep bytes from 0x80 up from turning negative where char is signed. The low byte comes
// first: 50 4B reads as 0x4B50.
unsigned le16(const std::string& z, size_t at) {
    return static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8;
}
uint32_t le32(const std::string& z, size_t at) {
    // The upper half is widened to 32 bits before the shift, so that its top bit does not land in
    // the sign of an int.
    return le16(z, at) | static_cast<uint32_t>(le16(z, at + 2)) << 16;
}

bool hasZip64Extra(const std::string& z, size_t extra, size_t len) {
    // An extra field is a chain of blocks, each with a 2-byte id, a 2-byte size and then the data.
    // A block with size 16 moves p on by 20. The loop ends when no whole block header is left.
    for (size_t p = extra; p + 4 <= extra + len; p += 4 + le16(z, p + 2))
        if (le16(z, p) == 0x0001)
            return true;
    return false;
}

// Reads the central directory of an archive without zip64 end records.
std::vector<Record> records(const fs::path& archive) {
    std::string z = qdtest::readFile(archive);
    // The search runs from the end because the end record comes last, and the same four bytes
    // could also occur by chance in packed data.
    size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(std::string::npos, eocd);
    std::vector<Record> out;
    // EXPECT does not stop the function, so this return keeps the offsets below from being
    // computed from npos.
    if (eocd == std::string::npos)
        return out;
    unsigned count = le16(z, eocd + 10);
    size_t p = le32(z, eocd + 16);
    for (unsigned i = 0; i < count; ++i) {
        // The signature of a central header; a wrong step from the entry before would show here.
        EXPECT_EQ(0x02014b50u, le32(z, p));
        Record r;
        r.method = le16(z, p + 10);
        r.time = le16(z, p + 12);
        r.date = le16(z, p + 14);
        r.centralCrcAt = p + 16;
        unsigned nameLen = le16(z, p + 28), extraLen = le16(z, p + 30), commentLen = le16(z, p + 32);
        r.externalAttr = le32(z, p + 38);
        size_t local = le32(z, p + 42);
        r.name = z.substr(p + 46, nameLen);
        r.localCrcAt = local + 14;
        // The local extra field follows 30 fixed bytes and the name, whose length is taken from
        // the local header itself. For an entry named "at" it starts at local + 32.
        r.localZip64 = hasZip64Extra(z, local + 30 + le16(z, local + 26), le16(z, local + 28));
        out.push_back(r);
        // A central header is 46 fixed bytes plus its three variable parts, so "a.txt" without
        // extra field or comment takes 51.
        p += 46 + nameLen + extraLen + commentLen;
    }
    return out;
}

// `unzip -t` of the archive: true when it finds no error.
bool unzipTestPasses(const fs::path& archive, std::string* output = nullptr) {
    int status = -1;
    std::string out = qdtest::runShell("unzip -t " + qdtest::shellQuoted(archive) + " 2>&1", &status);
    if (output)
        *output = out;
    // Both the exit status and the message must agree before the archive counts as good.
    return status == 0 && out.find("No errors detected") != std::string::npos;
}

// Runs fn and returns the message of the ZipExc it throws, or "" when it throws nothing. An
// exception of another type passes through and fails the test.
template <class F>
std::string zipError(F fn) {
    try {
        fn();
    } catch (const ZipExc& e) {
        return e.what();
    }
    return "";
}

std::string q(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

}  // namespace

// A folder tree with an empty file, an empty folder, files over the 1 MiB
// copy buffer and one entry with zip64 information (the threshold lowered: a
// source over 4 GiB takes too long to pack and test here) passes unzip -t and
// reads back whole.
TEST(Zip, FolderTreeArchivePassesUnzipAndReadsBack) {
    qdtest::TempDir dir;
    fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "dir/sub");
    fs::create_directories(tree / "emptydir");
    // The sizes sit around the limits: c.bin has 3145745 bytes, three full copy buffers and 17
    // bytes more, while d.bin fills one buffer exactly.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha"},
        {"empty.txt", ""},
        {"dir/b.txt", std::string(100000, 'b')},
        {"dir/sub/c.bin", randomBytes(3 * 1048576 + 17, 3)},
        {"dir/sub/d.bin", randomBytes(1048576, 4)},
    };
    for (const auto& f : files)
        qdtest::writeFile(tree / f.first, f.second);

    // The limit becomes 2097152 bytes, which among these files only c.bin exceeds. It is a static
    // member, so it holds for every Zip in the process.
    Zip::zip64From = 2 * 1048576;
    fs::path archive = dir.path() / "tree.zip";
    std::vector<std::string> added;
    {
        Zip zip(archive, -1);
        std::vector<fs::path> paths{fs::recursive_directory_iterator(tree), fs::recursive_directory_iterator()};
        // Directory iteration has no fixed order; sorting gives the entries a known one.
        std::sort(paths.begin(), paths.end());
        for (const fs::path& p : paths) {
            std::string rel = p.lexically_relative(tree).string();
            if (fs::is_regular_file(p)) {
                zip.addFile(rel, p);
                added.push_back(rel);
            } else if (fs::is_empty(p)) {
                // An entry for a folder is a name ending in a slash, with no data. Folders that
                // contain something get none, as the paths of their files already imply them.
                zip.addFileFromData(rel + "/", nullptr, 0);
                added.push_back(rel + "/");
            }
        }
        zip.close();
    }

    std::string out;
    EXPECT_TRUE(unzipTestPasses(archive, &out)) << out;

    std::vector<Record> recs = records(archive);
    // Fatal on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(added.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        const Record& r = recs[i];
        EXPECT_EQ(added[i], r.name);
        // Method 8 is deflate, expected for the empty file and the folder entry too.
        EXPECT_EQ(8u, r.method) << r.name;
        // No time stamp and no file attributes.  (minizip itself may mark an
        // entry as text in its internal attributes.)
        EXPECT_EQ(0u, r.time | r.date | r.externalAttr) << r.name;
        EXPECT_EQ(r.name == "dir/sub/c.bin", r.localZip64) << r.name;
    }

    Unzip unzip(archive);
    for (const auto& f : files)
        EXPECT_EQ(f.second, unzip.getExistingFileStrData(f.first)) << f.first;
    EXPECT_EQ("", unzip.getExistingFileStrData("emptydir/"));
    EXPECT_EQ(added, unzip.filePathsWithPrefix(""));
    // This prefix selects the names without any folder part, so "emptydir/" is left out.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "empty.txt"}), unzip.filePathsWithPrefix(Unzip::ROOT_FILES_PREFIX));
    EXPECT_EQ((std::vector<std::string>{"dir/sub/c.bin", "dir/sub/d.bin"}), unzip.filePathsWithPrefix("dir/sub/"));
    EXPECT_TRUE(unzip.filePathsWithPrefix("nothing/").empty());
}

TEST(Zip, Zip64ExactlyFromTheThreshold) {
    // Checks the starting value, 2^32 - 1, and so has to run before anything in the process
    // assigns another.
    EXPECT_EQ(4294967295u, Zip::zip64From);
    Zip::zip64From = 1000;
    qdtest::TempDir dir;
    // 999 and 1000 bytes lie on either side of the limit, which shows that a source of exactly the
    // threshold size already gets the zip64 field.
    qdtest::writeFile(dir.path() / "below", std::string(999, 'x'));
    qdtest::writeFile(dir.path() / "at", std::string(1000, 'y'));
    fs::path archive = dir.path() / "z.zip";
    Zip zip(archive, 9);
    zip.addFile("below", dir.path() / "below");
    zip.addFile("at", dir.path() / "at");
    zip.addFileFromData("data", std::string(2000, 'z').data(), 2000);
    zip.close();

    std::vector<Record> recs = records(archive);
    ASSERT_EQ(3u, recs.size());
    EXPECT_FALSE(recs[0].localZip64);
    EXPECT_TRUE(recs[1].localZip64);
    EXPECT_FALSE(recs[2].localZip64);  // from memory: never zip64
    EXPECT_TRUE(unzipTestPasses(archive));
    EXPECT_EQ(std::string(1000, 'y'), Unzip(archive).getExistingFileStrData("at"));
}

TEST(Zip, AddingToAnExistingArchiveKeepsItsEntries) {
    qdtest::TempDir dir;
    fs::path archive = dir.path() / "z.zip";
    {
        Zip zip(archive, -1);
        zip.addFileFromData("old.txt", "old", 3);
        zip.close();
    }
    {
        // Opening a path that already holds an archive appends to it, so the old entry stays and
        // comes first in the listing.
        Zip zip(archive, -1);
        zip.addFileFromData("new.txt", "new", 3);
        zip.close();
    }
    EXPECT_TRUE(unzipTestPasses(archive));
    Unzip unzip(archive);
    EXPECT_EQ((std::vector<std::string>{"old.txt", "new.txt"}), unzip.filePathsWithPrefix(""));
    EXPECT_EQ("old", unzip.getExistingFileStrData("old.txt"));
    EXPECT_EQ("new", unzip.getExistingFileStrData("new.txt"));
}

TEST(Zip, AddingNotThroughALinkTakesOnlyARegularFileItself) {
    qdtest::TempDir dir;
    const fs::path file = dir.path() / "doc.pdf";
    qdtest::writeFile(file, "the document");
    fs::create_symlink(file, dir.path() / "link.pdf");
    // A plain blocking open of a FIFO for reading waits for a writer, so an add that opened it
    // that way would hang here instead of failing.
    ASSERT_EQ(0, ::mkfifo((dir.path() / "fifo.pdf").c_str(), 0600));

    const fs::path archive = dir.path() / "a.zip";
    Zip zip(archive, -1);
    zip.addFileNotThroughLink("doc.pdf", file);
    for (const char* name : {"link.pdf", "fifo.pdf", "missing.pdf"}) {
        try {
            zip.addFileNotThroughLink(name, dir.path() / name);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << name << " was added";
        } catch (const ZipExc& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Zip failed to open file")) << e.what();
        }
    }
    // The three refused sources leave the archive usable: it still closes, with doc.pdf as its
    // single entry.
    zip.close();
    Unzip unzip(archive);
    EXPECT_EQ((std::vector<std::string>{"doc.pdf"}), unzip.filePathsWithPrefix(""));
    EXPECT_EQ("the document", unzip.getExistingFileStrData("doc.pdf"));
}

TEST(Zip, AddFilesInDirTakesTopLevelFilesUntilStopped) {
    qdtest::TempDir dir;
    fs::path src = dir.path() / "src";
    fs::create_directories(src / "sub");
    // Each file contains its own name, so the "x1" read back from "p/link" shows that this call
    // follows links to regular files.
    for (const char* name : {"x1", "x2", "x3"})
        qdtest::writeFile(src / name, name);
    qdtest::writeFile(src / "sub/deep", "deep");
    fs::create_symlink(src / "x1", src / "link");
    // A link to nothing is passed over without an error, and so is the subfolder with its file.
    fs::create_symlink(src / "gone", src / "dangling");

    fs::path all = dir.path() / "all.zip";
    {
        Zip zip(all, -1);
        // An empty function means there is nobody to ask, and all files are taken.
        EXPECT_TRUE(zip.addFilesInDir(src, "p/", std::function<bool()>()));
        zip.close();
    }
    std::vector<std::string> names = Unzip(all).filePathsWithPrefix("");
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"p/link", "p/x1", "p/x2", "p/x3"}), names);
    EXPECT_EQ("x1", Unzip(all).getExistingFileStrData("p/link"));

    fs::path one = dir.path() / "one.zip";
    {
        Zip zip(one, -1);
        int asked = 0;
        // The callback's false ends the run after one file, and the call returns false to tell
        // that it was stopped.
        EXPECT_FALSE(zip.addFilesInDir(src, "", [&] { ++asked; return false; }));
        EXPECT_EQ(1, asked);
        zip.close();
    }
    // Only the count is checked, since directory order decides which file came first.
    EXPECT_EQ(1u, Unzip(one).filePathsWithPrefix("").size());
}

TEST(Zip, FailuresNameWhatFailed) {
    qdtest::TempDir dir;
    fs::path notZip = dir.path() / "not.zip";
    // 4000 bytes with no zip records in them: neither class accepts the file, and Zip does not
    // start a new archive in its place.
    qdtest::writeFile(notZip, std::string(4000, 'n'));
    fs::path archive = dir.path() / "z.zip";
    fs::create_directories(dir.path() / "folder");

    EXPECT_EQ("Failed to open zip file " + q(notZip), zipError([&] { Zip z(notZip, -1); }));
    EXPECT_EQ("Failed to open unzip file " + q(notZip), zipError([&] { Unzip u(notZip); }));

    Zip zip(archive, -1);
    EXPECT_EQ("Zip failed to open file " + q(dir.path() / "missing") + " to add as \"m\"",
              zipError([&] { zip.addFile("m", dir.path() / "missing"); }));
    // A failed add does not spoil the archive; later entries can still go in.
    zip.addFileFromData("kept", "k", 1);
    zip.close();
    // A second close() does nothing, whereas adding after close() is an error.
    EXPECT_NO_THROW(zip.close());
    EXPECT_EQ("Zip failed to add file \"late\"", zipError([&] { zip.addFileFromData("late", "l", 1); }));

    Unzip unzip(archive);
    EXPECT_EQ("Unzip could not find \"existing\" file \"nope\"", zipError([&] { unzip.getExisitingFileData("nope"); }));
    // Names are matched exactly, case included.
    EXPECT_EQ("Unzip could not find \"existing\" file \"KEPT\"", zipError([&] { unzip.getExisitingFileData("KEPT"); }));
}

// A source that opens but cannot be read must not end up as a short entry
// that looks complete.
TEST(Zip, UnreadableSourceIsAnError) {
    qdtest::TempDir dir;
    // On Linux a folder can be opened for reading, but reading from it fails, which is just the
    // case needed here.
    fs::create_directories(dir.path() / "folder");
    Zip zip(dir.path() / "z.zip", -1);
    EXPECT_EQ("Zip failed to read file " + q(dir.path() / "folder") + " to add as \"f\"",
              zipError([&] { zip.addFile("f", dir.path() / "folder"); }));
}

// A write that fails while the central directory goes out (here: the file
// size limit, as a full disk would) is reported by close().
TEST(Zip, CloseReportsAWriteFailure) {
    qdtest::TempDir dir;
    fs::path archive = dir.path() / "z.zip";
    Zip zip(archive, -1);
    zip.addFileFromData("entry", nullptr, 0);  // local header: 35 bytes

    // By default this signal ends the process. Ignored, it lets the write past the limit fail with
    // an error that close() can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct rlimit small = old;
    // The 35 bytes of the local header fit under 60, but the central header (46 + 5) and the end
    // record (22) bring the archive to at least 108. Only the soft limit is lowered, so it can be
    // raised again.
    small.rlim_cur = 60;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    std::string err = zipError([&] { zip.close(); });
    // Restored before the checks, since the limit also applies to child processes such as unzip
    // and to any other file this process writes.
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ("Failed to close zip file " + q(archive), err);
    EXPECT_FALSE(unzipTestPasses(archive));
}

TEST(Zip, ReadingIntoTheCallersBuffer) {
    qdtest::TempDir dir;
    fs::path archive = dir.path() / "z.zip";
    {
        Zip zip(archive, -1);
        zip.addFileFromData("five", "12345", 5);
        zip.addFileFromData("none", nullptr, 0);
        zip.close();
    }
    Unzip unzip(archive);

    MemBuffer<> big(64);
    // Remembered to tell a reused array from a newly allocated one.
    unsigned char* array = big.get();
    ASSERT_TRUE(unzip.getFileData("five", big));
    EXPECT_EQ(array, big.get());  // a longer buffer is reused
    ASSERT_EQ(5u, big.len);       // and tells how much was read
    EXPECT_EQ("12345", std::string(big.chars(), big.len));

    // Two bytes cannot hold the five of the entry, so the buffer has to grow.
    MemBuffer<> small(2);
    ASSERT_TRUE(unzip.getFileData("five", small));
    EXPECT_EQ("12345", std::string(small.chars(), small.len));

    MemBuffer<> untouched(3);
    array = untouched.get();
    // A missing entry gives false and leaves the buffer and its length as they were.
    EXPECT_FALSE(unzip.getFileData("absent", untouched));
    EXPECT_EQ(array, untouched.get());
    EXPECT_EQ(3u, untouched.len);

    // An empty entry gives true with length 0, which sets it apart from a missing one.
    ASSERT_TRUE(unzip.getFileData("none", untouched));
    EXPECT_EQ(0u, untouched.len);
    EXPECT_EQ("", unzip.getExistingFileStrData("none"));
}

TEST(Zip, DamagedEntriesAreReported) {
    qdtest::TempDir dir;
    fs::path archive = dir.path() / "z.zip";
    {
        Zip zip(archive, -1);
        zip.addFileFromData("a.txt", "some text to check", 18);
        zip.close();
    }
    Record r = records(archive)[0];
    std::string bytes = qdtest::readFile(archive);

    // Both CRC fields agree but not with the data: found when the entry closes.
    std::string badCrc = bytes;
    // Flips the lowest bit of the same byte in both copies, so the headers still match each other.
    badCrc[r.centralCrcAt] ^= 1;
    badCrc[r.localCrcAt] ^= 1;
    qdtest::writeFile(archive, badCrc);
    EXPECT_EQ("Unzip failed after reading file \"a.txt\"",
              zipError([&] { Unzip(archive).getExisitingFileData("a.txt"); }));

    // The two headers disagree: the entry does not open.
    std::string mismatch = bytes;
    // Starts again from the undamaged bytes and changes the central copy alone.
    mismatch[r.centralCrcAt] ^= 1;
    qdtest::writeFile(archive, mismatch);
    EXPECT_EQ("Unzip failed to open file \"a.txt\"", zipError([&] { Unzip(archive).getExisitingFileData("a.txt"); }));
}

// An archive carries its sources' content: a new one is its owner's alone
// whatever the umask, and a link at its name is never written through.  An
// existing archive that is added to keeps its own mode.
TEST(Zip, NewArchiveIsPrivateAndNeverMadeThroughALink) {
    qdtest::TempDir dir;
    // With a umask of 0 no permission bits are masked out, so the 0600 below must come from how
    // the archive is created.
    qdtest::UmaskScope mask(0);
    {
        const fs::path archive = dir.path() / "new.zip";
        Compress::Zip zip(archive, -1);
        zip.addFileFromData("a.txt", "abc", 3);
        zip.close();
        struct stat st;
        ASSERT_EQ(0, ::lstat(archive.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);

        // A mode other than 0600, so that a reset by the second Zip would be noticed.
        ASSERT_EQ(0, ::chmod(archive.c_str(), 0640));
        Compress::Zip more(archive, -1);
        more.addFileFromData("b.txt", "def", 3);
        more.close();
        ASSERT_EQ(0, ::lstat(archive.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ("def", Unzip(archive).getExistingFileStrData("b.txt"));
    }
    const fs::path target = dir.path() / "elsewhere.zip";
    // The target does not exist: creating the archive through the link would make it appear.
    fs::create_symlink(target, dir.path() / "link.zip");
    EXPECT_THROW(Compress::Zip(dir.path() / "link.zip", -1), Compress::ZipExc);
    // symlink_status() looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}
