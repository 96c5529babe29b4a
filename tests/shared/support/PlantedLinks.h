#pragma once

// Links that another local user plants in a folder the service handles as
// root, the folder outside they lead to, and the swap of a sub-folder for a
// link in the middle of a tree removal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "FileFacts.h"
#include "FolderAt.h"
#include "TempDir.h"

namespace qdtest {

// How far back the outside folder's times lie: older than any retention.
const long ANCIENT_SECS = 100000000;

// A folder outside the spool (root's, mode 0700) holding an old file and an
// old sub-folder, itself old: what a removal, a move or an expiry that went
// through a link would harm.
class OutsideFolder {
public:
    explicit OutsideFolder(const boost::filesystem::path& p) : dir(p) {
        boost::filesystem::create_directories(dir / "ancient-scan" / "inner");
        writeFile(dir / "ancient.pdf", "keep me");
        const std::time_t old = std::time(nullptr) - ANCIENT_SECS;
        for (const char* name : {"ancient.pdf", "ancient-scan", ""})
            boost::filesystem::last_write_time(dir / name, old);
        boost::filesystem::permissions(dir, static_cast<boost::filesystem::perms>(0700));
    }

    // True when it holds exactly what it was made with.
    bool intact() const {
        return namesIn(dir) == Names{"ancient-scan", "ancient.pdf"} &&
               namesIn(dir / "ancient-scan") == Names{"inner"} && readFile(dir / "ancient.pdf") == "keep me";
    }

    boost::filesystem::path dir;
};

// Makes a link at `link` to `target` whose own times (not its target's)
// lie `age` seconds back.
inline void agedLink(const boost::filesystem::path& target, const boost::filesystem::path& link, long age) {
    boost::filesystem::create_directories(link.parent_path());
    boost::filesystem::create_symlink(target, link);
    const std::time_t when = std::time(nullptr) - age;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW)) << link;
}

// Sets the tree removal's test seam for one scope: once, when the removal
// is about to open the sub-folder `name` it listed, the sub-folder is moved
// to `away` and a link to `target` takes its name, as another user could
// do in between.  One at a time.
class SwapOnDescent {
public:
    SwapOnDescent(const std::string& name, const boost::filesystem::path& away,
                  const boost::filesystem::path& target) {
        state() = State{name, away, target, false};
        g_removeTreeBeforeDescend = &hook;
    }
    ~SwapOnDescent() { g_removeTreeBeforeDescend = nullptr; }
    SwapOnDescent(const SwapOnDescent&) = delete;
    SwapOnDescent& operator=(const SwapOnDescent&) = delete;

    bool happened() const { return state().done; }

private:
    struct State {
        std::string name;
        boost::filesystem::path away, target;
        bool done;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void hook(int dirFd, const char* name) {
        State& s = state();
        if (s.done || s.name != name)
            return;
        s.done = true;
        ASSERT_EQ(0, ::renameat(dirFd, name, AT_FDCWD, s.away.c_str()));
        ASSERT_EQ(0, ::symlinkat(s.target.c_str(), dirFd, name));
    }
};

}  // namespace qdtest
