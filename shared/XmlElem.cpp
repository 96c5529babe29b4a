/*
 * Helpers around TinyXML for text and numbers in elements and attributes. Element values are
 * stored raw, as CDATA or plain text, and escaping is left to TinyXML's printing, so they must not
 * go through ReplaceSpecialCharacters first. That function and RestoreSpecialCharacters form a
 * separate pair that undo each other. The number overloads share setNumber and readNumber.
 */
#include "XmlElem.h"

#include <memory>
#include <sstream>
#include <unordered_map>

namespace Xml {

namespace {

const char* const INS_AMP = "&amp;";
const char* const INS_LT = "&lt;";
const char* const INS_GT = "&gt;";
const char* const INS_QUO = "&quot;";
const char* const INS_APOS = "&apos;";

// Must list the same characters as the map below and the switch in ReplaceSpecialCharacters.
const char ALL_SPECIAL[] = "&<>\"'";

const std::unordered_map<std::string, char> g_mapReplacedToOriginal = {
    {INS_AMP, '&'}, {INS_LT, '<'}, {INS_GT, '>'}, {INS_QUO, '"'}, {INS_APOS, '\''},
};

const char* CDATA_END = "]]>";

template <class T>
void setNumber(TiXmlElement& elem, const std::string& name, T value) {
    elem.SetAttribute(name, std::to_string(value));
}

// A result of 0 in *out can mean a missing attribute, a text without a number or a real 0; only
// the first returns null.
template <class T>
const std::string* readNumber(const TiXmlElement& elem, const std::string& name, T* out) {
    const std::string* text = elem.Attribute(name);
    if (out) {
        *out = 0;
        if (text) {
            std::istringstream in(*text);
            in >> *out;
        }
    }
    return text;
}

// Appends a child element holding one text node; the parent owns both.
void addTextElement(TiXmlElement& parent, const std::string& name, const std::string& value, bool cdata) {
    // The smart pointers free the nodes if a later allocation throws; LinkEndChild takes
    // ownership, hence the release() calls.
    std::unique_ptr<TiXmlElement> elem(new TiXmlElement(name));
    std::unique_ptr<TiXmlText> text(new TiXmlText(value));
    text->SetCDATA(cdata);
    elem->LinkEndChild(text.release());
    parent.LinkEndChild(elem.release());
}

}  // namespace

bool HasSpecialCharacters(const std::string& text) {
    return text.find_first_of(ALL_SPECIAL) != std::string::npos;
}

// Ampersands of existing entities are replaced too: "&lt;" becomes "&amp;lt;", so a second call
// escapes again.
std::string ReplaceSpecialCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += INS_AMP; break;
        case '<': out += INS_LT; break;
        case '>': out += INS_GT; break;
        case '"': out += INS_QUO; break;
        case '\'': out += INS_APOS; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string RestoreSpecialCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    // Everything before p has been handled and is in out. "&amp;lt;" gives '&' and sets p to 5,
    // then "lt;" is copied, so the result "&lt;" is not decoded further.
    for (;;) {
        size_t amp = text.find('&', p);
        if (amp == std::string::npos) {
            out.append(text, p, std::string::npos);
            return out;
        }
        size_t semi = text.find(';', amp + 1);
        if (semi != std::string::npos) {
            auto it = g_mapReplacedToOriginal.find(text.substr(amp, semi - amp + 1));
            if (it != g_mapReplacedToOriginal.end()) {
                out.append(text, p, amp - p);
                out += it->second;
                p = semi + 1;
                continue;
            }
        }
        // Only the ampersand is passed over, not the text up to the semicolon. In "a & b &lt;" the
        // first try looks up "& b &lt;" and fails; going on right after the first ampersand still
        // finds "&lt;".
        out.append(text, p, amp + 1 - p);
        p = amp + 1;
    }
}

void AddStrElement(TiXmlElement& parent, const std::string& name, const std::string& value) {
    // "a<b" becomes CDATA and "abc" plain text; "a]]>b" has a special character but would end the
    // section early, so it stays plain.
    bool cdata = HasSpecialCharacters(value) && value.find(CDATA_END) == std::string::npos;
    addTextElement(parent, name, value, cdata);
}

// Digits and a minus sign need no CDATA.
void AddNumElement(TiXmlElement& parent, const std::string& name, int value) {
    addTextElement(parent, name, std::to_string(value), false);
}

void SetAttribute(TiXmlElement& elem, const std::string& name, long long value) {
    setNumber(elem, name, value);
}

void SetAttribute(TiXmlElement& elem, const std::string& name, unsigned long long value) {
    setNumber(elem, name, value);
}

void SetAttribute(TiXmlElement& elem, const std::string& name, unsigned long value) {
    setNumber(elem, name, value);
}

// TinyXML copies the text, so the temporary string need only last for the call.
void SetAttribute(TiXmlElement& elem, const char* name, unsigned long value) {
    elem.SetAttribute(name, std::to_string(value).c_str());
}

const std::string* Attribute(const TiXmlElement& elem, const std::string& name, long long* out) {
    return readNumber(elem, name, out);
}

const std::string* Attribute(const TiXmlElement& elem, const std::string& name, unsigned long long* out) {
    return readNumber(elem, name, out);
}

const std::string* Attribute(const TiXmlElement& elem, const std::string& name, unsigned long* out) {
    return readNumber(elem, name, out);
}

}  // namespace Xml
