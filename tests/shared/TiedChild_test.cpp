// Starting a program as a tied child reports a start that failed, with its
// reason, as the spawn it replaces did, and leaves no child behind.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "TiedChild.h"

using namespace qdtest;

TEST(TiedChild, AProgramThatCannotRunIsRefusedWithItsReasonAndItsChildCollected) {
    TempDir dir;
    const std::string notExecutable = (dir.path() / "plain").string();
    writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
    chmod(notExecutable.c_str(), 0644);

    const struct {
        std::string path;
        const char* reason;  // null: it starts
    } cases[] = {
        {"/bin/true", nullptr},
        {(dir.path() / "missing").string(), std::strerror(ENOENT)},
        {notExecutable, std::strerror(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        char* args[] = {&path[0], nullptr};
        char* env[] = {nullptr};
        if (!c.reason) {
            const pid_t pid = spawnTied(DEV_NULL_FD, DEV_NULL_FD, DEV_NULL_FD, args[0], args, env);
            int status = -1;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            continue;
        }
        try {
            spawnTied(DEV_NULL_FD, DEV_NULL_FD, DEV_NULL_FD, args[0], args, env);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.reason)) << e.what();
        }
        // The refused child is collected: no child of this process has ended
        // unseen (the keeper of the tied children runs on).
        siginfo_t si = {};
        waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT);
        EXPECT_EQ(0, si.si_pid);
    }
}
