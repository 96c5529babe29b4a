/*
 * Converts between wxString, UTF-8 std::string and boost paths, and sets the encoding that paths
 * use for narrow strings.
 */
#include "WxStrings.h"

#include <codecvt>
#include <locale>

#include "Utf8.h"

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

wxString utf8ToWxS(const std::string& text) {
    // FromUTF8 gives an empty string for invalid input, so bad bytes are dealt with first.
    const std::string clean = utf8::lossy(text);
    return wxString::FromUTF8(clean.data(), clean.size());
}
