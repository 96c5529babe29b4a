// The settings read-out says which passwords the service holds, without
// them: a client can then tell whether a save of its own keeps them.  The
// word is no setting: a file holding it gives no such flag, and settings
// saved back never carry it.

#include <string>

#include <gtest/gtest.h>

#include "IpcCmdsQuodra.h"
#include "Settings.h"
#include "TestData.h"
#include "zjson.h"

using namespace qdtest;

namespace {

TEST(GetCfgPasswordsHeld, TheReadOutNamesTheHeldPasswordsAndNeverCarriesThem) {
    const struct {
        const char* name;
        const char* doc;
        bool proxyHeld;
        bool smtpHeld;
    } cases[] = {
        {"both", R"({"ProxyPassword":"proxy-secret","SmtpPass":"smtp-secret"})", true, true},
        {"proxy only", R"({"ProxyPassword":"proxy-secret","SmtpUser":"su"})", true, false},
        {"SMTP only", R"({"SmtpPass":"smtp-secret","ProxyUserName":"pu"})", false, true},
        {"none", R"({"ProxyUserName":"pu","SmtpUser":"su"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool withKey : {true, false}) {
            Ipc::GetCfg cmd(nullptr);
            cmd.setSetts(Settings(parse(c.doc)), withKey);
            const std::string text = json::jsonToString(cmd.jSetts, false);
            EXPECT_EQ(std::string::npos, text.find("secret")) << text;
            EXPECT_EQ(std::string::npos, text.find("Password")) << text;
            EXPECT_EQ(std::string::npos, text.find("SmtpPass")) << text;
            EXPECT_EQ(c.proxyHeld, cmd.jSetts[Ipc::GetCfg::PROXY_PWD_HELD].isTrue()) << text;
            EXPECT_EQ(c.smtpHeld, cmd.jSetts[Ipc::GetCfg::SMTP_PWD_HELD].isTrue()) << text;

            const std::unique_ptr<Settings> read = cmd.pSetts();
            EXPECT_EQ(c.proxyHeld, read->proxyPasswordHeld);
            EXPECT_EQ(c.smtpHeld, read->smtpPassHeld);
            EXPECT_EQ("", read->inetCfg.proxyPassword);
            EXPECT_EQ("", read->emailCfg.smtpPass);
            const json::Object back = read->serialize();
            EXPECT_TRUE(back[Ipc::GetCfg::PROXY_PWD_HELD].isAbsent());
            EXPECT_TRUE(back[Ipc::GetCfg::SMTP_PWD_HELD].isAbsent());
        }
    }
}

TEST(GetCfgPasswordsHeld, TheWordFromAFileIsNoSetting) {
    const Settings fromFile(parse(R"({"ProxyPwdHeld":true,"SmtpPwdHeld":true})"));
    EXPECT_FALSE(fromFile.proxyPasswordHeld);
    EXPECT_FALSE(fromFile.smtpPassHeld);
    EXPECT_TRUE(fromFile.serialize()["ProxyPwdHeld"].isAbsent());
}

}  // namespace
