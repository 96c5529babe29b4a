/*
 * Checks, repairs and shortens UTF-8 text, with wellFormedAt as the single judge of what a
 * sequence is. lossy and escaped go through walk, which splits the text into good and bad runs;
 * isValid, cut and cutEnd step along it themselves. Each step moves at least one byte, so the
 * loops end on any input.
 */
#include "Utf8.h"

#include "Hex.h"

namespace utf8 {

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Hands each well-formed sequence to `good(offset, length)` and each
// maximal ill-formed subpart to `bad(offset, length)`, in order.
template <class Good, class Bad>
void walk(const std::string& text, Good good, Bad bad) {
    size_t i = 0;
    while (i < text.size()) {
        size_t badLen = 0;
        const size_t len = wellFormedAt(text, i, &badLen);
        if (len) {
            good(i, len);
            i += len;
        } else {
            bad(i, badLen);
            i += badLen;
        }
    }
}

}  // namespace

size_t wellFormedAt(const std::string& text, size_t i, size_t* badLen) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return 1;
    size_t len;
    // Narrowing the second byte is enough to shut out the forbidden forms; later bytes may be any
    // continuation byte.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0)
            lo = 0xA0;  // overlong
        else if (lead == 0xED)
            hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0)
            lo = 0x90;  // overlong
        else if (lead == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        // Reached by 80 to C1 and F5 to FF, none of which can begin a sequence.
        if (badLen)
            *badLen = 1;
        return 0;
    }
    // n counts the bytes accepted so far. For E2 82 41 the lead asks for 3, 82 fits and 41 does
    // not, so n stops at 2 and badLen is 2; the 41 is then judged afresh. Text that ends early
    // stops the same way.
    size_t n = 1;
    for (; n < len && i + n < text.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(text[i + n]);
        if (n == 1 ? (c < lo || c > hi) : !isCont(c))
            break;
    }
    if (n == len)
        return len;
    if (badLen)
        *badLen = n;
    return 0;
}

bool isValid(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = wellFormedAt(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string lossy(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    walk(
        text, [&](size_t at, size_t n) { out.append(text, at, n); }, [&](size_t, size_t) { out += REPLACEMENT; });
    return out;
}

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // E2 82 41 comes out as \xe2\x82A: the bad run is written byte by byte, the good one copied.
    walk(
        text, [&](size_t at, size_t n) { out.append(text, at, n); },
        [&](size_t at, size_t n) {
            for (size_t k = at; k < at + n; ++k)
                out += "\\x" + hex::encode(&text[k], 1);
        });
    return out;
}

std::string cut(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = wellFormedAt(text, i);
        // A bad byte counts alone, so a cut may fall within an ill-formed run but not within a
        // character. For 61 C3 A9 and maxBytes 2, the step from 1 would reach 3, so only the 61
        // stays.
        const size_t step = n ? n : 1;
        if (i + step > maxBytes)
            break;
        i += step;
    }
    return text.substr(0, i);
}

std::string cutEnd(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // Only a byte 10xxxxxx can lie inside a sequence, which starts at most
    // three bytes before it: the walk starts at a byte no sequence that
    // reaches the end part holds inside.
    const size_t from = text.size() - maxBytes;
    // For E2 82 AC 61 and maxBytes 2, from is 2; going back reaches the E2 at 0, and the walk then
    // jumps to 3, leaving the 61. With maxBytes 0, text[i] is the string's ending zero, so nothing
    // moves and the result is empty.
    size_t i = from;
    for (size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++back)
        --i;
    while (i < from) {
        const size_t n = wellFormedAt(text, i);
        i += n ? n : 1;
    }
    return text.substr(i);
}

}  // namespace utf8
