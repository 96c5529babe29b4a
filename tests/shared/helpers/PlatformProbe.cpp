// Small program for the tests of the platform facts and the log: it runs as a
// process of its own, so it sees its own executable name, environment and
// first log line.
//
//   PlatformProbe paths            prints the paths it computes
//   PlatformProbe log LEVEL TEXT   writes one log line of that level
//   PlatformProbe verbose TEXT     sets g_LogVerbose, writes one trace line

#include <cstdlib>
#include <iostream>
#include <string>

#include "Log.h"
#include "Platform.h"

int main(int argc, char** argv) {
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
    std::cerr << "usage: PlatformProbe paths | log LEVEL TEXT | verbose TEXT\n";
    return 2;
}
