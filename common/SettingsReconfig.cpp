#include "Settings.h"

#include "Service.h"

namespace {

void add2OutReconfMsg(std::string& out, std::string const& item) {
    if (out.empty())
        out = "Reconfigured settings: " + item;
    else
        out += "; " + item;
}

// A present member must be a text; absent gives false.
bool readText(json::Object const& jReconf, const char* key, std::string& text) {
    json::Value v = jReconf[key];
    if (v.isAbsent())
        return false;
    text = v.c_str();
    return true;
}

// Takes `value` when it differs from `setting`, naming the change in `out`.
template <class T>
void takeIfChanged(T& setting, const T& value, std::string& out, const char* what) {
    if (value != setting) {
        setting = value;
        add2OutReconfMsg(out, what);
    }
}

}  // namespace

std::string Settings::reconfig(json::Object const& jReconf, long long* pStop) {
    std::string out;

    // Every accepted type must be a text before the list is taken over: one
    // element of another type would make every later acceptance test throw.
    json::Value jAccept = jReconf["accept_xtn"];
    bool takeAccept = jAccept.isArray() && jAccept.size() > 0;
    if (takeAccept) {
        for (size_t i = 0; i < jAccept.size(); ++i) {
            json::Value ext = jAccept.asArray().at(i);
            if (!ext.isString())
                ext.onCastErr("string");
        }
    }

    std::string account;
    if (readText(jReconf, "account", account))
        takeIfChanged(accountId, account, out, "account");

    json::Value v = jReconf["enable_logging"];
    if (!v.isAbsent())
        takeIfChanged(enableLogging, v.asBool(), out, "extra logging");

    v = jReconf["enable_remote_clients"];
    if (!v.isAbsent())
        takeIfChanged(allowRemoteConfig, v.asBool(), out, "configuration from remote clients");

    // The threshold itself, not the stored form (threshold minus 10).
    v = jReconf["zip_min_files"];
    if (!v.isAbsent())
        takeIfChanged(minFilesToZip, static_cast<uint32_t>(v.asInt()), out, "zip min files");

    v = jReconf["backup_expire_secs"];
    if (!v.isAbsent())
        takeIfChanged(backupExpireSecs, static_cast<uint32_t>(v.asInt()), out, "backup");

    v = jReconf["secondary_site"];
    if (v.isString() && !v.asStringSafe().empty()) {
        // The stored form of a site: scheme and final slash as the settings
        // file would have them, so a site sent twice is no change.
        Inet::InetCfg site(inetCfg);
        site.srvURL2 = v.asStringSafe();
        site.fix();
        takeIfChanged(inetCfg.srvURL2, site.srvURL2, out, "alternative server address");
    }

    if (takeAccept && jAccept != srvFileExts.jExts) {
        srvFileExts = jAccept.asArray();
        add2OutReconfMsg(out, "accepted file types");
    }

    bool resetReg = jReconf["reset_registration"].isTrue();
    if (resetReg) {
        nodeId = 0;
        keyId = 0;
        publicKey.clear();
        add2OutReconfMsg(out, "registration information reset");
    }

    if (pStop) {
        json::Value jStop = jReconf["service_stop"];
        if (!jStop.isAbsent() || resetReg) {
            long long stop = jStop.isInteger() ? jStop.asInt() : 0;
            *pStop = stop;
            if (stop < 0)
                add2OutReconfMsg(out, "requested " + Service::TERM4SVC + " suspension!");
            else if (!jStop.isAbsent())
                add2OutReconfMsg(out, "requested " + Service::TERM4SVC + " pause for " + std::to_string(stop) + "s");
            else
                out += " (service reset)";
        }
    }

    return out;
}
