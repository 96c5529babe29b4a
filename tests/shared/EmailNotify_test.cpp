/*
 * Drives the mail sending code against a local SMTP sink and checks what arrives, which errors
 * come out and what is logged. Messages take one of two paths: an EmailRequest made directly on
 * the thread's handle, or an EmailNotify or notifyByMail call that borrows that handle from web
 * use and gives it back. ThreadInet's handle is the state both paths share, so the tests set its
 * mode first where the mode afterwards matters. Failures come from a closed port, a silent
 * listener or an empty host, so nothing leaves the machine.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EmailNotify.h"
#include "LogText.h"
#include "Log.h"
#include "QuickWeb.h"
#include "SmtpSink.h"
#include "TempDir.h"
#include "RawSocket.h"

using Inet::EmailCfg;
using Inet::EmailNotify;
using Inet::EmailRequest;
using Inet::Exc;
using Inet::InetCfg;
using Inet::InitMode;
using Inet::ThreadInet;
using qdtest::countOf;
using qdtest::logText;
using qdtest::SmtpSink;

using qdtest::closedPort;

namespace {

// Initialised at namespace scope, ahead of the tests below, so the temporary root is chosen before
// they are even registered.
const auto& g_root = qdtest::useTempRoot();

// The .invalid domain is reserved and never resolves, so these addresses can belong to nobody.
const char* const RCPT = "ops@example.invalid";
const char* const SENDER = "quodra@example.invalid";

class EmailTest : public ::testing::Test {
protected:
    // The log assertions need both flags: they look for trace lines and for libcurl's debug
    // output. The flags are global, hence the reset in TearDown.
    void SetUp() override {
        g_LogVerbose = true;
        ThreadInet::g_curlDbgLog = true;
        qdtest::quickTransfers(10);
        webCfg.useProxy = false;
    }
    void TearDown() override {
        g_LogVerbose = false;
        ThreadInet::g_curlDbgLog = false;
    }

    // Gives a setup without TLS or login. Tests that need either one switch on the field in their
    // own copy.
    EmailCfg mailTo(const std::string& host) const {
        return EmailCfg(host, RCPT, SENDER, false, false, false, "", "");
    }

    // Sends one message on this thread's handle in mail mode.
    static void sendRaw(const EmailCfg& cfg, const std::string& subject, const std::string& body) {
        // EmailRequest is handed no handle, so the thread's own one must be in mail mode before
        // make() runs. In these tests {0, 1, 0} is mail mode and {1, 0, 0} web mode.
        ThreadInet::inst()->init(InetCfg("mail"), InitMode{0, 1, 0});
        EmailRequest req(cfg, subject, body);
        req.make();
    }

    // Googletest builds a new fixture for each test, so a proxy set here by one test does not
    // reach the next.
    InetCfg webCfg{"web"};
};

}  // namespace

// CRLF, a lone LF and a lone CR each become one CRLF, and one more CRLF is added after the body
// whatever it ends with. So "one\ntwo\n" arrives with an empty last line, and an empty body as a
// bare CRLF. A line holding only a dot would end the message in SMTP, so the last case shows that
// it gets through as text.
TEST_F(EmailTest, MessageBytesAreExactWithCrlfLineEnds) {
    struct Case {
        std::string body, sentBody;
    } cases[] = {
        {"Disk full", "Disk full\r\n"},
        {"", "\r\n"},
        {"one\ntwo\n", "one\r\ntwo\r\n\r\n"},
        {"one\r\ntwo", "one\r\ntwo\r\n"},
        {"one\rtwo", "one\r\ntwo\r\n"},
        {".starts with a dot\n.\nend", ".starts with a dot\r\n.\r\nend\r\n"},
    };
    SmtpSink sink;
    for (const Case& c : cases)
        sendRaw(mailTo(sink.hostPort()), "Subject line", c.body);

    auto got = sink.messages();
    // Must stop the test on a mismatch, because the loop uses the same index for the messages and
    // for cases.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The envelope addresses carry angle brackets, while the To and From headers below do not.
        EXPECT_EQ(std::string("<") + SENDER + ">", got[i]["mail_from"].asStringSafe());
        ASSERT_EQ(1u, got[i]["rcpt_to"].size());
        EXPECT_EQ(std::string("<") + RCPT + ">", got[i]["rcpt_to"].asArray().at(0).asStringSafe());
        EXPECT_EQ(std::string("To: ") + RCPT + "\r\nFrom: " + SENDER + "\r\nSubject: Subject line\r\n\r\n" +
                      cases[i].sentBody,
                  SmtpSink::dataOf(got[i]))
            << "case " << i;
    }
    EXPECT_NE(std::string::npos, logText().find("TRACE:Internet EMAIL call to \"smtp://" + sink.hostPort() + "\" \n"));
}

// The constructor does the refusing, as make() is never called. A break would let a value add a
// header line of its own, such as Bcc. A single CR at the very end is enough to be refused.
TEST_F(EmailTest, LineBreaksInAddressesOrSubjectAreRefused) {
    SmtpSink sink;
    struct Case {
        std::string sender, recipient, subject, error;
    } cases[] = {
        {"a@x\r\nBcc: victim@x", RCPT, "s", "Invalid email sender: line breaks are not allowed"},
        {SENDER, "b@x\nBcc: victim@x", "s", "Invalid email recipient: line breaks are not allowed"},
        {SENDER, RCPT, "hi\r\nBcc: victim@x", "Invalid email subject: line breaks are not allowed"},
        {SENDER, "b@x\r", "s", "Invalid email recipient: line breaks are not allowed"},
    };
    for (const Case& c : cases) {
        // EmailCfg takes the recipient before the sender, the reverse of the order in Case.
        EmailCfg cfg(sink.hostPort(), c.recipient, c.sender, false, false, false, "", "");
        try {
            EmailRequest req(cfg, c.subject, "body");
            ADD_FAILURE() << "accepted " << c.error;
        } catch (const Exc& e) {
            EXPECT_EQ(c.error, e.what());
        }
    }
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(EmailTest, NotificationIsSentOnceAndTheWebHandleComesBack) {
    SmtpSink sink;
    EmailCfg mailCfg = mailTo(sink.hostPort());
    // Web mode has to be set before the notification, or there would be nothing to come back to.
    ThreadInet::inst()->init(webCfg, InitMode{1, 0, 0});
    {
        EmailNotify notify(webCfg, mailCfg);
        notify.bodyStream << "Upload failed.\nSecond line";
        notify.send();
        // send() clears this pointer. The destructor then runs at the end of the block, and the
        // single message counted below shows that it does not send again.
        EXPECT_EQ(nullptr, notify.webCfg);
    }
    auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::string("To: ") + RCPT + "\r\nFrom: " + SENDER +
                  "\r\nSubject: Velmo Notification\r\n\r\nUpload failed.\r\nSecond line\r\n",
              SmtpSink::dataOf(got[0]));

    ThreadInet* inet = ThreadInet::inst();
    EXPECT_EQ((InitMode{1, 0, 0}), inet->currentMode());
    // Stricter than the mode check: the handle must also still match webCfg, so the next web
    // request can go ahead without a new init.
    EXPECT_FALSE(inet->initNeeded(webCfg, InitMode{1, 0, 0}));
    // Each line of the body becomes a log line with its own prefix, which ends in "]: ".
    EXPECT_TRUE(std::regex_search(logText(), std::regex(R"(\]: Notification email sent with body:\n)"
                                                        R"([^\n]*\]: Upload failed\.\n[^\n]*\]: Second line\n)"))) << logText();
}

// send() is never called here; the closing brace of the inner block triggers the mail.
TEST_F(EmailTest, DestructorSendsWhatWasNotSent) {
    SmtpSink sink;
    EmailCfg mailCfg = mailTo(sink.hostPort());
    {
        EmailNotify notify(webCfg, mailCfg);
        notify.bodyStream << "Sent on the way out";
    }
    auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0]["data"].asStringSafe().find("\r\n\r\nSent on the way out\r\n"));
    // This thread had no configured handle: it stays in mail mode.
    EXPECT_EQ((InitMode{0, 1, 0}), ThreadInet::inst()->currentMode());
}

TEST_F(EmailTest, NotifyByMailSendsTheTextAndOnlyLogsFailures) {
    SmtpSink sink;
    ThreadInet::inst()->init(webCfg, InitMode{1, 0, 0});
    EXPECT_NO_THROW(Inet::notifyByMail(webCfg, mailTo(sink.hostPort()), "Rejected upload.\nSecond line"));
    auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos,
              SmtpSink::dataOf(got[0]).find("Subject: Velmo Notification\r\n\r\nRejected upload.\r\nSecond line\r\n"))
        << SmtpSink::dataOf(got[0]);
    EXPECT_EQ((InitMode{1, 0, 0}), ThreadInet::inst()->currentMode());

    EmailCfg unset;
    // A scheme with no host after it counts as not configured.
    unset.smtpHost = "smtp://";
    EXPECT_NO_THROW(Inet::notifyByMail(webCfg, unset, "not configured"));
    EXPECT_NO_THROW(Inet::notifyByMail(webCfg, mailTo("127.0.0.1:" + std::to_string(closedPort())), "unreachable"));
    std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("ERR:Email notify failed to send message. SMTP server not configured\n"));
    // Code 7 is libcurl's "could not connect", which a port without a listener gives at once.
    EXPECT_NE(std::string::npos, log.find("ERR:Email notify failed to send message. Internet request error ( code 7 )"));
    EXPECT_EQ(1u, sink.messages().size());
}

TEST_F(EmailTest, FailedSendStillRestoresTheWebHandle) {
    EmailCfg mailCfg = mailTo("127.0.0.1:" + std::to_string(closedPort()));
    ThreadInet::inst()->init(webCfg, InitMode{1, 0, 0});
    EmailNotify notify(webCfg, mailCfg);
    notify.bodyStream << "x";
    try {
        notify.send();
        FAIL();
    } catch (const Exc& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("( code 7 )")) << e.what();
    }
    // notify is still alive at this point, so send() itself put the web mode back while throwing,
    // not the destructor.
    EXPECT_EQ((InitMode{1, 0, 0}), ThreadInet::inst()->currentMode());
}

// A mail server that takes the connection and never says a word would be
// given up by the speed limit only after a minute, and one that trickles
// never: a mail under way must not hold the service's stop that long.
TEST_F(EmailTest, SilentMailServerIsGivenUpAtTheMailsTimeLimit) {
    Inet::TransferLimits limits = ThreadInet::transferLimits();
    // Set far above the 2 second mail limit, so that the speed limit cannot be what ends the wait.
    limits.lowSpeedTimeSecs = 60;
    limits.mailTimeLimitSecs = 2;
    ThreadInet::setTransferLimits(limits);
    qdtest::SilentListener silent;
    try {
        sendRaw(mailTo("smtp://127.0.0.1:" + std::to_string(silent.port())), "s", "b");
        FAIL() << "a silent mail server took the mail";
    } catch (const Exc& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("( code 28 )")) << e.what();
        // Code 28 also covers the low speed limit, but libcurl words that one differently. This
        // text pins the failure to the total time limit.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Operation timed out after")) << e.what();
    }
}

// An exception leaving a destructor would end the process, so the log is the only place where
// these failures and the unsent text can show up.
TEST_F(EmailTest, FailuresOutOfTheDestructorAreOnlyLogged) {
    {
        EmailCfg unset;
        unset.smtpHost = "smtp://";
        EmailNotify notify(webCfg, unset);
        notify.bodyStream << "first body";
    }
    {
        EmailCfg unreachable = mailTo("127.0.0.1:" + std::to_string(closedPort()));
        EmailNotify notify(webCfg, unreachable);
        notify.bodyStream << "second body";
    }
    std::string log = logText();
    // The failure and the body are log lines of their own, kept together.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(ERR:Email notify failed to send message\. SMTP server not configured\n)"
                                                  R"([^\n]*\]: ERR:Email body:\n[^\n]*\]: ERR:first body\n)")))
        << log;
    // The unconfigured one never touched the network.
    EXPECT_EQ(1u, countOf(log, "Internet EMAIL call"));
    EXPECT_NE(std::string::npos, log.find("ERR:Email notify failed to send message. Internet request error ( code 7 )"));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\]: ERR:Email body:\n[^\n]*\]: ERR:second body\n)"))) << log;
}

// The sink offers STARTTLS but refuses it. Without smtpOverSSL the mail falls back to plain text;
// with it the refusal makes the send throw, and the sink still holds just the first message.
TEST_F(EmailTest, StartTlsIsTriedButRequiredOnlyWhenAsked) {
    SmtpSink sink({"--offer-starttls"});
    EmailCfg plain = mailTo(sink.hostPort());
    sendRaw(plain, "s", "goes out in plain, the server refused TLS");

    EmailCfg required = plain;
    required.smtpOverSSL = true;
    EXPECT_THROW(sendRaw(required, "s", "must not go out"), Exc);

    auto got = sink.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0]["starttls_tried"].isTrue());
    EXPECT_NE(std::string::npos, got[0]["data"].asStringSafe().find("goes out in plain"));
}

TEST_F(EmailTest, CredentialsAreSentOnlyWithAuthenticationOnAndNeverLogged) {
    SmtpSink sink({"--auth"});
    EmailCfg cfg = mailTo(sink.hostPort());
    // User and password are already set for the first mail, so smtpEnableAuth alone decides
    // whether they are used.
    cfg.smtpUser = "mailer";
    cfg.smtpPass = "Sm7p-Pa55";
    sendRaw(cfg, "s", "without authentication");
    cfg.smtpEnableAuth = true;
    sendRaw(cfg, "s", "with authentication");

    auto got = sink.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_FALSE(got[0]["auth"].isObject());
    ASSERT_TRUE(got[1]["auth"].isObject());
    EXPECT_EQ("mailer", got[1]["auth"].asObject()["user"].asStringSafe());
    EXPECT_EQ("Sm7p-Pa55", got[1]["auth"].asObject()["password"].asStringSafe());

    std::string log = logText();
    // Without this check the two searches below would also pass if the trace had been off.
    EXPECT_NE(std::string::npos, log.find("Inet debug header out (sz ")) << "the libcurl trace ran";
    EXPECT_EQ(std::string::npos, log.find("Sm7p-Pa55"));
    EXPECT_EQ(std::string::npos, log.find("AG1haWxlcgBTbTdwLVBhNTU="));  // AUTH PLAIN's Base64
}

TEST_F(EmailTest, MailIgnoresEveryProxySetting) {
    SmtpSink sink;
    // Nothing listens on this port, so a mail that used any of the proxy settings would fail to
    // connect instead of reaching the sink.
    std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    setenv("http_proxy", deadProxy.c_str(), 1);
    setenv("all_proxy", deadProxy.c_str(), 1);
    webCfg.useProxy = true;
    webCfg.useDefaultProxy = false;
    webCfg.proxyURI = deadProxy;
    EmailCfg mailCfg = mailTo(sink.hostPort());
    EmailNotify notify(webCfg, mailCfg);
    notify.bodyStream << "direct";
    notify.send();
    EXPECT_EQ(1u, sink.messages().size());
}
