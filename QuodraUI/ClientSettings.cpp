/*
 * Holds the client's own settings for reaching the service: host, port, early tracing and
 * timeouts. The first call of inst() loads them from the per-user file, and later calls return the
 * same object. save writes back only what differs from the defaults, and deserializeFromJ fills
 * the gaps again, so the two must agree on what a missing key means.
 */
#include "ClientSettings.h"

#include <boost/filesystem/path.hpp>

#include "Log.h"
#include "Platform.h"
#include "Settings.h"

namespace fs = boost::filesystem;

const std::string ClientSettings::LOCALHOST = "localhost";

namespace {

// The per-user file of older clients; no path when no home folder is known.
// Computed once: HOME is read when the process starts.
const fs::path& OLD_CFG_FILE_PATH() {
    static const fs::path p = [] {
        const fs::path& dir = Platform::inst()->userCfgDir();
        return dir.empty() ? fs::path() : dir / "ClientConfig.json";
    }();
    return p;
}

const char* const KEY_HOST = "svcHost";
const char* const KEY_PORT = "svcPort";
const char* const KEY_TRACE = "preInitTrace";
const char* const KEY_TIMEOUTS = "timeouts";

}  // namespace

ClientSettings::ClientSettings() : svcHost(LOCALHOST), svcPort(Settings::IPC_DEFAULT_SVC_PORT_STR()) {}

// The bool is unused and only tells this loading constructor from the default one. A document that
// is not an object counts as empty, which leaves the defaults.
ClientSettings::ClientSettings(bool) : ClientSettings() {
    json::Object doc = Platform::inst()->loadCfg(fs::path(), OLD_CFG_FILE_PATH());
    if (!doc.isObject())
        doc = json::Object();
    try {
        deserializeFromJ(doc);
    } catch (const json::Exc& e) {
        LOG_WARN("Client settings file holds a value of the wrong type; the default client settings are used. "
                 << e.what());
        *this = ClientSettings();
    }
}

ClientSettings& ClientSettings::inst() {
    static ClientSettings settings(true);
    return settings;
}

// With host "localhost", the default port, no tracing and default timeouts the result is an empty
// object. Values left out follow the program's defaults if those change.
json::Object ClientSettings::serializeToJ() const {
    json::Object doc;
    if (!svcHost.empty() && svcHost != LOCALHOST)
        doc.setAt(KEY_HOST, json::Value(svcHost));
    if (!svcPort.empty() && svcPort != Settings::IPC_DEFAULT_SVC_PORT_STR())
        doc.setAt(KEY_PORT, json::Value(svcPort));
    if (preInitTrace)
        doc.setAt(KEY_TRACE, json::Value(true));
    const json::Object t = timeouts.serialize();
    if (t.size() > 0)
        doc.setAt(KEY_TIMEOUTS, t);
    return doc;
}

void ClientSettings::deserializeFromJ(const json::Object& obj) {
    // Built aside, so that a wrong type leaves this object as it was.
    ClientSettings next(*this);

    next.svcHost = obj[KEY_HOST].asStringSafe();
    if (next.svcHost.empty())
        next.svcHost = LOCALHOST;

    // A missing port keeps the present one, whereas a missing host becomes LOCALHOST. The port
    // must be stored as text: the number 8080 is a cast error, "8080" is not.
    const json::Value port = obj[KEY_PORT];
    if (!port.isAbsent()) {
        if (!port.isString())
            port.onCastErr("string");
        next.svcPort = port.asStringSafe();
    }

    next.preInitTrace = obj[KEY_TRACE].isTrue();

    // Missing timeouts keep the present ones; a value that is not an object resets them to the
    // defaults and is no error.
    const json::Value t = obj[KEY_TIMEOUTS];
    if (!t.isAbsent())
        next.timeouts = t.isObject() ? Ipc::Timeouts(t.asObject()) : Ipc::Timeouts();

    *this = std::move(next);
}

// Building the document is inside the try as well, so a standard exception from either step is
// logged and reported as false.
bool ClientSettings::save() const {
    try {
        return Platform::inst()->saveCfg(serializeToJ(), fs::path(), OLD_CFG_FILE_PATH());
    } catch (const std::exception& e) {
        LOG_ERR("Failed to save the client settings. " << e.what());
        return false;
    }
}
