// The real QuodraSvc program against what another account puts into its own
// item while the service works on it.  The account nobody (a child process
// that switched to it) makes a folder open to all, keeps a descriptor of
// it and renames it into the incoming folder; once the service has moved
// it into its root-only outgoing folder, the descriptor still reaches it,
// and a fifo or a link goes in at the name of the file the service is about
// to create (the log extract of a refused item) or to read (a file checked
// a moment before, to be sent or zipped).  Nothing planted is opened,
// followed, read, written or truncated; the item goes on as an item with
// such an entry goes, a later drop is delivered, and a stop still ends the
// service within seconds, even while a worker hangs.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "SvcProcess.h"
#include "TestData.h"
#include "TiedChild.h"
#include "UniqueFd.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

const uid_t NOBODY = 65534;

enum class Plant { fifo, link };

// The attacker: a child as nobody that puts the folder `item` with `files`
// into the incoming folder whole, keeping a descriptor of it, and on
// plant() puts a fifo or a link (to `target`) at `name` inside it through
// that descriptor, wherever the folder is by then.
class Attacker {
public:
    Attacker(const SvcProcess& svc, const std::string& item,
             const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path stage = svc.root.path() / "nobody-stage";
        fs::create_directories(stage);
        if (::chown(stage.c_str(), NOBODY, NOBODY) != 0)
            return;
        int cmd[2];
        int rep[2];
        if (::pipe2(cmd, O_CLOEXEC) != 0)
            return;
        if (::pipe2(rep, O_CLOEXEC) != 0) {
            ::close(cmd[0]);
            ::close(cmd[1]);
            return;
        }
        m_pid = forkTied();
        if (m_pid == 0) {
            ::alarm(120);
            ::close(cmd[1]);
            ::close(rep[0]);
            const gid_t none[1] = {0};
            if (::setgroups(0, none) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
                ::_exit(say(rep[1], "not nobody"));
            const fs::path dir = stage / item;
            if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0)
                ::_exit(say(rep[1], "mkdir"));
            for (const auto& f : files)
                writeFile(dir / f.first, f.second);
            const int kept = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (kept < 0 || ::rename(dir.c_str(), (svc.in() / item).c_str()) != 0)
                ::_exit(say(rep[1], "rename"));
            say(rep[1], "staged");
            // One command: "<f|l> <name> <target>".
            std::string line;
            char c;
            while (::read(cmd[0], &c, 1) == 1 && c != '\n')
                line += c;
            if (line.size() < 3)
                ::_exit(0);
            const size_t sp = line.find(' ', 2);
            const std::string name = line.substr(2, sp - 2);
            const std::string target = sp == std::string::npos ? "" : line.substr(sp + 1);
            // Made aside, then renamed over the name: the service never sees
            // the name missing.
            const int made =
                line[0] == 'f' ? ::mkfifoat(kept, ".plant", 0666) : ::symlinkat(target.c_str(), kept, ".plant");
            if (made != 0 || ::renameat(kept, ".plant", kept, name.c_str()) != 0)
                ::_exit(say(rep[1], "plant failed"));
            say(rep[1], "planted");
            while (::read(cmd[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(cmd[0]);
        ::close(rep[1]);
        m_cmd = UniqueFd(cmd[1]);
        m_rep = UniqueFd(rep[0]);
    }

    ~Attacker() {
        m_cmd.reset();
        m_rep.reset();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    // The child's next report line; "<no report>" when none came in time.
    std::string report() {
        std::string line;
        for (;;) {
            pollfd p{m_rep.get(), POLLIN, 0};
            if (!m_rep.valid() || ::poll(&p, 1, 30000) <= 0)
                return "<no report>";
            char c = 0;
            if (::read(m_rep.get(), &c, 1) != 1)
                return "<no report>";
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Puts the plant at `name`; returns the child's report.
    std::string plant(Plant kind, const std::string& name, const fs::path& target) {
        const std::string line = std::string(kind == Plant::fifo ? "f " : "l ") + name + " " + target.string() + "\n";
        if (!writeAll(m_cmd.get(), line.data(), line.size()))
            return "<no command>";
        return report();
    }

private:
    static int say(int fd, const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(fd, line.data(), line.size());
        return 0;
    }

    pid_t m_pid = 0;
    UniqueFd m_cmd;
    UniqueFd m_rep;
};

// The file type of `p` itself, as lstat gives it (0 when missing).
mode_t typeOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

int64_t mtimeNsOf(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
}

// Whether any file the server stored holds `text`.
bool serverHolds(const SvcProcess& svc, const std::string& text) {
    const fs::path store = svc.server.stored("s", "f").parent_path().parent_path();
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->symlink_status()) && readFile(it->path()).find(text) != std::string::npos)
            return true;
    return false;
}

class SvcPlantedInItems : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another account";
    }
};

}  // namespace

TEST_F(SvcPlantedInItems, NothingPlantedInAnItemIsOpenedAndTheServiceGoesOn) {
    const std::string sid = "QDPLANTED01";
    const std::vector<std::pair<std::string, std::string>> refused = {{"photo.jpg", "JFIF not accepted"},
                                                                      {"page.pdf", randomBytes(3000, 61)}};
    const std::vector<std::pair<std::string, std::string>> pages = {{"a.pdf", randomBytes(4000, 62)},
                                                                    {"b.pdf", randomBytes(4000, 63)}};
    const struct Case {
        const char* what;
        const char* step;  // the service pauses there for the plant
        int minFilesToZip;
        bool refused;
        std::string name;  // planted at
        Plant kind;
    } cases[] = {
        {"fifo at the log extract's name", "log-extract-create", 100, true, sid + ".log", Plant::fifo},
        {"link at the log extract's name", "log-extract-create", 100, true, sid + ".log", Plant::link},
        {"fifo at a file's name before it is sent", "listed-file-open", 100, false, "a.pdf", Plant::fifo},
        {"link at a file's name before it is sent", "listed-file-open", 100, false, "a.pdf", Plant::link},
        {"fifo at a file's name before it is zipped", "listed-file-open", 2, false, "a.pdf", Plant::fifo},
        {"link at a file's name before it is zipped", "listed-file-open", 2, false, "a.pdf", Plant::link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SvcProcess svc("{\"MinFilesToZip\": " + std::to_string(c.minFilesToZip) + "}");
        svc.server.script(R"({"faults":[{"match":{"rpc":"get_session"},"times":1,"session_id":")" + sid + "\"}]}");
        // Root's own, closed to nobody.
        const fs::path secret = svc.root.path() / "secret.pdf";
        const std::string secretText = "TOP SECRET " + randomBytes(64, 64);
        writeFile(secret, secretText);
        fs::permissions(secret, fs::owner_read | fs::owner_write);
        const int64_t secretTime = mtimeNsOf(secret);
        const fs::path pauseFile = svc.root.path() / "paused";
        svc.start({std::string("QUODRA_TEST_PAUSE_AT=") + c.step, "QUODRA_TEST_PAUSE_FILE=" + pauseFile.string()});
        ASSERT_TRUE(svc.waitLog("Svc running"));

        Attacker nobody(svc, "scan", c.refused ? refused : pages);
        ASSERT_EQ("staged", nobody.report());
        ASSERT_TRUE(waitUntil([&] { return fs::exists(pauseFile); }));
        ASSERT_TRUE(fs::is_directory(svc.out() / "scan"));
        ASSERT_EQ("planted", nobody.plant(c.kind, c.name, secret));
        fs::remove(pauseFile);

        // The item's way ends as for any item with such an entry: refused
        // with the log extract under a free name, or delivered without the
        // entry at the next attempt.
        ASSERT_TRUE(svc.waitLog("Upload of \"" + (svc.out() / "scan").string()));
        const fs::path kept = (c.refused ? svc.rejected() : svc.backup()) / "scan";
        EXPECT_EQ(c.kind == Plant::fifo ? S_IFIFO : S_IFLNK, typeOf(kept / c.name));
        auto sessions = svc.keptSessions();
        ASSERT_EQ(1u, sessions.size());
        if (c.refused) {
            EXPECT_EQ(std::vector<std::string>{sid + "_1.log"}, SvcProcess::fileNames(sessions[0]));
            EXPECT_TRUE(contains(readFile(svc.server.stored(sid, sid + "_1.log")), "contains invalid item"));
            EXPECT_TRUE(contains(svc.log(), "the log extract is"));
        } else {
            EXPECT_EQ(std::vector<std::string>{"b.pdf"}, SvcProcess::fileNames(sessions[0]));
            EXPECT_TRUE(contains(svc.log(), "WARNING:Not reading \"" + (svc.out() / "scan" / "a.pdf").string()));
        }
        EXPECT_EQ(secretText, readFile(secret));
        EXPECT_EQ(secretTime, mtimeNsOf(secret));
        EXPECT_FALSE(serverHolds(svc, "TOP SECRET"));

        svc.drop("after.pdf", randomBytes(2000, 65));
        ASSERT_TRUE(svc.waitLog("Item \"" + (svc.out() / "after.pdf").string() + "\" backed up"));
        ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.exitCode);
    }
}

// A worker that hangs where nothing reaches it (here held at the seam
// before a file's open, as a blocking open would hold it) keeps neither the
// stop waiting nor its item: the service ends within seconds, the item
// stays in the outgoing folder, and the next run delivers it.
TEST_F(SvcPlantedInItems, AStopEndsTheServiceWithinSecondsWhileAWorkerHangs) {
    SvcProcess svc("{\"MinFilesToZip\": 100}");
    const fs::path pauseFile = svc.root.path() / "paused";
    svc.start({"QUODRA_TEST_PAUSE_AT=listed-file-open", "QUODRA_TEST_PAUSE_FILE=" + pauseFile.string()});
    ASSERT_TRUE(svc.waitLog("Svc running"));
    const std::string content = randomBytes(3000, 66);
    svc.drop("held.pdf", content);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pauseFile); }));

    ChildResult r = svc.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(contains(svc.log(), "whose workers did not end within 5secs"));
    EXPECT_EQ(content, readFile(svc.out() / "held.pdf"));

    fs::remove(pauseFile);
    svc.start();
    ASSERT_TRUE(svc.waitLog("Successfully uploaded"));
    auto sessions = svc.keptSessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(std::vector<std::string>{"held.pdf"}, SvcProcess::fileNames(sessions[0]));
    svc.stop(SIGTERM);
}
