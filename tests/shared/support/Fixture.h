#pragma once

// Starting a fixture process (a stand-in server) for one test.  The fixture
// prints one JSON line on its standard output when it is ready (its ports),
// and ends when its standard input closes; the Fixture object kills it and
// closes that input when it goes, and it is a tied child (TiedChild.h), so
// no fixture outlives its test, not even a test process that was killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "TiedChild.h"
#include "zjson.h"

extern char** environ;

namespace qdtest {

inline std::string fixturePath(const std::string& name) {
    return std::string(QUODRA_FIXTURES_DIR) + "/" + name;
}

// Every line of a JSON-lines file as an object; a missing file gives none.
// A last line without its line end is still being written and is left out,
// so that a test may poll a file the fixture appends to.
// Throws json::Exc for a line that is not a JSON object.
inline std::vector<json::Object> readJsonLines(const boost::filesystem::path& p) {
    std::vector<json::Object> out;
    std::ifstream in(p.string(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break;  // no line end after it
        if (!line.empty())
            out.push_back(json::strToObject(line.data(), line.size()));
    }
    return out;
}

class Fixture {
public:
    // Runs `argv` (argv[0] is looked up in PATH) and waits up to
    // `readyTimeout` for its ready line.  Throws std::runtime_error when the
    // program cannot start or says nothing in time.
    explicit Fixture(const std::vector<std::string>& argv,
                     std::chrono::milliseconds readyTimeout = std::chrono::seconds(15)) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args(argv);
        std::vector<char*> ptrs;
        for (auto& a : args)
            ptrs.push_back(&a[0]);
        ptrs.push_back(nullptr);
        bool started = false;
        try {
            const std::string exe = findOnPath(args.at(0));
            m_pid = spawnTied(in[0], out[1], KEEP_FD, exe.c_str(), ptrs.data(), environ);
            started = true;
        } catch (const std::exception&) {
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (!started) {
            m_pid = -1;
            closeFds();
            throw std::runtime_error("cannot start " + argv[0]);
        }
        try {
            std::string line = readLine(readyTimeout);
            m_ready = json::strToObject(line.data(), line.size());
        } catch (...) {
            stop();
            throw;
        }
    }

    ~Fixture() { stop(); }

    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // What the fixture reported when it was ready.
    const json::Object& ready() const { return m_ready; }

    // A number the ready line gives under `key` (a port).
    int port(const char* key) const { return static_cast<int>(m_ready[key].asInt()); }

private:
    std::string readLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("fixture did not report ready in time");
            pollfd p{m_stdout, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                continue;
            char c;
            ssize_t got = read(m_stdout, &c, 1);
            if (got <= 0)
                throw std::runtime_error("fixture ended before it was ready");
            if (c == '\n')
                return line;
            line += c;
        }
    }

    void closeFds() {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_stdout >= 0)
            close(m_stdout);
        m_stdin = m_stdout = -1;
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
        closeFds();
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    json::Object m_ready;
};

}  // namespace qdtest
