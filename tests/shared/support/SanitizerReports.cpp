// Linked into every test program of a sanitizer build (QUODRA_SANITIZE).
// A report in the test program itself ends it with an error, which ctest
// shows.  The programs a test starts (the service, the client, helpers)
// write theirs to their standard error, which tests often drop, or
// after the test has stopped looking; so they report into a folder of this
// test program instead, and every report found there once the tests are
// done fails the run, with its text.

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

class ChildSanitizerReports : public testing::Environment {
public:
    // Runs before the first test, so every child started after it inherits
    // the report folder (this process's own runtime read its options at
    // start and keeps reporting to standard error).
    void SetUp() override {
        char folder[] = "/tmp/quodra-sanitizer-XXXXXX";
        if (!mkdtemp(folder)) {
            ADD_FAILURE() << "cannot make a folder for the children's sanitizer reports";
            return;
        }
        m_folder = folder;
        for (const char* name : OPTION_VARS) {
            const char* old = std::getenv(name);
            std::string value = old && *old ? std::string(old) + ":" : std::string();
            value += "log_path=" + m_folder + "/report";
            setenv(name, value.c_str(), 1);
        }
    }

    void TearDown() override {
        if (m_folder.empty())
            return;
        for (const std::string& name : entries()) {
            const std::string path = m_folder + "/" + name;
            std::ifstream in(path);
            std::ostringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << "sanitizer report of a child process (" << name << "):\n" << text.str();
            std::remove(path.c_str());
        }
        rmdir(m_folder.c_str());
    }

private:
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_folder.c_str())) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    std::string m_folder;
};

// gtest owns the environment once registered.
testing::Environment* const registered = testing::AddGlobalTestEnvironment(new ChildSanitizerReports);

}  // namespace
