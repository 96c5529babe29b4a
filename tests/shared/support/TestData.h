#pragma once

// Small inputs and digests the tests share: reproducible random bytes, the
// SHA-1 of a text by the library's own portable digest, and JSON objects
// and arrays parsed from and written to texts.

#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Sha1.h"
#include "zjson.h"

namespace qdtest {

// `n` bytes from a generator seeded with `seed`: the same each run.
inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// `n` files named "page<i>.pdf" (a folder's contents: name, then bytes),
// the i-th of `size` bytes from randomBytes() seeded with `firstSeed + i`.
inline std::vector<std::pair<std::string, std::string>> pdfPages(int n, size_t size, unsigned firstSeed) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < n; ++i)
        files.emplace_back("page" + std::to_string(i) + ".pdf", randomBytes(size, firstSeed + unsigned(i)));
    return files;
}

// The SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
inline std::string sha1Of(const std::string& bytes) {
    Encrypt::sha1 h;
    h.addData(bytes.data(), bytes.size());
    h.finalize();
    return h.strValue(0);
}

// Throws json::Exc when `text` is not a JSON object.
inline json::Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// The compact JSON text of `doc`, its keys in their own order.
inline std::string compact(const json::Object& doc) {
    return json::jsonToString(doc, false);
}

// The members whose values differ between two documents, in the order of
// `after`, then those `after` lacks as "<name> (gone)".
inline std::vector<std::string> changedKeys(const json::Object& before, const json::Object& after) {
    std::vector<std::string> changed;
    for (const std::string& k : after.keys())
        if (before[k] != after[k])
            changed.push_back(k);
    for (const std::string& k : before.keys())
        if (after[k].isAbsent())
            changed.push_back(k + " (gone)");
    return changed;
}

// Throws json::Exc when `text` is not a JSON array.
inline json::Array arrayOf(const std::string& text) {
    return json::strToArray(text.data(), text.size());
}

// The JSON text of `a` as the library writes it to a stream.
inline std::string jsonText(const json::Array& a) {
    std::ostringstream os;
    os << a;
    return os.str();
}

}  // namespace qdtest
