// The real QuodraSvc program and a settings file another account could have
// planted or changed in the settings folder (which every account may
// write): the file is not read, nothing of it reaches the log, and the
// service goes on as if it were missing; a save through the IPC port
// leaves a file of the service's own that only it may read.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RawIpcClient.h"
#include "SettingsSave.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

using qdtest::parse;

namespace {

const char PAUSED[] = "Svc paused. Listenning for UI requests only";
const char PROXY_SECRET[] = "Pr0xyS3cret";
const char SMTP_SECRET[] = "Sm7pS3cret";

// The settings of the harness (the registered node, both sites, the sink)
// with two passwords.
std::string secretSettings() {
    return std::string(R"({"ProxyUserName": "pu", "ProxyPassword": ")") + PROXY_SECRET +
           R"(", "SmtpUser": "mailer", "SmtpPass": ")" + SMTP_SECRET + R"("})";
}

enum class Plant { Link, Nobody, Mode0666 };

struct PlantCase {
    const char* name;
    Plant plant;
    const char* reason;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class PlantedSettings : public ::testing::TestWithParam<PlantCase> {};

// Makes the settings file of `svc` the planted kind of `c`.
void plant(SvcProcess& svc, Plant kind) {
    const fs::path file = svc.settingsPath();
    switch (kind) {
    case Plant::Link: {
        // Good settings, a root file of mode 0600, but elsewhere: only the
        // link is in the settings folder.
        const fs::path elsewhere = svc.root.path() / "elsewhere" / "settings.json";
        fs::create_directories(elsewhere.parent_path());
        fs::rename(file, elsewhere);
        fs::permissions(elsewhere, static_cast<fs::perms>(0600));
        fs::create_symlink(elsewhere, file);
        break;
    }
    case Plant::Nobody:
        fs::permissions(file, static_cast<fs::perms>(0600));
        ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
        break;
    case Plant::Mode0666:
        fs::permissions(file, static_cast<fs::perms>(0666));
        break;
    }
}

}  // namespace

// The service goes on as if the file were missing: it reads the older
// settings file instead, which here holds nothing but the IPC port (without
// it the service would take the default port, which services started side
// by side contend for, and one that cannot listen does not start).  So the
// node is not registered: the service pauses with its port open and uploads
// nothing.
TEST_P(PlantedSettings, IsRefusedAtStartWithoutAWordOfItsContent) {
    const PlantCase& c = GetParam();
    if (c.plant == Plant::Nobody && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    SvcProcess svc(secretSettings());
    plant(svc, c.plant);
    const fs::path older = svc.root.path() / "etc/Velmo/Quodra/config.json";
    fs::create_directories(older.parent_path());
    writeFile(older, "{\"IpcPort\": " + std::to_string(svc.ipcPort) + "}");
    fs::permissions(older, static_cast<fs::perms>(0600));
    svc.drop("e.pdf", "waits for trusted settings");
    svc.start();
    ASSERT_TRUE(svc.waitLog(PAUSED)) << svc.log();
    EXPECT_TRUE(waitUntil([&] { return canConnect(svc.ipcPort); }));

    const std::string log = svc.log();
    EXPECT_EQ(1u, countOf(log, "WARNING:Ignoring config file \"" + svc.settingsPath().string() + "\": " + c.reason))
        << log;
    EXPECT_EQ(1u, countOf(log, "WARNING:Ignoring config file")) << log;
    EXPECT_TRUE(contains(log, "ERR:This node is not registered")) << log;
    EXPECT_FALSE(contains(log, "Svc running"));
    const std::string pemLine = svc.keys.publicPkcs1Pem.substr(svc.keys.publicPkcs1Pem.find('\n') + 1, 40);
    for (const std::string& piece :
         {std::string(PROXY_SECRET), std::string(SMTP_SECRET), std::string("TESTACCT"), pemLine, svc.server.site(1),
          svc.smtp.url()})
        EXPECT_FALSE(contains(log, piece)) << piece;
    EXPECT_TRUE(svc.server.requests().empty());
    EXPECT_TRUE(svc.smtp.messages().empty());
    EXPECT_TRUE(fs::exists(svc.in() / "e.pdf"));

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}

INSTANTIATE_TEST_SUITE_P(SvcPlantedSettings, PlantedSettings,
                         ::testing::Values(PlantCase{"Link", Plant::Link, "it is a symbolic link"},
                                           PlantCase{"OwnedByNobody", Plant::Nobody,
                                                     "it is owned by another account"},
                                           PlantCase{"Mode0666", Plant::Mode0666,
                                                     "it is writable by group or others"}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// The file is given away and opened to all while the service runs: a save
// through the IPC port does not read it, and leaves the service's own file
// of mode 0600, which the next run then reads.
TEST(SvcPlantedSettings, ASaveOverAFileGivenAwayLeavesTheServicesOwnPrivateFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    SvcProcess svc;
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const fs::path file = svc.settingsPath();
    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
    fs::permissions(file, static_cast<fs::perms>(0666));

    RawIpcClient c(svc.ipcPort);
    ASSERT_NO_FATAL_FAILURE(saveConcurrentUploads(c, 3));
    ASSERT_NO_FATAL_FAILURE(expectServicesOwnFile(file));
    json::Object saved = parse(readFile(file));
    EXPECT_EQ(3, saved["ConcurrentUploads"].asInt());
    EXPECT_EQ("TESTACCT", saved["AccountId"].asStringSafe());

    // The save looked for stored passwords in the given-away file and did
    // not take them; the run after the save reads the new file.
    EXPECT_TRUE(svc.waitLog("Svc running", 2)) << svc.log();
    const std::string log = svc.log();
    EXPECT_EQ(1u, countOf(log, "WARNING:Ignoring config file \"" + file.string() + "\": it is owned by another account"))
        << log;
    EXPECT_TRUE(contains(log, "Configuration saved to \"" + file.string() + "\""));
    EXPECT_EQ(3, parse(c.call(4))["ConcurrentUploads"].asInt());

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}
