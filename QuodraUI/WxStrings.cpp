#include "WxStrings.h"

#include <codecvt>
#include <locale>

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

}  // namespace

std::string utf8Lossy(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t len = wellFormedAt(text, i, bad);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            out += REPLACEMENT;
            i += bad;
        }
    }
    return out;
}

std::string utf8Escaped(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t len = wellFormedAt(text, i, bad);
        if (len) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        for (const size_t end = i + bad; i < end; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

wxString utf8ToWxS(const std::string& text) {
    const std::string clean = utf8Lossy(text);
    return wxString::FromUTF8(clean.data(), clean.size());
}
