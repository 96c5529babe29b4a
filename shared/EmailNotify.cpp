/*
 * Sends a plain text email through libcurl's SMTP support. An EmailNotify gathers the body in a
 * stream and sends it from send() or, failing that, from its destructor; sending switches the
 * thread's ThreadInet to mail mode and afterwards back to the mode it had. The EmailRequest made
 * for it builds the whole message in memory, puts its options on the thread's curl handle in
 * prepare(), feeds the text through curlReadCallback() and takes the options off again in
 * cleanup().
 */
#include "EmailNotify.h"

#include <algorithm>

#include "CallOnScopeEnd.h"
#include "Log.h"

namespace Inet {

namespace {

// These texts are written into header lines, where a line break would end the header and turn the
// rest into another header or the body.
void refuseLineBreaks(std::string const& text, char const* what) {
    if (text.find_first_of("\r\n") != std::string::npos)
        throw Exc(std::string("Invalid email ") + what + ": line breaks are not allowed", 0);
}

}  // namespace

// ---- EmailRequest -------------------------------------------------------------

EmailRequest::EmailRequest(EmailCfg const& cfg, std::string const& subject, std::string const& body)
    : RequestI(cfg.smtpHost),
      sender(cfg.smtpSender),
      recipients(nullptr, curl_slist_free_all),
      overSSL(cfg.smtpOverSSL),
      enableAuth(cfg.smtpEnableAuth),
      useDefaultCreds(cfg.smtpUseDefaultCreds),
      user(cfg.smtpUser),
      password(cfg.smtpPass) {
    timeLimit = std::chrono::seconds(ThreadInet::transferLimits().mailTimeLimitSecs);
    refuseLineBreaks(cfg.smtpSender, "sender");
    refuseLineBreaks(cfg.smtpRecipient, "recipient");
    refuseLineBreaks(subject, "subject");
    // The whole recipient text becomes a single list entry; it is not split at commas.
    curl_slist* list = curl_slist_append(nullptr, cfg.smtpRecipient.c_str());
    if (!list)
        throw Exc("Failed to set the email recipient", 0);
    recipients.reset(list);

    // The empty line after the subject ends the headers; what follows it is the body.
    message << "To: " << cfg.smtpRecipient << "\r\n"
            << "From: " << cfg.smtpSender << "\r\n"
            << "Subject: " << subject << "\r\n"
            << "\r\n"
            << withCrlfLineEnds(body) << "\r\n";
    // The size is read off as the end position, then the stream goes back to the start for
    // reading.
    message.seekg(0, std::ios::end);
    messageSize = message.tellg();
    message.seekg(0);
}

// Turns each lone CR, lone LF and CR LF pair into one CR LF, the line end SMTP requires:
// "a\nb\r\nc" becomes "a\r\nb\r\nc". The LF of a pair is skipped, or it would count as a second
// line end.
std::string EmailRequest::withCrlfLineEnds(std::string const& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// libcurl keeps only pointers to the recipient list and to this request, so both must stay alive
// and in place until cleanup() has run.
void EmailRequest::prepare(ThreadInet& inet) {
    RequestI::prepare(inet);
    CURL* h = inet.inetHandle;
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str()));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get()));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_READDATA, this));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_READFUNCTION, curlReadCallback));
    // Without the requirement, TLS is still taken where the server offers
    // it, so that a password does not travel in the clear needlessly.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(overSSL ? CURLUSESSL_ALL : CURLUSESSL_TRY)));
    // Every message gets a connection of its own: a kept one was set up
    // under the settings of an earlier message (a plain one would bypass a
    // TLS requirement set since), and notifications are rare.
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    if (enableAuth) {
        if (useDefaultCreds) {
            // An empty user name and password make libcurl use the credentials of the current
            // login, where the authentication method supports that.
            inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_USERPWD, ":"));
        } else {
            inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str()));
            inet.chkCurlRes(curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str()));
        }
    }
    // Starts the message from its first byte however far an earlier attempt read; the error flags
    // go first, since seekg() does nothing on a failed stream.
    message.clear();
    message.seekg(0);
}

// Options stay on a curl handle between transfers, so each one set in prepare() is undone here;
// otherwise the next request would inherit mail settings and pointers into a destroyed object.
// Results are not checked, so one failure does not stop the remaining resets.
void EmailRequest::cleanup(ThreadInet& inet) {
    CURL* h = inet.inetHandle;
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, nullptr);
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    curl_easy_setopt(h, CURLOPT_USERPWD, nullptr);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
    RequestI::cleanup(inet);
}

// Returning 0 tells libcurl that the message is complete; CURL_READFUNC_ABORT makes the transfer
// fail.
size_t EmailRequest::curlReadCallback(char* buffer, size_t size, size_t count, void* request) {
    auto* self = static_cast<EmailRequest*>(request);
    if (!self) {
        LOG_ERR("Internet email call failed to read the input stream!");
        return CURL_READFUNC_ABORT;
    }
    std::streamoff pos = self->message.tellg();
    if (pos < 0) {
        LOG_ERR("Internet email call failed to read the input stream!");
        return CURL_READFUNC_ABORT;
    }
    std::streamoff left = static_cast<std::streamoff>(self->messageSize) - pos;
    // Never asks for more than is left, so the stream does not hit its end and tellg() stays valid
    // for the next call. With 100 bytes left and room for 16384 this gives 100, and the next call
    // gives 0.
    size_t n = static_cast<size_t>(std::min<std::streamoff>(static_cast<std::streamoff>(size * count), left));
    if (n == 0)
        return 0;
    self->message.read(buffer, static_cast<std::streamsize>(n));
    if (static_cast<size_t>(self->message.gcount()) != n) {
        LOG_ERR("Internet email call failed to read the input stream!");
        return CURL_READFUNC_ABORT;
    }
    return n;
}

// ---- EmailNotify --------------------------------------------------------------

char const* const EmailNotify::SUBJECT = "Velmo Notification";

// Keeps only the addresses of both settings, which must outlive this object because its destructor
// may still send.
EmailNotify::EmailNotify(InetCfg const& webCfg, EmailCfg const& mailCfg) : webCfg(&webCfg), mailCfg(&mailCfg) {}

void EmailNotify::send() {
    // A host no longer than the scheme prefix has no server name in it.
    if (mailCfg->smtpHost.size() <= EmailCfg::SMTP_PROT_PREF.size())
        throw Exc("SMTP server not configured", 0);
    InetCfg const* web = webCfg;
    ThreadInet* inet = ThreadInet::inst();
    InitMode mailMode;
    mailMode.forMail = 1;
    InitMode prev = inet->init(*web, mailMode);
    // Null marks the message as dealt with, so the destructor will not send it again even if the
    // transfer below fails. An exception before this point leaves it set, and the destructor then
    // makes another attempt.
    webCfg = nullptr;

    // Declared before the request, so it runs after the request is destroyed. It uses the local
    // pointer because webCfg is already null.
    CallOnScopeEnd restore([web, prev] {
        // With neither mode set before, there is nothing to go back to.
        if (!prev.forWeb && !prev.forMail)
            return;
        try {
            ThreadInet::inst()->init(*web, prev);
        } catch (...) {
            try {
                LOG_ERR("Emailer failed to revert Internet back to original settings! Ignored.");
            } catch (...) {
            }
        }
    });

    std::string body = bodyStream.str();
    EmailRequest request(*mailCfg, SUBJECT, body);
    request.make();
    LOG_INFO_BLOCK("Notification email sent with body:\n" << body);
}

// Sends the message unless send() has already got past its setup. A failure is logged together
// with the body, so the text is not lost; the outer try covers the logging itself.
EmailNotify::~EmailNotify() {
    if (!webCfg)
        return;
    try {
        try {
            send();
        } catch (std::exception const& e) {
            LOG_ERR_BLOCK("Email notify failed to send message. " << e.what() << "\nEmail body:\n" << bodyStream.str());
        } catch (...) {
            LOG_ERR_BLOCK("Email notify failed to send message (unknown error).\nEmail body:\n" << bodyStream.str());
        }
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

// ---- notifyByMail -------------------------------------------------------------

void notifyByMail(InetCfg const& webCfg, EmailCfg const& mailCfg, std::string const& text) {
    try {
        // No call to send() is needed: the mail goes out when `mail` is destroyed at the end of
        // this block, before the function returns.
        EmailNotify mail(webCfg, mailCfg);
        mail.bodyStream << text;
    } catch (...) {
        // Only memory can fail here; the destructor logs every send failure.
    }
}

}  // namespace Inet
