// The registration request and the reading of its reply, without windows:
// the parameters in the server's order, the code's digest over the same
// time as "time", and what each form of reply does to the settings.

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpcCmdsQuodra.h"
#include "Platform.h"
#include "RegHelper.h"
#include "Settings.h"
#include "Sha2.h"
#include "zjson.h"

namespace {

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// What a wrapper's type error says, for comparisons.
std::string typeErrorOf(const json::Value& v) {
    try {
        v.asObject();
    } catch (const json::Exc& e) {
        return e.what();
    }
    return "";
}

class NullProc : public Ipc::CmdProcessorQuodraI {
public:
    void dispatch(std::shared_ptr<Ipc::CmdI>) override {}
};

struct PrevNodeCase {
    int64_t nodeId;
    bool sent;
};

TEST(RegHelperTest, RequestHoldsTheParametersInTheServersOrderAndTheDigestOfTheSameTime) {
    const PrevNodeCase cases[] = {{0, false}, {-1, false}, {12, true}};
    for (const PrevNodeCase& c : cases) {
        SCOPED_TRACE(c.nodeId);
        Settings s{json::Object()};
        s.nodeId = c.nodeId;
        s.accountId = "OLD";
        RegHelper helper(s);
        const int64_t before = std::time(nullptr);
        auto cmd = helper.genReqCmd(std::make_shared<NullProc>(), "ACC \xC3\xA9", "me@host", "s3cret");
        const int64_t after = std::time(nullptr);
        EXPECT_EQ("ACC \xC3\xA9", s.accountId);
        auto* req = dynamic_cast<Ipc::ServerRequest*>(cmd.get());
        ASSERT_NE(nullptr, req);
        EXPECT_EQ("register_node", req->callName());
        EXPECT_TRUE(req->jCall["inetCfg"].isObject());
        const json::Object p = req->jParams();
        std::vector<std::string> keys{"account", "user", "time"};
        if (c.sent)
            keys.push_back("prev_node_id");
        for (const char* k : {"os_host", "os_user", "os_version", "app_version", "hw_info", "code"})
            keys.push_back(k);
        EXPECT_EQ(keys, p.keys());
        EXPECT_EQ("ACC \xC3\xA9", p["account"].asStringSafe());
        EXPECT_EQ("me@host", p["user"].asStringSafe());
        const int64_t t = p["time"].asInt();
        EXPECT_LE(before, t);
        EXPECT_GE(after, t);
        if (c.sent) {
            EXPECT_EQ(12, p["prev_node_id"].asInt());
        }
        Platform& platform = *Platform::inst();
        EXPECT_EQ(platform.fullHostName(), p["os_host"].asStringSafe());
        EXPECT_EQ(platform.osUser(), p["os_user"].asStringSafe());
        EXPECT_EQ(platform.osNameWithVersion(), p["os_version"].asStringSafe());
        EXPECT_EQ("Quodra 7.0.1", p["app_version"].asStringSafe());
        const json::Object hw = p["hw_info"].asObject();
        EXPECT_EQ((std::vector<std::string>{"MACs", "IPs"}), hw.keys());
        ASSERT_EQ(platform.macAddrs().size(), hw["MACs"].size());
        for (size_t i = 0; i < platform.macAddrs().size(); ++i)
            EXPECT_EQ(platform.macAddrs()[i], hw["MACs"].asArray().at(i).asStringSafe());
        ASSERT_EQ(platform.ipAddrs().size(), hw["IPs"].size());
        for (size_t i = 0; i < platform.ipAddrs().size(); ++i)
            EXPECT_EQ(platform.ipAddrs()[i], hw["IPs"].asArray().at(i).asStringSafe());
        EXPECT_EQ(Encrypt::sha256("s3cretACC \xC3\xA9" + std::to_string(t)), p["code"].asStringSafe());
        // The code itself never travels, not even in the whole command.
        EXPECT_EQ(std::string::npos, json::jsonToString(req->jCall, false).find("s3cret"));
    }
}

TEST(RegHelperTest, EmptyFieldsAreSentAsTheyAreAndTheDigestCoversTheTimeAlone) {
    const json::Object p = RegHelper::reqParams("", "", "", 1700000000, 0, RegHelper::MachineFacts());
    EXPECT_EQ("", p["account"].asStringSafe());
    EXPECT_EQ("", p["user"].asStringSafe());
    EXPECT_EQ(Encrypt::sha256("1700000000"), p["code"].asStringSafe());
    EXPECT_EQ(64u, p["code"].asStringSafe().size());
    EXPECT_EQ(0u, p["hw_info"].asObject()["MACs"].size());
    EXPECT_TRUE(p["hw_info"].asObject()["IPs"].isArray());
}

struct ReplyCase {
    const char* name;
    const char* account;  // the settings' account before the reply
    const char* reply;
    bool ok;
    const char* text;  // null: the wrapper's type error of `typeErrorOf`
    const char* typeErrorOf;
    int64_t nodeId;  // after the reply
    int64_t keyId;
    const char* key;
    const char* accountAfter;
};

TEST(RegHelperTest, RepliesFillTheSettingsOrGiveTheReason) {
    const ReplyCase cases[] = {
        {"error object", "A", R"({"error": {"code": -1, "message": "No such account"}})", false,
         "Server returned error. No such account", nullptr, 5, 6, "OLDKEY", "A"},
        {"error text", "A", R"({"error": "Server request failed for all configured sites"})", false,
         "Server returned error. Server request failed for all configured sites", nullptr, 5, 6, "OLDKEY", "A"},
        {"error null", "A", R"({"error": null, "result": {"node_id": 1, "key_id": 1, "key_data": "K"}})", false,
         "Server returned error. ", nullptr, 5, 6, "OLDKEY", "A"},
        {"error number", "A", R"({"error": 3})", false, "Server returned error. ", nullptr, 5, 6, "OLDKEY", "A"},
        {"error object without text", "A", R"({"error": {"message": 7}})", false, "Server returned error. ",
         nullptr, 5, 6, "OLDKEY", "A"},
        {"node id as text", "A", R"({"result": {"node_id": "17", "key_id": 3, "key_data": "KEY"}})", true, "",
         nullptr, 17, 3, "KEY", "A"},
        {"empty account", "", R"({"result": {"node_id": "17", "key_id": 3, "key_data": "KEY"}})", false,
         "Invalid server response.", nullptr, 17, 3, "KEY", ""},
        {"account by reconfig", "", R"({"result": {"node_id": 9, "key_id": 2, "key_data": "KEY",
           "reconfig": {"account": "NEWACCT"}}})",
         true, nullptr, nullptr, 9, 2, "KEY", "NEWACCT"},
        {"no node id", "A", R"({"result": {"key_id": 3, "key_data": "KEY"}})", false, "Invalid server response.",
         nullptr, 0, 3, "KEY", "A"},
        {"key of another type", "A", R"({"result": {"node_id": 4, "key_id": 3, "key_data": 5}})", false,
         "Invalid server response.", nullptr, 4, 3, "", "A"},
        {"empty reply", "A", "{}", false, nullptr, "absent", 5, 6, "OLDKEY", "A"},
        {"result a number", "A", R"({"result": 3})", false, nullptr, "number", 5, 6, "OLDKEY", "A"},
        {"reconfig not an object", "A", R"({"result": {"node_id": 4, "key_id": 3, "key_data": "K", "reconfig": 1}})",
         false, nullptr, "number", 5, 6, "OLDKEY", "A"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s{json::Object()};
        s.accountId = c.account;
        s.nodeId = 5;
        s.keyId = 6;
        s.publicKey = "OLDKEY";
        RegHelper helper(s);
        std::string text;
        EXPECT_EQ(c.ok, helper.parseResponse(parse(c.reply), text));
        if (c.text) {
            EXPECT_EQ(c.text, text);
        } else if (c.typeErrorOf) {
            const json::Value wrong = std::string(c.typeErrorOf) == "absent" ? json::Value() : json::Value(3);
            EXPECT_EQ(typeErrorOf(wrong), text);
        } else {
            EXPECT_EQ(0u, text.find("Reconfigured settings: ")) << text;
        }
        EXPECT_EQ(c.nodeId, s.nodeId);
        EXPECT_EQ(c.keyId, s.keyId);
        EXPECT_EQ(c.key, s.publicKey);
        EXPECT_EQ(c.accountAfter, s.accountId);
    }
}

}  // namespace
