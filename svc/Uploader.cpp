/*
 * Carries one item to the server through JSON-RPC calls and file transfers and reports how that
 * ended. upload() runs uploadAttempt() at one site and may run it once more at the other; an
 * attempt opens a session, prepares and lists the item, sends the listed files, compares the
 * server's account with what was sent and ends the session. Exceptions stop in uploadAttempt(),
 * which turns them into false, while m_said carries a refusal or a wait past them to upload().
 * Each attempt starts m_listed, what is to go out, and m_uploaded, what went out, afresh.
 */
#include "Uploader.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "Base64.h"
#include "Config.h"
#include "EmailNotify.h"
#include "InetRequests.h"
#include "Log.h"
#include "MemBuffer.h"
#include "Platform.h"
#include "RandomBool.h"
#include "Rsa.h"

namespace fs = boost::filesystem;

namespace {

const size_t MAX_SESSION_ID_LEN = 128;

// "service_stop" when the server asked for none.
const long long NO_STOP = std::numeric_limits<long long>::max();

// How long the end_session of a session given up may hold a stop.
const std::chrono::seconds END_WHILE_STOPPING_LIMIT(3);

// The node's public key `keyText`, read once per thread and key: reading it
// and readying it for its first encryption cost each token more than the
// encryption itself.  A key object serves one thread at a time, hence one
// per thread; a changed key is read again.  Throws what Encrypt::Rsa throws.
const Encrypt::Rsa& publicKeyOf(const std::string& keyText) {
    // The text is kept beside the key because it is what a later call compares to tell whether the
    // key is still the right one. The returned reference holds until the same thread asks with
    // another key text.
    thread_local std::string t_keyText;
    thread_local std::unique_ptr<Encrypt::Rsa> t_key;
    if (!t_key || t_keyText != keyText) {
        // The old key goes first and the text is stored last. If the constructor throws, t_key
        // stays null, so the next call reads the key again instead of returning one that does not
        // match its text.
        t_key.reset();
        t_key = std::make_unique<Encrypt::Rsa>(keyText.data(), keyText.size(), false);
        t_keyText = keyText;
    }
    return *t_key;
}

// The get_session token: the account, node and time, encrypted under the
// node's public key, as Base64.  Never logged.
std::string makeToken(const Settings& s) {
    json::Object doc;
    doc.setAt("time", json::Value(static_cast<long long>(time(nullptr))));
    doc.setAt("account", json::Value(s.accountId));
    doc.setAt("node", json::Value(s.strNodeId()));
    std::string text = json::jsonToString(doc, false);
    MemBuffer<> cipher = publicKeyOf(s.publicKey).encrypt(text.data(), text.size());
    return base64::encode(cipher.data.get(), cipher.len);
}

}  // namespace

Uploader::Uploader(fs::path& target, UploadHost& host, std::atomic<uint32_t>& progress)
    : m_host(host), m_target(target), m_progress(progress) {}

bool Uploader::isValidSessionId(const std::string& id) {
    // The length is checked before the loop, so at most 128 characters are looked at. Since "."
    // and "/" are not in the allowed set, an id can neither add a path segment nor climb out of a
    // folder: "ab/c" and ".." both fail.
    if (id.empty() || id.size() > MAX_SESSION_ID_LEN)
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

uint32_t Uploader::serverPauseSecs(long long stop) {
    // Negative values must be handled before the unsigned comparison below, where -1 would turn
    // into a huge number. Examples: -1 gives the default pause, 30 gives 90, 3600 stays 3600, and
    // 5,000,000,000 is cut to 4,294,967,295.
    if (stop < 0)
        return UploadHost::DEFAULT_PAUSE_SECS;
    if (stop < 90)
        return 90;
    if (static_cast<unsigned long long>(stop) > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(stop);
}

// Asked anew for each use rather than stored, so the service's current settings are seen until
// this Uploader has its own copy. The shared pointer keeps the returned object alive even if the
// service replaces its settings meanwhile.
std::shared_ptr<const Settings> Uploader::settings() const {
    if (m_ownSettings)
        return m_ownSettings;
    return m_host.runConfig().settings();
}

std::string Uploader::siteUrl() const {
    std::shared_ptr<const Settings> s = settings();
    return useAltSite ? s->inetCfg.srvURL2 : s->inetCfg.srvURL;
}

Uploader::Outcome Uploader::upload() {
    bool alt = false;
    try {
        // A failing random source must not stop the upload: `alt` then stays false and the first
        // site is used.
        alt = randomBool();
    } catch (const std::exception& e) {
        LOG_WARN("No random site choice, starting with the first site. " << e.what());
    }
    useAltSite = alt;
    // Reset once per upload(), not per attempt, because the verdict of an attempt has to outlive
    // it. Kind::failed doubles as "nothing was said".
    m_said = Outcome();
    const auto nothingSaid = [this] { return m_said.kind == Outcome::Kind::failed; };
    // A successful attempt need not mean delivery: for a refused item only the log extract was
    // sent, and m_said then holds the refusal, which has to win over delivered.
    if (uploadAttempt())
        return nothingSaid() ? Outcome{Outcome::Kind::delivered} : m_said;
    // The other site is worth a try only after a plain failure. A stopping service, a refusal, a
    // requested wait or an item still being written would be no different there.
    if (!m_host.runConfig().running || !nothingSaid() || m_stillWritten)
        return m_said;
    useAltSite = !useAltSite;
    if (uploadAttempt() && nothingSaid())
        return Outcome{Outcome::Kind::delivered};
    return m_said;
}

bool Uploader::uploadAttempt() {
    // Starts at 1, the lowest value progressPerMille() gives, so a second attempt visibly falls
    // back to the beginning.
    m_progress = 1;
    // Only what this attempt sent may appear in its session_state.
    m_uploaded.clear();
    m_listed.clear();
    m_stillWritten = false;
    try {
        if (!getSetSessionId())
            return false;
        // Needs the session id obtained above, since a refused file is moved into a folder named
        // after it. It also sets uploadPath and fills m_listed, on which everything below relies.
        chkZipFiles();
        bool sent;
        // symlink_status does not follow links, so a link to a folder is not walked as a folder;
        // it falls to the branch below, which demands exactly one listed file.
        if (fs::is_directory(fs::symlink_status(uploadPath))) {
            sent = uploadFolder();
        } else {
            if (m_listed.size() != 1)
                throw std::runtime_error("Refusing to upload " + shownPath(uploadPath).string() +
                                         ": not a regular file");
            sent = uploadFile(m_listed.front(), nullptr, 0);
        }
        if (sent) {
            // The server must never confirm a document that went on growing
            // while it was sent.
            chkUnchanged(uploadPath);
            endSession();
            return true;
        }
        // Reached when a transfer was cancelled without an exception, by a server wait or a state
        // change. The partly filled session is discarded and the reason, if the server gave one,
        // is already in m_said.
        callSrvEndSession(true);
        return false;
    } catch (const std::exception& e) {
        LOG_WARN("Uploading " << m_target << " failed: " << e.what());
    } catch (...) {
        LOG_ERR("Uploading " << m_target << " failed with an unknown error");
    }
    // Also reached when endSession() throws, so a session whose verification failed is discarded
    // rather than completed.
    callSrvEndSession(true);
    return false;
}

bool Uploader::getSetSessionId() {
    std::shared_ptr<const Settings> s = settings();
    json::Object params;
    params.setAt("key_id", json::Value(s->strKeyId()));
    params.setAt("token", json::Value(makeToken(*s)));
    json::Object reply = jRpcReq("get_session", params);

    std::string err = Inet::RequestI::jRPCRespError(reply);
    json::Value result = reply["result"];
    // An error message outweighs any result sent with it. Without an error the session counts as
    // accepted, unless a reconfiguration below asks the service to stop.
    bool accepted;
    if (result.isAbsent()) {
        accepted = err.empty();
    } else if (!err.empty()) {
        accepted = false;
    } else if (!result.isObject()) {
        accepted = true;
    } else {
        accepted = true;
        // The id becomes part of paths and URLs: anything but a plain token
        // counts as no id at all.
        json::Value sid = result.asObject()["session_id"];
        sessionId = sid.isString() && isValidSessionId(sid.asStringSafe()) ? sid.asStringSafe() : std::string();
        json::Value reconf = result.asObject()["reconfig"];
        if (reconf.isObject() && applyReconfig(reconf.asObject()))
            accepted = false;
    }

    LOG_INFO("Server generated new upload QDID: " << sessionId);
    if (accepted && sessionId.empty()) {
        LOG_ERR("Failed to start upload session. No session id");
        return false;
    }
    if (!accepted) {
        if (!err.empty())
            LOG_INFO("Upload session canceled. Server message \"" << err << "\"");
        else
            LOG_TRACE("Failed to start upload session.");
        return false;
    }
    return true;
}

bool Uploader::applyReconfig(const json::Object& reconf) {
    // Works on a copy because the current settings are shared and const; other holders go on
    // reading the old ones undisturbed.
    auto copy = std::make_shared<Settings>(*settings());
    // The marker is the largest long long because negative numbers and 0 are values
    // serverPauseSecs() has an answer for, so neither could stand for "not given".
    long long stop = NO_STOP;
    std::string changes = copy->reconfig(reconf, &stop);
    if (changes.empty())
        return false;

    // One serialised, atomic writer for the settings file in the process:
    // several workers may apply the same reconfiguration at once.
    Platform::inst()->saveCfg(copy->serialize(), fs::path(), Settings::OLD_CFG_FILE_PATH());
    // Taken over only after saving: if saveCfg throws, this Uploader keeps its former settings.
    // From here on siteUrl() reads the new addresses, so the remaining calls of this very attempt
    // go there.
    m_ownSettings = copy;

    bool stopped = stop != NO_STOP;
    if (stopped)
        m_host.signalStateChange(SVC_PAUSING, serverPauseSecs(stop));
    else
        m_host.signalStateChange(SVC_RECONFIGURATING, UploadHost::DEFAULT_PAUSE_SECS);

    Inet::notifyByMail(copy->inetCfg, copy->emailCfg, "Configuration update received from server.\n" + changes);
    return stopped;
}

bool Uploader::uploadFolder() {
    // Holds pointers into m_listed, so that list must not be changed until the last transfer is
    // over.
    std::vector<const ListedFile*> files;
    uint64_t total = 0;
    for (const ListedFile& f : m_listed) {
        if (f.ignored) {
            LOG_INFO("Item in folder is ignorable! Ignoring " << f.path << " in session " << sessionId);
            continue;
        }
        total += f.facts.size;
        files.push_back(&f);
    }
    uint64_t done = 0;
    for (const ListedFile* f : files) {
        // One is added to the total so that the divisor is never 0 and the sum stays below 1000
        // per mille. With files of 300 and 700 bytes, 350 bytes into the second give (350 + 300) *
        // 1000 / 1001 = 649.
        if (!uploadFile(*f, &done, total + 1))
            return false;
    }
    return true;
}

uint32_t Uploader::progressPerMille(uint64_t sent, uint64_t size, bool inFolder, uint64_t doneBefore,
                                    uint64_t totalBytes) {
    // For a single file of 999 bytes, 0 bytes sent give 0, raised to 1; 500 give 500 * 1000 / 1000
    // = 500; all 999 give 999. The last step to 1000 is left to endSession().
    uint64_t v;
    if (inFolder)
        v = totalBytes ? (sent + doneBefore) * 1000 / totalBytes : 0;
    else
        v = sent * 1000 / (size + 1);
    // 1000 means verified by the server; a file that grew after the folder
    // was measured must not claim it.
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(v, 1), 999));
}

bool Uploader::uploadFile(const ListedFile& listed, uint64_t* doneBytes, uint64_t totalBytes) {
    const fs::path& file = listed.path;
    LOG_INFO("Uploading file " << file << " in " << sessionId);

    const std::string name = file.filename().string();
    const std::string url =
        siteUrl() + "direct_upload/" + sessionId + "/" + Inet::ThreadInet::inst()->urlEncode(name);
    // Frozen before the transfer starts: `sent` covers the current file only, so the progress
    // callback needs the sum of the files before it as a fixed base.
    const uint64_t doneBefore = doneBytes ? *doneBytes : 0;

    // The callback both publishes progress and decides whether to continue; its false result is
    // how a state change reaches a running transfer.
    auto progress = [&](unsigned long long sent, unsigned long long size) -> bool {
        LOG_TRACE("Uploaded " << (size ? sent * 100 / size : 0) << "% (" << sent << " of " << size << ") of "
                              << name);
        m_progress = progressPerMille(sent, size, doneBytes != nullptr, doneBefore, totalBytes);
        return serviceLetsGoOn();
    };
    auto serverPos = [&]() -> unsigned long long { return serverPosOf(file, name, url); };

    Inet::UploadFileRequest req(url, openListed(listed), progress, serverPos);
    req.keepGoing = [this] { return serviceLetsGoOn(); };
    req.make();
    if (req.cancelledByServerPos())
        return false;

    // What was read for sending, so the server's account is compared with
    // the bytes it was sent, even when the file changed meanwhile.
    FileInf inf;
    inf.sha1 = req.sentSha1Hex();
    inf.size = req.fileSize;
    // Keyed by the bare file name, the same name jFiles() reports and accountMismatches() looks
    // up. Only files sent to the end get here, as a cancelled one returned above.
    m_uploaded.emplace(name, inf);
    // Counted once per file: the web client reports the last byte more
    // than once.
    if (doneBytes)
        *doneBytes = doneBefore + req.fileSize;
    return true;
}

unsigned long long Uploader::serverPosOf(const fs::path& file, const std::string& name, const std::string& url) {
    // Looks at `running` alone, unlike serviceLetsGoOn(): a transfer that has to ask for its
    // position is not resumed while the service reconfigures.
    if (!m_host.runConfig().running) {
        LOG_WARN("Upload retry for " << file << " cancelled because the service is changing state.");
        return Inet::UploadFileRequest::CANCEL_POS;
    }
    try {
        json::Object params;
        // The name goes in plain here, as JSON text, whereas the transfer's URL carries it
        // URL-encoded.
        params.setAt("uri", json::Value("/direct_upload/" + sessionId + "/" + name));
        json::Object reply = jRpcReq("propfind", params);
        LOG_TRACE("Upload state for \"" << url << "\" returned from server: " << json::jsonToString(reply, false));
        std::string err = Inet::RequestI::jRPCRespError(reply);
        if (!err.empty()) {
            LOG_WARN("Server error while caling propfind for " << name << ". " << err);
            return Inet::UploadFileRequest::KEEP_POS;
        }
        json::Value result = reply["result"];
        if (result.isObject()) {
            // Checked before "len", so a wait wins even if the reply also tells a position. Its
            // mere presence cancels the transfer; a value that is no integer counts as a wait of 0
            // seconds.
            json::Value retry = result.asObject()["retry_after"];
            if (!retry.isAbsent()) {
                // A negative wait would read as a rejection, and a
                // rejected document is deleted.
                m_said =
                    Outcome{Outcome::Kind::serverWait, retry.isInteger() ? std::max<int64_t>(retry.asInt(), 0) : 0};
                LOG_INFO("Server stopped session upload for " << name << " in " << sessionId << " . May retry_after "
                                                              << m_said.waitSecs << "secs");
                return Inet::UploadFileRequest::CANCEL_POS;
            }
            json::Value len = result.asObject()["len"];
            if (len.isInteger() && len.asInt() >= 0)
                return static_cast<unsigned long long>(len.asInt());
        }
        // Caught just below, so a reply without a usable "len" is logged and ends as KEEP_POS,
        // like a failed call.
        throw std::runtime_error("Unexpected reply: " + json::jsonToString(reply, false));
    } catch (const std::exception& e) {
        LOG_WARN("Exception while caling propfind for " << name << ". " << e.what());
        return Inet::UploadFileRequest::KEEP_POS;
    }
}

void Uploader::endSession() {
    LOG_INFO("Ending upload session for QDID " << sessionId);
    const json::Object result = sessionStateResult();
    // m_uploaded is passed by value, so the comparison can cross files off its own copy.
    const std::string report = accountMismatches(result["files"], m_uploaded);
    m_uploaded.clear();
    if (!report.empty()) {
        throw Inet::Exc("Failed to end upload session. Upload data verification failed. Server session information for " +
                            sessionId + " does not match uploaded data! " + report,
                        0);
    }
    // Comes after verification and does not throw, so a failing end_session changes nothing: the
    // progress still reaches 1000 and the attempt counts as successful.
    callSrvEndSession(false);
    m_progress = 1000;
}

json::Object Uploader::sessionStateResult() {
    json::Object params;
    params.setAt("id", json::Value(sessionId));
    params.setAt("files", jFiles());
    params.setAt("upload_completed", json::Value(true));
    json::Object reply = jRpcReq("session_state", params);

    std::string err = Inet::RequestI::jRPCRespError(reply);
    json::Value result = reply["result"];
    // The verdict sits one level down, as "result" inside the reply's "result". {"result":
    // {"result": "BAD"}} without an error is a refusal; the same reply without the inner member is
    // only a plain failure.
    json::Value verdict = result.isObject() ? result.asObject()["result"] : json::Value();
    if (!err.empty() || !result.isObject() || !verdict.isString() || verdict.asStringSafe() != "OK") {
        std::string whole = json::jsonToString(reply, false);
        LOG_ERR("End session failed! Server returned: " << whole);
        // Only the server's own verdict rejects the item; an error reply or
        // a malformed one is a passing fault, tried again later.
        if (err.empty() && verdict.isString())
            m_said = Outcome{Outcome::Kind::refused};
        throw Inet::Exc("Failed to end upload session. Server returned: \"" + (err.empty() ? whole : err) + "\"", 0);
    }
    return result.asObject();
}

std::string Uploader::accountMismatches(const json::Value& files, std::unordered_map<std::string, FileInf> sent) {
    std::ostringstream report;
    // With no array to go through, `sent` stays full, so the report also names every sent file as
    // missing.
    if (!files.isArray()) {
        report << "\n\tInvalid file information in response: ";
        files.dump(report);
    } else {
        for (size_t i = 0; i < files.size(); ++i) {
            json::Value el = files.asArray().at(i);
            if (!el.isObject()) {
                report << "\n\tElement of unexpected type in response array: ";
                el.dump(report);
                continue;
            }
            const json::Object& o = el.asObject();
            std::string name = o["name"].asStringSafe();
            auto it = sent.find(name);
            if (it == sent.end()) {
                report << "\n\tUnknown element in server report: \"" << json::jsonToString(o, false) << "\"";
                continue;
            }
            // A size that is missing or no integer counts as 0. A negative one is rejected before
            // the cast, which would turn -1 into the largest uint64_t.
            json::Value sz = o["sz"];
            long long size = sz.isInteger() ? sz.asInt() : 0;
            if (o["sha1"].asStringSafe() != it->second.sha1 || size < 0 ||
                static_cast<uint64_t>(size) != it->second.size) {
                report << "\n\t\"" << name << "\" - Local #: " << it->second.sha1 << " size: " << it->second.size
                       << ". Server: \"" << json::jsonToString(o, false) << "\"";
            }
            // Crossed off even when it differed, so a file is reported once and not again as
            // missing. If the server lists a name twice, the second element finds nothing and is
            // reported as unknown.
            sent.erase(it);
        }
    }
    if (!sent.empty()) {
        report << "\n\tServer response is missing information about some files: ";
        for (const auto& f : sent)
            report << "\"" << f.first << "\";";
    }
    return report.str();
}

void Uploader::callSrvEndSession(bool discard) {
    LOG_TRACE("Calling end session for QDID " << sessionId);
    // Without an id no session can be named to the server, so there is nothing to close.
    if (sessionId.empty())
        return;
    bool failed = false;
    try {
        json::Object params;
        params.setAt("id", json::Value(sessionId));
        if (discard)
            params.setAt("discard", json::Value(true));
        // `discard` is also passed as evenWhenStopping: giving up a session often follows from the
        // service stopping, and the call must still get out then.
        json::Object reply = jRpcReq("end_session", params, discard);
        std::string err = Inet::RequestI::jRPCRespError(reply);
        if (!err.empty()) {
            LOG_WARN("Ignored end session server error response. " << err);
            failed = true;
        }
    } catch (const std::exception& e) {
        LOG_WARN("Ignored error while calling end session for " << sessionId << ". " << e.what());
        failed = true;
    } catch (...) {
        LOG_ERR("Ignored unknown error while calling end session for " << sessionId);
        failed = true;
    }
    if (failed && !discard) {
        LOG_WARN("Encountered error while finalizing upload session "
                 << sessionId << ". All files have been uploaded and verified, so upload will not be retried");
    }
}

bool Uploader::serviceLetsGoOn() const {
    return m_host.runConfig().running || m_host.requestedState() == SVC_RECONFIGURATING;
}

json::Object Uploader::jRpcReq(const std::string& method, const json::Object& params, bool evenWhenStopping) {
    json::Object req;
    req.setAt("json_rpc", json::Value("2.0"));
    req.setAt("id", json::Value(1));
    req.setAt("method", json::Value(method));
    req.setAt("params", params);
    Inet::PostRequest post(siteUrl() + Inet::InetCfg::DEFAULT_URL_SUFFIX, req);
    // keepGoing would already say false here and cut the call at once, so it is left unset and the
    // short time limit bounds the call instead. In the other case keepGoing lets a state change
    // interrupt it.
    if (evenWhenStopping && !serviceLetsGoOn())
        post.timeLimit = END_WHILE_STOPPING_LIMIT;
    else
        post.keepGoing = [this] { return serviceLetsGoOn(); };
    post.make();
    json::Object reply;
    post.response >> reply;
    return reply;
}

json::Array Uploader::jFiles() const {
    json::Array out;
    for (const auto& f : m_uploaded) {
        json::Object o;
        o.setAt("name", json::Value(f.first));
        o.setAt("sz", json::Value(f.second.size));
        o.setAt("sha1", json::Value(f.second.sha1));
        out.push_back(o);
    }
    return out;
}
