#include "TestsRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "CallOnScopeEnd.h"
#include "EmailNotify.h"
#include "InetRequests.h"
#include "Log.h"
#include "MsgsUItoSvc.h"
#include "PeerRules.h"
#include "QuodraSvc.h"
#include "ThreadInet.h"
#include "UniqueFd.h"

namespace fs = boost::filesystem;

const std::string TestsRunner::PROBE_FILE_NAME = "del_me.test." + Settings::RESERVED_IGNORED_EXT;

namespace {

// What the folder test writes and expects to read back.
const char TST_FILE_DATA[] = "test";

const char SMTP_TEST_SUBJECT[] = "Quodra Configuration Test";

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The description line of a failure whose text may quote an address of the
// settings under test; the lines go to the peer and into the test e-mail.
std::string errorDescr(const std::string& what) {
    return "Error: " + Inet::ThreadInet::maskUrlCredentials(what);
}

// Reads at most `limit` bytes into `out`.  Returns: false on an error.
bool readUpTo(int fd, std::string& out, size_t limit) {
    char buf[64];
    while (out.size() < limit) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

// The one-step runner of a refused test.
class RefusalRunner : public Ipc::TestCfg::TestRunnerI {
public:
    RefusalRunner(Ipc::TestCfg& cmd, std::string line) : m_cmd(cmd), m_line(std::move(line)) {}
    bool execNextTest() override {
        if (!m_line.empty())
            m_cmd.lockAndAddToLines(std::move(m_line));
        m_line.clear();
        return false;
    }

private:
    Ipc::TestCfg& m_cmd;
    std::string m_line;
};

}  // namespace

std::unique_ptr<Ipc::TestCfg::TestRunnerI> makeRefusalRunner(Ipc::TestCfg& cmd, const std::string& line) {
    return std::make_unique<RefusalRunner>(cmd, line);
}

// ---- construction and steps ------------------------------------------------------

TestsRunner::TestsRunner(Ipc::TestCfg& cmd, const Settings* stored, std::function<bool()> keepGoing)
    : m_cmd(cmd), m_keepGoing(std::move(keepGoing)) {
    try {
        m_settings = cmd.pSetts();
    } catch (const std::exception& e) {
        LOG_WARN("Settings to test cannot be built. " << e.what());
    }
    if (!m_settings || m_settings->nodeId == Settings::INVALID_NODE_ID) {
        LOG_INFO("Invalid UI cfg requested for testing. Declined");
        m_cmd.lockAndAddToLines("Invalid configuration! No tests executed");
        return;
    }
    if (stored)
        keepStoredSecrets(*m_settings, *stored);

    m_tests = {
        [this] { announce("  Making sure folders exist ..."); },
        [this] { prepareFolders(); },
        [this] { announce("  Testing " + m_settings->backupFolder.string() + " folder ..."); },
        [this] { chkDir("Backup", m_settings->backupFolder); },
        [this] { announce("  Testing " + m_settings->receiveFolder.string() + " folder ..."); },
        [this] { chkDir("Incoming", m_settings->receiveFolder); },
        [this] { announce("  Testing " + m_settings->spoolFolder.string() + " folder ..."); },
        [this] { chkDir("Outgoing", m_settings->spoolFolder); },
        [this] {
            announce("  Testing access to " + Inet::withoutUserInfo(m_settings->inetCfg.srvURL) + " internet service ...");
        },
        [this] { chkSrv("primary", m_settings->inetCfg.srvURL); },
        [this] {
            announce("  Testing access to " + Inet::withoutUserInfo(m_settings->inetCfg.srvURL2) + " internet service ...");
        },
        [this] { chkSrv("alternative", m_settings->inetCfg.srvURL2); },
        [this] { announce("  Testing email notification ..."); },
        [this] { chkSmtp(); },
    };

    bool isFolder = false;
    m_logDir = Log::inst()->logLocation(&isFolder);
    if (isFolder) {
        m_tests.push_front([this] { chkDir("Log", m_logDir); });
        m_tests.push_front([this] { announce("  Testing " + m_logDir + " folder ..."); });
    }
}

TestsRunner::~TestsRunner() = default;

bool TestsRunner::execNextTest() {
    if (m_tests.empty())
        return false;
    try {
        m_tests.front()();
    } catch (const std::exception& e) {
        error("Last test failed unexpectedly. " + errorDescr(e.what()));
    } catch (...) {
        error("Last test failed unexpectedly with unknown error!");
    }
    m_tests.pop_front();
    return !m_tests.empty();
}

// ---- result lines ------------------------------------------------------------------

void TestsRunner::sendTestRespLine(std::string line) {
    m_linesSoFar.push_back(line);
    if (line.empty())
        line = " ";
    m_cmd.lockAndAddToLines(std::move(line));
}

void TestsRunner::announce(const std::string& text) { sendTestRespLine(text); }
void TestsRunner::pass(const std::string& text) { sendTestRespLine(Ipc::TST_LINE_START_PASS + text); }
void TestsRunner::warn(const std::string& text) { sendTestRespLine(Ipc::TST_LINE_START_WARN + text); }
void TestsRunner::error(const std::string& text) { sendTestRespLine(Ipc::TST_LINE_START_ERR + text); }
void TestsRunner::describe(const std::string& text) { sendTestRespLine(Ipc::TST_LINE_START_DESCR + text); }

// ---- folders -------------------------------------------------------------------------

void TestsRunner::prepareFolders() {
    std::string err;
    m_foldersOk = QuodraSvc::prepareFolders(*m_settings, &err);
    if (m_foldersOk) {
        pass("Passed folders \"exist or create\" test.");
    } else {
        error("Failed to create folders");
        describe("Error: " + err);
    }
}

void TestsRunner::chkDir(const std::string& name, const fs::path& folder) {
    if (!m_foldersOk) {
        error("Skipped " + name + " folder test due to previous errors");
        return;
    }
    try {
        const fs::path probe = folder / PROBE_FILE_NAME;
        // The probe is made anew, exclusively and never through a link: a
        // leftover of an earlier run, or whatever someone put under its name
        // in a folder others may write to, goes first (unlinking a link
        // removes the link, not its target).  Should anything take its place
        // meanwhile, the exclusive creation fails and says so.
        ::unlink(probe.c_str());
        UniqueFd out(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) {
            reportChkDirError(name, folder, "Write access not granted. Can not create file.", std::string());
            return;
        }
        // Removed on every way out but the one that removes it itself.
        bool removeProbe = true;
        CallOnScopeEnd remover([&] {
            if (removeProbe)
                ::unlink(probe.c_str());
        });
        const bool written = writeAll(out.get(), TST_FILE_DATA, sizeof TST_FILE_DATA - 1);
        out.close();  // a failed close is not a finding of its own
        if (!written) {
            reportChkDirError(name, folder, "Write access not granted. Can not write file.", std::string());
            return;
        }

        UniqueFd in(::open(probe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in.valid()) {
            reportChkDirError(name, folder, "Read access not granted. Can not open file.", std::string());
            return;
        }
        std::string content;
        const bool read = readUpTo(in.get(), content, 64);
        in.reset();
        // One word, and nothing after it: what the write put there.
        const size_t start = content.find_first_not_of(" \t\n\v\f\r");
        if (!read || start == std::string::npos || content.compare(start, std::string::npos, TST_FILE_DATA) != 0) {
            reportChkDirError(name, folder, "Read access not granted. Can not read from file.", std::string());
            return;
        }

        removeProbe = false;
        if (::unlink(probe.c_str()) != 0) {
            const int err = errno;
            reportChkDirError(name, folder, "Delete access not granted. Can not remove file.", errnoText(err));
            return;
        }
        pass("Passed " + name + " folder test.");
    } catch (const std::runtime_error& e) {
        reportChkDirError(name, folder, e.what(), std::string());
    }
}

void TestsRunner::reportChkDirError(const std::string& name, const fs::path& folder, const std::string& error,
                                    std::string&& details) {
    this->error("Failed " + name + " folder test (\"" + folder.string() + "\"):");
    describe("Error: " + error);
    if (!details.empty())
        describe("Details: " + details);
}

// ---- server sites ------------------------------------------------------------------

void TestsRunner::chkSrv(const std::string& name, const std::string& siteUrl) {
    try {
        Inet::ThreadInet* inet = Inet::ThreadInet::inst();
        inet->init(m_settings->inetCfg, Inet::InitMode{1, 0, 0});
        Inet::GetRequest req(siteUrl + "publicinterface/conn_test");
        req.keepGoing = m_keepGoing;
        req.make();
        const std::string body = req.response.str();
        pass("Passed " + name + " service test.");
        addProxyDescr(true);
        describe("Server returned \"" + body + "\"");
    } catch (const Inet::Exc& e) {
        const std::string line = "Failed " + name + " service test.";
        // The first site that fails leaves the service usable; the second
        // does not.
        if (m_srvTestFailed) {
            error(line);
        } else {
            warn(line);
            m_srvTestFailed = true;
        }
        addProxyDescr(false);
        describe("Check Internet connection to " + Inet::withoutUserInfo(siteUrl));
        describe(errorDescr(e.what()));
    }
}

void TestsRunner::addProxyDescr(bool succeeded) {
    const Inet::InetCfg& c = m_settings->inetCfg;
    if (!c.useProxy)
        return;
    const std::string proxy =
        c.useDefaultProxy ? std::string("default proxy") : "proxy \"" + Inet::withoutUserInfo(c.proxyURI) + "\"";
    const char* verb = c.authenticateWithProxy ? (succeeded ? "Authenticated against " : "Authenticating against ")
                                               : (succeeded ? "Used " : "Using ");
    describe(verb + proxy);
}

// ---- e-mail ------------------------------------------------------------------------------

void TestsRunner::chkSmtp() {
    const Inet::EmailCfg& mail = m_settings->emailCfg;
    if (mail.smtpHost.size() <= Inet::EmailCfg::SMTP_PROT_PREF.size()) {
        warn("Warning: email notification test failed.");
        describe("Error: SMTP not configured");
        return;
    }
    try {
        Inet::ThreadInet::inst()->init(m_settings->inetCfg, Inet::InitMode{0, 1, 1});
        std::string body = "Test results so far:\r\n\r\n";
        for (const std::string& line : m_linesSoFar)
            body += line + "\r\n";
        body += Ipc::TST_LINE_START_PASS + "Passed SMTP configuration test.";
        Inet::EmailRequest req(mail, SMTP_TEST_SUBJECT, body);
        req.keepGoing = m_keepGoing;
        req.make();
        pass("Passed SMTP configuration test.");
        describe("Check corresponding mailbox for a test email.");
    } catch (const Inet::Exc& e) {
        warn("Warning: email notification test failed.");
        describe(errorDescr(e.what()));
    }
}
