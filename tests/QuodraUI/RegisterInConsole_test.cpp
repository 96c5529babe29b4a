// `QuodraUI -r` on a terminal of its own, against the real service and the
// stand-in delivery server, and against a scripted service for faults the
// real one does not produce: the transcript, the exit status, what the
// service and the server received, and that the registration code shows
// nowhere.

#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LogText.h"
#include "PtySession.h"
#include "RawSocket.h"
#include "ScriptedService.h"
#include "SvcProcess.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "zjson.h"

namespace fs = boost::filesystem;
using namespace qdtest;

namespace {

const std::string START = "Quodra registration checking daemon configuration... ";
const std::string CODE = "Zq7SecretRegCode";
const char* const UNREGISTERED = R"({"AccountId":"","SpoolerId":0,"KeyId":0,"PublicKey":""})";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

class RegisterInConsoleTest : public ::testing::Test {
protected:
    static std::string exe() { return std::string(QUODRA_BIN_DIR) + "/QuodraUI"; }

    // Points the client at `port` in `root`'s client settings.
    static void clientSettings(const fs::path& root, const std::string& port) {
        fs::create_directories(root / "etc/Velmo");
        writeFile(root / "etc/Velmo/QuodraUIConfig.json", R"({"svcPort":")" + port + R"("})");
    }

    std::unique_ptr<PtySession> startClient(const fs::path& root) {
        return std::make_unique<PtySession>(
            std::vector<std::string>{exe(), "-r"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.str(), "QUODRA_ROOT=" + root.string(),
                                     "LC_ALL=C.UTF-8"});
    }

    // Answers the three prompts as a user types them.
    static void answer(PtySession& term, const std::string& email, const std::string& account,
                       const std::string& code) {
        ASSERT_TRUE(term.waitFor("\nRegistration email: ")) << term.shown();
        term.type(email + "\n");
        ASSERT_TRUE(term.waitFor("Account ID: ")) << term.shown();
        term.type(account + "\n");
        ASSERT_TRUE(term.waitFor("Registration code: ")) << term.shown();
        term.type(code + "\n");
    }

    static std::string clientLog(const fs::path& root) { return readFile(root / "var/log/Velmo/QuodraUI.log"); }

    TempDir home;
};

TEST_F(RegisterInConsoleTest, AnUnregisteredNodeIsRegisteredSavedResumedAndThenUploads) {
    SvcProcess svc{UNREGISTERED};
    clientSettings(svc.root.path(), std::to_string(svc.ipcPort));
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));

    auto term = startClient(svc.root.path());
    answer(*term, "me@example.com", "TESTACCT", CODE);
    const ChildResult r = term->finish();
    EXPECT_EQ(START +
                  "\nRegistration email: me@example.com\nAccount ID: TESTACCT\nRegistration code: \n"
                  "\nUpload node registration... Success.\nResetting daemon ..."
                  "\nQuodra registration finished with success.\n",
              r.out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err);

    const json::Object saved = parse(readFile(svc.settingsPath()));
    EXPECT_EQ("TESTACCT", saved["AccountId"].asStringSafe());
    EXPECT_EQ(101, saved["SpoolerId"].asInt());
    EXPECT_EQ(1, saved["KeyId"].asInt());
    EXPECT_FALSE(saved["PublicKey"].asStringSafe().empty());

    const std::vector<json::Object> calls = svc.server.calls("register_node");
    ASSERT_EQ(1u, calls.size());

    // The service runs with the new credentials and delivers a drop.
    ASSERT_TRUE(svc.waitLog("Svc running"));
    svc.drop("after-registration.pdf", "registered node's document");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const json::Object& s : svc.keptSessions())
                for (const std::string& n : SvcProcess::fileNames(s))
                    if (n == "after-registration.pdf")
                        return true;
            return false;
        },
        std::chrono::seconds(40)));

    for (const std::string& where : {r.out, r.err, clientLog(svc.root.path()), svc.log(),
                                     json::jsonToString(calls[0], false)})
        EXPECT_FALSE(contains(where, CODE)) << where;
    EXPECT_TRUE(contains(clientLog(svc.root.path()), "Registration call response with node:101, key:1; account:TESTACCT"));
}

TEST_F(RegisterInConsoleTest, AnAlreadyRegisteredNodeEndsAtOnceWithSuccess) {
    SvcProcess svc;
    clientSettings(svc.root.path(), std::to_string(svc.ipcPort));
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    auto term = startClient(svc.root.path());
    const ChildResult r = term->finish();
    EXPECT_EQ(START + "\nQuodra registration finished with success. daemon already registered\n", r.out);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(svc.server.calls("register_node").empty());
}

TEST_F(RegisterInConsoleTest, WithoutAServiceItFailsWithoutAnyPrompt) {
    TempDir root;
    clientSettings(root.path(), std::to_string(closedPort()));
    auto term = startClient(root.path());
    const ChildResult r = term->finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(0u, r.out.find(START + "\nQuodra registration finished with failure: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "request failed")) << r.out;
    EXPECT_FALSE(contains(r.out, "Registration email")) << r.out;
    EXPECT_EQ(1u, countOf(r.out, "\nQuodra registration finished with "));
}

TEST_F(RegisterInConsoleTest, AServerErrorEndsWithItsReasonAndNothingSaved) {
    SvcProcess svc{UNREGISTERED};
    clientSettings(svc.root.path(), std::to_string(svc.ipcPort));
    svc.server.script(
        R"({"faults": [{"match": {"rpc": "register_node"}, "error": {"code": -32000, "message": "Unknown account"}}]})");
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    const std::string before = readFile(svc.settingsPath());
    auto term = startClient(svc.root.path());
    answer(*term, "me@example.com", "NOSUCH", CODE);
    const ChildResult r = term->finish();
    EXPECT_EQ(START +
                  "\nRegistration email: me@example.com\nAccount ID: NOSUCH\nRegistration code: \n"
                  "\nUpload node registration... "
                  "\nQuodra registration finished with failure: Server returned error. Unknown account\n",
              r.out);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(before, readFile(svc.settingsPath()));
    EXPECT_FALSE(contains(clientLog(svc.root.path()), CODE));
    EXPECT_FALSE(contains(svc.log(), CODE));
}

TEST_F(RegisterInConsoleTest, ForAnAccountThatIsNoAdministratorTheServicesRefusalEndsItAndNothingIsSaved) {
    SvcProcess svc{UNREGISTERED};
    clientSettings(svc.root.path(), std::to_string(svc.ipcPort));
    svc.start();
    ASSERT_TRUE(svc.waitLog("This node is not registered"));
    const std::string before = readFile(svc.settingsPath());
    // The unprivileged account must reach the client's settings and log.
    for (const fs::path& p : {svc.root.path(), svc.root.path() / "etc", svc.root.path() / "etc/Velmo",
                              home.path()})
        fs::permissions(p, fs::perms(0755));
    fs::permissions(svc.root.path() / "etc/Velmo/QuodraUIConfig.json", fs::perms(0644));
    PtySession term({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe(), "-r"},
                    {"PATH=/usr/bin:/bin", "HOME=" + home.str(), "QUODRA_ROOT=" + svc.root.str(), "LC_ALL=C.UTF-8"});
    answer(term, "me@example.com", "TESTACCT", CODE);
    const ChildResult r = term.finish();
    EXPECT_EQ(1, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(endsWith(r.out, "\nQuodra registration finished with failure: Server returned error. Only an "
                                "administrator may change or control this service\n"))
        << r.out;
    EXPECT_TRUE(svc.server.calls("register_node").empty());
    EXPECT_EQ(before, readFile(svc.settingsPath()));
}

// The scripted service: the order of the commands, a two-word answer, a
// refused pause, and a reply whose handling throws.
struct ScriptedCase {
    const char* name;
    const char* settingsReply;
    std::vector<std::pair<uint8_t, std::string>> replies;  // after the settings
    std::vector<int> tags;                                 // the requests the service sees
    const char* endLine;
    int exitCode;
};

TEST_F(RegisterInConsoleTest, TheStepsRunInOrderAndEveryEndIsOneFinalLine) {
    const char* const registered = R"({"result": {"node_id": 7, "key_id": 2, "key_data": "KEY"}})";
    const ScriptedCase cases[] = {
        {"complete run with a refused pause", R"({"AccountId":"A"})",
         {{8, registered}, {7, R"({"msg":"Current service state does not permit pause requests"})"},
          {5, R"({"ok":true})"}, {6, R"({"ok":true})"}},
         {4, 8, 7, 5, 6}, "\nQuodra registration finished with success.\n", 0},
        {"resume with a message", R"({"AccountId":"A"})",
         {{8, registered}, {7, R"({"ok":true})"}, {5, R"({"ok":true})"}, {6, R"({"ok":true,"msg":"Fine"})"}},
         {4, 8, 7, 5, 6}, "\nQuodra registration finished with success. Fine\n", 0},
        {"refused save", R"({"AccountId":"A"})",
         {{8, registered}, {7, R"({"ok":true})"}, {5, R"({"msg":"Invalid settings"})"}},
         {4, 8, 7, 5}, "\nQuodra registration finished with failure: Invalid settings\n", 1},
        {"refused resume", R"({"AccountId":"A"})",
         {{8, registered}, {7, R"({"ok":true})"}, {5, R"({"ok":true})"},
          {6, R"({"msg":"Service could not resume. Please contact customer service for troubleshooting."})"}},
         {4, 8, 7, 5, 6},
         "\nQuodra registration finished with failure: Service could not resume. Please contact customer service "
         "for troubleshooting.\n",
         1},
        {"refusal of a non-administrator",
         R"({"AccountId":"A"})",
         {{8, R"({"error":"Only an administrator may change or control this service"})"}},
         {4, 8},
         "\nQuodra registration finished with failure: Server returned error. Only an administrator may change or "
         "control this service\n",
         1},
        {"settings that cannot be read", R"({"IgnoredExtension":[1]})", {}, {4}, nullptr, 1},
    };
    for (const ScriptedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService svc;
        svc.script(4, {ScriptedService::reply(c.settingsReply)});
        for (const auto& rep : c.replies)
            svc.script(rep.first, {ScriptedService::reply(rep.second)});
        TempDir root;
        clientSettings(root.path(), svc.portText());
        auto term = startClient(root.path());
        if (c.endLine) {
            // Two words in one answer: the second is the account id.
            ASSERT_TRUE(term->waitFor("\nRegistration email: ")) << term->shown();
            term->type("me@example.com ACCT2\n");
            ASSERT_TRUE(term->waitFor("Account ID: Registration code: ")) << term->shown();
            term->type(CODE + "\n");
        }
        const ChildResult r = term->finish();
        EXPECT_EQ(c.exitCode, r.exitCode) << r.out << r.err;
        EXPECT_EQ(1u, countOf(r.out, "\nQuodra registration finished with ")) << r.out;
        if (c.endLine)
            EXPECT_TRUE(endsWith(r.out, c.endLine)) << r.out;
        else
            EXPECT_TRUE(contains(r.out, "\nQuodra registration finished with failure: ")) << r.out;
        std::vector<int> tags;
        std::vector<json::Object> reqs;
        for (const std::string& line : svc.requests()) {
            reqs.push_back(parse(line));
            tags.push_back(int(reqs.back()["tag"].asInt()));
        }
        EXPECT_EQ(c.tags, tags);
        for (const json::Object& req : reqs) {
            if (req["tag"].asInt() == 8) {
                const json::Object params = req["body"].asObject()["params"].asObject();
                EXPECT_EQ("ACCT2", params["account"].asStringSafe());
                EXPECT_EQ("me@example.com", params["user"].asStringSafe());
            }
            if (req["tag"].asInt() == 7) {
                EXPECT_EQ(0u, req["body"].size());
            }
            if (req["tag"].asInt() == 5) {
                EXPECT_EQ(7, req["body"].asObject()["SpoolerId"].asInt());
            }
        }
        EXPECT_FALSE(contains(r.out, CODE));
        EXPECT_FALSE(contains(clientLog(root.path()), CODE));
    }
}

TEST_F(RegisterInConsoleTest, ClosedInputSendsEmptyAnswers) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(R"({"AccountId":"A"})")});
    svc.script(8, {ScriptedService::reply(R"({"error":"no"})")});
    TempDir root;
    clientSettings(root.path(), svc.portText());
    auto term = startClient(root.path());
    ASSERT_TRUE(term->waitFor("\nRegistration email: "));
    term->type("\x04");  // end of input at the start of a line
    const ChildResult r = term->finish();
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(contains(r.out, "Account ID: Registration code: \nUpload node registration... ")) << r.out;
    ASSERT_EQ(2u, svc.requests().size());
    const json::Object params = parse(svc.requests()[1])["body"].asObject()["params"].asObject();
    EXPECT_EQ("", params["account"].asStringSafe());
    EXPECT_EQ("", params["user"].asStringSafe());
}

TEST_F(RegisterInConsoleTest, CtrlCAtTheCodePromptLeavesTheTerminalEchoing) {
    ScriptedService svc;
    svc.script(4, {ScriptedService::reply(R"({"AccountId":"A"})")});
    TempDir root;
    clientSettings(root.path(), svc.portText());
    auto term = startClient(root.path());
    ASSERT_TRUE(term->waitFor("\nRegistration email: "));
    term->type("me@example.com A\n");
    ASSERT_TRUE(term->waitFor("Registration code: "));
    EXPECT_TRUE(waitUntil([&] { return !(term->termSettings().c_lflag & ECHO); }, std::chrono::seconds(5)));
    term->type("half");
    term->type("\x03");
    const ChildResult r = term->finish();
    EXPECT_EQ(SIGINT, r.termSignal);
    EXPECT_TRUE(term->termSettings().c_lflag & ECHO);
    EXPECT_FALSE(contains(r.out, "half"));
}

}  // namespace
