// A daemon for tests of the daemon host, run as a real process.
//
// Behaviour chosen through the environment:
//   QD_TEST_DAEMON_MODE  run (default): svcMain waits until signalStop;
//                        fail-upkeep: init4Upkeep returns false;
//                        fail-init: initSvc returns false;
//                        crash: svcMain writes through a null pointer;
//                        crash-fpe: svcMain divides by zero;
//                        linger: after signalStop, svcMain waits for the
//                        file "release" before it returns.
//   QD_TEST_DAEMON_DIR   folder for the file "ready" (made once svcMain
//                        runs) and "stops" (one line per signalStop call).
//   QD_TEST_DAEMON_EXE   the path given as fullPathToSvcExe.
// Name "quodra".  svcMain never runs longer than 30 seconds.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "Service.h"

namespace fs = boost::filesystem;

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The faults themselves, unchecked by the sanitizer builds: they would stop
// at the faulty line, and what is tested is the signal it raises and what
// the service host makes of it.
__attribute__((no_sanitize("address,undefined"), noinline)) void writeThroughNull() {
    // The pointer itself opaque: a known null would let the compiler drop
    // the store or put a trap of its own in its place.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((no_sanitize("undefined"), noinline)) void divideByZero() {
    // Both operands opaque, so that a real division is made.
    volatile int one = 1;
    volatile int zero = 0;
    volatile int n = one / zero;
    (void)n;
}

class TestDaemon : public Service::I {
public:
    TestDaemon()
        : m_mode(envOr("QD_TEST_DAEMON_MODE", "run")),
          m_dir(envOr("QD_TEST_DAEMON_DIR", "")),
          m_exe(envOr("QD_TEST_DAEMON_EXE", "")) {}

    bool init4Upkeep() override { return m_mode != "fail-upkeep"; }

    bool initSvc() override { return m_mode != "fail-init" && Service::I::initSvc(); }

    void svcMain() override {
        touch("ready", "");
        if (m_mode == "crash")
            writeThroughNull();
        if (m_mode == "crash-fpe")
            divideByZero();
        const auto limit = std::chrono::seconds(30);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait_for(lock, limit, [this] { return m_stop; });
        }
        if (m_mode == "linger") {
            auto end = std::chrono::steady_clock::now() + limit;
            while (!fs::exists(fs::path(m_dir) / "release") && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void signalStop() override {
        touch("stops", "stop\n");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_cond.notify_all();
    }

    const std::string& svcName() const override {
        static const std::string NAME = "quodra";
        return NAME;
    }

    const fs::path& fullPathToSvcExe() const override {
        return m_exe.empty() ? Service::I::fullPathToSvcExe() : m_exe;
    }

private:
    void touch(const char* name, const char* line) {
        if (m_dir.empty())
            return;
        std::ofstream out((fs::path(m_dir) / name).string(), std::ios::app);
        out << line;
    }

    const std::string m_mode;
    const std::string m_dir;
    const fs::path m_exe;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
};

}  // namespace

int main(int argc, const char** argv) {
    return Service::inst()->main(argc, argv, std::unique_ptr<Service::I>(new TestDaemon));
}
