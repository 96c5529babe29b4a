// Linked into every test program of a sanitizer build (QUODRA_SANITIZE).
// A report in the test program itself ends it with an error, which ctest
// shows.  The programs a test starts (the service, the client, helpers)
// write theirs to their standard error, which tests often drop, or
// after the test has stopped looking; so they report into a folder of this
// test program instead, and every report found there once the tests are
// done fails the run, with its text.
//
// The folder goes into the option variables before main, while the process
// has one thread only: in a window test program the window framework's
// threads read the environment from its start on, and setenv() beside a
// reader is a crash.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const OPTION_VARS[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// The children's report folder, named in the option variables so that
// every child inherits it (this process's own runtime read its options
// before and keeps reporting to standard error).  Made before main (below).
class ReportFolder {
public:
    ReportFolder() : m_owner(getpid()) {
        char made[] = "/tmp/quodra-sanitizer-XXXXXX";
        if (!mkdtemp(made))
            return;  // the tests' start says so
        m_path = made;
        for (const char* name : OPTION_VARS) {
            const char* old = std::getenv(name);
            std::string value = old && *old ? std::string(old) + ":" : std::string();
            value += "log_path=" + m_path + "/report";
            setenv(name, value.c_str(), 1);
        }
    }

    // A run that only lists the tests (at build time) reads no reports:
    // its folder, still empty, goes here.  After a run the folder is gone
    // already (remove()), or holds reports that came too late and stays.
    // A forked child that ends through exit() leaves it to this process.
    ~ReportFolder() {
        if (!m_path.empty() && !m_gone && getpid() == m_owner)
            rmdir(m_path.c_str());
    }

    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;

    // Empty when it could not be made.
    const std::string& path() const { return m_path; }

    // Removes the folder when it is empty.
    void remove() {
        if (!m_path.empty() && rmdir(m_path.c_str()) == 0)
            m_gone = true;
    }

private:
    const pid_t m_owner;
    std::string m_path;
    bool m_gone = false;
};

ReportFolder folder;

class ChildSanitizerReports : public testing::Environment {
public:
    void SetUp() override {
        if (folder.path().empty())
            ADD_FAILURE() << "cannot make a folder for the children's sanitizer reports";
    }

    void TearDown() override {
        if (folder.path().empty())
            return;
        for (const std::string& name : entries()) {
            const std::string path = folder.path() + "/" + name;
            std::ifstream in(path);
            std::ostringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "sanitizer report of a child process (" << name << "):\n" << text.str();
            std::remove(path.c_str());
        }
        folder.remove();
    }

private:
    static std::vector<std::string> entries() {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.path().c_str())) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

// gtest owns the environment once registered.
testing::Environment* const registered = testing::AddGlobalTestEnvironment(new ChildSanitizerReports);

}  // namespace
