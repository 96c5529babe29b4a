// Reconfiguration of the settings by the server's answer.

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Settings.h"
#include "TempDir.h"
#include "zjson.h"
#include "TestData.h"

using namespace qdtest;

using qdtest::parse;

namespace {

// The name is not used below. The call is made for its effect: the settings built by the tests
// take their fixed paths from the temporary root.
const auto& g_root = useTempRoot();

// No case expects this number as a stop value, so finding it afterwards shows that the holder was
// not written.
const long long UNTOUCHED = std::numeric_limits<long long>::max();

// The account and the two accepted types are what the "no change" cases repeat. Members not named
// here keep their defaults, such as a zip threshold of 10 and a backup time of 0.
Settings registered() {
    Settings s{parse(R"({"AccountId":"acc","SpoolerId":7,"KeyId":3,"PublicKey":"K","SrvFileExts":["pdf","xml"]})")};
    return s;
}

}  // namespace

// Each case: a reconfiguration object, the summary, and the stop value
// received with a holder.
TEST(SettingsReconfig, SummaryAndStopValue) {
    const std::string R = "Reconfigured settings: ";
    // An item appears only when the value differs from the present one. The accepted types are
    // compared in order, so the same two types swapped count as a change, while an empty list or a
    // non-array is passed over. Only a true "reset_registration" counts, and it yields stop value
    // 0 unless "service_stop" gives another. A "service_stop" that is present but not a number
    // counts as 0, so "300" as text asks for a pause of 0s.
    struct Case {
        const char* reconf;
        std::string summary;
        long long stop;
    } cases[] = {
        {"{}", "", UNTOUCHED},
        {R"({"account":"acc","enable_logging":false,"enable_remote_clients":false,"zip_min_files":10,
             "backup_expire_secs":0,"accept_xtn":["pdf","xml"]})",
         "", UNTOUCHED},
        {R"({"account":"other","zip_min_files":5})", R + "account; zip min files", UNTOUCHED},
        {R"({"account":""})", R + "account", UNTOUCHED},
        {R"({"enable_logging":true,"enable_remote_clients":true})",
         R + "extra logging; configuration from remote clients", UNTOUCHED},
        {R"({"backup_expire_secs":-1})", R + "backup", UNTOUCHED},
        {R"({"secondary_site":"https://two.example/"})", R + "alternative server address", UNTOUCHED},
        {R"({"secondary_site":""})", "", UNTOUCHED},
        {R"({"secondary_site":5})", "", UNTOUCHED},
        {R"({"accept_xtn":[]})", "", UNTOUCHED},
        {R"({"accept_xtn":"pdf"})", "", UNTOUCHED},
        {R"({"accept_xtn":["xml","pdf"]})", R + "accepted file types", UNTOUCHED},
        {R"({"reset_registration":true})", R + "registration information reset (service reset)", 0},
        {R"({"reset_registration":1})", "", UNTOUCHED},
        {R"({"reset_registration":true,"service_stop":60})",
         R + "registration information reset; requested daemon pause for 60s", 60},
        {R"({"service_stop":-1})", R + "requested daemon suspension!", -1},
        {R"({"service_stop":300})", R + "requested daemon pause for 300s", 300},
        {R"({"service_stop":"300"})", R + "requested daemon pause for 0s", 0},
        {R"({"service_stop":null})", R + "requested daemon pause for 0s", 0},
    };
    for (const Case& c : cases) {
        // The call changes the object, so each case needs new settings and a new holder value.
        Settings s = registered();
        long long stop = UNTOUCHED;
        EXPECT_EQ(c.summary, s.reconfig(parse(c.reconf), &stop)) << c.reconf;
        EXPECT_EQ(c.stop, stop) << c.reconf;
    }
}

TEST(SettingsReconfig, ChangesTheMembers) {
    Settings s = registered();
    long long stop = UNTOUCHED;
    std::string out = s.reconfig(parse(R"({"account":"new","enable_logging":true,"enable_remote_clients":true,
        "zip_min_files":4294967301,"backup_expire_secs":3600,"secondary_site":"two.example",
        "accept_xtn":["PDF"],"reset_registration":true})"),
                                 &stop);
    EXPECT_EQ("Reconfigured settings: account; extra logging; configuration from remote clients; zip min files; "
              "backup; alternative server address; accepted file types; registration information reset "
              "(service reset)",
              out);
    EXPECT_EQ("new", s.accountId);
    EXPECT_TRUE(s.enableLogging);
    EXPECT_TRUE(s.allowRemoteConfig);
    // 4294967301 is 2^32 + 5, which leaves 5. The server sends the threshold as such, unlike the
    // settings document, where a 5 is added to 10 and means 15.
    EXPECT_EQ(5u, s.minFilesToZip);  // the low 32 bits, the threshold itself
    EXPECT_EQ(3600u, s.backupExpireSecs);
    EXPECT_EQ("https://two.example/", s.inetCfg.srvURL2);  // the site rule of the settings
    // Only the alternative address can be changed this way, and the main one stays.
    EXPECT_EQ(Inet::InetCfg::DEFAULT_SITE, s.inetCfg.srvURL);
    // The list keeps the spelling it was sent in. Case is levelled when the lookup set is built,
    // which is why "a.pdf" is accepted below.
    EXPECT_EQ(R"(["PDF"])", json::jsonToString(s.srvFileExts.jExts, false));
    // The set built from the old list has to go, or "a.xml" would still be accepted.
    EXPECT_TRUE(s.srvFileExts.extSet.empty());
    EXPECT_FALSE(s.isBadFileExt("a.pdf", false));
    EXPECT_TRUE(s.isBadFileExt("a.xml", false));
    // The reset clears the node id, the key id and the key but not the account, so the account
    // sent in the same object survives it.
    EXPECT_EQ(0, s.nodeId);
    EXPECT_EQ(0, s.keyId);
    EXPECT_EQ("", s.publicKey);
    EXPECT_EQ("new", s.accountId);
    EXPECT_EQ(0, stop);

    // The same site again, in the form the server sent it: no change.
    EXPECT_EQ("", s.reconfig(parse(R"({"secondary_site":"two.example"})"), nullptr));
    // Without a holder "service_stop" is not looked at, and a reset ends the
    // summary with its own item.
    Settings t = registered();
    EXPECT_EQ("Reconfigured settings: registration information reset",
              t.reconfig(parse(R"({"reset_registration":true,"service_stop":-1})"), nullptr));
    EXPECT_EQ("", t.reconfig(parse(R"({"service_stop":5})"), nullptr));
}

// Each case: an object with a member of the wrong type, and the type error.
TEST(SettingsReconfig, TypeErrors) {
    // These members are strict where "secondary_site" and "service_stop" are lenient: a wrong type
    // throws instead of being passed over. A null is a wrong type too, not a missing member. For
    // "accept_xtn" a non-array is skipped, but an array with a non-text element throws.
    struct Case {
        const char* reconf;
        const char* error;
    } cases[] = {
        {R"({"enable_logging":"yes"})", "JSON error: Wrong type: string. Expected type: boolean"},
        {R"({"enable_remote_clients":null})", "JSON error: Wrong type: null. Expected type: boolean"},
        {R"({"account":5})", "JSON error: Wrong type: integer. Expected type: string"},
        {R"({"account":null})", "JSON error: Wrong type: null. Expected type: string"},
        {R"({"zip_min_files":"5"})", "JSON error: Wrong type: string. Expected type: integer"},
        {R"({"backup_expire_secs":1.5})", "JSON error: Wrong type: float. Expected type: integer"},
        {R"({"accept_xtn":["pdf",5]})", "JSON error: Wrong type: integer. Expected type: string"},
    };
    for (const Case& c : cases) {
        Settings s = registered();
        long long stop = UNTOUCHED;
        try {
            s.reconfig(parse(c.reconf), &stop);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.reconf;
        } catch (const json::Exc& e) {
            EXPECT_STREQ(c.error, e.what()) << c.reconf;
        }
        // A call that throws leaves the holder alone, so a caller must not read a stop value from
        // it.
        EXPECT_EQ(UNTOUCHED, stop);
    }

    // Changes before the bad member stay made.
    Settings s = registered();
    // The account is taken over before "enable_logging" is read. There is no rollback, so after an
    // exception the settings may be partly changed.
    EXPECT_THROW(s.reconfig(parse(R"({"account":"changed","enable_logging":"x"})"), nullptr), json::Exc);
    EXPECT_EQ("changed", s.accountId);

    // A list with a non-text type is refused before anything changes, so the
    // acceptance tests keep working.
    Settings t = registered();
    // The elements are tested ahead of all other members, so here even the account keeps its old
    // value.
    EXPECT_THROW(t.reconfig(parse(R"({"account":"changed","accept_xtn":[null]})"), nullptr), json::Exc);
    EXPECT_EQ("acc", t.accountId);
    EXPECT_EQ(R"(["pdf","xml"])", json::jsonToString(t.srvFileExts.jExts, false));
    // A stored null would make the building of the lookup set throw at the acceptance test.
    EXPECT_NO_THROW(t.isBadFileExt("a.pdf", false));
    EXPECT_FALSE(t.isBadFileExt("a.pdf", false));
    EXPECT_FALSE(t.isBadFileExt("a.xml", false));
    EXPECT_TRUE(t.isBadFileExt("a.doc", false));
    // Also when the bad element comes after good ones.
    Settings u = registered();
    // The whole list must be tested before any of it is stored. If "doc" had been taken over
    // before the null was met, "a.doc" would now be accepted.
    EXPECT_THROW(u.reconfig(parse(R"({"accept_xtn":["doc",null]})"), nullptr), json::Exc);
    EXPECT_FALSE(u.isBadFileExt("a.pdf", false));
    EXPECT_TRUE(u.isBadFileExt("a.doc", false));
}
