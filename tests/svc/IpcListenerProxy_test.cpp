// The real service driven through the system's own client proxy, as the
// desktop client drives it: every command once, and a new IPC port taking
// effect after a save.

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "QuodraIpcHarness.h"
#include "RawIpcClient.h"
#include "ServiceHarness.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = useTempRoot();

class ListenerViaProxy : public ::testing::Test {
protected:
    NodeKeys keys;
    DeliveryServer server;
    SmtpSink sink;
    std::unique_ptr<ServiceHarness> service;
    std::shared_ptr<FakeReplies> replies = std::make_shared<FakeReplies>();
    std::unique_ptr<Ipc::SvcProxy> proxy;

    void SetUp() override {
        service.reset(new ServiceHarness(registeredNode(server, keys, &sink)));
        ASSERT_TRUE(service->waitRunning());
        proxy.reset(new Ipc::SvcProxy("127.0.0.1", std::to_string(service->port()), Ipc::Timeouts()));
    }

    void TearDown() override {
        proxy.reset();
        replies->clear();
        service.reset();
    }

    // Sends `cmd` and waits for its reply; the command as it came back.
    template <class Cmd>
    std::shared_ptr<Cmd> roundTrip(std::shared_ptr<Cmd> cmd) {
        const size_t before = replies->seen().size() + replies->errors().size();
        proxy->sendCmd(cmd);
        EXPECT_TRUE(replies->waitCount(before + 1));
        EXPECT_TRUE(replies->errors().empty());
        return cmd;
    }
};

}  // namespace

TEST_F(ListenerViaProxy, EveryCommand) {
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);

    auto get = roundTrip(std::make_shared<Ipc::GetCfg>(replies));
    std::unique_ptr<Settings> settings = get->pSetts();
    EXPECT_EQ(101, settings->nodeId);
    EXPECT_EQ(server.site(1), settings->inetCfg.srvURL);

    settings->minFilesToZip = 3;
    auto save = roundTrip(std::make_shared<Ipc::SaveCfg>(replies, *settings));
    EXPECT_TRUE(save->ok);
    EXPECT_TRUE(waitUntil([&] { return service->svc->config.settings()->minFilesToZip == 3u; }));
    ASSERT_TRUE(service->waitRunning());

    auto relay = roundTrip(std::make_shared<Ipc::ServerRequest>(replies, "register_node", json::Object(),
                                                                 &settings->inetCfg));
    EXPECT_EQ(101, relay->jCall["result"].asObject()["node_id"].asInt());

    // The configuration test: one dispatch per line, then the end.
    const size_t before = replies->seen().size();
    proxy->sendCmd(std::make_shared<Ipc::TestCfg>(replies, *settings));
    ASSERT_TRUE(replies->waitCount(before + 20));
    std::vector<std::string> seen = replies->seen();
    std::vector<std::string> test(seen.begin() + before, seen.end());
    ASSERT_EQ(20u, test.size());
    EXPECT_EQ("line + Passed Log folder test.", test[1]);
    EXPECT_EQ("line     -> Check corresponding mailbox for a test email.", test[18]);
    EXPECT_EQ("end", test[19]);

    TempDir local;
    writeFile(local.path() / "letter.pdf", "%PDF dropped by the proxy");
    auto drop = std::make_shared<Ipc::FileDrop>(replies, local.path() / "letter.pdf");
    ASSERT_TRUE(drop->prepareReq());
    EXPECT_TRUE(roundTrip(drop)->ok);
    EXPECT_TRUE(waitUntil([&] {
        for (const json::Object& s : server.sessions())
            if (fs::exists(server.stored(s["session_id"].asStringSafe(), "letter.pdf")))
                return true;
        return false;
    }));

    auto uploads = roundTrip(std::make_shared<Ipc::GetUploads>(replies));
    EXPECT_TRUE(uploads->jUploads["vals"].isArray());

    auto pause = roundTrip(std::make_shared<Ipc::Pause>(replies, false));
    EXPECT_TRUE(pause->ok);
    ASSERT_TRUE(service->waitPaused());
    EXPECT_FALSE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);
    auto refused = roundTrip(std::make_shared<Ipc::Pause>(replies, true));
    // A pause with deletion is accepted while pausing.
    EXPECT_TRUE(refused->ok);
    ASSERT_TRUE(service->waitPaused());
    auto resume = roundTrip(std::make_shared<Ipc::Resume>(replies));
    EXPECT_TRUE(resume->ok) << resume->msg;
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::IsRunning>(replies))->running);
}

TEST_F(ListenerViaProxy, NewPortTakesEffectAfterTheSave) {
    RawIpcClient old(service->port());
    EXPECT_EQ(1, old.ping());
    std::unique_ptr<Settings> settings = roundTrip(std::make_shared<Ipc::GetCfg>(replies))->pSetts();
    const uint16_t newPort = closedPort();
    settings->ipcPort = newPort;
    EXPECT_TRUE(roundTrip(std::make_shared<Ipc::SaveCfg>(replies, *settings))->ok);

    // The old server closes its connections and stops listening; a new one
    // answers on the new port.
    EXPECT_TRUE(old.conn().closedByPeer());
    EXPECT_TRUE(waitUntil([&] {
        try {
            return RawIpcClient(newPort).ping() == 1;
        } catch (const std::exception&) {
            return false;
        }
    }));
    EXPECT_TRUE(waitUntil([&] {
        try {
            RawConn probe(service->port());
            return false;
        } catch (const std::exception&) {
            return true;
        }
    }));
    EXPECT_EQ(newPort, service->svc->ipcListener()->port());
    ASSERT_TRUE(service->waitRunning());
    EXPECT_EQ(R"({"resp":true})", RawIpcClient(newPort).call(3));
}
