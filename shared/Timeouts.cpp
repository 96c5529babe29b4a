/*
 * Keeps five values in named fields but reaches them by index through ref(), whose switch ties an
 * index to its field; loading and saving are loops over that index. DEF_VALS, KEYS and the switch
 * must therefore agree on the order. The constructors that take outside values end in fix0s(),
 * which turns a 0 into its default.
 */
#include "Timeouts.h"

#include <stdexcept>

namespace Ipc {

const uint32_t Timeouts::DEF_VALS[Timeouts::COUNT] = {7, 5, 17, 61, 71};

namespace {
const char* const KEYS[Timeouts::COUNT] = {"connect", "ping", "default", "web", "file"};
}

Timeouts::Timeouts()
    : connectSecs(DEF_VALS[CONNECT]),
      pingSecs(DEF_VALS[PING]),
      defaultSecs(DEF_VALS[DEFAULT]),
      webSecs(DEF_VALS[WEB]),
      fileSecs(DEF_VALS[FILE]) {}

Timeouts::Timeouts(unsigned connect, unsigned ping, unsigned dflt, unsigned web, unsigned file)
    : connectSecs(connect), pingSecs(ping), defaultSecs(dflt), webSecs(web), fileSecs(file) {
    fix0s();
}

// Delegating first fills in the defaults, so a key skipped below keeps its own.
Timeouts::Timeouts(const json::Object& doc) : Timeouts() {
    for (int i = 0; i < COUNT; ++i) {
        json::Value v = doc[KEYS[i]];
        if (v.isAbsent())
            continue;
        // asInt() throws the wrong-type error naming "integer".  Only the
        // low 32 bits count: a negative number becomes a very large one.
        ref(i) = static_cast<uint32_t>(v.asInt());
    }
    // Needed after the cut to 32 bits too: 4294967296 has low bits of 0 and ends as the default.
    fix0s();
}

void Timeouts::fix0s() {
    for (int i = 0; i < COUNT; ++i)
        if (ref(i) == 0)
            ref(i) = DEF_VALS[i];
}

json::Object Timeouts::serialize() const {
    json::Object doc;
    // With only web changed, to 30, the result is {"web": 30}, which the JSON constructor turns
    // back into an equal object.
    for (int i = 0; i < COUNT; ++i)
        if (at(i) != DEF_VALS[i])
            doc.setAt(KEYS[i], json::Value(at(i)));
    return doc;
}

uint32_t Timeouts::at(int id) const {
    return const_cast<Timeouts*>(this)->ref(id);
}

const char* Timeouts::key(int id) {
    if (id < 0 || id >= COUNT)
        throw std::out_of_range("Invalid IPC time-out index " + std::to_string(id));
    return KEYS[id];
}

uint32_t& Timeouts::ref(int id) {
    switch (id) {
    case CONNECT: return connectSecs;
    case PING: return pingSecs;
    case DEFAULT: return defaultSecs;
    case WEB: return webSecs;
    case FILE: return fileSecs;
    default: throw std::out_of_range("Invalid IPC time-out index " + std::to_string(id));
    }
}

} // namespace Ipc
