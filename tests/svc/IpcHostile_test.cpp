// Hostile input on the real service's IPC port: unknown tags, wrong
// lengths, bodies that are not JSON objects, hostile file drops and a
// thousand connections opened and dropped.  After each the service still
// runs and answers.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CleanStop.h"
#include "FileFacts.h"
#include "RawIpcClient.h"
#include "SvcProcess.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// Connections of this host whose local end is `port` and that are open or
// closed only by the peer: the service's side of its IPC connections.
size_t serviceSideConnections(uint16_t port) {
    size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            char local[64], remote[64];
            unsigned state = 0;
            if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3)
                continue;
            const std::string l(local);
            const unsigned localPort = std::stoul(l.substr(l.find(':') + 1), nullptr, 16);
            // 1 established, 8 close-wait: the service still holds it.
            if (localPort == port && (state == 1 || state == 8))
                ++n;
        }
    }
    return n;
}

class Hostile : public ::testing::Test {
protected:
    SvcProcess svc;

    void SetUp() override {
        svc.start();
        ASSERT_TRUE(svc.waitLog("Svc running"));
    }
    void TearDown() override { expectCleanStop(svc); }

    // The service still runs and answers a new connection.
    void expectAlive() {
        RawIpcClient c(svc.ipcPort);
        EXPECT_EQ(1, c.ping());
        EXPECT_EQ(R"({"resp":true})", c.call(3));
    }

    // Sends `bytes` on a new connection; true when the service then closes
    // it (within a bound) without sending anything, or, with `answer`,
    // whatever it sent first (kept there).
    bool closesAfter(const std::string& bytes, std::string* answer = nullptr) {
        RawIpcClient c(svc.ipcPort);
        if (!c.send(bytes))
            return true;
        std::string got;
        for (;;) {
            std::string b = c.conn().recv(1, 10000);
            if (b.empty())
                break;
            got += b;
        }
        // Nothing more came: the end of the stream, or only silence.
        const bool closed = c.conn().readableNow();
        if (answer)
            *answer = got;
        return closed && (answer || got.empty());
    }
};

}  // namespace

TEST_F(Hostile, UnknownTagsCloseOnlyTheirConnection) {
    std::string answer;
    RawIpcClient bystander(svc.ipcPort);
    EXPECT_EQ(1, bystander.ping());
    for (int tag : {0, 2, 12, 99, 255}) {
        SCOPED_TRACE(tag);
        const size_t mark = svc.log().size();
        EXPECT_TRUE(closesAfter(RawIpcClient::request(static_cast<uint8_t>(tag))));
        EXPECT_NE(std::string::npos, svc.log().substr(mark).find("Ipc attempt to generate command with unknown tag: " +
                                                                 std::to_string(tag)));
    }
    // A good command followed by an unknown tag on the same connection.
    EXPECT_TRUE(closesAfter(RawIpcClient::request(3) + RawIpcClient::request(12), &answer));
    EXPECT_EQ(1, bystander.ping());
    expectAlive();
}

TEST_F(Hostile, WrongLengthsAndBodiesThatAreNotObjects) {
    const std::string half = RawIpcClient::lengthBytes(0);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"zero length", std::string(1, 5) + RawIpcClient::lengthBytes(0)},
        {"above the request limit", std::string(1, 5) + RawIpcClient::lengthBytes(10485761)},
        {"the largest length", std::string(1, 7) + RawIpcClient::lengthBytes(~0ULL)},
        {"an array", RawIpcClient::request(5, "[1,2]")},
        {"a string", RawIpcClient::request(7, "\"delAll\"")},
        {"null", RawIpcClient::request(8, "null")},
        {"not JSON", RawIpcClient::request(9, "nonsense")},
        {"cut JSON", RawIpcClient::request(10, "{\"files\":[")},
        {"trailing text", RawIpcClient::request(5, "{} {}")},
        {"zero bytes inside", RawIpcClient::request(5, std::string("{\"a\":\"\0\"}", 9))},
        {"drop list of the wrong shape", RawIpcClient::request(10, R"({"files":{"name":"a.pdf"}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(closesAfter(c.bytes));
    }
    // A request that announces more than it sends, then the client goes.
    {
        RawIpcClient c(svc.ipcPort);
        c.send(std::string(1, 5) + RawIpcClient::lengthBytes(1000) + "{\"a\":");
    }
    expectAlive();
}

TEST_F(Hostile, RequestsThatDoNotMakeSenseGetAnAnswer) {
    RawIpcClient c(svc.ipcPort);
    // Settings that cannot be read.
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"SpoolerId": -1})"));
    EXPECT_EQ(R"({"msg":"Invalid settings"})", c.call(5, R"({"IgnoredExtension": [{}]})"));
    EXPECT_EQ(std::vector<std::string>{"Invalid configuration! No tests executed"},
              c.testLines(R"({"IgnoredExtension": [null]})"));
    // Members of the wrong type read as their defaults.
    EXPECT_EQ(R"({"msg":"Current service state does not permit resume requests"})", c.call(6));
    EXPECT_EQ(R"({"error":"Invalid server request"})", c.call(8, R"({"method":["register_node"]})"));
    EXPECT_EQ(1, c.ping());
    // A pause whose flag is not JSON true only pauses.
    EXPECT_EQ(R"({"ok":true})", c.call(7, R"({"delAll": 1})"));
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));
    EXPECT_TRUE(fs::is_directory(svc.in()));
}

TEST_F(Hostile, FileDropsStayInTheIncomingFolder) {
    RawIpcClient c(svc.ipcPort);
    // Paused, the service leaves the incoming folder alone: what the drops
    // left there can be seen.
    EXPECT_EQ(R"({"ok":true})", c.call(7, "{}"));
    ASSERT_TRUE(svc.waitLog("Svc paused. Listenning for UI requests only"));

    for (const char* name : {"../../escape.pdf", "/etc/abs.pdf", "sub/dir/deep.pdf", "x\\\\..\\\\win.pdf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(R"({"ok":true})", RawIpcClient(svc.ipcPort).drop({{name, "content"}}));
    }
    const std::vector<std::string> placed = {"abs.pdf", "deep.pdf", "escape.pdf", "x\\..\\win.pdf"};
    EXPECT_EQ(placed, namesIn(svc.in()));
    EXPECT_FALSE(fs::exists(svc.in().parent_path() / "escape.pdf"));
    EXPECT_FALSE(fs::exists(svc.root.path() / "escape.pdf"));

    // Refused lists create nothing and end the connection; a list beyond the
    // free space is answered with its refusal first.  A drop cut off leaves
    // nothing behind.
    const char* const TOO_LARGE = R"({"msg":"The service cannot take this drop: it holds )";
    const struct {
        std::string list;
        const char* answer;
    } refused[] = {
        {R"({"files":[{"name":"..","size":1}]})", ""},
        {R"({"files":[{"name":".","size":1}]})", ""},
        {R"({"files":[{"name":"dir/","size":1}]})", ""},
        {R"({"files":[{"name":"","size":1}]})", ""},
        {R"({"files":[{"name":"a.pdf","size":-1}]})", ""},
        {R"({"files":[{"name":"a.pdf","size":9223372036854775807}]})", TOO_LARGE},
        {R"({"files":[{"name":"a.pdf","size":4611686018427387904},{"name":"b.pdf","size":4611686018427387904}]})",
         TOO_LARGE},
        {R"({"files":[{"name":"a.pdf","size":"5"}]})", ""},
        {R"({"files":[{"name":7,"size":5}]})", ""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.list);
        std::string answer;
        EXPECT_TRUE(closesAfter(RawIpcClient::request(10, r.list), &answer));
        if (*r.answer)
            EXPECT_NE(std::string::npos, answer.find(r.answer)) << answer;
        else
            EXPECT_EQ("", answer);
    }
    {
        RawIpcClient cut(svc.ipcPort);
        cut.send(RawIpcClient::request(10, R"({"files":[{"name":"cut.pdf","size":100000}]})") + "only a little");
        EXPECT_EQ(1, RawIpcClient(svc.ipcPort).ping());
    }
    EXPECT_TRUE(waitUntil([&] { return namesIn(svc.in()) == placed; }))
        << "left: " << ::testing::PrintToString(namesIn(svc.in()));

    // Resumed, the placed items go to the server.
    EXPECT_EQ(R"({"ok":true})", c.call(6));
    EXPECT_TRUE(waitUntil([&] { return namesIn(svc.in()).empty(); }));
    expectAlive();
}

TEST_F(Hostile, AThousandConnectionsOpenedAndDropped) {
    expectAlive();
    {
        // What the count below sees of one open connection.
        RawConn one(svc.ipcPort);
        EXPECT_TRUE(waitUntil([&] { return serviceSideConnections(svc.ipcPort) == 1; }));
    }
    const std::string partial[] = {
        "",                                                           // nothing at all
        std::string(1, 5),                                            // a tag, no length
        std::string(1, 5) + RawIpcClient::lengthBytes(50) + "{\"x\"",  // part of a body
        RawIpcClient::request(3),                                     // a request, reply not read
        RawIpcClient::request(9, "{}").substr(0, 5),                  // half a length
    };
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::unique_ptr<RawConn>> conns;
        for (int i = 0; i < 100; ++i) {
            conns.emplace_back(new RawConn(svc.ipcPort));
            const std::string& bytes = partial[(batch * 100 + i) % 5];
            if (!bytes.empty())
                conns.back()->send(bytes);
        }
    }
    expectAlive();
    // Every dropped connection is closed on the service's side too.
    EXPECT_TRUE(waitUntil([&] { return serviceSideConnections(svc.ipcPort) == 0; }))
        << serviceSideConnections(svc.ipcPort) << " connections still held";
    EXPECT_EQ(R"({"resp":true})", RawIpcClient(svc.ipcPort).call(3));
}
