// The file drop on the service: checking the list, temporary items, unique
// final names, and drops from a hostile peer writing raw bytes.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "LogMark.h"
#include "QuodraIpcHarness.h"
#include "RawSocket.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = useTempRoot();

// The bytes of a request half: the 8-byte length and the text.
std::string half(const std::string& json) {
    uint64_t n = json.size();
    return std::string(reinterpret_cast<const char*>(&n), 8) + json;
}

std::string dropReq(const std::string& filesJson) {
    return std::string(1, char(Ipc::FileDrop::TAG)) + half(R"({"files":)" + filesJson + "}");
}

// Reads one response half; empty text when the connection ends first.
std::string readReply(RawConn& conn) {
    std::string len = conn.recv(8);
    if (len.size() != 8)
        return std::string();
    uint64_t n = 0;
    std::memcpy(&n, len.data(), 8);
    return conn.recv(n);
}

class ServiceDrop : public ::testing::Test {
protected:
    TempDir dir;
    fs::path incoming = dir.path() / "in";
    std::shared_ptr<FakeReplies> p = std::make_shared<FakeReplies>();

    void SetUp() override { fs::create_directory(incoming); }

    std::shared_ptr<Ipc::FileDrop> received(const std::string& doc) {
        auto cmd = std::make_shared<Ipc::FileDrop>(p, incoming);
        cmd->deserializeReq(parse(doc));
        return cmd;
    }
};

}  // namespace

// Each case: a request the service refuses before it creates anything.
TEST_F(ServiceDrop, RefusedRequestsCreateNothing) {
    const std::string maxSize = std::to_string(std::numeric_limits<int64_t>::max());
    struct Case {
        std::string doc;
        const char* error;  // part of the text, empty: any
    } cases[] = {
        {"{}", "Expected type: array"},
        {R"({"files":{}})", "Expected type: array"},
        {R"({"files":["a.pdf"]})", "Expected type: object"},
        {R"({"files":[{"name":5,"size":1}]})", "Expected type: string"},
        {R"({"files":[{"size":1}]})", "Expected type: string"},
        {R"({"files":[{"name":"a.pdf","size":"1"}]})", "Expected type: integer"},
        {R"({"files":[{"name":"a.pdf","size":1.5}]})", "Expected type: integer"},
        {R"({"files":[{"name":"a.pdf","size":1},{"name":"b.pdf"}]})", "Expected type: integer"},
        {R"({"files":[{"name":"","size":1}]})", ""},
        {R"({"files":[{"name":".","size":1}]})", ""},
        {R"({"files":[{"name":"..","size":1}]})", ""},
        {R"({"files":[{"name":"sub/..","size":1}]})", ""},
        {R"({"files":[{"name":"x/","size":1}]})", ""},
        {R"({"files":[{"name":"/","size":1}]})", ""},
        {R"({"files":[{"name":"a.pdf","size":-1}]})", "negative"},
        {R"({"files":[{"name":"a.pdf","size":1},{"name":"b.pdf","size":-5}]})", "negative"},
        {R"({"files":[{"name":"a.pdf","size":1},{"name":"dir/a.pdf","size":1}]})", "twice"},
        {R"({"files":[{"name":"a","size":)" + maxSize + R"(},{"name":"b","size":)" + maxSize +
             R"(},{"name":"c","size":)" + maxSize + "}]}",
         "overflows"},
        {R"({"files":[{"name":"a.pdf","size":)" + maxSize + "}]}", "available"},
    };
    for (const Case& c : cases) {
        auto cmd = std::make_shared<Ipc::FileDrop>(p, incoming);
        try {
            cmd->deserializeReq(parse(c.doc));
            ADD_FAILURE() << c.doc;
        } catch (const json::Exc& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << c.doc << ": " << e.what();
        }
        EXPECT_TRUE(cmd->files.empty()) << c.doc;
        EXPECT_EQ(Names(), namesIn(incoming)) << c.doc;
    }
}

TEST_F(ServiceDrop, TemporaryItems) {
    // One file: a file named after the last component, ".noqd" added.
    auto one = received(R"({"files":[{"name":"../../sub/a.pdf","size":3}]})");
    ASSERT_EQ(1u, one->files.size());
    EXPECT_EQ(incoming / "a.pdf.noqd", one->files[0].path);
    EXPECT_EQ(incoming, one->path);
    EXPECT_EQ(Names{"a.pdf.noqd"}, namesIn(incoming));

    // The next drop of that name while the first still arrives.
    auto two = received(R"({"files":[{"name":"a.pdf","size":3}]})");
    EXPECT_EQ(incoming / "a_1.pdf.noqd", two->files[0].path);

    // Several files, or none: a folder; its files are made by their bytes.
    auto many = received(R"({"files":[{"name":"x.pdf","size":1},{"name":"dir/y.pdf","size":0}]})");
    EXPECT_EQ(incoming / "tmp.noqd", many->path);
    ASSERT_EQ(2u, many->files.size());
    EXPECT_EQ(incoming / "tmp.noqd/y.pdf", many->files[1].path);
    EXPECT_EQ(Names(), namesIn(incoming / "tmp.noqd"));
    auto none = received(R"({"files":[]})");
    EXPECT_EQ(incoming / "tmp_1.noqd", none->path);

    // An empty folder drop is placed as an empty folder; a temporary name
    // that needed a number keeps it.
    none->setResp();
    EXPECT_TRUE(none->ok);
    EXPECT_TRUE(fs::is_directory(incoming / "tmp_1"));
    EXPECT_EQ("{\"ok\":true}", compact(none->serializeResp()));

    // Drops that are never placed leave nothing behind.
    one.reset();
    two.reset();
    many.reset();
    EXPECT_EQ(Names{"tmp_1"}, namesIn(incoming));
}

TEST_F(ServiceDrop, NoFolderNoTemporaryItem) {
    auto cmd = std::make_shared<Ipc::FileDrop>(p, dir.path() / "missing");
    EXPECT_THROW(cmd->deserializeReq(parse(R"({"files":[{"name":"a.pdf","size":1}]})")), json::Exc);
}

// Each case: names already present, the temporary item, and the final name.
TEST_F(ServiceDrop, FinalNames) {
    struct Case {
        Names present;
        const char* temp;
        const char* final;
    } cases[] = {
        {{}, "a.pdf.noqd", "a.pdf"},
        {{"a.pdf"}, "a.pdf.noqd", "a_1.pdf"},
        {{"a.pdf", "a_1.pdf", "a_2.pdf"}, "a.pdf.noqd", "a_3.pdf"},
        {{}, "a_1.pdf.noqd", "a_1.pdf"},
        {{"a_1.pdf"}, "a_1.pdf.noqd", "a_1_1.pdf"},
        {{"a_1.pdf", "a_1_1.pdf"}, "a_1.pdf.noqd", "a_1_2.pdf"},
        {{}, "x.tar.gz.noqd", "x.tar.gz"},
        {{"x.tar.gz"}, "x.tar.gz.noqd", "x.tar_1.gz"},
        {{"README"}, "README.noqd", "README_1"},
        {{".profile"}, ".profile.noqd", "_1.profile"},
        {{"tmp"}, "tmp.noqd", "tmp_1"},
    };
    for (const Case& c : cases) {
        TempDir d;
        for (const auto& n : c.present)
            writeFile(d.path() / n, "old");
        writeFile(d.path() / c.temp, "new");
        EXPECT_TRUE(Ipc::FileDrop::removeExtension(d.path() / c.temp)) << c.temp;
        EXPECT_FALSE(fs::exists(d.path() / c.temp)) << c.temp;
        EXPECT_EQ("new", readFile(d.path() / c.final)) << c.temp;
        for (const auto& n : c.present)
            EXPECT_EQ("old", readFile(d.path() / n)) << c.temp;
    }

    // Ten numbered names taken: a random number follows.
    TempDir d;
    writeFile(d.path() / "a.pdf", "old");
    for (int i = 1; i <= 9; ++i)
        writeFile(d.path() / ("a_" + std::to_string(i) + ".pdf"), "old");
    writeFile(d.path() / "a.pdf.noqd", "new");
    ASSERT_TRUE(Ipc::FileDrop::removeExtension(d.path() / "a.pdf.noqd"));
    Names names = namesIn(d.path());
    ASSERT_EQ(11u, names.size());
    std::set<std::string> numbered = {"a.pdf"};
    for (int i = 1; i <= 9; ++i)
        numbered.insert("a_" + std::to_string(i) + ".pdf");
    for (const auto& n : names) {
        if (numbered.count(n))
            continue;
        EXPECT_EQ(0u, n.find("a_")) << n;
        EXPECT_EQ(n.size() - 4, n.rfind(".pdf")) << n;
        EXPECT_EQ("new", readFile(d.path() / n));
    }

    // A temporary item that is gone cannot be placed.
    EXPECT_FALSE(Ipc::FileDrop::removeExtension(d.path() / "gone.pdf.noqd"));
}

TEST_F(ServiceDrop, PlantedLinksAreNeverFollowed) {
    fs::path outside = dir.path() / "outside";
    fs::create_symlink(outside, incoming / "a.pdf.noqd");
    fs::create_symlink(outside, incoming / "a_1.pdf");
    auto cmd = received(R"({"files":[{"name":"a.pdf","size":0}]})");
    EXPECT_EQ(incoming / "a_1.pdf.noqd", cmd->files[0].path);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(incoming / "a_1.pdf.noqd")));
    EXPECT_FALSE(fs::exists(outside));
}

TEST(ClientDrop, PrepareSkipsSubFoldersAndEmptyFiles) {
    TempDir src;
    fs::create_directories(src.path() / "f/sub");
    writeFile(src.path() / "f/empty.pdf", "");
    auto p = std::make_shared<FakeReplies>();

    LogMark mark;
    Ipc::FileDrop nothing(p, src.path() / "f");
    EXPECT_FALSE(nothing.prepareReq());
    std::string log = mark.text();
    EXPECT_EQ(1u, countOf(log, "WARNING:Ipc \"Drop File\" request with sub-folders is not supported. \"" +
                                   (src.path() / "f/sub").string() + "\" skipped!"));
    EXPECT_EQ(1u, countOf(log, "WARNING:Ipc \"Drop File\" request with empty file. \"" +
                                   (src.path() / "f/empty.pdf").string() + "\" skipped!"));

    // An in-memory item alone is something to send.
    Ipc::FileDrop withTitle(p, src.path() / "f");
    withTitle.addMemFile("set_title.json", "{\"title\":\"f\"}");
    EXPECT_TRUE(withTitle.prepareReq());
    EXPECT_EQ(1u, withTitle.files.size());

    // A folder with one sendable file sends that file alone.
    writeFile(src.path() / "f/a.pdf", "x");
    Ipc::FileDrop single(p, src.path() / "f");
    EXPECT_TRUE(single.prepareReq());
    EXPECT_EQ(R"({"files":[{"name":"a.pdf","size":1}]})", compact(single.serializeReq()));

    // A missing item cannot be sized.
    Ipc::FileDrop missing(p, src.path() / "none.pdf");
    EXPECT_THROW(missing.prepareReq(), fs::filesystem_error);
}

// ---- a hostile peer on the socket ---------------------------------------------------

namespace {

class HostileDrop : public ::testing::Test {
protected:
    FakeService svc;

    // The peer's connection was closed by the service and nothing is left
    // in the incoming folder.
    void expectRefusedAndClean(RawConn& conn, const std::string& what) {
        EXPECT_TRUE(conn.closedByPeer()) << what;
        EXPECT_TRUE(waitUntil([&] { return svc.incomingNames().empty(); })) << what;
        EXPECT_EQ(Names(), svc.incomingNames()) << what;
    }
};

}  // namespace

TEST_F(HostileDrop, PathsInNamesStayInTheIncomingFolder) {
    RawConn conn(svc.port());
    ASSERT_TRUE(conn.send(dropReq(R"([{"name":"../../x.pdf","size":5}])") + "hello"));
    EXPECT_EQ(R"({"ok":true})", readReply(conn));
    EXPECT_EQ(Names{"x.pdf"}, svc.incomingNames());
    EXPECT_EQ("hello", readFile(svc.incoming / "x.pdf"));
    EXPECT_EQ(Names{"in"}, namesIn(svc.dir.path()));
    EXPECT_FALSE(fs::exists(svc.dir.path().parent_path() / "x.pdf"));

    ASSERT_TRUE(conn.send(dropReq(R"([{"name":"../a.pdf","size":2},{"name":"/etc/b.pdf","size":3}])") + "aabbb"));
    EXPECT_EQ(R"({"ok":true})", readReply(conn));
    EXPECT_EQ((Names{"tmp", "x.pdf"}), svc.incomingNames());
    EXPECT_EQ((Names{"a.pdf", "b.pdf"}), namesIn(svc.incoming / "tmp"));
    EXPECT_EQ("bbb", readFile(svc.incoming / "tmp/b.pdf"));
    EXPECT_EQ(Names{"in"}, namesIn(svc.dir.path()));
}

// Each case: a file list the service refuses on the wire.
TEST_F(HostileDrop, RefusedListsLeaveNothingBehind) {
    const std::string maxSize = std::to_string(std::numeric_limits<int64_t>::max());
    const std::string cases[] = {
        R"([{"name":"a.pdf","size":-1}])",
        R"([{"name":"a.pdf","size":2},{"name":"x/a.pdf","size":2}])",
        R"([{"name":"a","size":)" + maxSize + R"(},{"name":"b","size":)" + maxSize + R"(},{"name":"c","size":)" +
            maxSize + "}]",
        R"([{"name":"..","size":1}])",
    };
    for (const std::string& files : cases) {
        RawConn conn(svc.port());
        ASSERT_TRUE(conn.send(dropReq(files)));
        expectRefusedAndClean(conn, files);
    }
    // The connection closes before the listener hears of the failure.
    ASSERT_TRUE(svc.listener->waitSeen(4));
    auto seen = svc.listener->seen();
    ASSERT_EQ(4u, seen.size());
    for (const auto& s : seen)
        EXPECT_EQ(0u, s.find("error: \"Drop File\" request failed. Failed to deserialize request - ")) << s;
}

TEST_F(HostileDrop, APeerThatLeavesMidTransferLeavesNothingBehind) {
    struct Case {
        const char* files;
        const char* temp;
    } cases[] = {
        {R"([{"name":"a.pdf","size":3000000}])", "a.pdf.noqd"},
        {R"([{"name":"a.pdf","size":10},{"name":"b.pdf","size":3000000}])", "tmp.noqd"},
    };
    for (const Case& c : cases) {
        {
            RawConn conn(svc.port());
            ASSERT_TRUE(conn.send(dropReq(c.files) + std::string(1500000, 'z')));
            ASSERT_TRUE(waitUntil([&] { return svc.incomingNames() == Names{c.temp}; })) << c.files;
        }
        EXPECT_TRUE(waitUntil([&] { return svc.incomingNames().empty(); })) << c.files;
    }
}

TEST_F(HostileDrop, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    fs::path outside = svc.dir.path() / "outside.txt";
    fs::create_symlink(outside, svc.incoming / "a.pdf.noqd");
    RawConn conn(svc.port());
    ASSERT_TRUE(conn.send(dropReq(R"([{"name":"a.pdf","size":4}])") + "data"));
    EXPECT_EQ(R"({"ok":true})", readReply(conn));
    EXPECT_FALSE(fs::exists(outside));
    // The drop went to the next free temporary name, which it keeps.
    EXPECT_EQ("data", readFile(svc.incoming / "a_1.pdf"));
    EXPECT_TRUE(fs::is_symlink(svc.incoming / "a.pdf.noqd"));
    EXPECT_EQ((Names{"a.pdf.noqd", "a_1.pdf"}), svc.incomingNames());
}

// A drop's chunk buffer counts against its peer's budget while its bytes
// arrive, and only then: a second large drop waits for it, and a drop read
// whole and held unanswered leaves room for the next one's bytes.
TEST(BudgetedDrop, TheChunkBufferCountsOnlyWhileTheBytesArrive) {
    const uint64_t chunk = Ipc::FileDrop::CHUNK_SIZE;
    FakeService svc(ByteBudget::Sizes{chunk + chunk / 2, 8 * chunk});
    // Both drops are placed only once both have arrived.
    svc.listener->dropsToGather = 2;
    const size_t size = 2 * chunk;
    auto listOf = [&](const std::string& name) {
        return dropReq(R"([{"name":")" + name + R"(","size":)" + std::to_string(size) + "}]");
    };
    auto bytesIn = [&](const std::string& temp) {
        boost::system::error_code ec;
        const auto n = fs::file_size(svc.incoming / temp, ec);
        return ec ? uint64_t(0) : uint64_t(n);
    };

    RawConn first(svc.port());
    ASSERT_TRUE(first.send(listOf("a.pdf") + std::string(size - chunk / 2, 'a')));
    ASSERT_TRUE(waitUntil([&] { return bytesIn("a.pdf.noqd") >= chunk; }));
    EXPECT_GE(svc.stub->heldBy(FakeService::PEER), chunk);

    RawConn second(svc.port());
    ASSERT_TRUE(second.send(listOf("b.pdf") + std::string(size, 'b')));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(svc.incoming / "b.pdf.noqd"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, bytesIn("b.pdf.noqd")) << "read while the first drop's chunk left no room";

    ASSERT_TRUE(first.send(std::string(chunk / 2, 'a')));
    EXPECT_EQ(R"({"ok":true})", readReply(first));
    EXPECT_EQ(R"({"ok":true})", readReply(second));
    EXPECT_EQ(0, svc.listener->gatherTimeouts.load()) << "the held first drop kept the second one's bytes unread";
    EXPECT_EQ(std::string(size, 'a'), readFile(svc.incoming / "a.pdf"));
    EXPECT_EQ(std::string(size, 'b'), readFile(svc.incoming / "b.pdf"));
    EXPECT_TRUE(waitUntil([&] { return svc.stub->heldByAll() == 0; }));
}
