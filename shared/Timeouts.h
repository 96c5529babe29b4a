#pragma once

#include <cstdint>

#include "zjson.h"

namespace Ipc {

// The five time-outs of the IPC client in seconds, indexed by what a
// command's reqTimeoutId() returns.  A plain value, copied into every proxy.
// No value is ever 0: 0 stands for that value's default.
class Timeouts {
public:
    enum Id : int {
        CONNECT = 0,  // resolving and connecting to the service
        PING = 1,     // each transfer step of a ping
        DEFAULT = 2,  // each transfer step of an ordinary command
        WEB = 3,      // each step of a command that waits for the server
        FILE = 4,     // each step of a file drop
        COUNT = 5
    };

    // The defaults {7, 5, 17, 61, 71}, in index order.
    static const uint32_t DEF_VALS[COUNT];

    uint32_t connectSecs;
    uint32_t pingSecs;
    uint32_t defaultSecs;
    uint32_t webSecs;
    uint32_t fileSecs;

    // The five defaults.
    Timeouts();

    // Takes the five values in index order; each 0 becomes its default.
    Timeouts(unsigned connect, unsigned ping, unsigned dflt, unsigned web, unsigned file);

    // Takes an object with the optional integer members "connect", "ping",
    // "default", "web" and "file"; a missing member keeps its default, an
    // integer gives its low 32 bits, 0 becomes the default.  Throws json::Exc
    // ("JSON error: Wrong type: <type>. Expected type: integer") for a member
    // of any other type.
    explicit Timeouts(const json::Object& doc);

    Timeouts(const Timeouts&) = default;
    Timeouts(Timeouts&&) = default;
    Timeouts& operator=(const Timeouts&) = default;
    Timeouts& operator=(Timeouts&&) = default;

    // Replaces each 0 by its default.
    void fix0s();

    // Returns: a new object holding only the values that differ from their
    // defaults (the defaults give an empty object).
    json::Object serialize() const;

    // Returns: the value at `id` (0 to 4).  Throws std::out_of_range for any
    // other index.
    uint32_t at(int id) const;

    // Returns: the JSON key of index `id` (0 to 4).  Throws std::out_of_range
    // for any other index.
    static const char* key(int id);

    friend bool operator==(const Timeouts& a, const Timeouts& b) {
        for (int i = 0; i < COUNT; ++i)
            if (a.at(i) != b.at(i))
                return false;
        return true;
    }
    friend bool operator!=(const Timeouts& a, const Timeouts& b) { return !(a == b); }

private:
    uint32_t& ref(int id);
};

} // namespace Ipc
