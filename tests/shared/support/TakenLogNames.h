#pragma once

// Another account (nobody) holding every name a program's log may take in
// the log folder, which every account may write: the log's usual name, the
// names an entry there is put aside to, and the numbered names of the
// program's account.  What a program still logs into is a file of its own
// under a name nobody could foresee; these helpers plant the names and find
// that file.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "LogText.h"
#include "TempDir.h"
#include "TiedChild.h"

namespace qdtest {

const uid_t LOG_THIEF = 65534;

// When the log's usual name is taken: before the program starts, or in the
// moment a rotation has freed it.
struct LogTakeMoment {
    const char* what;
    bool atRotation;
};
const LogTakeMoment LOG_TAKE_MOMENTS[] = {{"at start", false}, {"at rotation", true}};

// Takes, as the account nobody (the caller is root), names of the log
// "<stem>.log" in `dir` of a program run by account `uid`: with
// `fallbacks`, the names an entry at the usual name is put aside to
// (".<stem>.log.aside-0" to "-999") and the numbered names of `uid`
// ("<stem>.<uid>.log", "<stem>.<uid>.1.log" to ".99.log"), as files; with
// a non-empty `link`, a symbolic link there to `victim`.  Returns: "" once
// every name is taken, else what failed.
inline std::string takeLogNames(const boost::filesystem::path& dir, const std::string& stem, uid_t uid, bool fallbacks,
                                const boost::filesystem::path& link, const boost::filesystem::path& victim) {
    std::vector<std::string> files;
    if (fallbacks) {
        for (int n = 0; n < 1000; ++n)
            files.push_back((dir / ("." + stem + ".log.aside-" + std::to_string(n))).string());
        const std::string own = (dir / (stem + "." + std::to_string(uid))).string();
        files.push_back(own + ".log");
        for (int n = 1; n < 100; ++n)
            files.push_back(own + "." + std::to_string(n) + ".log");
    }
    const pid_t pid = forkTied();
    if (pid == 0) {
        ::alarm(30);
        const gid_t none[1] = {0};
        if (::setgroups(0, none) != 0 || ::setgid(LOG_THIEF) != 0 || ::setuid(LOG_THIEF) != 0)
            ::_exit(1);
        for (const std::string& f : files) {
            const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                ::_exit(2);
            ::close(fd);
        }
        if (!link.empty() && ::symlink(victim.c_str(), link.c_str()) != 0)
            ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return "no child";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return "";
}

// As when a rotation has just renamed the running program's log away and
// the account nobody took the freed name in that moment: in one step that
// account's link to `victim` takes the usual name of the log "<stem>.log"
// in `dir`, and the program's file, still open, goes to `movedTo` (in the
// same file system) with a size past the log's limit, so that its next
// line rotates.  Returns: "" when done, else what failed.
inline std::string takeLogNameInPlace(const boost::filesystem::path& dir, const std::string& stem,
                                      const boost::filesystem::path& victim, const boost::filesystem::path& movedTo,
                                      off_t sizeLimit) {
    const boost::filesystem::path usual = dir / (stem + ".log");
    const boost::filesystem::path staged = dir / ("staged-" + stem);
    const std::string taken = takeLogNames(dir, stem, 0, false, staged, victim);
    if (!taken.empty())
        return taken;
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, usual.c_str(), RENAME_EXCHANGE) != 0)
        return std::string("exchange: ") + std::strerror(errno);
    if (::rename(staged.c_str(), movedTo.c_str()) != 0)
        return std::string("move: ") + std::strerror(errno);
    if (::truncate(movedTo.c_str(), sizeLimit + 1) != 0)
        return std::string("truncate: ") + std::strerror(errno);
    return "";
}

// The regular files of account `uid` in `dir`.
inline std::vector<boost::filesystem::path> filesOfAccount(const boost::filesystem::path& dir, uid_t uid) {
    std::vector<boost::filesystem::path> found;
    for (const boost::filesystem::directory_entry& e : boost::filesystem::directory_iterator(dir)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid)
            found.push_back(e.path());
    }
    return found;
}

// Checks the one log file account `uid` wrote in `dir` while every other
// name was taken: a single-link file under "<stem>.<uid>.<16 hex
// digits>.log" whose first line warns that the usual name is another
// account's link and says where the log went, as `err` (the program's
// standard error) does.  The link and its `victim` are as planted.
// Returns: the file's path; empty when there is not exactly one.
inline boost::filesystem::path expectUnforeseenLog(const boost::filesystem::path& dir, const std::string& stem,
                                                   uid_t uid, const boost::filesystem::path& victim,
                                                   const std::string& err) {
    const boost::filesystem::path usual = dir / (stem + ".log");
    EXPECT_EQ(victim, boost::filesystem::read_symlink(usual));
    EXPECT_EQ("precious\n", readFile(victim));
    const std::vector<boost::filesystem::path> own = filesOfAccount(dir, uid);
    if (own.size() != 1) {
        ADD_FAILURE() << own.size() << " files of account " << uid << " in " << dir;
        return boost::filesystem::path();
    }
    const boost::filesystem::path log = own[0];
    EXPECT_TRUE(std::regex_match(log.filename().string(),
                                 std::regex(stem + "\\." + std::to_string(uid) + "\\.[0-9a-f]{16}\\.log")))
        << log;
    struct stat st;
    EXPECT_EQ(0, ::lstat(log.c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);

    const std::string text = readFile(log);
    const std::string first = text.substr(0, text.find('\n'));
    const std::string taken = "WARNING:The log file \"" + usual.string() + "\" is a symbolic link owned by account " +
                              std::to_string(LOG_THIEF);
    const std::string where = "; this process logs to \"" + log.string() + "\" instead";
    EXPECT_TRUE(contains(first, "]: " + taken)) << text;
    EXPECT_TRUE(contains(first, where)) << text;
    EXPECT_TRUE(contains(err, taken)) << err;
    EXPECT_TRUE(contains(err, where)) << err;
    return log;
}

}  // namespace qdtest
