#pragma once

// Notification e-mails: one SMTP message over the calling thread's transfer
// handle, the collector that sends it when it goes out of scope, and the
// one call that sends a notification.

#include <memory>
#include <sstream>
#include <string>

#include "InetCfg.h"
#include "InetRequests.h"
#include "NoCopyAssign.h"

namespace Inet {

// One SMTP message from the configured sender to the one recipient.
class EmailRequest : public RequestI {
public:
    // Takes: the mail settings, a subject and a body.  Builds the message
    // "To:", "From:", "Subject:", a blank line and the body, every line
    // ended by CR LF.  Throws Exc (code 0) when the sender, the recipient or
    // the subject holds a CR or LF, which would let it add header lines.
    // Its timeLimit is TransferLimits::mailTimeLimitSecs.
    EmailRequest(EmailCfg const& cfg, std::string const& subject, std::string const& body);

    char const* reqType() const override { return "EMAIL"; }
    void prepare(ThreadInet& inet) override;
    void cleanup(ThreadInet& inet) override;

    // Returns: `text` with every line end (CR LF, lone LF, lone CR) as CR LF.
    static std::string withCrlfLineEnds(std::string const& text);

    std::string sender;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients;
    bool overSSL;
    bool enableAuth;
    bool useDefaultCreds;
    std::string user;
    std::string password;
    std::stringstream message;
    std::streampos messageSize;

private:
    static size_t curlReadCallback(char* buffer, size_t size, size_t count, void* request);
};

// Collects the text of one notification in `bodyStream` and sends it with
// the subject "Velmo Notification" when asked or, at the latest, when it is
// destroyed.  Both settings records are referenced and must outlive it.
class EmailNotify : private NoCopyAssign {
public:
    static char const* const SUBJECT;

    EmailNotify(InetCfg const& webCfg, EmailCfg const& mailCfg);

    // Sends the collected text now, switching the thread's handle to mail
    // and back.  Throws Exc "SMTP server not configured" (code 0) when the
    // host is empty or only "smtp://", and what the transfer throws.
    void send();

    // Sends when send() has not begun; logs every failure, never throws.
    ~EmailNotify();

    InetCfg const* webCfg;  // null once sending has started
    EmailCfg const* mailCfg;
    std::ostringstream bodyStream;
};

// Sends `text` as one notification (EmailNotify::SUBJECT) to the recipient
// of `mailCfg` on the calling thread's handle, as EmailNotify::send does.
// Blocks until the SMTP exchange is over (at most
// TransferLimits::mailTimeLimitSecs).  Never throws: a failure, an
// unconfigured server included, is logged with the text.
void notifyByMail(InetCfg const& webCfg, EmailCfg const& mailCfg, std::string const& text);

}  // namespace Inet
