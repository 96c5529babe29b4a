// The daemon host's verbs against the service manager: a systemd unit with
// systemctl, or a SysV init.d script with chkconfig / update-rc.d and service.
// Every command runs as an argument vector, never through a shell.

#include "Service.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Log.h"
#include "Platform.h"

namespace fs = boost::filesystem;

namespace {

// Limit for the commands that only ask which service tool is present; the commands that change the
// service get three times as long.
const unsigned long PROBE_TIMEOUT_MS = 3333;
const unsigned long CMD_TIMEOUT_MS = 9999;

// Runs cmd with up to two arguments, capturing both outputs.  Returns true
// when it exits with status 0.
bool run(unsigned long timeoutMs, std::string& out, std::string& err, const char* cmd, const char* first,
         const char* second = nullptr) {
    // The vector ends at its first null entry, so a call without `second` passes a single
    // argument: probe("systemctl", "status") gives {"systemctl", "status", nullptr, nullptr}.
    const char* argv[] = {cmd, first, second, nullptr};
    return Platform::inst()->exec(argv, timeoutMs, &out, &err) != 0;
}

bool probe(const char* cmd, const char* arg) {
    std::string out, err;
    return run(PROBE_TIMEOUT_MS, out, err, cmd, arg);
}

// Any failure of the probe, a missing systemctl among them, counts as "no systemd" and sends the
// caller down the init.d path. Nothing is cached: each install, uninstall, start or stop asks
// again.
bool isSystemd() {
    return probe("systemctl", "status");
}

bool hasChkconfig() {
    return probe("chkconfig", "--list");
}

// Gives "" for success and a text for failure, the convention that the install and uninstall steps
// build on. Both arguments must be non-null, since they are joined into the failure text. The
// output of a successful command is dropped.
std::string execCmd(const char* cmd, const char* firstArg, const char* secondArg) {
    std::string out, err;
    if (run(CMD_TIMEOUT_MS, out, err, cmd, firstArg, secondArg))
        return std::string();
    return std::string(cmd) + " failed to run with \"" + firstArg + "\" and \"" + secondArg +
           "\"! cmd output: " + out + ". Error output: " + err;
}

// Same convention as execCmd(), but the caller words the failure and both captured outputs are
// appended to it.
std::string systemctlText(const char* verb, const std::string& name, const std::string& failure) {
    std::string out, err;
    if (run(CMD_TIMEOUT_MS, out, err, "systemctl", verb, name.c_str()))
        return std::string();
    return failure + " systemctl output: " + out + ". Error output: " + err;
}

std::string startWithSystemctl(const std::string& name) {
    return systemctlText("start", name, "systemctl failed to start " + Service::TERM4SVC + "!");
}

std::string stopWithSystemctl(const std::string& name) {
    return systemctlText("stop", name, "Failed to stop " + Service::TERM4SVC + "!");
}

// systemctl is given the bare name and completes it with ".service" itself, so the file name here
// must come from the same `name`.
fs::path svcDescrPath(const std::string& name) {
    return Platform::systemPath("/etc/systemd/system/") / (name + ".service");
}

fs::path initScriptPath(const std::string& name) {
    return Platform::systemPath("/etc/init.d/") / name;
}

// The executable for ExecStart=: as it is when it holds nothing that systemd
// would split, unescape or expand; otherwise one double-quoted word with C
// escapes and "%" doubled.
std::string unitExecPath(const std::string& path) {
    // An empty path is not plain: it comes out as an empty pair of quotes, so the unit line still
    // holds a word.
    bool plain = !path.empty();
    for (unsigned char c : path) {
        // Bytes from 0x80 up pass, so a UTF-8 path is not quoted merely for its accented letters.
        // A path such as /opt/a b/50% fails on the space and the percent sign and becomes "/opt/a
        // b/50%%", quotes included.
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                    std::string("/._+-@:,=~").find(char(c)) != std::string::npos;
        plain = plain && safe;
    }
    if (plain)
        return path;
    std::string quoted = "\"";
    for (unsigned char c : path) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '%': quoted += "%%"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        default:
            // Control bytes without a short escape are written as two hexadecimal digits, high
            // half first: 0x1b gives \x1b.
            if (c < 0x20 || c == 0x7f) {
                static const char HEX[] = "0123456789abcdef";
                quoted += "\\x";
                quoted += HEX[c >> 4];
                quoted += HEX[c & 0xf];
            } else {
                quoted += char(c);
            }
        }
    }
    return quoted + "\"";
}

// A path as one shell word for the init.d script: between double quotes
// when that is literal for the shell, else between single quotes.
std::string shellWord(const fs::path& p) {
    const std::string s = p.string();
    // Inside double quotes these characters could end the word, expand or escape. A single quote
    // is literal there, so it alone does not force the second form.
    if (s.find_first_of("\"&$`\\\n") == std::string::npos)
        return "\"" + s + "\"";
    std::string quoted = "'";
    // A single-quoted shell string cannot hold a single quote, so each one closes the string, adds
    // an escaped quote and opens the string again: it's $5 becomes 'it'\''s $5'.
    for (char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Without a Type= line systemd takes the ExecStart= process itself as the service. WantedBy= is
// what `systemctl enable` reads to link the unit into the boot target.
std::string unitText(const std::string& name, const fs::path& exe) {
    return "[Unit]\n"
           "Description=" + name + "\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + unitExecPath(exe.string()) + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// The INIT INFO block carries the runlevels for the registration tools. The "&" after the
// executable puts the daemon in the background; without it the start verb would last as long as
// the daemon runs.
std::string initScriptText(const std::string& name, const fs::path& exe) {
    const std::string exeWord = shellWord(exe);
    // killall and ps -C match process names, not paths, so they get the file name alone while
    // starting uses the full path.
    const std::string fileWord = shellWord(exe.filename());
    // The shell line comes first: the script is run by exec, which without
    // it refuses the file (ENOEXEC) or leaves the interpreter to chance.
    return "#!/bin/sh\n"
           "### BEGIN INIT INFO\n"
           "# Provides:          " + name + "\n"
           "# Required-Start:    $all\n"
           "# Required-Stop:     $syslog $local_fs $network $named\n"
           "# Default-Start:     3 5\n"
           "# Default-Stop:      0 1 2 4 6\n"
           "# Short-Description: Uploads documents to Harrow for delivery via post, email, sms or fax.\n"
           "# Description:       Quodra is used for uploading document files to Harrow for delivery via post, "
           "email, sms or fax.\n"
           "### END INIT INFO\n"
           "case \"$1\" in\n"
           "\tstart)\n"
           "\t\t\t" + exeWord + " &\n"
           "\t\t\t;;\n"
           "\tstop)\n"
           "\t\t\tkillall -s SIGINT " + fileWord + "\n"
           "\t\t\t;;\n"
           "\trestart|reload|force-reload)\n"
           "\t\t\tkillall -s SIGINT " + fileWord + "\n"
           "\t\t\t" + exeWord + " &\n"
           "\t\t\t;;\n"
           "\tstatus)\n"
           "\t\t\tps -C " + fileWord + "\n"
           "\t\t\t;;\n"
           "\t*)\n"
           "\t\t\t# echo \"Usage: $0 start|stop|restart\" >&2\n"
           "\t\t\t# exit 3\n"
           "\t\t\t;;\n"
           "\tesac\n";
}

const std::string ROOT_NEEDED = " Root priviledges are required for installation.";

// Writes `text` to `path`, replacing what is there.  Returns: "" or the
// installer's failure text naming the file as `what`.
std::string writeInstallFile(const fs::path& path, const std::string& text, const std::string& what) {
    std::ofstream out(path.string(), std::ios::out | std::ios::trunc);
    if (!out.is_open())
        return "Installation failed: Can not create " + Service::TERM4SVC + " " + what + "." + ROOT_NEEDED;
    out << text;
    // Pushes the buffered text out before the check below. Otherwise a full disk could show up
    // only when the destructor closes the stream, where the error would be lost.
    out.flush();
    if (!out)
        return "Installation failed: Can not write " + Service::TERM4SVC + " " + what + "." + ROOT_NEEDED;
    return std::string();
}

// The order matters: enable needs the unit file on disk, and it also makes systemd reload its
// units, so that start sees the text just written. The first failing step ends the sequence and
// its text becomes the result.
std::string installSystemd(const std::string& name, const fs::path& exe) {
    std::string written = writeInstallFile(svcDescrPath(name), unitText(name, exe), "description file");
    if (!written.empty())
        return written;
    std::string enabled = systemctlText("enable", name, "systemctl failed to enable " + Service::TERM4SVC + "!");
    if (!enabled.empty())
        return enabled;
    return startWithSystemctl(name);
}

std::string installInitD(const std::string& name, const fs::path& exe) {
    const fs::path script = initScriptPath(name);
    std::string written = writeInstallFile(script, initScriptText(name, exe), "init.d script file");
    if (!written.empty())
        return written;
    boost::system::error_code ec;
    // A file created through ofstream gets no execute bits, and the script must be executable
    // before it is registered and run.
    fs::permissions(script, static_cast<fs::perms>(0755), ec);
    if (ec)
        return "Installation failed: Failed to set init.d script permissions, " + ec.message();
    // The two tools take their arguments in opposite order: chkconfig wants the verb first,
    // update-rc.d the service name.
    std::string registered = hasChkconfig() ? execCmd("chkconfig", "--add", name.c_str())
                                            : execCmd("update-rc.d", name.c_str(), "defaults");
    if (!registered.empty())
        return registered;
    return execCmd("service", name.c_str(), "start");
}

std::string uninstallSystemd(const std::string& name) {
    // A failed stop does not end the removal. Its text is kept and shown only if disabling fails
    // too; after a successful disable it is dropped.
    std::string stopText = stopWithSystemctl(name);
    std::string out, err;
    if (run(CMD_TIMEOUT_MS, out, err, "systemctl", "disable", name.c_str())) {
        const fs::path unit = svcDescrPath(name);
        boost::system::error_code ec;
        // The unit goes only after disable succeeded, so a failed disable leaves it in place for
        // another try. A removal error is logged but the uninstall still counts as done; a file
        // that is already absent sets no error.
        fs::remove(unit, ec);
        if (ec)
            LOG_WARN("Failed to remove " << unit << ". Error: " << ec.category().name() << ":" << ec.value());
        return std::string();
    }
    return stopText + "\nsystemctl failed to disable " + Service::TERM4SVC + "! systemctl output: " + out +
           ". Error output: " + err;
}

std::string uninstallInitD(const std::string& name) {
    std::string stopText = execCmd("service", name.c_str(), "stop");
    std::string removeText = hasChkconfig() ? execCmd("chkconfig", "--del", name.c_str())
                                            : execCmd("update-rc.d", name.c_str(), "remove");
    // Removal decides the result: a stop failure alone is dropped and gives "", a removal failure
    // alone gives its own text, and both together are joined by a newline.
    if (!stopText.empty() && !removeText.empty())
        return stopText + "\n" + removeText;
    return removeText;
}

}  // namespace

// The helper's text is the whole result: it replaces the text of the previous call, and empty
// means success. The three verbs below work the same way.
bool Service::install() {
    const std::string& name = impl->svcName();
    errorText = isSystemd() ? installSystemd(name, impl->fullPathToSvcExe())
                            : installInitD(name, impl->fullPathToSvcExe());
    return errorText.empty();
}

bool Service::uninstall() {
    const std::string& name = impl->svcName();
    errorText = isSystemd() ? uninstallSystemd(name) : uninstallInitD(name);
    return errorText.empty();
}

bool Service::startOSSvc() {
    const std::string& name = impl->svcName();
    errorText = isSystemd() ? startWithSystemctl(name) : execCmd("service", name.c_str(), "start");
    return errorText.empty();
}

bool Service::stopOSSvc() {
    const std::string& name = impl->svcName();
    errorText = isSystemd() ? stopWithSystemctl(name) : execCmd("service", name.c_str(), "stop");
    return errorText.empty();
}

void Service::queueOSSvcStartAfter(unsigned int seconds) {
    LOG_INFO("Queueing service start after " << seconds << " seconds");
    // `exe` and `secs` must be named locals, because argv holds pointers into them that have to
    // stay valid until exec returns. For 30 seconds the command is the daemon's own executable
    // with "start" and "30". The result of exec is ignored and errorText is left as it was.
    const std::string exe = impl->fullPathToSvcExe().string();
    const std::string secs = std::to_string(seconds);
    const char* argv[] = {exe.c_str(), "start", secs.c_str(), nullptr};
    Platform::inst()->exec(argv, 0, nullptr, nullptr);
}
