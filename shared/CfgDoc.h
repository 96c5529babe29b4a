#pragma once

#include <string>

#include "zjson.h"

// The settings file leaves out empty texts and false flags: an absent member
// reads back as empty or false, and the file stays short.
namespace cfgdoc {

// Sets `key` to `text` unless `text` is empty.
inline void writeStr(json::Object& doc, const char* key, std::string const& text) {
    if (!text.empty())
        doc.setAt(key, json::Value(text));
}

// Sets `key` to true when `flag` holds.
inline void writeFlag(json::Object& doc, const char* key, bool flag) {
    if (flag)
        doc.setAt(key, json::Value(true));
}

}  // namespace cfgdoc
