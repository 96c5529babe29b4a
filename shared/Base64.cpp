/*
 * Converts bytes to Base64 text and back. Both directions work on groups of 24 bits, seen as three
 * bytes on one side and four 6-bit values on the other, with a shorter last group handled after
 * the main loop. The two tables are each other's inverse and must be changed together.
 */
#include "Base64.h"

#include <cstring>

namespace base64 {

// 64 characters and the terminating zero.
const char enctab[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char dectab[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 255, 255, 255,
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

std::string encode(const void* data, unsigned long len) {
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::string out;
    // Exactly the final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((len + 2) / 3 * 4);
    unsigned long i = 0;
    for (; i + 3 <= len; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        unsigned long v = (unsigned long)in[i] << 16 | (unsigned long)in[i + 1] << 8 | in[i + 2];
        out += enctab[(v >> 18) & 63];
        out += enctab[(v >> 12) & 63];
        out += enctab[(v >> 6) & 63];
        out += enctab[v & 63];
    }
    // One byte left fills two characters, the low four bits of the second being zero: "M" gives
    // "TQ==". Two bytes fill three: "Ma" gives "TWE=".
    if (len - i == 1) {
        unsigned long v = (unsigned long)in[i] << 16;
        out += enctab[(v >> 18) & 63];
        out += enctab[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        unsigned long v = (unsigned long)in[i] << 16 | (unsigned long)in[i + 1] << 8;
        out += enctab[(v >> 18) & 63];
        out += enctab[(v >> 12) & 63];
        out += enctab[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

MemBuffer<> decode(const char* text, unsigned long len) {
    if (len == static_cast<unsigned long>(-1))
        len = text ? std::strlen(text) : 0;
    // Room for every full group plus a partial one: 7 characters get 6 bytes and yield at most 5.
    // The true count goes into `len` at the end.
    MemBuffer<> out(len / 4 * 3 + 3);
    unsigned char* dst = out.get();
    size_t produced = 0;
    unsigned long group = 0;
    int values = 0;
    for (unsigned long i = 0; i < len; ++i) {
        // Unsigned, so that bytes from 128 up do not become negative table indexes.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=' || c == 0)
            break;
        unsigned char v = dectab[c];
        if (v == 255)
            continue;
        group = group << 6 | v;
        if (++values == 4) {
            dst[produced++] = static_cast<unsigned char>(group >> 16);
            dst[produced++] = static_cast<unsigned char>(group >> 8);
            dst[produced++] = static_cast<unsigned char>(group);
            group = 0;
            values = 0;
        }
    }
    // Two values hold 12 bits, of which the lowest 4 are filler: "TQ" is 19 and 16, together 1232,
    // and 1232 >> 4 is 77, "M". Three values hold 18 bits with 2 of filler. One value alone is
    // less than a byte and is dropped.
    if (values == 2) {
        dst[produced++] = static_cast<unsigned char>(group >> 4);
    } else if (values == 3) {
        dst[produced++] = static_cast<unsigned char>(group >> 10);
        dst[produced++] = static_cast<unsigned char>(group >> 2);
    }
    out.len = produced;
    return out;
}

}  // namespace base64
