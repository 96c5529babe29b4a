// A test binary killed with SIGKILL in the middle of a window test (as
// ctest's time limit does) leaves no process it started behind: not its X
// server, window manager, service, stand-in servers or session bus, not a
// program it started on a terminal or from a thread that has ended, and not
// a shell's command.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ChildProcess.h"
#include "TempDir.h"
#include "WaitUntil.h"

using namespace qdtest;
namespace fs = boost::filesystem;

namespace {

// One process as /proc shows it.
struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long startTime = 0;  // since boot, tells a reused id apart
    std::string cmdline;               // arguments joined by spaces
};

// Returns: false when `pid` is gone (or cannot be read).
bool readProc(pid_t pid, Proc& p) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statFile(dir + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat))
        return false;
    // The command name in parentheses may hold anything: the fields follow
    // its last parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;)
        f.push_back(w);
    if (f.size() < 20)
        return false;
    p.pid = pid;
    p.state = f[0][0];
    p.ppid = pid_t(std::stol(f[1]));
    p.startTime = std::stoull(f[19]);
    std::ifstream cmdFile(dir + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(cmdFile)), std::istreambuf_iterator<char>());
    while (!cmd.empty() && cmd.back() == '\0')
        cmd.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    p.cmdline = cmd;
    return true;
}

// Every process below `root` (children, theirs, and so on).
std::vector<Proc> descendantsOf(pid_t root) {
    std::map<pid_t, std::vector<Proc>> byParent;
    for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        Proc p;
        if (readProc(pid_t(std::stol(name)), p))
            byParent[p.ppid].push_back(p);
    }
    std::vector<Proc> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        for (const Proc& c : byParent[parent]) {
            found.push_back(c);
            todo.push_back(c.pid);
        }
    }
    return found;
}

// True while the very process `p` (same id, same start) has not ended; a
// zombie has ended, whoever is to collect it.
bool stillRuns(const Proc& p) {
    Proc now;
    return readProc(p.pid, now) && now.startTime == p.startTime && now.state != 'Z' && now.state != 'X';
}

std::string listOf(const std::vector<Proc>& procs) {
    std::string out;
    for (const Proc& p : procs)
        out += "  " + std::to_string(p.pid) + " (" + p.state + ") " + p.cmdline + "\n";
    return out;
}

}  // namespace

TEST(NoLeftovers, ATestBinaryKilledInTheMiddleLeavesNoProcessOfItsOwn) {
    TempDir dir;
    const fs::path marker = dir.path() / "holding";
    const char* path = std::getenv("PATH");
    ChildProcess holder({QUODRA_NO_LEFTOVERS_HOLDER}, {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                                       "QD_HOLDER_MARKER=" + marker.string()});
    ASSERT_TRUE(holder.waitForFile(marker, std::chrono::seconds(60))) << holder.finish().err;

    // What the holder starts, each told by its command line.
    const std::vector<std::string> expected = {"Xvfb",
                                               "openbox",
                                               "QuodraSvc -test",
                                               "delivery_server.py",
                                               "smtp_sink.py",
                                               "dbus-daemon",
                                               "notification_recorder.py",
                                               "sleep 303" /* on a terminal */,
                                               "sleep 302" /* from an ended thread */,
                                               "sleep 301" /* a shell's command */};
    std::vector<Proc> started;
    std::vector<std::string> missing;
    const bool allThere = waitUntil(
        [&] {
            started = descendantsOf(holder.pid());
            missing.clear();
            for (const std::string& name : expected)
                if (std::none_of(started.begin(), started.end(),
                                 [&](const Proc& p) { return p.cmdline.find(name) != std::string::npos; }))
                    missing.push_back(name);
            return missing.empty();
        },
        std::chrono::seconds(30));
    std::string notStarted;
    for (const std::string& name : missing)
        notStarted += " " + name;
    ASSERT_TRUE(allThere) << "not started:" << notStarted << "\nstarted:\n" << listOf(started);

    ASSERT_TRUE(holder.signal(SIGKILL));
    holder.finish(std::chrono::seconds(30));

    std::vector<Proc> left;
    const bool noneLeft = waitUntil(
        [&] {
            left.clear();
            std::copy_if(started.begin(), started.end(), std::back_inserter(left), stillRuns);
            return left.empty();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(noneLeft) << "left running:\n" << listOf(left);
    for (const Proc& p : left)
        kill(p.pid, SIGKILL);
}
