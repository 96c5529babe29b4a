#pragma once

// The commands the desktop client sends to the upload service.  Each class
// serves both ends: the client fills the request fields, sends the command
// and reads the reply fields; the service reads the request, its listener
// fills the reply fields in `visit`, and the stub sends them back.  The
// configuration test (tag 9) is in CfgTestCmd.h, the file drop (tag 10) in
// FileDropCmd.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "InetCfg.h"
#include "IpcCmds.h"
#include "Settings.h"
#include "zjson.h"

namespace Ipc {

class IsRunning;
class GetCfg;
class SaveCfg;
class Pause;
class Resume;
class ServerRequest;
class TestCfg;
class FileDrop;
class GetUploads;

// The processor of this command set: the service's listener on one end,
// each reply processor of the client on the other.  Every visit does
// nothing here, so a processor overrides only the commands it sends or
// serves.
class CmdProcessorQuodraI : public CmdProcessorI {
public:
    using CmdProcessorI::visit;

    virtual void visit(IsRunning&) {}
    virtual void visit(GetCfg&) {}
    virtual void visit(SaveCfg&) {}
    virtual void visit(Pause&) {}
    virtual void visit(Resume&) {}
    virtual void visit(ServerRequest&) {}
    virtual void visit(TestCfg&) {}
    virtual void visit(FileDrop&) {}
    virtual void visit(GetUploads&) {}
};

// The base of the commands with tags 3 to 11.
class CmdQuodraBase : public JsonCmdBase {
public:
    // Takes: the tag and the processor, which must be a CmdProcessorQuodraI.
    CmdQuodraBase(uint8_t tag, std::shared_ptr<CmdProcessorI> processor) : JsonCmdBase(tag, std::move(processor)) {}

    // Forwards to accept(CmdProcessorQuodraI&) on the same object; `p` must
    // be a CmdProcessorQuodraI (a programming error otherwise).
    void accept(CmdProcessorI& p) override { accept(static_cast<CmdProcessorQuodraI&>(p)); }

    // Calls the visit of `p` for the command's own class.
    virtual void accept(CmdProcessorQuodraI& p) = 0;
};

// Returns: the ok/msg reply: "ok": true only when `ok`, "msg" only when not
// empty; {} for a refusal without text.  Throws json::Exc when a member
// cannot be set.
json::Object okMsgToDoc(bool ok, const std::string& msg);

// Reads an ok/msg reply: `ok` is whether "ok" is JSON true, `msg` the text of
// a string "msg", else empty.  Never throws.
void okMsgFromDoc(const json::Object& doc, bool& ok, std::string& msg);

// Returns: a short form of a request or response text for traces: `text`
// whole when `len` is at most 30, else its first 30 characters and "...".
// `doc` is not read.
std::string dumpReqOrResp(const json::Object& doc, const char* text, size_t len);

// Tag 3: is a run of the service active?  No request bytes.
class IsRunning : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 3;

    // The reply: the service has an active run.
    bool running = false;

    explicit IsRunning(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }
    // {"resp": true} when running, else {}.
    json::Object serializeResp() const override;
    void deserializeResp(const json::Object& doc) override;
    void accept(CmdProcessorQuodraI& p) override;
};

// Tag 4: the service's settings.  No request bytes; the reply is the
// settings document without its passwords, and without the node's key for a
// peer that may not reconfigure the service.
class GetCfg : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 4;

    json::Object jSetts;

    explicit GetCfg(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }
    json::Object serializeResp() const override { return jSetts; }
    void deserializeResp(const json::Object& doc) override { jSetts = doc; }
    void accept(CmdProcessorQuodraI& p) override;

    // Returns: new settings built from the reply document (missing or
    // mistyped values give the defaults); `keyWithheld` set when the service
    // left out a key it holds, `proxyPasswordHeld` and `smtpPassHeld` when
    // it holds those passwords.  Throws what the Settings constructor throws.
    std::unique_ptr<Settings> pSetts() const;

    // Makes the reply the serialised `settings` without "ProxyPassword" and
    // "SmtpPass": passwords never leave the service; PROXY_PWD_HELD and
    // SMTP_PWD_HELD, true, say which of them it holds.  Without `withKey`,
    // "PublicKey" is left out too, and "PublicKeyWithheld": true says that
    // the service holds one.  Throws json::Exc.
    void setSetts(const Settings& settings, bool withKey);

    // The reply's member that says the node's key was left out.
    static const char* const KEY_WITHHELD;
    // The reply's members that say the service holds a proxy password and
    // an SMTP password: a client that saves other settings may then tell
    // whether its save keeps them.
    static const char* const PROXY_PWD_HELD;
    static const char* const SMTP_PWD_HELD;
};

// Tag 5: save these settings.  Request: the settings document; reply: ok/msg.
class SaveCfg : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 5;

    json::Object jSetts;
    bool ok = false;
    std::string msg;

    // The client's command: the request is settings.serialize().  Throws
    // json::Exc.
    SaveCfg(std::shared_ptr<CmdProcessorI> processor, const Settings& settings);
    // The service's command, with an empty document until the request arrives.
    explicit SaveCfg(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    json::Object serializeReq() const override { return jSetts; }
    void deserializeReq(const json::Object& doc) override { jSetts = doc; }
    json::Object serializeResp() const override { return okMsgToDoc(ok, msg); }
    void deserializeResp(const json::Object& doc) override { okMsgFromDoc(doc, ok, msg); }
    void accept(CmdProcessorQuodraI& p) override;

    // Returns: new settings built from the request document.  Throws what
    // the Settings constructor throws.
    std::unique_ptr<Settings> pSetts() const;
};

// Tag 6: resume the service.  No request bytes; reply: ok/msg.
class Resume : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 6;

    bool ok = false;
    std::string msg;

    explicit Resume(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }
    json::Object serializeResp() const override { return okMsgToDoc(ok, msg); }
    void deserializeResp(const json::Object& doc) override { okMsgFromDoc(doc, ok, msg); }
    void accept(CmdProcessorQuodraI& p) override;

protected:
    // For a derived command with a tag of its own.
    Resume(uint8_t tag, std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(tag, std::move(processor)) {}
};

// Tag 7: pause the service, and with delAll drop every pending upload.
// Request: {"delAll": true} or {}; reply: ok/msg.
class Pause : public Resume {
public:
    static constexpr uint8_t TAG = 7;

    bool delAll = false;

    explicit Pause(std::shared_ptr<CmdProcessorI> processor, bool delAll = false)
        : Resume(TAG, std::move(processor)), delAll(delAll) {}

    const char* name() const override;
    void sendReq() override { JsonCmdBase::sendReq(); }
    void readReq() override { JsonCmdBase::readReq(); }
    json::Object serializeReq() const override;
    void deserializeReq(const json::Object& doc) override;
    void accept(CmdProcessorQuodraI& p) override;
};

// Tag 8: a JSON-RPC call the service relays to the server for the client.
// Request: {"method", "params"[, "inetCfg"]}; reply: the server's answer,
// which replaces the whole document.
class ServerRequest : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 8;

    json::Object jCall;

    // The client's command: "method", "params" (shared) and, when `inetCfg`
    // is given, "inetCfg" with its non-default values.  Throws json::Exc.
    ServerRequest(std::shared_ptr<CmdProcessorI> processor, const std::string& method, const json::Object& params,
                  const Inet::InetCfg* inetCfg);
    // The service's command, with an empty document until the request arrives.
    explicit ServerRequest(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    int reqTimeoutId() const override { return Timeouts::WEB; }
    json::Object serializeReq() const override { return jCall; }
    void deserializeReq(const json::Object& doc) override { jCall = doc; }
    json::Object serializeResp() const override { return jCall; }
    void deserializeResp(const json::Object& doc) override { jCall = doc; }
    void accept(CmdProcessorQuodraI& p) override;

    // Returns: "method" as text.  Throws json::Exc (expected "string").
    std::string callName() const;
    // Returns: "params", shared.  Throws json::Exc (expected "object").
    json::Object jParams() const;
    // Returns: web settings from "inetCfg" (defaults first, then its
    // values), or null without that member.  Throws json::Exc (expected
    // "object") when it is not an object.
    std::unique_ptr<Inet::InetCfg> pInetCfg() const;
};

// Tag 11: the service's list of queued uploads.  No request bytes.
class GetUploads : public CmdQuodraBase {
public:
    static constexpr uint8_t TAG = 11;

    json::Object jUploads;

    explicit GetUploads(std::shared_ptr<CmdProcessorI> processor) : CmdQuodraBase(TAG, std::move(processor)) {}

    const char* name() const override;
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }
    json::Object serializeResp() const override { return jUploads; }
    void deserializeResp(const json::Object& doc) override { jUploads = doc; }
    void accept(CmdProcessorQuodraI& p) override;
};

}  // namespace Ipc
