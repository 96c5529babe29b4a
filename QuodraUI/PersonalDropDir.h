#pragma once

// The personal drop folder: a folder of the user's choice carrying a
// desktop folder action ("SendToQD") that sends whatever is put there for
// upload.  The action is installed, removed and looked up by three scripts
// beside the executable, run by the platform's scripting tool.  That tool
// does not exist on Linux, and no control of the client offers the
// feature; the class is kept for the configuration dialog, which holds one.
// GUI thread only (its failures show message boxes).

#include <sys/types.h>

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

class PersonalDropDir {
public:
    // Runs a program as Platform::exec does: argv ends with a null pointer,
    // the time limit is in milliseconds; returns the process id of a run
    // that ended with exit code 0, else 0.
    using ExecFn = std::function<pid_t(const char** argv, unsigned long timeoutMs, std::string* out, std::string* err)>;

    static const char* const DEFAULT_TOOL;  // "/usr/bin/osascript"
    static const char* const GET_SCRIPT;    // "GetUserDropDir.scpt"
    static const char* const SETUP_SCRIPT;  // "SetupUserDropDir.scpt"
    static const char* const STOP_SCRIPT;   // "StopUserDirWatch.scpt"
    static const unsigned long GET_TIMEOUT_MS = 3333;
    static const unsigned long CHANGE_TIMEOUT_MS = 33333;

    // Takes: the scripting tool, the folder of the scripts (empty: the
    // executable's folder) and the runner (empty: Platform::exec).
    explicit PersonalDropDir(boost::filesystem::path tool = DEFAULT_TOOL,
                             boost::filesystem::path scriptDir = boost::filesystem::path(), ExecFn exec = ExecFn());

    // Does nothing; the configuration dialog calls it when it initialises.
    void init();

    // Asks the tool for the folder that carries the action and stores it
    // (empty for "NONE"); a failed answer is logged and changes nothing.
    void initPthUserDir();

    // Installs the action on `folder` (created with its parents when
    // nothing is there) and stores it; a failure is logged and shown in a
    // message box, and changes nothing.
    void setupAt(const boost::filesystem::path& folder);

    // Removes the action from the stored folder and forgets it; a failure
    // is logged and shown in a message box, and changes nothing.
    void remove();

    // The folder set up; empty when none is.
    const boost::filesystem::path& pthUserDir() const { return m_pthUserDir; }

    // ---- pure rules --------------------------------------------------------

    // Returns: `text` up to its first line break.
    static boost::filesystem::path folderActDirToPth(const std::string& text);
    // Returns: the path text without one trailing "/".
    static std::string pthToFolderActDir(const boost::filesystem::path& folder);

private:
    // Runs `script` (with `arg` when not null) under `timeoutMs`.
    pid_t run(const char* script, const std::string* arg, unsigned long timeoutMs, std::string& out,
              std::string& err) const;
    // The change scripts' rule: a run that printed anything is repeated
    // once.  Returns: whether the action was changed; `pid`, `out` and `err`
    // tell about the last run.
    bool change(const char* script, const std::string& arg, pid_t& pid, std::string& out, std::string& err) const;

    boost::filesystem::path m_tool;
    boost::filesystem::path m_scriptDir;
    ExecFn m_exec;
    boost::filesystem::path m_pthUserDir;
};
