#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "TempDir.h"
#include "TiedChild.h"

extern char** environ;

namespace qdtest {

struct ProgramResult {
    int status = -1;   // exit status, or -1 when it did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs `argv` with the current environment changed by `env` (an empty value
// removes the variable) and waits for it.  Output goes through files, so a
// chatty program cannot block on a full pipe.
inline ProgramResult runProgram(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {}) {
    TempDir io;
    std::string outPath = (io.path() / "out").string();
    std::string errPath = (io.path() / "err").string();

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& kv : env) {
        if (kv.second.empty())
            vars.erase(kv.first);
        else
            vars[kv.first] = kv.second;
    }
    std::vector<std::string> envText;
    for (const auto& kv : vars)
        envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp, args;
    for (auto& s : envText)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argCopy(argv);
    for (auto& s : argCopy)
        args.push_back(&s[0]);
    args.push_back(nullptr);

    ProgramResult r;
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    if (outFd >= 0 && errFd >= 0) {
        try {
            pid = spawnTied(DEV_NULL_FD, outFd, errFd, args[0], args.data(), envp.data());
        } catch (const std::exception&) {
        }
    }
    for (int fd : {outFd, errFd})
        if (fd >= 0)
            close(fd);
    if (pid < 0)
        return r;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// Runs a shell command line (standard input empty) the test builds itself (from its own temporary
// paths, each quoted with shellQuoted) and returns its standard output.
// *status, when given, gets the exit status, or -1 when the shell could not
// start or did not exit normally.
inline std::string runShell(const std::string& command, int* status = nullptr) {
    std::string out;
    int outP[2];
    if (pipe2(outP, O_CLOEXEC) != 0) {
        if (status)
            *status = -1;
        return out;
    }
    std::string sh = "/bin/sh", dashC = "-c", line = command;
    char* args[] = {&sh[0], &dashC[0], &line[0], nullptr};
    pid_t pid = -1;
    try {
        pid = spawnTied(DEV_NULL_FD, outP[1], KEEP_FD, args[0], args, environ);
    } catch (const std::exception&) {
    }
    close(outP[1]);
    char buf[4096];
    ssize_t n;
    while (pid > 0 && ((n = read(outP[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            out.append(buf, size_t(n));
    close(outP[0]);
    int st = 0;
    if (pid > 0)
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    if (status)
        *status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// `p` in single quotes for the shell, every quote inside escaped.
inline std::string shellQuoted(const boost::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace qdtest
