/*
 * Lets a test kill or hold the process at a named step, chosen through environment variables that
 * are read once, at the first call, so later changes have no effect.
 */
#include "KillPoint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

void killPointForTests(const char* step) {
    static const char* const at = std::getenv("QUODRA_TEST_KILL_AT");
    if (at && std::strcmp(at, step) == 0)
        ::raise(SIGKILL);
}

void pausePointForTests(const char* step) {
    static const char* const at = std::getenv("QUODRA_TEST_PAUSE_AT");
    static const char* const file = std::getenv("QUODRA_TEST_PAUSE_FILE");
    static std::atomic<bool> taken{false};
    // The exchange comes last, so a call for another step does not use up the single pause.
    if (!at || !file || std::strcmp(at, step) != 0 || taken.exchange(true))
        return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::close(fd);
    struct stat st;
    while (::lstat(file, &st) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
