// One upload session against the stand-in delivery server, driven through
// our own web client, RSA and Base64: the token our RSA makes must open a
// session on a server that decrypts with an RSA implementation of its own.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Base64.h"
#include "DeliveryServer.h"
#include "InetRequests.h"
#include "Log.h"
#include "NodeKeys.h"
#include "QuickWeb.h"
#include "Rsa.h"
#include "Sha1.h"
#include "TempDir.h"
#include "TestData.h"

namespace fs = boost::filesystem;
using Inet::InetCfg;
using Inet::PostRequest;
using Inet::ThreadInet;
using Inet::UploadFileRequest;
using qdtest::DeliveryNode;
using qdtest::DeliveryServer;
using qdtest::NodeKeys;

using qdtest::randomBytes;

namespace {

// Initialising this reference makes useTempRoot run before the tests of this file do.
const auto& g_root = qdtest::useTempRoot();

const char ACCOUNT[] = "ACME-77";
const char NODE[] = "42";
const char KEY_ID[] = "5";
const char OTHER_NODE[] = "44";  // the account's second node

typedef unsigned long long u64;

// The digest is compared as JSON text with the one in the server's lists, so its letter case
// matters too.
std::string sha1Of(const fs::path& file) {
    Encrypt::sha1 h;
    h.addFileData(file);
    h.finalize();
    return h.strValue(0);
}

// `when` is in seconds, as time() gives it. `node` is a JSON value and not a string so that a test
// can also pass the number 42, which the server refuses although it accepts the text "42".
json::Object tokenDoc(long long when, const std::string& account, const json::Value& node) {
    json::Object doc;
    doc.setAt("time", json::Value(when));
    doc.setAt("account", json::Value(account));
    doc.setAt("node", node);
    return doc;
}

// The token the service sends: Base64 of our RSA encryption of the compact
// JSON under the public key.
std::string tokenOf(const std::string& publicKey, const json::Object& doc) {
    std::string text = json::jsonToString(doc, false);
    Encrypt::Rsa rsa(publicKey.data(), publicKey.size(), false);
    MemBuffer<> cipher = rsa.encrypt(text.data(), text.size());
    // The cipher is binary and may hold zero bytes, so its length has to go along.
    return base64::encode(cipher.data.get(), cipher.len);
}

// Builds one entry of the list that session_state sends. The tests compare the same entry with the
// server's lists, so a difference in name, size or digest shows up there.
json::Object fileInf(const std::string& name, u64 size, const std::string& sha1) {
    json::Object f;
    f.setAt("name", json::Value(name));
    f.setAt("sz", json::Value(size));
    f.setAt("sha1", json::Value(sha1));
    return f;
}

// Gives each test its own keys, server and folder, as gtest builds a new fixture object per test;
// sessions and scripted faults do not carry over. The helpers follow the order of a session:
// get_session, PUT, session_state, end_session. Those for JSON-RPC calls return the whole reply,
// so a test can look at either `result` or `error`.
class DeliverySessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        qdtest::quickTransfers(5);
        // The members are constructed before SetUp runs, so the server already exists here.
        qdtest::useWebFor(server);
    }

    // One JSON-RPC call; the reply object.  `version` names the envelope's
    // version member: "json_rpc" for the session calls, "jsonrpc" for the
    // relayed client calls.
    json::Object call(const char* method, const json::Object& params, const char* version = "json_rpc",
                      int site = 1) {
        json::Object req;
        req.setAt(version, json::Value("2.0"));
        req.setAt("id", json::Value(1));
        req.setAt("method", json::Value(method));
        req.setAt("params", params);
        PostRequest post(server.site(site) + InetCfg::DEFAULT_URL_SUFFIX, req);
        // An HTTP error status ends the call with Inet::Exc, as the scripted 503 below shows. A
        // JSON-RPC error is an ordinary reply that holds `error` in place of `result`.
        post.make();
        json::Object reply;
        post.response >> reply;
        return reply;
    }

    json::Object getSession(const std::string& token, const std::string& keyId = KEY_ID) {
        json::Object params;
        params.setAt("key_id", json::Value(keyId));
        params.setAt("token", json::Value(token));
        return call("get_session", params);
    }

    // Made anew on each call because the token holds the current time, and the server refuses one
    // that is an hour old.
    std::string goodToken() const {
        return tokenOf(keys.publicDer64, tokenDoc(time(nullptr), ACCOUNT, json::Value(NODE)));
    }

    // Throws instead of using ASSERT_*, which gtest allows only in functions returning void. The
    // exception still fails the test and carries the server's reply.
    std::string openSession() {
        json::Object reply = getSession(goodToken());
        std::string sid = reply["result"].asObject()["session_id"].asStringSafe();
        if (sid.empty())
            throw std::runtime_error("no session: " + json::jsonToString(reply, false));
        return sid;
    }

    // The name goes into the JSON unencoded, while put() URL-encodes it for the address. Both must
    // lead to the same stored file, which the name with blanks, brackets and é puts to the test.
    json::Object propfind(const std::string& sid, const std::string& name) {
        json::Object params;
        params.setAt("uri", json::Value("/direct_upload/" + sid + "/" + name));
        return call("propfind", params);
    }

    // Sends `file` as `name` into the session, resuming where propfind says.
    void put(const std::string& sid, const std::string& name, const fs::path& file) {
        UploadFileRequest req(
            server.site(1) + "direct_upload/" + sid + "/" + ThreadInet::inst()->urlEncode(name), file,
            [](u64, u64) { return true; },
            [this, sid, name]() -> u64 {
                // The stored length is the offset to go on from: with len 1000000, the next byte
                // to send is the one at index 1000000.
                return static_cast<u64>(propfind(sid, name)["result"].asObject()["len"].asInt());
            });
        req.make();
    }

    json::Object sessionState(const std::string& sid, const json::Array& files) {
        json::Object params;
        params.setAt("id", json::Value(sid));
        params.setAt("files", files);
        params.setAt("upload_completed", json::Value(true));
        return call("session_state", params);
    }

    // `discard` is left out, not sent as false, when the session is to be kept.
    json::Object endSession(const std::string& sid, bool discard) {
        json::Object params;
        params.setAt("id", json::Value(sid));
        if (discard)
            params.setAt("discard", json::Value(true));
        return call("end_session", params);
    }

    // `name` is the name on disk only; put() takes the upload name separately, so local.pdf can
    // arrive under another name.
    fs::path makeFile(const std::string& name, const std::string& bytes) const {
        fs::path p = files.path() / name;
        qdtest::writeFile(p, bytes);
        return p;
    }

    // Must stay before `server`: members are constructed in the order of declaration, and the
    // server's initialiser reads the private key.
    NodeKeys keys;
    DeliveryServer server{DeliveryNode{keys.privatePem(), ACCOUNT, NODE, KEY_ID, {OTHER_NODE}}};
    qdtest::TempDir files;
};

}  // namespace

TEST_F(DeliverySessionTest, WholeSessionWithOurTokenAndAResumedPut) {
    // Registration hands out the key the token is made with.
    json::Object reg = call("register_node", json::Object(), "jsonrpc");
    EXPECT_EQ("2.0", reg["jsonrpc"].asStringSafe());
    json::Object cred = reg["result"].asObject();
    // Registration gives the ids as numbers, whereas the token and get_session carry them as text,
    // here "42" and "5".
    EXPECT_EQ(42, cred["node_id"].asInt());
    EXPECT_EQ(5, cred["key_id"].asInt());
    EXPECT_EQ(ACCOUNT, cred["reconfig"].asObject()["account"].asStringSafe());
    std::string publicKey = cred["key_data"].asStringSafe();
    EXPECT_EQ(keys.publicDer64, publicKey);  // what openssl writes for the key

    // Kept in a variable because the time in it must be the same when the server's record is
    // compared below.
    json::Object doc = tokenDoc(time(nullptr), ACCOUNT, json::Value(NODE));
    json::Object opened = getSession(tokenOf(publicKey, doc));
    ASSERT_TRUE(opened["error"].isAbsent()) << json::jsonToString(opened, false);
    EXPECT_EQ("2.0", opened["json_rpc"].asStringSafe());
    std::string sid = opened["result"].asObject()["session_id"].asStringSafe();
    ASSERT_FALSE(sid.empty());
    // Serialised with the same flag as in tokenOf, so this is exactly the text that was encrypted.
    // Finding it in the server's record shows that decryption gave it back unchanged.
    EXPECT_EQ(json::jsonToString(doc, false), server.calls("get_session").back()["token"].asStringSafe());

    // PUTs are cut after 1 MB twice (libcurl itself may send the first
    // again on a new connection); the upload then goes on where the server's
    // propfind says.
    const std::string name = "scan 7 (é).pdf";
    // More than the two cuts of 1000000 bytes together, so a further PUT is needed to finish the
    // file.
    std::string bytes = randomBytes(3000000, 1);
    fs::path file = makeFile("local.pdf", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"times":2,"cut_after":1000000}]})");
    put(sid, name, file);
    // Compares the whole content: going on from a wrong offset would leave a gap or repeated
    // bytes, which a check of the length alone could miss.
    EXPECT_EQ(bytes, qdtest::readFile(server.stored(sid, name)));
    json::Object last = server.requests().back();
    ASSERT_EQ("PUT", last["method"].asStringSafe());
    EXPECT_EQ("open", last["session"].asStringSafe());
    // The record tells how much this last PUT added, so the rest was there before it. If it stored
    // 1000000 bytes, it began at 2000000. The offset is worked out and not fixed, as a repeated
    // first request can change how the attempts divide the file.
    long long from = 3000000 - last["stored"].asInt();
    // Above 0 means that the last PUT resumed and did not send the file from its start.
    EXPECT_GT(from, 0);
    EXPECT_EQ("bytes " + std::to_string(from) + "-3000000/3000000",
              last["headers"].asObject()["content-range"].asStringSafe());
    EXPECT_FALSE(server.calls("propfind").empty());
    EXPECT_EQ(3000000, propfind(sid, name)["result"].asObject()["len"].asInt());

    std::string sha1 = sha1Of(file);
    json::Array mine;
    mine.push_back(fileInf(name, bytes.size(), sha1));
    json::Object state = sessionState(sid, mine)["result"].asObject();
    EXPECT_EQ("OK", state["result"].asStringSafe());
    EXPECT_TRUE(json::Value(mine) == state["files"]) << json::jsonToString(state, false);

    json::Object ended = endSession(sid, false);
    EXPECT_TRUE(ended["error"].isAbsent()) << json::jsonToString(ended, false);
    EXPECT_TRUE(endSession(sid, false)["error"].isObject());  // closed once only
    // Ending a session also closes it to further reports, even for files that were accepted
    // before.
    EXPECT_TRUE(sessionState(sid, mine)["error"].isObject());

    auto summary = server.sessions();
    ASSERT_EQ(1u, summary.size());
    EXPECT_EQ(sid, summary[0]["session_id"].asStringSafe());
    EXPECT_EQ(NODE, summary[0]["node"].asStringSafe());
    EXPECT_FALSE(summary[0]["discard"].isTrue());
    // The server's own list and the reported one are compared separately, so a mismatch shows
    // which of them is off.
    EXPECT_TRUE(json::Value(mine) == summary[0]["files"]);
    EXPECT_TRUE(json::Value(mine) == summary[0]["reported"]);

    // The account's second node uploads too, with a token of its own.
    json::Object otherOpened = getSession(tokenOf(publicKey, tokenDoc(time(nullptr), ACCOUNT, json::Value(OTHER_NODE))));
    ASSERT_TRUE(otherOpened["error"].isAbsent()) << json::jsonToString(otherOpened, false);
    const std::string otherSid = otherOpened["result"].asObject()["session_id"].asStringSafe();
    put(otherSid, "other.pdf", makeFile("other.pdf", "from the second node"));
    ASSERT_TRUE(endSession(otherSid, false)["error"].isAbsent());
    ASSERT_EQ(2u, server.sessions().size());
    // The session opened and ended later comes second here, whereas recent_uploads below puts the
    // newest first.
    EXPECT_EQ(OTHER_NODE, server.sessions()[1]["node"].asStringSafe());

    // The server lists what it received: per node when asked, else the
    // account's, newest first.
    auto recentOf = [&](const json::Value& uploader) {
        json::Object query;
        query.setAt("account", json::Value(ACCOUNT));
        query.setAt("pstatus", json::Value(true));
        // An absent value leaves the filter out of the query, which then covers both nodes.
        if (!uploader.isAbsent())
            query.setAt("uploader_id", uploader);
        std::vector<std::string> out;
        json::Array recent = call("recent_uploads", query, "jsonrpc")["result"].asArray();
        for (size_t i = 0; i < recent.size(); ++i) {
            json::Object u = recent.at(i).asObject();
            // Makes one row of id, node and file name, such as "<sid> 44 other.pdf". Both uploads
            // hold a single file, so the first document stands for the whole upload.
            out.push_back(u["qdid"].asStringSafe() + " " + std::to_string(u["uploader_id"].asInt()) + " " +
                          u["documents"].asArray().at(0).asObject()["file"].asStringSafe());
        }
        return out;
    };
    const std::string mineRow = sid + " 42 " + name, otherRow = otherSid + " 44 other.pdf";
    EXPECT_EQ(std::vector<std::string>{mineRow}, recentOf(json::Value(42)));
    EXPECT_EQ(std::vector<std::string>{otherRow}, recentOf(json::Value(44)));
    EXPECT_EQ((std::vector<std::string>{otherRow, mineRow}), recentOf(json::Value()));
}

TEST_F(DeliverySessionTest, TokensThatFailTheChecksOpenNoSession) {
    const long long now = time(nullptr);
    std::string good = goodToken();
    std::string flipped = good;
    // Puts another letter of the Base64 alphabet at the same place, so length and form stay valid
    // and only the cipher bytes differ. The choice between A and B makes sure that the character
    // really changes.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string token;
        // Kept apart from the token, so that a good token can be sent under a wrong key id. The
        // cut token loses one whole group of four characters. The "@@" case needs a strict server,
        // since our own decoder skips characters outside the alphabet.
        std::string keyId;
    } cases[] = {
        {"another account", tokenOf(keys.publicDer64, tokenDoc(now, "ACME-78", json::Value(NODE))), KEY_ID},
        {"another node", tokenOf(keys.publicDer64, tokenDoc(now, ACCOUNT, json::Value("43"))), KEY_ID},
        {"the node as a number", tokenOf(keys.publicDer64, tokenDoc(now, ACCOUNT, json::Value(42))), KEY_ID},
        {"an hour old", tokenOf(keys.publicDer64, tokenDoc(now - 3600, ACCOUNT, json::Value(NODE))), KEY_ID},
        {"another key id", good, "6"},
        {"a cut token", good.substr(0, good.size() - 4), KEY_ID},
        {"a changed token", flipped, KEY_ID},
        {"not Base64", "@@" + good, KEY_ID},
    };
    for (const Case& c : cases) {
        json::Object reply = getSession(c.token, c.keyId);
        EXPECT_TRUE(reply["result"].isAbsent()) << c.what;
        json::Object err = reply["error"].isObject() ? reply["error"].asObject() : json::Object();
        // A missing or non-integer code counts as 0, so such a reply fails this comparison and is
        // reported with the name of its case.
        EXPECT_EQ(-32003, err["code"].isInteger() ? err["code"].asInt() : 0) << c.what;
        // Position 0 means that the message begins with this prefix; the reason after it is left
        // open.
        EXPECT_EQ(0u, err["message"].asStringSafe().find("Access denied: ")) << c.what;
    }
    // The unaltered token still works after the refusals, which ties them to what each case
    // changed and not to the key or the clock. Its earlier use under key id 6 has not spoiled it
    // either.
    EXPECT_TRUE(getSession(good)["error"].isAbsent());
}

TEST_F(DeliverySessionTest, ScriptedFaultsShapeTheReplies) {
    std::string sid = openSession();
    const std::string name = "a.pdf";
    fs::path file = makeFile(name, "0123456789");
    // Uploaded before any fault is scripted, so the cases start from a stored file of 10 bytes,
    // the figure seen in `len` and `sz` below.
    put(sid, name, file);
    json::Array mine;
    mine.push_back(fileInf(name, 10, sha1Of(file)));
    std::string upper = sha1Of(file);
    for (auto& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));

    // The expected texts have their keys in alphabetical order: sha1 stands before sz, although
    // fileInf sets sz first.
    auto result = [](const json::Object& reply) { return json::jsonToString(reply["result"].asObject(), true); };
    auto errorText = [](const json::Object& reply) { return Inet::RequestI::jRPCRespError(reply); };
    struct Case {
        const char* what;
        std::string fault;  // one fault object
        // A function, so that the request is made only after the case's fault has been scripted.
        // The lambdas hold references to locals such as `sid` and `mine`, which outlive the loop.
        std::function<json::Object()> run;
        std::function<void(const json::Object&)> check;
    } cases[] = {
        {"a refused get_session", R"({"match":{"rpc":"get_session"},"refuse":"Busy"})",
         [&] { return getSession(goodToken()); },
         [&](const json::Object& r) { EXPECT_EQ(R"({"code":-32000,"message":"Busy"})", errorText(r)); }},
        {"a reconfiguring get_session",
         R"({"match":{"rpc":"get_session"},"reconfig":{"zip_min_files":3},"service_stop":30})",
         [&] { return getSession(goodToken()); },
         [&](const json::Object& r) {
             // The script gives service_stop beside reconfig, but the reply carries it inside
             // reconfig. The fault adds to a normal reply, so a session is opened as well.
             json::Object res = r["result"].asObject();
             EXPECT_FALSE(res["session_id"].asStringSafe().empty());
             EXPECT_EQ(R"({"service_stop":30,"zip_min_files":3})",
                       json::jsonToString(res["reconfig"].asObject(), true));
         }},
        {"propfind with retry_after", R"({"match":{"rpc":"propfind"},"retry_after":120})",
         [&] { return propfind(sid, name); },
         [&](const json::Object& r) { EXPECT_EQ(R"({"len":10,"retry_after":120})", result(r)); }},
        {"session_state with an upper-case digest",
         R"({"match":{"rpc":"session_state"},"edit_files":{"a.pdf":{"sha1":")" + upper + R"("}}})",
         [&] { return sessionState(sid, mine); },
         [&](const json::Object& r) {
             EXPECT_EQ(R"({"files":[{"name":"a.pdf","sha1":")" + upper + R"(","sz":10}],"result":"OK"})", result(r));
         }},
        {"session_state missing a file and naming a foreign one",
         R"({"match":{"rpc":"session_state"},"edit_files":{"a.pdf":null,"x.pdf":{"sz":1,"sha1":"00"}}})",
         [&] { return sessionState(sid, mine); },
         [&](const json::Object& r) {
             // In edit_files, null takes a.pdf out of the list, and an object under a name not yet
             // there adds an entry. That leaves x.pdf alone.
             EXPECT_EQ(R"({"files":[{"name":"x.pdf","sha1":"00","sz":1}],"result":"OK"})", result(r));
         }},
        {"session_state not OK", R"({"match":{"rpc":"session_state"},"merge":{"result":"FAILED"}})",
         [&] { return sessionState(sid, mine); },
         [&](const json::Object& r) {
             EXPECT_EQ("FAILED", r["result"].asObject()["result"].asStringSafe());
             // The merge changes `result` and leaves the files as they were, so a client has to
             // look at both.
             EXPECT_TRUE(json::Value(mine) == r["result"].asObject()["files"]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new script replaces the one before. The refusal in the first case has no `times`, so
        // if it stayed in force, the get_session of the second case would be refused too.
        server.script(R"({"faults":[)" + c.fault + "]}");
        c.check(c.run());
    }

    // An HTTP error instead of the reply.
    server.script(R"({"faults":[{"match":{"rpc":"end_session"},"times":1,"status":503,"body":"down"}]})");
    EXPECT_THROW(endSession(sid, true), Inet::Exc);
    // Sessions are open at this point, but a summary appears only once end_session has succeeded.
    EXPECT_TRUE(server.sessions().empty());

    // A discarded session is summarised as such and not listed as an upload.
    server.script("{}");
    // The 503 left the session open, so the same call succeeds once the faults are cleared.
    EXPECT_TRUE(endSession(sid, true)["error"].isAbsent());
    auto summary = server.sessions();
    // One and not two: the session opened by the reconfiguring case is never ended and so has no
    // summary.
    ASSERT_EQ(1u, summary.size());
    EXPECT_TRUE(summary[0]["discard"].isTrue());
    json::Object query;
    query.setAt("account", json::Value(ACCOUNT));
    query.setAt("pstatus", json::Value(true));
    json::Array recent = call("recent_uploads", query, "jsonrpc")["result"].asArray();
    EXPECT_EQ(0u, recent.size()) << json::jsonToString(recent, false);
}

TEST_F(DeliverySessionTest, ThrottledPutArrivesWhole) {
    std::string sid = openSession();
    std::string bytes = randomBytes(600000, 3);
    fs::path file = makeFile("slow.bin", bytes);
    server.script(R"({"faults":[{"match":{"method":"PUT"},"throttle":2000000}]})");
    put(sid, "slow.bin", file);
    // A slowed transfer may arrive in many pieces, so the whole content is compared, not just its
    // length.
    EXPECT_EQ(bytes, qdtest::readFile(server.stored(sid, "slow.bin")));
}
