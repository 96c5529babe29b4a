#pragma once

// The desktop client's own connection settings: where the upload service
// listens, the IPC time-outs and whether tracing starts with the client.
// Their file is the client executable's "<stem>Config.json" in the system
// configuration folder (/etc/Velmo, inside $QUODRA_ROOT when that is set),
// with the older per-user "ClientConfig.json" in $HOME/.config/Velmo read
// when the standard file cannot be opened.  The file holds only the values
// that differ from the defaults.

#include <string>

#include "Timeouts.h"
#include "zjson.h"

class ClientSettings {
public:
    // "localhost".
    static const std::string LOCALHOST;

    std::string svcHost;   // UTF-8; default LOCALHOST
    std::string svcPort;   // decimal text, handed to the proxy as it is; default "45654"
    Ipc::Timeouts timeouts;
    bool preInitTrace = false;  // trace logging from the client's start on

    // The defaults.
    ClientSettings();

    // The defaults, then the settings file; the flag is not consulted.  A
    // file that cannot be opened or parsed gives the defaults; a value of
    // the wrong type gives all defaults and a warning line.  Never throws
    // over the file's content.
    explicit ClientSettings(bool load);

    // Returns: the process-wide settings, loaded on first use (thread-safe).
    // In a client run they are first used while the application object is
    // built, and afterwards read and written on the GUI thread only.
    static ClientSettings& inst();

    // Returns: a new object holding, in this order, "svcHost" (unless empty
    // or LOCALHOST), "svcPort" (unless empty or "45654"), "preInitTrace"
    // (only when true) and "timeouts" (only the values that differ from
    // their defaults, and only when one does).
    // Throws: json::Exc when a member cannot be set.
    json::Object serializeToJ() const;

    // Reads a settings file's object: "svcHost" a string or else empty, and
    // empty becomes LOCALHOST; "svcPort" a string, kept when absent;
    // "preInitTrace" true only for JSON true; "timeouts" kept when absent,
    // an object read by Ipc::Timeouts, any other type the defaults.
    // Throws: json::Exc for a "svcPort" that is not a string or a time-out
    // that is not an integer; nothing is changed then.
    void deserializeFromJ(const json::Object& obj);

    // Writes serializeToJ() to the standard file; when that write creates
    // the file, the older per-user file is removed.  Returns: true when
    // written; false after an error line.  Never throws.
    bool save() const;

    // Host, port, trace flag and the five time-outs are equal.
    friend bool operator==(const ClientSettings& a, const ClientSettings& b) {
        return a.svcHost == b.svcHost && a.svcPort == b.svcPort && a.preInitTrace == b.preInitTrace &&
               a.timeouts == b.timeouts;
    }
    friend bool operator!=(const ClientSettings& a, const ClientSettings& b) { return !(a == b); }
};
