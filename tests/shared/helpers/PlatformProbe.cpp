// Small program for the tests of the platform facts and the log: it runs as a
// process of its own, so it sees its own executable name, environment and
// first log line.
//
//   PlatformProbe paths            prints the paths it computes
//   PlatformProbe log LEVEL TEXT   writes one log line of that level
//   PlatformProbe verbose TEXT     sets g_LogVerbose, writes one trace line
//   PlatformProbe private TEXT     keeps its log private, writes one line
//   PlatformProbe rotate TEXT GO   writes a line, makes its log look full,
//                                  creates GO.ready, waits (at most 20 s) for
//                                  GO to exist, then writes TEXT (which
//                                  rotates the log)
//   PlatformProbe --as UID ...     the same as account UID (its group the
//                                  same number), switched to before anything

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Log.h"
#include "Platform.h"
#include "UniqueFd.h"

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--as") {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        const gid_t none[1] = {0};
        if (::setgroups(0, none) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::cerr << "cannot switch to account " << uid << "\n";
            return 3;
        }
        argc -= 2;
        argv += 2;
    }
    std::string cmd = argc > 1 ? argv[1] : "";
    Platform* p = Platform::inst();
    if (cmd == "paths") {
        std::cout << "exeName=" << p->exeName().string() << "\n"
                  << "defCfgPath=" << p->defCfgPath().string() << "\n"
                  << "resPath=" << p->resPath().string() << "\n"
                  << "exeDir=" << p->exeDir().string() << "\n"
                  << "sysCfgDir=" << p->sysCfgDir().string() << "\n"
                  << "userCfgDir=" << p->userCfgDir().string() << "\n"
                  << "logDir=" << p->logDir().string() << "\n"
                  << "logFile=" << Log::getLogFilePath().string() << "\n";
        return 0;
    }
    if (cmd == "log" && argc > 3) {
        QD_LOG(std::atoi(argv[2]), argv[3]);
        return 0;
    }
    if (cmd == "verbose" && argc > 2) {
        g_LogVerbose = true;
        LOG_TRACE(argv[2]);
        return 0;
    }
    if (cmd == "private" && argc > 2) {
        Log::keepPrivate();
        LOG_INFO(argv[2]);
        return 0;
    }
    if (cmd == "rotate" && argc > 3) {
        LOG_INFO("before the rotation");
        UniqueFd file = Log::inst()->dupFile();
        if (!file.valid() || ::ftruncate(file.get(), Log::SIZE_LIMIT + 1) != 0)
            return 4;
        const std::string go = argv[3];
        UniqueFd ready(::open((go + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (int i = 0; i < 2000 && ::access(go.c_str(), F_OK) != 0; ++i)
            ::usleep(10000);
        LOG_INFO(argv[2]);
        return 0;
    }
    std::cerr
        << "usage: PlatformProbe [--as UID] paths | log LEVEL TEXT | verbose TEXT | private TEXT | rotate TEXT GO\n";
    return 2;
}
