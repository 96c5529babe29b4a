#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeliveryServer.h"
#include "InetRequests.h"
#include "LogText.h"
#include "Log.h"
#include "Platform.h"
#include "QuickWeb.h"
#include "Sha1.h"
#include "TempDir.h"
#include "RawSocket.h"
#include "TestData.h"

namespace fs = boost::filesystem;
using Inet::Exc;
using Inet::GetRequest;
using Inet::InetCfg;
using Inet::PostRequest;
using Inet::PropFindRequest;
using Inet::RequestI;
using Inet::ThreadInet;
using Inet::UploadFileRequest;
using qdtest::countOf;
using qdtest::DeliveryServer;
using qdtest::logText;

using qdtest::closedPort;
using qdtest::parse;
using qdtest::randomBytes;
using qdtest::sha1Of;

namespace {

const auto& g_root = qdtest::useTempRoot();

typedef unsigned long long u64;
typedef std::pair<u64, u64> Call;

json::Object rpc(const char* method, const json::Object& params) {
    json::Object req;
    req.setAt("json_rpc", json::Value("2.0"));
    req.setAt("id", json::Value(1));
    req.setAt("method", json::Value(method));
    req.setAt("params", params);
    return req;
}

// The code an Exc text names ("( code N )"), or 0.
int curlCodeOf(const std::exception& e) {
    std::string text = e.what();
    size_t at = text.find("( code ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 7));
}

// Every progress call of an upload, and what to answer.
struct ProgressLog {
    std::vector<std::pair<u64, u64>> calls;
    std::function<bool(const ProgressLog&)> answer = [](const ProgressLog&) { return true; };

    UploadFileRequest::Progress callback() {
        return [this](u64 done, u64 total) {
            calls.emplace_back(done, total);
            return answer(*this);
        };
    }
    size_t zeroCalls() const {
        size_t n = 0;
        for (auto& c : calls)
            n += c.first == 0;
        return n;
    }
};

class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_LogVerbose = true;
        qdtest::quickTransfers(5);
        qdtest::useWebFor(server);
    }
    void TearDown() override { g_LogVerbose = false; }

    std::string rpcUrl(int site = 1) const { return server.site(site) + InetCfg::DEFAULT_URL_SUFFIX; }
    std::string uploadUrl(const std::string& session, const std::string& name, int site = 1) const {
        return server.site(site) + "direct_upload/" + session + "/" + ThreadInet::inst()->urlEncode(name);
    }

    fs::path makeFile(const std::string& name, const std::string& bytes) const {
        fs::path p = files.path() / name;
        qdtest::writeFile(p, bytes);
        return p;
    }

    // How many bytes of `name` in `session` the server holds, by "propfind"
    // on the same handle, as the upload service asks.
    UploadFileRequest::ServerPos propfind(const std::string& session, const std::string& name) {
        return [this, session, name]() -> u64 {
            ++serverPosCalls;
            json::Object params;
            params.setAt("uri", json::Value("/direct_upload/" + session + "/" + name));
            PostRequest req(rpcUrl(), rpc("propfind", params));
            req.make();
            json::Object reply;
            req.response >> reply;
            return static_cast<u64>(reply["result"].asObject()["len"].asInt());
        };
    }

    std::vector<json::Object> puts() const {
        std::vector<json::Object> out;
        for (auto& r : server.requests())
            if (r["method"].asStringSafe() == "PUT")
                out.push_back(r);
        return out;
    }

    DeliveryServer server;
    qdtest::TempDir files;
    int serverPosCalls = 0;
};

}  // namespace

TEST_F(RequestsTest, JsonPostGetsItsReplyAndTracesNoSecret) {
    json::Object params = parse(R"({"token":"T0K3N-secret","n":5,"deep":{"pw":"hunter2"}})");
    PostRequest req(rpcUrl(), rpc("echo", params));
    req.make();

    json::Object reply;
    req.response >> reply;
    EXPECT_EQ(json::jsonToString(params, true), json::jsonToString(reply["result"].asObject(), true));

    auto seen = server.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0]["method"].asStringSafe());
    EXPECT_EQ(json::jsonToString(rpc("echo", params), true), json::jsonToString(seen[0]["json"].asObject(), true));
    json::Object headers = seen[0]["headers"].asObject();
    EXPECT_EQ("application/json", headers["content-type"].asStringSafe());
    EXPECT_EQ(Platform::inst()->exeName().string() + ":test", headers["user-agent"].asStringSafe());
    EXPECT_TRUE(headers["expect"].isAbsent());

    std::string log = logText();
    EXPECT_NE(std::string::npos,
              log.find("TRACE:Internet POST call to \"" + rpcUrl() +
                       R"(" {"json_rpc":"2.0","id":1,"method":"echo","params":{"token":"***","n":5,"deep":{"pw":"***"}}})"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("T0K3N"));
    EXPECT_EQ(std::string::npos, log.find("hunter2"));
}

TEST_F(RequestsTest, TheSameFaultScriptWrittenAgainFiresAgain) {
    // Cases of one test often need the same one-shot fault each.
    const std::string script = R"({"faults":[{"match":{"rpc":"echo"},"times":1,"refuse":"once"}]})";
    auto refused = [this]() {
        PostRequest req(rpcUrl(), rpc("echo", json::Object()));
        req.make();
        json::Object reply;
        req.response >> reply;
        return !reply["error"].isAbsent();
    };
    for (int round = 1; round <= 3; ++round) {
        server.script(script);
        EXPECT_TRUE(refused()) << "round " << round;
        EXPECT_FALSE(refused()) << "round " << round;
    }
}

TEST_F(RequestsTest, OnlyStatusesFrom200To299Succeed) {
    struct Case {
        int status;
        bool ok;
    } cases[] = {{200, true}, {204, true}, {299, true}, {300, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        server.script(R"({"faults":[{"match":{"rpc":"echo"},"status":)" + std::to_string(c.status) +
                      (c.status == 204 ? "" : R"(,"body":"reply )" + std::to_string(c.status) + "\"") + "}]}");
        PostRequest req(rpcUrl(), rpc("echo", json::Object()));
        if (c.ok) {
            EXPECT_NO_THROW(req.make()) << c.status;
            continue;
        }
        try {
            req.make();
            ADD_FAILURE() << "status " << c.status << " succeeded";
        } catch (const Exc& e) {
            EXPECT_EQ("Internet request failed with invalid http status " + std::to_string(c.status),
                      std::string(e.what()));
        }
        EXPECT_NE(std::string::npos, logText().find("WARNING:Invalid HTTP status " + std::to_string(c.status) +
                                                    ". Server response: \"reply " + std::to_string(c.status) +
                                                    "\"\n"));
    }
}

TEST_F(RequestsTest, WarningQuotesOnlyTheStartOfALongReply) {
    std::string body = std::string(250, 'a') + std::string(4750, 'z');
    server.script(R"({"faults":[{"status":404,"body":")" + body + "\"}]}");
    GetRequest req(server.site(1) + "nothing");
    EXPECT_THROW(req.make(), Exc);
    EXPECT_EQ(body, req.response.str());  // the caller still has all of it
    std::string log = logText();
    size_t at = log.find("WARNING:Invalid HTTP status 404. Server response: \"");
    ASSERT_NE(std::string::npos, at);
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), 400u);
    EXPECT_NE(std::string::npos, line.find("(5000 bytes)"));
    EXPECT_EQ(50u, countOf(line, "z"));
}

TEST_F(RequestsTest, MalformedAndTruncatedReplies) {
    // A malformed body is the caller's to refuse: the transfer itself is fine.
    server.script(R"({"faults":[{"match":{"rpc":"echo"},"times":1,"body":"{not json"},)"
                  R"({"match":{"rpc":"echo"},"times":1,"body":"{\"result\":1}","truncate":true}]})");
    PostRequest malformed(rpcUrl(), rpc("echo", json::Object()));
    malformed.make();
    json::Object reply;
    EXPECT_THROW(malformed.response >> reply, json::Exc);

    PostRequest truncated(rpcUrl(), rpc("echo", json::Object()));
    try {
        truncated.make();
        FAIL() << "a truncated reply succeeded";
    } catch (const Exc& e) {
        EXPECT_EQ(18, curlCodeOf(e)) << e.what();  // partial file
    }
}

// libcurl averages the speed over a few seconds, so even a 1 s limit takes
// some seconds to see a silent server.
TEST_F(RequestsTest, SilentServerIsAbortedByTheSpeedLimit) {
    Inet::TransferLimits limits;
    limits.connectTimeoutSecs = 2;
    limits.lowSpeedLimit = 1;
    limits.lowSpeedTimeSecs = 1;
    ThreadInet::setTransferLimits(limits);
    InetCfg cfg("test");
    cfg.useProxy = false;
    ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 1});

    server.script(R"({"faults":[{"match":{"rpc":"echo","site":1},"never":true}]})");
    PostRequest req(rpcUrl(), rpc("echo", json::Object()));
    try {
        req.make();
        FAIL() << "a silent server answered";
    } catch (const Exc& e) {
        EXPECT_EQ(28, curlCodeOf(e)) << e.what();  // operation timed out
    }
    // The handle serves the next request normally.
    PostRequest next(rpcUrl(2), rpc("echo", json::Object()));
    EXPECT_NO_THROW(next.make());
}

// Whatever a request waits for, its owner can cut it at once: libcurl asks
// about once a second also while nothing moves.  The speed limit (5 s here)
// would end none of these sooner, and never a trickle.
TEST_F(RequestsTest, EveryRequestTypeIsCutWhenItsOwnerStops) {
    fs::path file = makeFile("cut.bin", randomBytes(200000, 10));
    auto post = [&] { return std::unique_ptr<RequestI>(new PostRequest(rpcUrl(), rpc("echo", json::Object()))); };
    auto get = [&] { return std::unique_ptr<RequestI>(new GetRequest(server.site(1) + "publicinterface/conn_test")); };
    auto propFind = [&] { return std::unique_ptr<RequestI>(new PropFindRequest(server.site(1) + "direct_upload/s/x")); };
    auto put = [&] {
        return std::unique_ptr<RequestI>(
            new UploadFileRequest(uploadUrl("s11", "cut.bin"), file, [](u64, u64) { return true; }, nullptr));
    };
    struct Case {
        const char* what;
        const char* fault;
        std::function<std::unique_ptr<RequestI>()> make;
    } cases[] = {
        {"JSON call to a silent server", R"({"match":{"method":"POST"},"never":true})", post},
        {"JSON call with a trickled reply", R"({"match":{"method":"POST"},"trickle":0.5})", post},
        {"GET to a silent server", R"({"match":{"method":"GET"},"never":true})", get},
        {"PROPFIND with a trickled reply", R"({"match":{"method":"PROPFIND"},"trickle":0.5})", propFind},
        {"upload the server reads nothing of", R"({"match":{"method":"PUT"},"never":true})", put},
        {"upload answered by a trickle", R"({"match":{"method":"PUT"},"trickle":0.5})", put},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(std::string(R"({"faults":[)") + c.fault + "]}");
        size_t before = server.requests().size();
        std::unique_ptr<RequestI> req = c.make();
        auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        req->keepGoing = [stopAt] { return std::chrono::steady_clock::now() < stopAt; };
        try {
            req->make();
            ADD_FAILURE() << "not cut";
        } catch (const Exc& e) {
            EXPECT_EQ(42, curlCodeOf(e)) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Request cancelled")) << e.what();
        }
        EXPECT_EQ(before + 1, server.requests().size());  // it was under way
    }

    // An owner that stopped already sends nothing.
    server.script("{}");
    size_t before = server.requests().size();
    for (const Case& c : cases) {
        std::unique_ptr<RequestI> req = c.make();
        req->keepGoing = [] { return false; };
        try {
            req->make();
            ADD_FAILURE() << req->reqType() << " went out";
        } catch (const Exc& e) {
            EXPECT_EQ(42, curlCodeOf(e)) << e.what();
        }
    }
    EXPECT_EQ(before, server.requests().size());
    // The handle serves the next request normally.
    PostRequest next(rpcUrl(), rpc("echo", json::Object()));
    EXPECT_NO_THROW(next.make());
}

// A reply trickled a byte at a time passes any speed limit: a request that
// waits for a reply has a limit on its whole duration.  An upload has none:
// it takes as long as the line needs, and its owner decides when to stop.
TEST_F(RequestsTest, OnlyRequestsThatWaitForAReplyHaveATimeLimit) {
    Inet::TransferLimits limits = ThreadInet::transferLimits();
    limits.callTimeLimitSecs = 1;
    ThreadInet::setTransferLimits(limits);
    server.script(R"({"faults":[{"match":{"method":"POST"},"trickle":0.5},)"
                  R"({"match":{"method":"PUT"},"throttle":200000}]})");
    PostRequest call(rpcUrl(), rpc("echo", json::Object()));
    try {
        call.make();
        FAIL() << "a trickled reply ended";
    } catch (const Exc& e) {
        EXPECT_EQ(28, curlCodeOf(e)) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Operation timed out after")) << e.what();
    }

    std::string bytes = randomBytes(500000, 12);  // some 2.5 s at the server's pace
    ProgressLog progress;
    UploadFileRequest upload(uploadUrl("s12", "slow.bin"), makeFile("slow.bin", bytes), progress.callback(), nullptr);
    upload.make();
    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s12", "slow.bin")));
    EXPECT_EQ(1u, puts().size());
}

TEST_F(RequestsTest, RepliesLargerThanTheBoundAreRefusedBeforeTheyAreHeld) {
    const size_t max = RequestI::MAX_REPLY_BYTES;
    struct Case {
        const char* what;
        size_t size;
        bool chunked;
        int code;  // 0: kept
    } cases[] = {
        {"at the bound", max, false, 0},
        {"at the bound, chunked", max, true, 0},
        {"announced one byte over", max + 1, false, 63},
        {"announced 256 MiB", size_t(256) << 20, false, 63},
        {"chunked, one byte over", max + 1, true, 23},
        {"chunked, 256 MiB", size_t(256) << 20, true, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(R"({"faults":[{"match":{"rpc":"echo"},"huge":)" + std::to_string(c.size) +
                      R"(,"chunked":)" + (c.chunked ? "true" : "false") + "}]}");
        PostRequest req(rpcUrl(), rpc("echo", json::Object()));
        if (c.code == 0) {
            EXPECT_NO_THROW(req.make());
            EXPECT_EQ(c.size, req.response.str().size());
            continue;
        }
        try {
            req.make();
            ADD_FAILURE() << "kept";
        } catch (const Exc& e) {
            EXPECT_EQ(c.code, curlCodeOf(e)) << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find("Server reply refused: larger than 8388608 bytes"))
                << e.what();
        }
        // An announced length is refused before any of the body is read.
        EXPECT_LE(req.response.str().size(), c.chunked ? max : 0);
    }
}

TEST_F(RequestsTest, UnreachableServerFailsWithTheConnectError) {
    GetRequest req("http://127.0.0.1:" + std::to_string(closedPort()) + "/publicinterface/conn_test");
    try {
        req.make();
        FAIL() << "connected to a closed port";
    } catch (const Exc& e) {
        EXPECT_EQ(7, curlCodeOf(e)) << e.what();
    }
}

TEST_F(RequestsTest, EachRequestOnOneHandleGoesOutWithItsOwnMethod) {
    fs::path file = makeFile("f.bin", "0123456789");
    PostRequest(rpcUrl(), rpc("echo", json::Object())).make();
    GetRequest get1(server.site(1) + "publicinterface/conn_test");
    get1.make();
    EXPECT_EQ("OK", get1.response.str());
    PropFindRequest(server.site(1) + "direct_upload/s/f.bin").make();
    GetRequest(server.site(1) + "publicinterface/conn_test").make();
    ProgressLog progress;
    UploadFileRequest(uploadUrl("s", "f.bin"), file, progress.callback(), nullptr).make();
    GetRequest(server.site(2) + "publicinterface/conn_test").make();
    PostRequest(rpcUrl(), rpc("echo", json::Object())).make();

    std::vector<std::string> methods;
    for (auto& r : server.requests())
        methods.push_back(r["method"].asStringSafe());
    EXPECT_EQ((std::vector<std::string>{"POST", "GET", "PROPFIND", "GET", "PUT", "GET", "POST"}), methods);
    for (auto& r : server.requests()) {
        json::Object h = r["headers"].asObject();
        if (r["method"].asStringSafe() != "POST") {
            EXPECT_TRUE(h["content-type"].isAbsent()) << r["method"].asStringSafe();
        }
        EXPECT_TRUE(h["content-range"].isAbsent());
    }
}

TEST_F(RequestsTest, ThreadsRunRequestsAtOnceEachOnItsOwnHandle) {
    const int threads = 4, calls = 5;
    std::vector<std::thread> pool;
    std::atomic<int> ok{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            InetCfg cfg("thread");
            cfg.useProxy = false;
            ThreadInet::inst()->init(cfg, Inet::InitMode{1, 0, 0});
            for (int i = 0; i < calls; ++i) {
                json::Object params;
                params.setAt("n", json::Value(t * 100 + i));
                PostRequest req(rpcUrl(1 + (i % 2)), rpc("echo", params));
                req.make();
                json::Object reply;
                req.response >> reply;
                if (reply["result"].asObject()["n"].asInt() == t * 100 + i)
                    ++ok;
            }
            Inet::threadShutdown();
        });
    }
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(threads * calls, ok.load());
    EXPECT_EQ(static_cast<size_t>(threads * calls), server.requests().size());
    EXPECT_EQ(static_cast<size_t>(threads), countOf(logText(), "Releasing ThreadInet handle"));
}

TEST_F(RequestsTest, GetQueryArgumentsAreEncoded) {
    GetRequest req(server.site(1) + "publicinterface/conn_test");
    req.addArg({"a b", "c"});
    EXPECT_EQ("?a%20b=c", req.query);
    req.addArg({"k", "v/w&x"});
    EXPECT_EQ("?a%20b=c&k=v%2Fw%26x", req.query);
    req.make();
    EXPECT_EQ("a%20b=c&k=v%2Fw%26x", server.requests().at(0)["query"].asStringSafe());
}

TEST(JRPCRespError, ErrorMemberAsText) {
    struct Case {
        const char* reply;
        const char* expected;
    } cases[] = {
        {R"({"error":{"code":5}})", R"({"code":5})"},
        {R"({"error":"bad"})", "bad"},
        {R"({"error":5})", ""},
        {R"({"error":null})", ""},
        {R"({})", ""},
        {R"({"result":{"error":"inner"}})", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, RequestI::jRPCRespError(parse(c.reply))) << c.reply;
}

TEST(UploadFileRequestStatic, RetryPausesGrowToTheirCeiling) {
    struct Case {
        unsigned tries, secs;
    } cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {10, 1024}, {11, 1800}, {40, 1800}, {1000, 1800}};
    for (const Case& c : cases)
        EXPECT_EQ(c.secs, UploadFileRequest::retryPauseSecs(c.tries)) << c.tries;
}

TEST_F(RequestsTest, UploadRefusesMissingAndEmptyFiles) {
    ProgressLog progress;
    try {
        UploadFileRequest(uploadUrl("s", "x"), files.path() / "missing", progress.callback(), nullptr);
        FAIL();
    } catch (const Exc& e) {
        EXPECT_STREQ("Failed to open local file for reading", e.what());
    }
    try {
        UploadFileRequest(uploadUrl("s", "x"), makeFile("empty", ""), progress.callback(), nullptr);
        FAIL();
    } catch (const Exc& e) {
        EXPECT_STREQ("Empty local file", e.what());
    }
    try {
        UploadFileRequest(uploadUrl("s", "x"), files.path(), progress.callback(), nullptr);
        FAIL();
    } catch (const Exc& e) {
        EXPECT_STREQ("Failed to open local file for reading", e.what());
    }
    // A link is never sent as its target, even when the target is a file
    // that could be sent.
    fs::create_symlink(makeFile("target.pdf", "not for the server"), files.path() / "link.pdf");
    try {
        UploadFileRequest(uploadUrl("s", "x"), files.path() / "link.pdf", progress.callback(), nullptr);
        FAIL();
    } catch (const Exc& e) {
        EXPECT_STREQ("Failed to open local file for reading", e.what());
    }
}

TEST_F(RequestsTest, UploadInOneGoSendsNoRangeAndReportsProgress) {
    std::string bytes = randomBytes(3 << 20, 1);
    std::string name = "scan 1 (é).pdf";
    fs::path file = makeFile("local.pdf", bytes);
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s1", name), file, progress.callback(), propfind("s1", name));
    req.make();

    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s1", name)));
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    auto sent = puts();
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(sent[0]["headers"].asObject()["content-range"].isAbsent());
    EXPECT_EQ(std::to_string(bytes.size()), sent[0]["headers"].asObject()["content-length"].asStringSafe());
    EXPECT_EQ(0, serverPosCalls);

    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(Call(0, bytes.size()), progress.calls.front());
    EXPECT_EQ(Call(bytes.size(), bytes.size()), progress.calls.back());
    for (size_t i = 1; i < progress.calls.size(); ++i)
        EXPECT_LE(progress.calls[i - 1].first, progress.calls[i].first);
}

TEST_F(RequestsTest, CutUploadResumesAtTheServerPosition) {
    const size_t size = 3000000, cut = 1000000;
    std::string bytes = randomBytes(size, 2);
    fs::path file = makeFile("doc.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"cut_after":1000000}]})");
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s2", "doc.bin"), file, progress.callback(), propfind("s2", "doc.bin"));
    req.make();

    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s2", "doc.bin")));
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    auto sent = puts();
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(sent[0]["cut"].isTrue());
    json::Object resumed = sent[1]["headers"].asObject();
    EXPECT_EQ("bytes 1000000-3000000/3000000", resumed["content-range"].asStringSafe());
    EXPECT_EQ(std::to_string(size - cut), resumed["content-length"].asStringSafe());
    EXPECT_EQ(1, serverPosCalls);
    EXPECT_EQ(cut, req.uploadPos);

    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("WARNING:File upload attempt failed, but may try/continue again. "
                                          "Error: Internet request error ( code "));
    EXPECT_EQ(1u, countOf(log, "TRACE:File upload will be attempted again after about 2secs\n"));
    EXPECT_EQ(Call(size, size), progress.calls.back());
}

TEST_F(RequestsTest, FailureOnAReusedConnectionResumesFromTheServerPosition) {
    // libcurl itself sends a request again, on a new connection, when a
    // reused one fails before any reply.  The server may have kept part of
    // the body by then: the upload must not send it again from the
    // attempt's start, but fail the attempt and go on where the server says.
    const size_t size = 300000;
    std::string bytes = randomBytes(size, 9);
    fs::path file = makeFile("re.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"cut_after":1000},)"
                  R"({"match":{"method":"PUT"},"times":1,"cut_after":500}]})");
    ProgressLog progress;
    // The position question goes to the same site, so the resumed PUT reuses
    // its connection.
    std::vector<u64> positions;
    auto position = [&]() -> u64 {
        json::Object params;
        params.setAt("uri", json::Value("/direct_upload/s9/re.bin"));
        PostRequest req(rpcUrl(2), rpc("propfind", params));
        req.make();
        json::Object reply;
        req.response >> reply;
        positions.push_back(static_cast<u64>(reply["result"].asObject()["len"].asInt()));
        return positions.back();
    };
    UploadFileRequest req(uploadUrl("s9", "re.bin", 2), file, progress.callback(), position);
    req.make();

    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s9", "re.bin")));
    // Retries re-read bytes already digested; the digest takes each once.
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    EXPECT_EQ((std::vector<u64>{1000, 1500}), positions);
    auto sent = puts();
    ASSERT_EQ(3u, sent.size());
    EXPECT_TRUE(sent[0]["headers"].asObject()["content-range"].isAbsent());
    EXPECT_EQ("bytes 1000-300000/300000", sent[1]["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_EQ("bytes 1500-300000/300000", sent[2]["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_EQ(size - 1500, static_cast<size_t>(sent[2]["stored"].asInt()));
    std::string log = logText();
    EXPECT_EQ(2u, countOf(log, "File upload attempt failed"));
    EXPECT_EQ(1u, countOf(log, "TRACE:File upload not sent again from byte 1000: "));
    EXPECT_EQ(1u, countOf(log, "Error: Internet request error ( code 65 )"));  // rewind refused
}

TEST_F(RequestsTest, PausesGrowWhileTheServerPositionDoesNotAdvance) {
    std::string bytes = randomBytes(200000, 3);
    fs::path file = makeFile("grow.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":2,"cut_after":1000}]})");
    ProgressLog progress;
    // Progress calls at position 0 right before each position question: the
    // failure check and one per pause step (pause seconds - 1).  Each failed
    // attempt has read past position 0 by then (the whole small file fits
    // the socket buffers), so its reads are not counted.
    std::vector<size_t> callsBeforeEachPosition;
    size_t mark = 0;
    auto keepPos = [&]() -> u64 {
        size_t n = 0;
        for (size_t i = progress.calls.size(); i > mark && progress.calls[i - 1].first == 0; --i)
            ++n;
        callsBeforeEachPosition.push_back(n);
        mark = progress.calls.size();
        return UploadFileRequest::KEEP_POS;
    };
    UploadFileRequest req(uploadUrl("s3", "grow.bin"), file, progress.callback(), keepPos);
    req.make();

    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s3", "grow.bin")));
    // Retries re-read bytes already digested; the digest takes each once.
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    auto sent = puts();
    ASSERT_EQ(3u, sent.size());
    for (auto& p : sent)  // the position was kept at 0: each attempt starts over
        EXPECT_TRUE(p["headers"].asObject()["content-range"].isAbsent());
    std::string log = logText();
    size_t first = log.find("File upload will be attempted again after about 2secs\n");
    size_t second = log.find("File upload will be attempted again after about 4secs\n");
    ASSERT_NE(std::string::npos, first);
    ASSERT_NE(std::string::npos, second);
    EXPECT_LT(first, second);
    ASSERT_EQ(2u, callsBeforeEachPosition.size());
    EXPECT_EQ(2u, callsBeforeEachPosition[0]);  // pause of 2 s: check + 1 step
    EXPECT_EQ(4u, callsBeforeEachPosition[1]);  // pause of 4 s: check + 3 steps
}

TEST_F(RequestsTest, UploadStartedPastTheFilesStartDigestsTheWholeFile) {
    // A request resumed at a position it never read from must read the
    // skipped start for the digest.
    const size_t size = 2500000, half = 1200000;
    std::string bytes = randomBytes(size, 8);
    fs::path file = makeFile("late.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"cut_after":1200000}]})");
    ProgressLog stop;
    stop.answer = [](const ProgressLog& p) { return p.zeroCalls() < 2; };  // refused at the failure check
    UploadFileRequest cut(uploadUrl("s8", "late.bin"), file, stop.callback(), nullptr);
    EXPECT_THROW(cut.make(), Exc);
    ASSERT_EQ(half, boost::filesystem::file_size(server.stored("s8", "late.bin")));

    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s8", "late.bin"), file, progress.callback(), propfind("s8", "late.bin"));
    req.uploadPos = half;
    req.make();
    EXPECT_TRUE(bytes == qdtest::readFile(server.stored("s8", "late.bin")));
    EXPECT_EQ("bytes 1200000-2500000/2500000", puts().back()["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
}

TEST_F(RequestsTest, ServerPositionOutsideTheFileIsNotTrusted) {
    std::string bytes = randomBytes(50000, 4);
    fs::path file = makeFile("odd.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"cut_after":20000}]})");
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s4", "odd.bin"), file, progress.callback(), [&]() -> u64 {
        ++serverPosCalls;
        return bytes.size() + 5;
    });
    req.make();
    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s4", "odd.bin")));
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    auto sent = puts();
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(sent[1]["headers"].asObject()["content-range"].isAbsent());
    EXPECT_NE(std::string::npos, logText().find("WARNING:Server reported upload position 50005 beyond the file "
                                                "size 50000; continuing from 0\n"));
}

TEST_F(RequestsTest, ServerPositionCancelEndsTheUploadWithoutAnotherTry) {
    std::string bytes = randomBytes(300000, 12);
    fs::path file = makeFile("cancel.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"cut_after":1000}]})");
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s12", "cancel.bin"), file, progress.callback(), [&]() -> u64 {
        ++serverPosCalls;
        return UploadFileRequest::CANCEL_POS;
    });
    EXPECT_NO_THROW(req.make());
    EXPECT_TRUE(req.cancelledByServerPos());
    EXPECT_EQ(1, serverPosCalls);
    EXPECT_EQ(1u, puts().size());
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(Call(0, bytes.size()), progress.calls.back());  // a pause step, never the completion
    EXPECT_EQ(0u, req.uploadPos);
}

TEST_F(RequestsTest, ServerHoldingTheWholeFileEndsTheUploadWithoutAnotherTransfer) {
    std::string bytes = randomBytes(40000, 5);
    fs::path file = makeFile("all.bin", bytes);
    // The server stores everything, then drops the connection unanswered.
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"close":true}]})");
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s5", "all.bin"), file, progress.callback(), propfind("s5", "all.bin"));
    req.make();
    EXPECT_EQ(1u, puts().size());
    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s5", "all.bin")));
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    EXPECT_EQ(bytes.size(), req.uploadPos);
    EXPECT_EQ(Call(bytes.size(), bytes.size()), progress.calls.back());
}

TEST_F(RequestsTest, WithoutAServerPositionAWholeBodyUnansweredIsSentAgainFromItsStart) {
    // Bytes that went out are not known to be kept: without a way to ask the
    // server, a transfer that sent everything and got no answer proves
    // nothing, and the upload goes again whole.
    std::string bytes = randomBytes(40000, 10);
    fs::path file = makeFile("blind.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":1,"close":true}]})");
    ProgressLog progress;
    UploadFileRequest req(uploadUrl("s10", "blind.bin"), file, progress.callback(), nullptr);
    req.make();

    auto sent = puts();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(bytes.size(), static_cast<size_t>(sent[0]["stored"].asInt()));
    EXPECT_TRUE(sent[1]["headers"].asObject()["content-range"].isAbsent());
    EXPECT_EQ(std::to_string(bytes.size()), sent[1]["headers"].asObject()["content-length"].asStringSafe());
    EXPECT_EQ(bytes, qdtest::readFile(server.stored("s10", "blind.bin")));
    EXPECT_EQ(sha1Of(bytes), req.sentSha1Hex());
    EXPECT_EQ(Call(bytes.size(), bytes.size()), progress.calls.back());
}

TEST_F(RequestsTest, ProgressRefusalEndsTheRetries) {
    std::string bytes = randomBytes(30000, 6);
    fs::path file = makeFile("stop.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"cut_after":1000}]})");

    // Refused at the failure check: the transfer's own failure leaves make().
    ProgressLog atCheck;
    atCheck.answer = [](const ProgressLog& p) { return p.zeroCalls() < 2; };
    UploadFileRequest first(uploadUrl("s6", "stop.bin"), file, atCheck.callback(), propfind("s6", "stop.bin"));
    try {
        first.make();
        FAIL();
    } catch (const Exc& e) {
        EXPECT_LT(0, curlCodeOf(e)) << e.what();
    }
    EXPECT_EQ(1u, puts().size());

    // Refused during the pause.
    ProgressLog inPause;
    inPause.answer = [](const ProgressLog& p) { return p.zeroCalls() < 3; };
    UploadFileRequest second(uploadUrl("s6", "stop.bin"), file, inPause.callback(), propfind("s6", "stop.bin"));
    try {
        second.make();
        FAIL();
    } catch (const Exc& e) {
        EXPECT_STREQ("Upload retry cancelled", e.what());
    }
    EXPECT_EQ(2u, puts().size());
    EXPECT_EQ(0, serverPosCalls);
}

TEST_F(RequestsTest, StalledUploadIsCancelledThroughProgress) {
    // The server takes the request but reads nothing; once the socket buffers
    // are full no more reads happen, yet the owner can still stop it.
    server.script(R"({"faults":[{"match":{"method":"PUT"},"never":true}]})");
    fs::path file = makeFile("stall.bin", std::string(32 << 20, 's'));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    ProgressLog progress;
    progress.answer = [deadline](const ProgressLog&) { return std::chrono::steady_clock::now() < deadline; };
    UploadFileRequest req(uploadUrl("s7", "stall.bin"), file, progress.callback(), nullptr);
    try {
        req.make();
        FAIL();
    } catch (const Exc& e) {
        EXPECT_EQ(42, curlCodeOf(e)) << e.what();  // aborted by callback, not timed out
    }
}

TEST_F(RequestsTest, CallbackExceptionsPassThroughTheTransfer) {
    fs::path file = makeFile("exc.bin", randomBytes(500000, 8));
    ProgressLog progress;
    progress.answer = [](const ProgressLog& p) -> bool {
        if (p.calls.size() == 3)
            throw std::logic_error("owner gave up");
        return true;
    };
    UploadFileRequest req(uploadUrl("s8", "exc.bin"), file, progress.callback(), nullptr);
    try {
        req.make();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("owner gave up", e.what());
    }
    // The handle is clean for the next request.
    PostRequest next(rpcUrl(), rpc("echo", json::Object()));
    EXPECT_NO_THROW(next.make());

    // A server-position callback's exception passes too.  (A fresh
    // connection: libcurl itself sends again, unseen, a request that fails
    // on a reused one.)  The fault names site 2: the aborted PUT above may
    // reach the server only now and must not take it.
    server.script(R"({"faults":[{"match":{"method":"PUT","site":2},"times":1,"cut_after":100}]})");
    ProgressLog ok;
    UploadFileRequest again(uploadUrl("s8", "exc.bin", 2), file, ok.callback(),
                            []() -> u64 { throw std::out_of_range("no position"); });
    EXPECT_THROW(again.make(), std::out_of_range);
}
