#include "KillPoint.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

void killPointForTests(const char* step) {
    static const char* const at = std::getenv("QUODRA_TEST_KILL_AT");
    if (at && std::strcmp(at, step) == 0)
        ::raise(SIGKILL);
}
