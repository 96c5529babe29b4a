/*
 * Backs the JSON handles with jansson: checked reads, copying before a change, and conversion to
 * and from text. Both text directions pass through C++ streams, with small callbacks feeding
 * jansson's parser and carrying its output, so byte ranges and strings are first wrapped in a
 * stream. Indentation and key order travel in two words stored in the output stream, not as
 * arguments. A change first makes the held container unshared, then hands jansson a reference of
 * its own to the new value.
 */
#include "zjson.h"

#include <cstdint>
#include <sstream>

namespace json {

// Taken in this order when the library is loaded.
const int setOStreamIdent::g_FormatIdx = std::ios_base::xalloc();
const int m_gOStreamSortedIdx = std::ios_base::xalloc();

// json_null() is a static singleton: nothing to release at exit.
const Value Value::NULL_VALUE = Value::adopt(json_null());

namespace {

// A read-only stream buffer over caller's bytes, so parsing a large
// document does not copy it first.
class MemInBuf : public std::streambuf {
public:
    MemInBuf(const char* data, size_t len) {
        char* p = const_cast<char*>(data); // only ever read
        // The whole range is the get area and nothing refills it, so the end of the bytes reads as
        // end of input.
        setg(p, p, p + len);
    }
};

int dumpToStream(const char* buffer, size_t size, void* data) {
    static_cast<std::ostream*>(data)->write(buffer, static_cast<std::streamsize>(size));
    return 0;
}

size_t loadFromStream(void* buffer, size_t buflen, void* data) {
    auto& is = *static_cast<std::istream*>(data);
    is.read(static_cast<char*>(buffer), static_cast<std::streamsize>(buflen));
    // A short last read sets the fail bit although bytes arrived, so the count is looked at before
    // the state. With a 1024-byte buffer, 1500 bytes give 1024, then 476, then 0.
    const std::streamsize n = is.gcount();
    if (n > 0)
        return static_cast<size_t>(n);
    if (is.eof())
        return 0;
    return static_cast<size_t>(-1);
}

const char* typeName(const json_t* p) {
    if (!p)
        return "empty";
    switch (json_typeof(p)) {
    case JSON_OBJECT: return "object";
    case JSON_ARRAY: return "array";
    case JSON_STRING: return "string";
    case JSON_INTEGER: return "integer";
    case JSON_REAL: return "float";
    case JSON_TRUE:
    case JSON_FALSE: return "boolean";
    case JSON_NULL: return "null";
    }
    return "unknown";
}

} // namespace

Value::~Value() {
    detail::decref(m_p);
}

std::string Value::type2String() const {
    return typeName(m_p);
}

void Value::onCastErr(const std::string& expected) const {
    throw Exc("JSON error: Wrong type: " + type2String() + ". Expected type: " + expected);
}

json_int_t Value::asInt() const {
    // The macro is false for a null pointer too, so an absent handle ends in the exception, with
    // "empty" as its type.
    if (!json_is_integer(m_p))
        onCastErr("integer");
    return json_integer_value(m_p);
}

const char* Value::c_str() const {
    if (!json_is_string(m_p))
        onCastErr("string");
    return json_string_value(m_p);
}

std::string Value::asStringSafe() const {
    const char* s = json_string_value(m_p); // null for every other type
    return s ? std::string(s) : std::string();
}

void Value::dump(std::ostream& os) const {
    if (!m_p) {
        os << "#absent#";
        return;
    }
    switch (json_typeof(m_p)) {
    case JSON_OBJECT:
    case JSON_ARRAY: os << static_cast<const json_t*>(m_p); break;
    case JSON_STRING: os << '"' << json_string_value(m_p) << '"'; break;
    case JSON_INTEGER: os << json_integer_value(m_p); break;
    case JSON_REAL: os << json_real_value(m_p); break;
    case JSON_TRUE: os << "true"; break;
    case JSON_FALSE: os << "false"; break;
    case JSON_NULL: os << "null"; break;
    }
}

void Value::detach(const std::string& failText) {
    if (!m_p)
        return;
    const size_t count = detail::refcount(m_p);
    // A count of 1 is this handle's own reference, so nobody else can see the change.
    if (count <= 1 || count == detail::STATIC_REFCOUNT)
        return;
    // The copy is shallow: members stay shared with the old container. With two handles on one
    // array (count 2), the changing one moves to the copy and the other keeps the old array at
    // count 1.
    json_t* copy = json_copy(m_p);
    if (!copy)
        throw Exc(failText);
    // Released only once the copy exists, so a failed copy leaves the handle as it was.
    detail::decref(m_p);
    m_p = copy;
}

void Object::setAt(const char* key, const Value& value) {
    const std::string failText = std::string("JSON error: object element can not be set. Key: ") +
                                 (key ? key : "") + ". New value type: " + value.type2String();
    // Does nothing for an absent handle; the call below then refuses the null target, as it does a
    // null key or value, and the same text is thrown.
    detach(failText);
    // jansson takes the reference even when it refuses.
    if (json_object_set_new_nocheck(m_p, key, detail::incref(value.m_p)) != 0)
        throw Exc(failText);
}

std::vector<std::string> Object::keys() const {
    std::vector<std::string> out;
    out.reserve(json_object_size(m_p));
    const char* key;
    json_t* member;
    json_object_foreach(m_p, key, member) {
        (void)member;
        // The key points into the object's own memory, so the name is copied out.
        out.emplace_back(key);
    }
    return out;
}

void Array::push_back(const Value& value) {
    const std::string failText = "JSON error: array element can not be appended. Size: " +
                                 std::to_string(json_array_size(m_p)) +
                                 ". New value type: " + value.type2String();
    detach(failText);
    // As in setAt, the call consumes the added reference whether or not it succeeds, so no release
    // follows a failure.
    if (json_array_append_new(m_p, detail::incref(value.m_p)) != 0)
        throw Exc(failText);
}

std::ostream& operator<<(std::ostream& os, const setOStreamIdent& manip) {
    // The word stays set for all later JSON output on this stream, until another manipulator
    // changes it.
    os.iword(setOStreamIdent::g_FormatIdx) = manip.ident;
    return os;
}

std::string Exc::textWithoutInput() const {
    if (!m_parseFailure)
        return what();
    return "JSON error: Deserialization failure: invalid JSON at line " + std::to_string(m_line) + ", column " +
           std::to_string(m_column);
}

std::ostream& operator<<(std::ostream& os, const json_t* value) {
    if (os.bad() || os.fail())
        throw Exc("JSON error: Output stream is not in a good state. Check permissions.");
    const auto indent = static_cast<uint32_t>(os.iword(setOStreamIdent::g_FormatIdx));
    // JSON_INDENT keeps only the low five bits, so useful indents are 1 to 31; 32 would become 0
    // and give one line with spaces after the separators.
    size_t flags = indent != 0 ? JSON_INDENT(indent) : JSON_COMPACT;
    if (os.iword(m_gOStreamSortedIdx) == 1)
        flags |= JSON_SORT_KEYS;
    // Without JSON_ENCODE_ANY jansson accepts only an object or array at the top, which is why
    // dump() writes scalars itself.
    if (json_dump_callback(value, dumpToStream, &os, flags) != 0)
        throw Exc("JSON error: Serialization failed.");
    return os;
}

std::ostream& operator<<(std::ostream& os, const Array& value) {
    return os << static_cast<const json_t*>(value.m_p);
}

std::ostream& operator<<(std::ostream& os, const Object& value) {
    return os << static_cast<const json_t*>(value.m_p);
}

std::istream& operator>>(std::istream& is, json_t*& value) {
    // Checked before the release below, so a stream that is not good leaves the old value in
    // place.
    if (!is.good())
        throw Exc("JSON error: Input stream is not in a good state. Check existence and permissions.");
    detail::decref(value);
    // Cleared at once, so that a failure below cannot leave the handle with a pointer it has
    // already released.
    value = nullptr;
    json_error_t err;
    // With no flags set, a repeated key is accepted and its last value wins.
    value = json_load_callback(loadFromStream, &is, 0, &err);
    if (!value)
        throw Exc(std::string("JSON error: Deserialization failure: ") + err.text, err.line, err.column);
    // The parser reads up to end of input, which leaves the stream's eof and fail bits set even on
    // success; failure shows by exception, not by testing the stream.
    return is;
}

std::istream& operator>>(std::istream& is, Array& value) {
    is >> value.m_p;
    if (!json_is_array(value.m_p))
        throw Exc("JSON error: Deserialization failure: Expecting array but deserialized " +
                  value.type2String());
    return is;
}

std::istream& operator>>(std::istream& is, Object& value) {
    is >> value.m_p;
    // Thrown without a position, so it does not count as a parse failure.
    if (!json_is_object(value.m_p))
        throw Exc("JSON error: Deserialization failure: Expecting object but deserialized " +
                  value.type2String());
    return is;
}

namespace {

// An empty text gives an empty container; anything else must parse as one.
template <class Container>
Container parseContainer(const char* data, size_t len) {
    Container out;
    // The parser would refuse empty text, hence the early return; a single space has length 1 and
    // does fail.
    if (len == 0)
        return out;
    MemInBuf buf(data, len);
    std::istream is(&buf);
    is >> out;
    return out;
}

}  // namespace

Object strToObject(const char* data, size_t len) {
    return parseContainer<Object>(data, len);
}

Array strToArray(const char* data, size_t len) {
    return parseContainer<Array>(data, len);
}

template <class T>
std::string jsonToString(const T& doc, bool sortKeys) {
    // A fresh stream for each call keeps the sort request from reaching any other output.
    std::ostringstream os;
    if (sortKeys)
        os.iword(m_gOStreamSortedIdx) = 1;
    os << doc;
    return os.str();
}

// The template's body is visible only here, so another document type needs its own instantiation
// beside these.
template std::string jsonToString<Object>(const Object&, bool);
template std::string jsonToString<Array>(const Array&, bool);

} // namespace json
