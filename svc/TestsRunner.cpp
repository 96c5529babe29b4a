/*
 * Tests a configuration as a queue of small steps and hands the result lines to the command
 * object. The constructor builds the settings and fills the queue; a call of execNextTest then
 * runs the step at the front and tells whether more are left. The order of the steps matters
 * because they share state: the folder preparation decides whether later folder probes run, the
 * first failing site sets how the second is judged, and the mail quotes the lines gathered so far.
 * An exception from a step becomes an error line and the next call goes on with the following
 * step. Refused tests get a runner that only delivers one line.
 */
#include "TestsRunner.h"

#include <unistd.h>

#include <system_error>

#include "EmailNotify.h"
#include "FolderProbe.h"
#include "InetRequests.h"
#include "Log.h"
#include "MsgsUItoSvc.h"
#include "PeerRules.h"
#include "QuodraSvc.h"
#include "ThreadInet.h"

namespace fs = boost::filesystem;

// The reserved extension keeps the probe from being queued as an incoming item. If one is left in
// the incoming folder, its name has the form that SpoolFolders::incomingLeftoverKind calls
// unfinished.
const std::string TestsRunner::PROBE_FILE_NAME = "del_me.test." + Settings::RESERVED_IGNORED_EXT;

namespace {

// What the folder test writes and expects to read back.
const char SMTP_TEST_SUBJECT[] = "Quodra Configuration Test";

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The description line of a failure whose text may quote an address of the
// settings under test; the lines go to the peer and into the test e-mail.
std::string errorDescr(const std::string& what) {
    return "Error: " + Inet::ThreadInet::maskUrlCredentials(what);
}

// The one-step runner of a refused test.
class RefusalRunner : public Ipc::TestCfg::TestRunnerI {
public:
    RefusalRunner(Ipc::TestCfg& cmd, std::string line) : m_cmd(cmd), m_line(std::move(line)) {}
    bool execNextTest() override {
        if (!m_line.empty())
            m_cmd.lockAndAddToLines(std::move(m_line));
        // A moved-from string has no guaranteed content, so it is emptied here; a second call then
        // adds no line.
        m_line.clear();
        return false;
    }

private:
    // Held by reference: the command has to outlive the runner.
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
    // An exception is only logged. m_settings then stays empty, and the check below is asked with
    // a null pointer.
    try {
        m_settings = cmd.pSetts();
    } catch (const std::exception& e) {
        LOG_WARN("Settings to test cannot be built. " << e.what());
    }
    if (!Settings::usable(m_settings.get())) {
        LOG_INFO("Invalid UI cfg requested for testing. Declined");
        // Returning here leaves the queue empty, so the first execNextTest reports the end at
        // once. The line goes straight to the command and is not kept for the mail.
        m_cmd.lockAndAddToLines("Invalid configuration! No tests executed");
        return;
    }
    // Without stored settings the received ones are tested just as they came.
    if (stored)
        keepStoredSecrets(*m_settings, *stored);

    // Announcements are steps of their own, so their line is out before the slow test behind it
    // starts. prepareFolders must stay ahead of the three spool folder probes, which read
    // m_foldersOk, and chkSmtp must stay last for its mail to hold the other results. The steps
    // capture `this` and read the settings only when they run, so the runner must not change its
    // address while steps are queued.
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
        // Pushed in reverse, the test first and its announcement second, so that the announcement
        // runs first. Both run before prepareFolders, so chkDir goes by the initial value of
        // m_foldersOk here. With them the queue holds 16 steps instead of 14.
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
    // Removed only after it ran, because the running function object lives in the queue, and also
    // after an exception, so that a failing step is not repeated. The call that runs the last step
    // already returns false.
    m_tests.pop_front();
    return !m_tests.empty();
}

// ---- result lines ------------------------------------------------------------------

void TestsRunner::sendTestRespLine(std::string line) {
    // Kept for the mail before the text is moved away. An empty line is kept empty but goes to the
    // command as a single space.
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
    // Works on the real folders: missing ones are created and stay after the test. The result
    // decides whether the later chkDir calls probe or only report a skip.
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
        // A leftover of an earlier run, or whatever someone put under the
        // probe's name in a folder others may write to, goes first (unlinking
        // a link removes the link, not its target); should anything take its
        // place meanwhile, the probe's exclusive creation fails and says so.
        ::unlink((folder / PROBE_FILE_NAME).c_str());
        // The name function ignores its number and gives the one fixed name, the same that was
        // just unlinked.
        const FolderProbe::Result r = FolderProbe::run(folder, [](unsigned) { return PROBE_FILE_NAME; }, 1);
        if (r.passed())
            pass("Passed " + name + " folder test.");
        else
            reportChkDirError(name, folder, r.error, r.removeErr ? errnoText(r.removeErr) : std::string());
    } catch (const std::runtime_error& e) {
        // Filesystem errors are runtime errors too and end here with the folder's name; other
        // exceptions reach the general handler in execNextTest.
        reportChkDirError(name, folder, e.what(), std::string());
    }
}

void TestsRunner::reportChkDirError(const std::string& name, const fs::path& folder, const std::string& error,
                                    std::string&& details) {
    // `this->` is needed because the parameter `error` hides the method of that name.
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
        // The path is appended as it is, so siteUrl has to end with a slash.
        Inet::GetRequest req(siteUrl + "publicinterface/conn_test");
        req.keepGoing = m_keepGoing;
        req.make();
        const std::string body = req.response.str();
        pass("Passed " + name + " service test.");
        addProxyDescr(true);
        describe("Server returned \"" + body + "\"");
    } catch (const Inet::Exc& e) {
        // Only Inet::Exc counts as a failed site. Another exception goes to execNextTest and
        // leaves m_srvTestFailed unchanged.
        const std::string line = "Failed " + name + " service test.";
        // The first site that fails leaves the service usable; the second
        // does not.
        if (m_srvTestFailed) {
            error(line);
        } else {
            // If both sites fail, the primary gives a warning and the alternative an error. If
            // only the alternative fails, it gives just a warning, since the flag is still unset.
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
    // The default proxy wins over a configured address, and user info is cut from the address
    // because the line goes to the peer and into the mail.
    const std::string proxy =
        c.useDefaultProxy ? std::string("default proxy") : "proxy \"" + Inet::withoutUserInfo(c.proxyURI) + "\"";
    // The wording follows the outcome: with authentication a success reads "Authenticated against
    // default proxy", a failure "Authenticating against default proxy".
    const char* verb = c.authenticateWithProxy ? (succeeded ? "Authenticated against " : "Authenticating against ")
                                               : (succeeded ? "Used " : "Using ");
    describe(verb + proxy);
}

// ---- e-mail ------------------------------------------------------------------------------

void TestsRunner::chkSmtp() {
    const Inet::EmailCfg& mail = m_settings->emailCfg;
    // Only the length is compared: a host no longer than the protocol prefix has no room for a
    // server name and counts as not configured.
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
        // The success line is written in before sending, because the body must be complete by
        // then; whoever receives the mail has the proof that it is true. The line for the peer
        // follows only after make() returned.
        body += Ipc::TST_LINE_START_PASS + "Passed SMTP configuration test.";
        Inet::EmailRequest req(mail, SMTP_TEST_SUBJECT, body);
        req.keepGoing = m_keepGoing;
        req.make();
        pass("Passed SMTP configuration test.");
        describe("Check corresponding mailbox for a test email.");
    } catch (const Inet::Exc& e) {
        // A failed mail is a warning, as a missing SMTP host is, and does not touch the results of
        // the other tests.
        warn("Warning: email notification test failed.");
        describe(errorDescr(e.what()));
    }
}
