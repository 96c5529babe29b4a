// The real QuodraSvc program and the settings file of older installations
// (Quodra/config.json in the settings folder), which it reads while its own
// settings file is missing and removes with the save that writes that file.
// Every account may create entries in the settings folder: when another
// account made the older file's folder a link, or made that folder its own,
// the file behind it is neither read nor removed, with a warning; a
// root-owned older file in root's folder is still read and then removed.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "HeldChild.h"
#include "RawIpcClient.h"
#include "SettingsSave.h"
#include "SvcProcess.h"
#include "TestData.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const uid_t NOBODY = 65534;
// The account whose folder the link leads to.
const uid_t VICTIM = 4321;
const char PAUSED[] = "Svc paused. Listenning for UI requests only";
const char PROXY_SECRET[] = "Pr0xyV1ct1m";
const char SMTP_SECRET[] = "Sm7pV1ct1m";
const char VICTIM_ACCOUNT[] = "VICTIMACCT";
// The proxy and mail logins of the harness's settings: stored passwords are
// kept by a save only for the same logins.
const char LOGINS[] = R"({"ProxyUserName": "pu", "SmtpUser": "mailer"})";

// Runs `step` in a child that has become the account nobody.
// Returns: "ok", or what went wrong.
std::string byNobody(const std::function<std::string()>& step) {
    HeldChild child(true, step, 30);
    return child.report();
}

std::string okOr(int rc) {
    return rc == 0 ? std::string("ok") : std::string(std::strerror(errno));
}

enum class Plant { LinkToAnotherAccountsFolder, NobodysFolder };

struct PlantCase {
    const char* name;
    Plant plant;
    const char* reason;
};

void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.name;
}

class PlantedOlderSettings : public ::testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as another account needs root";
        // As the first save leaves it: open to every account.
        fs::permissions(svc.settingsPath().parent_path(), fs::all_all | fs::sticky_bit);

        // The harness's settings with the passwords of those logins and
        // another account id: what must not reach the service.
        json::Object doc = parse(readFile(svc.settingsPath()));
        doc.setAt("AccountId", json::Value(VICTIM_ACCOUNT));
        doc.setAt("ProxyPassword", json::Value(PROXY_SECRET));
        doc.setAt("SmtpPass", json::Value(SMTP_SECRET));
        behindText = json::jsonToString(doc, true);

        const fs::path folder = older().parent_path();
        switch (GetParam().plant) {
        case Plant::LinkToAnotherAccountsFolder: {
            behind = svc.root.path() / "home/victim/.velmo/config.json";
            fs::create_directories(behind.parent_path());
            writeBehind();
            ASSERT_EQ(0, ::chown(behind.parent_path().c_str(), VICTIM, VICTIM));
            fs::permissions(behind.parent_path(), static_cast<fs::perms>(0700));
            const fs::path target = behind.parent_path();
            ASSERT_EQ("ok", byNobody([&] { return okOr(::symlink(target.c_str(), folder.c_str())); }));
            break;
        }
        case Plant::NobodysFolder:
            // Made before an older installation wrote its file into it: the
            // folder's owner may swap what lies there at any time.
            ASSERT_EQ("ok", byNobody([&] { return okOr(::mkdir(folder.c_str(), 0755)); }));
            behind = older();
            writeBehind();
            break;
        }
    }

    fs::path older() const { return svc.root.path() / "etc/Velmo/Quodra/config.json"; }

    // A plain file of root's that nobody else may read or write, which the
    // service would trust if it only looked at the file.
    void writeBehind() const {
        writeFile(behind, behindText);
        fs::permissions(behind, static_cast<fs::perms>(0600));
    }

    // Expects the plant and the file behind it as they were made.
    void expectUntouched() const {
        EXPECT_EQ(behindText, readFile(behind));
        struct stat st;
        ASSERT_EQ(0, ::lstat(older().parent_path().c_str(), &st));
        EXPECT_EQ(NOBODY, st.st_uid);
        EXPECT_EQ(GetParam().plant == Plant::LinkToAnotherAccountsFolder, S_ISLNK(st.st_mode));
    }

    std::string ignoredLine() const {
        return "WARNING:Ignoring config file \"" + older().string() + "\": " + GetParam().reason +
               ". It is treated as missing";
    }

    SvcProcess svc{LOGINS};
    fs::path behind;
    std::string behindText;
};

}  // namespace

// With no settings file of its own the service starts from the defaults,
// not from the file behind the plant.  The defaults hold the default IPC
// port, which services run side by side would contend for: this run has a
// network of its own.
TEST_P(PlantedOlderSettings, IsNotLoadedAtStart) {
    fs::remove(svc.settingsPath());
    svc.start({}, {"/usr/bin/unshare", "--net"});
    // Paused for want of a node, or running as the node behind the plant.
    ASSERT_TRUE(waitUntil([&] { return contains(svc.log(), PAUSED) || contains(svc.log(), "Svc running"); }))
        << svc.log();

    const std::string log = svc.log();
    EXPECT_TRUE(contains(log, PAUSED)) << log;
    EXPECT_EQ(1u, countOf(log, ignoredLine())) << log;
    EXPECT_TRUE(contains(log, "ERR:This node is not registered")) << log;
    for (const char* piece : {VICTIM_ACCOUNT, PROXY_SECRET, SMTP_SECRET})
        EXPECT_FALSE(contains(log, piece)) << piece;
    expectUntouched();

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}

// The settings file goes missing while the service runs; a save through the
// IPC port then keeps no stored password from the file behind the plant,
// and does not remove it.
TEST_P(PlantedOlderSettings, IsNeitherReadNorRemovedByASave) {
    svc.start();
    ASSERT_TRUE(svc.waitLog("Svc running")) << svc.log();
    const fs::path file = svc.settingsPath();
    fs::remove(file);

    RawIpcClient c(svc.ipcPort);
    ASSERT_NO_FATAL_FAILURE(saveConcurrentUploads(c, 3));
    ASSERT_NO_FATAL_FAILURE(expectServicesOwnFile(file));
    const std::string saved = readFile(file);
    EXPECT_EQ(3, parse(saved)["ConcurrentUploads"].asInt());
    EXPECT_EQ("TESTACCT", parse(saved)["AccountId"].asStringSafe());
    for (const char* piece : {VICTIM_ACCOUNT, PROXY_SECRET, SMTP_SECRET})
        EXPECT_FALSE(contains(saved, piece)) << piece;
    expectUntouched();

    // The run after the save takes the saved file.
    ASSERT_TRUE(svc.waitLog("Svc running", 2)) << svc.log();
    EXPECT_EQ("TESTACCT", parse(c.call(4))["AccountId"].asStringSafe());
    const std::string log = svc.log();
    EXPECT_EQ(1u, countOf(log, ignoredLine())) << log;
    EXPECT_EQ(1u, countOf(log, "WARNING:Leaving the older config file \"" + older().string() +
                                   "\" in place: " + GetParam().reason))
        << log;
    for (const char* piece : {VICTIM_ACCOUNT, PROXY_SECRET, SMTP_SECRET})
        EXPECT_FALSE(contains(log, piece)) << piece;

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}

INSTANTIATE_TEST_SUITE_P(SvcPlantedOlderSettings, PlantedOlderSettings,
                         ::testing::Values(PlantCase{"LinkToAnotherAccountsFolder", Plant::LinkToAnotherAccountsFolder,
                                                     "its folder is a symbolic link"},
                                           PlantCase{
                                               "NobodysFolder", Plant::NobodysFolder,
                                               "its folder is owned by another account (owner 65534, mode 0755)"}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// An older installation's file, root's in root's folder: the service runs
// from it, and the save that writes the service's own file carries its
// passwords over and removes it.
TEST(SvcOlderSettings, ARootOwnedOlderFileIsLoadedAndRemovedByTheFirstSave) {
    SvcProcess svc(std::string(R"({"ProxyUserName": "pu", "ProxyPassword": ")") + PROXY_SECRET +
                   R"(", "SmtpUser": "mailer", "SmtpPass": ")" + SMTP_SECRET + R"("})");
    const fs::path file = svc.settingsPath();
    const fs::path older = svc.root.path() / "etc/Velmo/Quodra/config.json";
    fs::create_directories(older.parent_path());
    fs::rename(file, older);
    fs::permissions(older, static_cast<fs::perms>(0600));

    svc.start();
    // Only the older file names the node and the port.
    ASSERT_TRUE(svc.waitLog("Svc running")) << svc.log();
    RawIpcClient c(svc.ipcPort);
    EXPECT_EQ("TESTACCT", parse(c.call(4))["AccountId"].asStringSafe());
    ASSERT_NO_FATAL_FAILURE(saveConcurrentUploads(c, 3));
    ASSERT_NO_FATAL_FAILURE(expectServicesOwnFile(file));
    json::Object saved = parse(readFile(file));
    EXPECT_EQ(3, saved["ConcurrentUploads"].asInt());
    EXPECT_EQ(PROXY_SECRET, saved["ProxyPassword"].asStringSafe());
    EXPECT_EQ(SMTP_SECRET, saved["SmtpPass"].asStringSafe());
    EXPECT_FALSE(fs::exists(fs::symlink_status(older)));
    EXPECT_TRUE(fs::is_directory(older.parent_path()));

    ASSERT_TRUE(svc.waitLog("Svc running", 2)) << svc.log();
    const std::string log = svc.log();
    EXPECT_FALSE(contains(log, "WARNING:Ignoring config file")) << log;
    EXPECT_FALSE(contains(log, "WARNING:Leaving the older config file")) << log;

    const ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
}
