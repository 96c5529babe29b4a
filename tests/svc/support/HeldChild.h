#pragma once

// A child process that sets something up (connections, a listening socket),
// reports one line, and then holds what it made until the test ends it:
// the other side of a test that needs another account's sockets to stay
// open while the test goes on.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "TiedChild.h"

namespace qdtest {

// An unprivileged account a child becomes: uid and gid `id`, no
// supplementary groups.  The number need not name an account in the
// system's list: the kernel counts it all the same.
struct AsAccount {
    uid_t id;
};

class HeldChild {
public:
    // Takes: whether the child becomes the account nobody (uid and gid
    // 65534, no supplementary groups; needs root) before `setup` runs; what
    // it sets up, returning its report; how long the child lives at most
    // (it is killed then).  The child may open `fdLimit` descriptors.
    HeldChild(bool asNobody, const std::function<std::string()>& setup, int limitSecs = 120, rlim_t fdLimit = 4096)
        : HeldChild(asNobody ? std::optional<uid_t>(65534) : std::nullopt, setup, limitSecs, fdLimit) {}

    // The same as the account `as` (needs root).
    HeldChild(AsAccount as, const std::function<std::string()>& setup, int limitSecs = 120, rlim_t fdLimit = 4096)
        : HeldChild(std::optional<uid_t>(as.id), setup, limitSecs, fdLimit) {}

    ~HeldChild() { end(); }

    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    // The child's report line (without its line feed); "<no report>" when
    // none came within `limit`.
    std::string report(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_report >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{m_report, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            char c = 0;
            const ssize_t n = ::read(m_report, &c, 1);
            if (n <= 0)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return "<no report>";
    }

    // Kills the child, which lets go of all it held, and collects it.
    void end() {
        if (m_report >= 0) {
            ::close(m_report);
            m_report = -1;
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = 0;
        }
    }

private:
    HeldChild(std::optional<uid_t> as, const std::function<std::string()>& setup, int limitSecs, rlim_t fdLimit) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = forkTied();
        if (m_pid == 0) {
            ::close(fds[0]);
            ::alarm(static_cast<unsigned>(limitSecs));
            // Raised while still privileged: nobody may not raise its hard
            // limit.
            rlimit cur{};
            ::getrlimit(RLIMIT_NOFILE, &cur);
            rlimit rl{fdLimit, std::max(cur.rlim_max, fdLimit)};
            if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                rl = rlimit{std::min(cur.rlim_max, fdLimit), cur.rlim_max};
                ::setrlimit(RLIMIT_NOFILE, &rl);
            }
            std::string out;
            const gid_t none[1] = {0};
            if (as && (::setgroups(0, none) != 0 || ::setgid(*as) != 0 || ::setuid(*as) != 0 || ::getuid() != *as)) {
                out = *as == 65534 ? "<not nobody>" : "<not account " + std::to_string(*as) + ">";
            } else {
                try {
                    out = setup();
                } catch (const std::exception& e) {
                    out = std::string("<failed: ") + e.what() + ">";
                }
            }
            out += "\n";
            (void)!::write(fds[1], out.data(), out.size());
            // Holds everything until killed.
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        if (m_pid < 0) {
            ::close(fds[0]);
            m_pid = 0;
            return;
        }
        m_report = fds[0];
    }

    pid_t m_pid = 0;
    int m_report = -1;
};

}  // namespace qdtest
