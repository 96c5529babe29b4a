#pragma once

// The configuration tests the desktop client asks for: the settings a peer
// sent are checked (log folder, spool folders, both server sites, a test
// e-mail) one step at a time, each finding a result line streamed back in
// the command's response.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "CfgTestCmd.h"
#include "Settings.h"

class TestsRunner : public Ipc::TestCfg::TestRunnerI {
public:
    // "del_me.test.noqd": the probe file of a folder test.  Its extension is
    // always ignored, so no upload ever takes it up.
    static const std::string PROBE_FILE_NAME;

    // Takes: the command being answered (which owns the runner, so the
    // reference never dangles); `stored` (may be null): the service's stored
    // settings, whose passwords and key fill the empty ones of the tested
    // settings where they belong to the same servers or node (see
    // keepStoredSecrets);
    // `keepGoing` (may be empty): asked by the network tests while they
    // wait, false cuts them (the service is stopping).
    // Builds the settings under test from the request and the sequence of
    // steps.  Settings that cannot be read put the one line "Invalid
    // configuration! No tests executed" in the command's queue and no step.
    // Never throws but for memory.
    TestsRunner(Ipc::TestCfg& cmd, const Settings* stored, std::function<bool()> keepGoing = nullptr);
    ~TestsRunner() override;

    // Runs the next step; an exception escaping it becomes one error line.
    // Returns: whether steps remain; false at once when none is left.
    bool execNextTest() override;

private:
    typedef std::function<void()> Step;

    // Appends the line to linesSoFar and to the command's queue (an empty
    // line goes there as " ", which does not end the stream).
    void sendTestRespLine(std::string line);
    void announce(const std::string& text);
    void pass(const std::string& text);
    void warn(const std::string& text);
    void error(const std::string& text);
    void describe(const std::string& text);

    void prepareFolders();
    void chkDir(const std::string& name, const boost::filesystem::path& folder);
    void reportChkDirError(const std::string& name, const boost::filesystem::path& folder, const std::string& error,
                           std::string&& details);
    void chkSrv(const std::string& name, const std::string& siteUrl);
    void addProxyDescr(bool succeeded);
    void chkSmtp();

    Ipc::TestCfg& m_cmd;
    std::function<bool()> m_keepGoing;
    std::deque<Step> m_tests;
    std::unique_ptr<Settings> m_settings;
    std::vector<std::string> m_linesSoFar;
    bool m_foldersOk = true;
    bool m_srvTestFailed = false;
    std::string m_logDir;
};

// Takes: the command and one result line.
// Returns: a runner whose only step sends that line, so that no test runs.
std::unique_ptr<Ipc::TestCfg::TestRunnerI> makeRefusalRunner(Ipc::TestCfg& cmd, const std::string& line);
