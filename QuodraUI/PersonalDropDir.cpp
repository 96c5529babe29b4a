/*
 * Runs three scripts through an external tool to look up, install and remove a folder action, and
 * remembers the folder in m_pthUserDir. Each script start goes through run(), which builds the
 * argument list for the injected runner. Setup and removal go through change(), which judges a run
 * by its process id and by silence on both outputs. The stored folder is replaced only after a
 * usable answer or a successful change, so a failure leaves the former value standing.
 */
#include "PersonalDropDir.h"

#include <exception>

#include <boost/filesystem/operations.hpp>

#include "Log.h"
#include "MsgBox.h"
#include "Platform.h"
#include "WxStrings.h"

namespace fs = boost::filesystem;

const char* const PersonalDropDir::DEFAULT_TOOL = "/usr/bin/osascript";
const char* const PersonalDropDir::GET_SCRIPT = "GetUserDropDir.scpt";
const char* const PersonalDropDir::SETUP_SCRIPT = "SetupUserDropDir.scpt";
const char* const PersonalDropDir::STOP_SCRIPT = "StopUserDirWatch.scpt";

namespace {

// Without a line break find() gives npos and substr() takes the whole text; "/a/b\nrest" gives
// "/a/b".
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

void showError(const wxString& text) {
    MsgBox::show(text, MsgBox::ERROR_BOX, nullptr, "Quodra Configuration");
}

}  // namespace

PersonalDropDir::PersonalDropDir(fs::path tool, fs::path scriptDir, ExecFn exec)
    : m_tool(std::move(tool)), m_scriptDir(std::move(scriptDir)), m_exec(std::move(exec)) {
    // The fallback looks up Platform::inst() at each run, not when the object is built.
    if (!m_exec)
        m_exec = [](const char** argv, unsigned long timeoutMs, std::string* out, std::string* err) {
            return Platform::inst()->exec(argv, timeoutMs, out, err);
        };
}

void PersonalDropDir::init() {}

fs::path PersonalDropDir::folderActDirToPth(const std::string& text) {
    return fs::path(firstLine(text));
}

std::string PersonalDropDir::pthToFolderActDir(const fs::path& folder) {
    std::string s = folder.string();
    if (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

pid_t PersonalDropDir::run(const char* script, const std::string* arg, unsigned long timeoutMs, std::string& out,
                           std::string& err) const {
    const fs::path dir = m_scriptDir.empty() ? Platform::inst()->exeDir() : m_scriptDir;
    const std::string tool = m_tool.string();
    const std::string scriptPath = (dir / script).string();
    // The pointers borrow from the locals above and from *arg, so these must live until the runner
    // returns. Without an argument the third entry already ends the list.
    const char* argv[] = {tool.c_str(), scriptPath.c_str(), arg ? arg->c_str() : nullptr, nullptr};
    out.clear();
    err.clear();
    return m_exec(argv, timeoutMs, &out, &err);
}

void PersonalDropDir::initPthUserDir() {
    std::string out, err;
    run(GET_SCRIPT, nullptr, GET_TIMEOUT_MS, out, err);
    // Error text counts only when the normal output is empty. The "!" put before it sends it down
    // the same path as a failure reported by the script: "no access\nmore" becomes "!no access".
    std::string answer = out.empty() && !err.empty() ? "!" + firstLine(err) : out;
    if (answer.empty())
        answer = "!Contact customer service for help";
    if (answer[0] == '!') {
        LOG_ERR("Failed to check for user drop dir! cmd out: " << answer << "; cmd err our: " << err);
        return;
    }
    const fs::path folder = folderActDirToPth(answer);
    // The comparison follows the cut at the line break, so "NONE\n" also clears the folder.
    m_pthUserDir = folder == "NONE" ? fs::path() : folder;
}

bool PersonalDropDir::change(const char* script, const std::string& arg, pid_t& pid, std::string& out,
                             std::string& err) const {
    pid = run(script, &arg, CHANGE_TIMEOUT_MS, out, err);
    if (pid != 0 && out.empty() && err.empty())
        return true;
    // A run that failed silently is not repeated; only printed text leads to the second try.
    if (out.empty() && err.empty())
        return false;
    // run() empties both texts first, so what the first try printed cannot spoil the second
    // verdict.
    pid = run(script, &arg, CHANGE_TIMEOUT_MS, out, err);
    return pid != 0 && out.empty() && err.empty();
}

void PersonalDropDir::setupAt(const fs::path& folder) {
    pid_t pid = 0;
    std::string out, err;
    bool done = false;
    try {
        boost::system::error_code ec;
        // symlink_status() does not follow links, so a dangling link counts as present and no
        // directory is created over it. A failed query counts as absent, and create_directories()
        // then throws if it cannot help.
        if (!fs::exists(fs::symlink_status(folder, ec)))
            fs::create_directories(folder);
        done = change(SETUP_SCRIPT, pthToFolderActDir(folder), pid, out, err);
    } catch (const std::exception& e) {
        // The exception's text takes the place of script errors, and `done` is still false, so
        // both kinds of failure share the report below.
        err = e.what();
    }
    if (done) {
        m_pthUserDir = folder;
        return;
    }
    LOG_ERR("Failed to set user drop dir! Child pid: " << pid << ", cmd out : " << out << ", cmd err our: " << err);
    showError("Failed to set monitored folder \"" + path2wxS(folder) + "\"\n\nError:\n" + utf8ToWxS(out) + "\n" +
              utf8ToWxS(err));
}

void PersonalDropDir::remove() {
    pid_t pid = 0;
    std::string out, err;
    if (change(STOP_SCRIPT, pthToFolderActDir(m_pthUserDir), pid, out, err)) {
        m_pthUserDir.clear();
        return;
    }
    LOG_ERR("Failed to stop monitoring user drop dir! Child pid: " << pid << ", cmd out: " << out
                                                                   << ", cmd err our: " << err);
    showError("Failed to stop monitoring folder \"" + path2wxS(m_pthUserDir) + "\"\n\nError:\n" + utf8ToWxS(out) +
              "\n" + utf8ToWxS(err));
}
