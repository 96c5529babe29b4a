#pragma once

// The real QuodraSvc program, run in its terminal mode ("-test") inside a
// system root of its own (QUODRA_ROOT), against the stand-in delivery
// server (two sites, a registered test node with a key pair made by openssl)
// and the SMTP sink.  The default spool folders lie inside that root.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ChildProcess.h"
#include "DeliveryServer.h"
#include "FileFacts.h"
#include "LogText.h"
#include "NodeKeys.h"
#include "SmtpSink.h"
#include "SvcTestUtil.h"
#include "TempDir.h"
#include "zjson.h"

namespace qdtest {

class SvcProcess {
public:
    static std::string exe() { return std::string(QUODRA_BIN_DIR) + "/QuodraSvc"; }

    // Takes: settings members (an object's text) set over the defaults of
    // the harness: the registered test node, both server sites, the SMTP
    // sink, a free IPC port, logging on, backups kept an hour, 2 uploads at
    // a time.
    explicit SvcProcess(const std::string& extraSettings = "{}") : server(nodeOf(keys)), ipcPort(closedPort()) {
        writeSettings(extraSettings);
    }

    ~SvcProcess() {
        if (proc)
            proc->signal(SIGKILL);
    }

    SvcProcess(const SvcProcess&) = delete;
    SvcProcess& operator=(const SvcProcess&) = delete;

    // The settings document the service reads.
    boost::filesystem::path settingsPath() const { return root.path() / "etc/Velmo/QuodraSvcConfig.json"; }

    void writeSettings(const std::string& extraSettings) {
        json::Object doc;
        doc.setAt("AccountId", json::Value("TESTACCT"));
        doc.setAt("SpoolerId", json::Value(101));
        doc.setAt("KeyId", json::Value(1));
        doc.setAt("PublicKey", json::Value(keys.publicPkcs1Pem));
        doc.setAt("SrvURL", json::Value(server.site(1)));
        doc.setAt("SrvURL2", json::Value(server.site(2)));
        doc.setAt("SmtpHost", json::Value(smtp.url()));
        doc.setAt("SmtpSender", json::Value("quodra@test.invalid"));
        doc.setAt("SmtpRecipient", json::Value("ops@test.invalid"));
        doc.setAt("IpcPort", json::Value(ipcPort));
        doc.setAt("EnableLogging", json::Value(true));
        doc.setAt("BackupExpireSecs", json::Value(3600));
        doc.setAt("ConcurrentUploads", json::Value(2));
        json::Object extra = json::strToObject(extraSettings.data(), extraSettings.size());
        for (const std::string& k : extra.keys())
            doc.setAt(k, extra[k]);
        boost::filesystem::create_directories(settingsPath().parent_path());
        writeFile(settingsPath(), json::jsonToString(doc, true));
    }

    // Starts the program, with `extraEnv` ("NAME=value") added to its
    // environment, through `wrapper` when given (a command that runs the
    // program in its own process, such as prlimit); the previous one must
    // have ended.
    void start(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> env{"QUODRA_ROOT=" + root.str(), "PATH=/usr/bin:/bin", "HOME=" + root.str()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = wrapper;
        argv.push_back(exe());
        argv.push_back("-test");
        proc.reset(new ChildProcess(argv, env));
    }

    // Sends `sig` and collects the end of the program.
    ChildResult stop(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
        proc->signal(sig);
        ChildResult r = proc->finish(limit);
        proc.reset();
        return r;
    }

    bool running() { return proc && proc->running(); }

    // The running program's process id (0 when none was started).
    pid_t pid() const { return proc ? proc->pid() : 0; }

    boost::filesystem::path spool() const { return root.path() / "var/spool/QDUpload"; }
    boost::filesystem::path in() const { return spool() / "in"; }
    boost::filesystem::path out() const { return spool() / "out"; }
    boost::filesystem::path backup() const { return spool() / "backup"; }
    boost::filesystem::path rejected() const { return backup() / ".rejected"; }
    boost::filesystem::path logFile() const { return root.path() / "var/log/Velmo/QuodraSvc.log"; }

    std::string log() const { return readFile(logFile()); }

    // Waits until `text` occurs at least `times` times in the log.
    bool waitLog(const std::string& text, size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return waitUntil([&] { return countOf(log(), text) >= times; }, limit);
    }

    // Puts a file into the incoming folder whole: written beside it, then
    // renamed in (as a file drop does).
    void drop(const std::string& name, const std::string& content) const {
        const boost::filesystem::path staged = stage() / name;
        boost::filesystem::create_directories(in());
        writeFile(staged, content);
        boost::filesystem::rename(staged, in() / name);
    }

    // Puts a folder of files into the incoming folder whole.
    void dropFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) const {
        const boost::filesystem::path staged = stage() / name;
        boost::filesystem::create_directories(in());
        boost::filesystem::create_directories(staged);
        for (const auto& f : files)
            writeFile(staged / f.first, f.second);
        boost::filesystem::rename(staged, in() / name);
    }

    // The sessions the server ended without discarding them.
    std::vector<json::Object> keptSessions() const {
        std::vector<json::Object> kept;
        for (auto& s : server.sessions())
            if (!s["discard"].isTrue())
                kept.push_back(s);
        return kept;
    }

    // The names of the files of a session, as the server holds them.
    static std::vector<std::string> fileNames(const json::Object& session) {
        std::vector<std::string> names;
        json::Value files = session["files"];
        for (size_t i = 0; i < files.size(); ++i)
            names.push_back(files.asArray().at(i).asObject()["name"].asStringSafe());
        return names;
    }

    // The account's second node, which this harness's server also takes.
    static constexpr int OTHER_NODE = 102;

    // Settings for a second SvcProcess that uploads to this one's server as
    // OTHER_NODE (its own server stays unused).
    std::string otherNodeSettings() const {
        json::Object doc;
        doc.setAt("SpoolerId", json::Value(OTHER_NODE));
        doc.setAt("PublicKey", json::Value(keys.publicPkcs1Pem));
        doc.setAt("SrvURL", json::Value(server.site(1)));
        doc.setAt("SrvURL2", json::Value(server.site(2)));
        return json::jsonToString(doc, false);
    }

    TempDir root;
    NodeKeys keys;
    DeliveryServer server;
    SmtpSink smtp;
    unsigned short ipcPort;

private:
    static DeliveryNode nodeOf(const NodeKeys& k) {
        DeliveryNode n;
        n.privateKey = k.privatePem();
        n.account = "TESTACCT";
        n.nodeId = "101";
        n.keyId = "1";
        n.otherNodes = {std::to_string(OTHER_NODE)};
        return n;
    }

    boost::filesystem::path stage() const {
        const boost::filesystem::path p = root.path() / "stage";
        boost::filesystem::create_directories(p);
        return p;
    }

    std::unique_ptr<ChildProcess> proc;
};

}  // namespace qdtest
