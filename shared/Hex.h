#pragma once

#include <cstddef>
#include <string>

namespace hex {

// Takes: `len` bytes at `data` (null allowed when len is 0).  Returns: two
// lower-case hexadecimal digits per byte, without separators.
inline std::string encode(const void* data, size_t len) {
    static const char DIGITS[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        out += DIGITS[p[i] >> 4];
        out += DIGITS[p[i] & 15];
    }
    return out;
}

}  // namespace hex
