#include "WxStrings.h"

#include <codecvt>
#include <locale>

#include "Hex.h"

void useUtf8Paths() {
    // The locale owns the facet.
    boost::filesystem::path::imbue(std::locale(std::locale::classic(), new std::codecvt_utf8<wchar_t>));
}

wxString path2wxS(const boost::filesystem::path& p) {
    if (p.empty())
        return wxString();
    return wxString(p.wstring());
}

std::string wxS2Str(const wxString& s) {
    const wxScopedCharBuffer utf8 = s.utf8_str();
    const char* data = utf8.data();
    return data ? std::string(data) : std::string();
}

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed sequence that starts at text[i], or 0 when
// none does; `consumed` receives the bytes of the maximal ill-formed subpart
// (at least 1) in that case.
size_t wellFormedAt(const std::string& text, size_t i, size_t& consumed) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead < 0x80)
        return 1;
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
        consumed = 1;
        return 0;
    }
    size_t n = 1;
    for (; n < len && i + n < text.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(text[i + n]);
        const bool ok = n == 1 ? (c >= lo && c <= hi) : isCont(c);
        if (!ok)
            break;
    }
    if (n == len)
        return len;
    consumed = n;
    return 0;
}

// Walks `text` and hands each well-formed run to `good(offset, length)` and
// each ill-formed one to `bad(offset, length)`, in order.
template <class Good, class Bad>
void walkUtf8(const std::string& text, Good good, Bad bad) {
    size_t i = 0;
    while (i < text.size()) {
        size_t badLen = 0;
        const size_t len = wellFormedAt(text, i, badLen);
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

std::string utf8Lossy(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    walkUtf8(
        text, [&](size_t at, size_t n) { out.append(text, at, n); }, [&](size_t, size_t) { out += REPLACEMENT; });
    return out;
}

std::string utf8Escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    walkUtf8(
        text, [&](size_t at, size_t n) { out.append(text, at, n); },
        [&](size_t at, size_t n) {
            for (size_t k = at; k < at + n; ++k)
                out += "\\x" + hex::encode(&text[k], 1);
        });
    return out;
}

wxString utf8ToWxS(const std::string& text) {
    const std::string clean = utf8Lossy(text);
    return wxString::FromUTF8(clean.data(), clean.size());
}
