/*
 * Turns command objects into the JSON documents that travel between client and service, and reads
 * them back. A flag is written only when true and read with isTrue(), so a missing member and
 * false mean the same on the other end. Once a command has arrived, accept() picks the processor's
 * visit overload by the class of the command. The documents are kept whole in the command, and
 * settings or web configuration objects are built from them anew at each call.
 */
#include "IpcCmdsQuodra.h"

namespace Ipc {

namespace {

const char* const USER_AGENT_SUFFIX = "7.0.1";
const size_t DUMP_MAX_CHARS = 30;

}  // namespace

json::Object okMsgToDoc(bool ok, const std::string& msg) {
    json::Object doc;
    // A failure leaves "ok" out: false with "disk full" gives only {"msg": "disk full"}, which
    // okMsgFromDoc reads back as the same pair.
    if (ok)
        doc.setAt("ok", json::Value(true));
    if (!msg.empty())
        doc.setAt("msg", json::Value(msg));
    return doc;
}

void okMsgFromDoc(const json::Object& doc, bool& ok, std::string& msg) {
    // Both outputs are overwritten, so values from an earlier reply do not survive a document that
    // lacks the members.
    ok = doc["ok"].isTrue();
    msg = doc["msg"].asStringSafe();
}

std::string dumpReqOrResp(const json::Object&, const char* text, size_t len) {
    if (len <= DUMP_MAX_CHARS)
        return std::string(text, len);
    // The cut counts bytes, so it can split a multi-byte UTF-8 character. The dots come on top: a
    // text of 31 bytes yields 33.
    return std::string(text, DUMP_MAX_CHARS) + "...";
}

// ---- IsRunning ---------------------------------------------------------------

const char* IsRunning::name() const {
    return "\"Is Running\"";
}

json::Object IsRunning::serializeResp() const {
    json::Object doc;
    if (running)
        doc.setAt(FIELD_RESP, json::Value(true));
    return doc;
}

void IsRunning::deserializeResp(const json::Object& doc) {
    running = doc[FIELD_RESP].isTrue();
}

void IsRunning::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

// ---- GetCfg ------------------------------------------------------------------

const char* GetCfg::name() const {
    return "\"Get Configuration\"";
}

void GetCfg::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

const char* const GetCfg::KEY_WITHHELD = "PublicKeyWithheld";
// Named so that no read-out holds the passwords' own keys.
const char* const GetCfg::PROXY_PWD_HELD = "ProxyPwdHeld";
const char* const GetCfg::SMTP_PWD_HELD = "SmtpPwdHeld";

std::unique_ptr<Settings> GetCfg::pSetts() const {
    auto s = std::make_unique<Settings>(jSetts);
    // A marker counts only while the value itself is empty; a document carrying both a key and its
    // marker gives keyWithheld false.
    s->keyWithheld = s->publicKey.empty() && jSetts[KEY_WITHHELD].isTrue();
    s->proxyPasswordHeld = s->inetCfg.proxyPassword.empty() && jSetts[PROXY_PWD_HELD].isTrue();
    s->smtpPassHeld = s->emailCfg.smtpPass.empty() && jSetts[SMTP_PWD_HELD].isTrue();
    return s;
}

void GetCfg::setSetts(const Settings& settings, bool withKey) {
    json::Object doc = Settings::withoutPasswords(settings.serialize());
    // The tests look at `settings`, as `doc` has already lost the passwords. Only the fact that
    // one exists is passed on.
    if (!settings.inetCfg.proxyPassword.empty())
        doc.setAt(PROXY_PWD_HELD, json::Value(true));
    if (!settings.emailCfg.smtpPass.empty())
        doc.setAt(SMTP_PWD_HELD, json::Value(true));
    if (!withKey && !settings.publicKey.empty()) {
        json::Object without;
        // Copies member by member except the key, so the password markers set above are carried
        // along. With a key and a proxy password held, the reply has PROXY_PWD_HELD and
        // KEY_WITHHELD but no "PublicKey".
        for (const std::string& key : doc.keys()) {
            if (key != "PublicKey")
                without.setAt(key, doc[key]);
        }
        without.setAt(KEY_WITHHELD, json::Value(true));
        doc = without;
    }
    // Assigned last, so an exception from the steps above leaves the former reply document
    // untouched.
    jSetts = doc;
}

// ---- SaveCfg -----------------------------------------------------------------

SaveCfg::SaveCfg(std::shared_ptr<CmdProcessorI> processor, const Settings& settings)
    : CmdQuodraBase(TAG, std::move(processor)), jSetts(settings.serialize()) {}

const char* SaveCfg::name() const {
    return "\"Save Configuration\"";
}

void SaveCfg::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

std::unique_ptr<Settings> SaveCfg::pSetts() const {
    return std::make_unique<Settings>(jSetts);
}

// ---- Resume and Pause ----------------------------------------------------------

const char* Resume::name() const {
    return "Resume";
}

void Resume::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

const char* Pause::name() const {
    return "Pause";
}

json::Object Pause::serializeReq() const {
    json::Object doc;
    if (delAll)
        doc.setAt("delAll", json::Value(true));
    return doc;
}

void Pause::deserializeReq(const json::Object& doc) {
    delAll = doc["delAll"].isTrue();
}

// Needed although Resume has an accept: the inherited one would call visit(Resume&), and a pause
// would be handled as a resume.
void Pause::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

// ---- ServerRequest -------------------------------------------------------------

ServerRequest::ServerRequest(std::shared_ptr<CmdProcessorI> processor, const std::string& method,
                             const json::Object& params, const Inet::InetCfg* inetCfg)
    : CmdQuodraBase(TAG, std::move(processor)) {
    jCall.setAt("method", json::Value(method));
    jCall.setAt("params", params);
    // Without a configuration the member is left out entirely, which pInetCfg() reports as null on
    // the other end.
    if (inetCfg) {
        json::Object jInet;
        inetCfg->serialize(jInet);
        jCall.setAt("inetCfg", jInet);
    }
}

const char* ServerRequest::name() const {
    return "\"Server Call\"";
}

void ServerRequest::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

// Valid only until deserializeResp() replaces jCall with the server's answer; the same holds for
// jParams() and pInetCfg().
std::string ServerRequest::callName() const {
    return jCall["method"].c_str();
}

json::Object ServerRequest::jParams() const {
    return jCall["params"].asObject();
}

std::unique_ptr<Inet::InetCfg> ServerRequest::pInetCfg() const {
    json::Value v = jCall["inetCfg"];
    if (v.isAbsent())
        return nullptr;
    const json::Object& jInet = v.asObject();
    auto cfg = std::make_unique<Inet::InetCfg>(USER_AGENT_SUFFIX);
    cfg->deserialize(jInet);
    return cfg;
}

// ---- GetUploads ----------------------------------------------------------------

const char* GetUploads::name() const {
    return "\"Get Uploads\"";
}

void GetUploads::accept(CmdProcessorQuodraI& p) {
    p.visit(*this);
}

}  // namespace Ipc
