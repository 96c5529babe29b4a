#pragma once

#include <string>

#include <tinyxml.h>

namespace Xml {

// Returns: true when `text` holds an ampersand, less-than or greater-than
// sign, double quote or apostrophe.
bool HasSpecialCharacters(const std::string& text);

// Returns: `text` with each of the five special characters replaced by its
// entity ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;"); other bytes as they
// are.
std::string ReplaceSpecialCharacters(const std::string& text);

// Returns: `text` with each of the five entities above turned back into its
// character, in one pass (the result is never decoded again); any other
// entity and a lone ampersand stay as they are.
std::string RestoreSpecialCharacters(const std::string& text);

// Appends to `parent` a child element `name` holding `value` unchanged as
// its only text.  A value with special characters is written as a CDATA
// section, unless it holds "]]>", which no CDATA section can carry: then it
// is a plain text node, escaped when printed.
void AddStrElement(TiXmlElement& parent, const std::string& name, const std::string& value);

// Appends to `parent` a child element `name` holding the decimal form of
// `value` as plain text.
void AddNumElement(TiXmlElement& parent, const std::string& name, int value);

// Sets the attribute `name` of `elem` to the decimal form of `value`,
// replacing one of that name.
void SetAttribute(TiXmlElement& elem, const std::string& name, long long value);
void SetAttribute(TiXmlElement& elem, const std::string& name, unsigned long long value);
void SetAttribute(TiXmlElement& elem, const std::string& name, unsigned long value);
void SetAttribute(TiXmlElement& elem, const char* name, unsigned long value);

// Returns: the text of the attribute `name` of `elem`, null when it has
// none.  When `out` is not null it receives the text's number as a standard
// input stream reads it (leading blanks skipped, reading stops at the first
// character that does not fit, no number: 0, out of range: the type's
// limit), or 0 when the attribute is missing.
const std::string* Attribute(const TiXmlElement& elem, const std::string& name, long long* out);
const std::string* Attribute(const TiXmlElement& elem, const std::string& name, unsigned long long* out);
const std::string* Attribute(const TiXmlElement& elem, const std::string& name, unsigned long* out);

}  // namespace Xml
