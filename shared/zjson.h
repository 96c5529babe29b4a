#pragma once

// Value handles over jansson.  A handle holds one jansson value (or nothing,
// "absent") and shares it by reference count; every change through a handle
// first copies a shared value, so handles behave like values while copies
// stay cheap.  Counts are plain, non-atomic integers: a document is used by
// one thread at a time and is handed over or copied between threads.

#include <cstddef>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <jansson.h>

namespace json {

class Object;
class Array;

// Every failure of the wrapper; what() begins "JSON error: ".  A failure of
// the parser also keeps where in the text it happened: the parser's own
// words quote a piece of the input, which may be a password, so a caller
// reporting a document that does not parse can name the place instead.
class Exc : public std::runtime_error {
public:
    explicit Exc(const std::string& text) : std::runtime_error(text) {}

    // A failure of the parser at `line` (counted from 1) and `column` (the
    // characters read of that line) of the text; -1 when it could not tell.
    Exc(const std::string& text, int line, int column)
        : std::runtime_error(text), m_parseFailure(true), m_line(line), m_column(column) {}

    // True when the parser refused the text (not for the wrong kind of
    // document, nor for a stream that could not be read at all).
    bool isParseFailure() const noexcept { return m_parseFailure; }
    // Where the parser stopped; -1 when not a parse failure or unknown.
    int line() const noexcept { return m_line; }
    int column() const noexcept { return m_column; }

    // Returns: what() with none of the parsed text in it: for a parse
    // failure "JSON error: Deserialization failure: invalid JSON at line <l>,
    // column <c>", for every other failure what() itself (those quote no
    // input).  Never throws but std::bad_alloc.
    std::string textWithoutInput() const;

private:
    bool m_parseFailure = false;
    int m_line = -1;
    int m_column = -1;
};

namespace detail {

// jansson marks its static singletons (true, false, null) with this count;
// they are never counted nor freed.
constexpr size_t STATIC_REFCOUNT = static_cast<size_t>(-1);

// Atomic counting: threads that only read one document (the settings, a
// request's answer) still copy handles of its members at once, and a plain
// ++/-- lost steps (a member freed while in use).  Written out rather than
// jansson's json_incref/json_decref, which count atomically but compare
// the count with the singletons' mark by a plain read, a race of its own;
// and the last release acquires too, so its freeing comes after every other
// thread's use.  Both leave the static singletons alone.
inline json_t* incref(json_t* p) {
    if (p && __atomic_load_n(&p->refcount, __ATOMIC_RELAXED) != STATIC_REFCOUNT)
        __atomic_add_fetch(&p->refcount, 1, __ATOMIC_RELAXED);
    return p;
}

inline void decref(json_t* p) {
    if (p && __atomic_load_n(&p->refcount, __ATOMIC_RELAXED) != STATIC_REFCOUNT &&
        __atomic_sub_fetch(&p->refcount, 1, __ATOMIC_ACQ_REL) == 0)
        json_delete(p);
}

// The count of `p`, read as the counting writes it.
inline size_t refcount(const json_t* p) { return __atomic_load_n(&p->refcount, __ATOMIC_ACQUIRE); }

} // namespace detail

// Handle of any JSON value, or of nothing (absent: what a missing member
// yields).  Object and Array are handles of the very same form.
class Value {
public:
    // JSON null; nothing in the system needs it, it is there for callers
    // that want a present null value.
    static const Value NULL_VALUE;

    // An absent handle.
    Value() noexcept = default;

    // Takes: text, stored as it is (no UTF-8 check; text that is not valid
    // UTF-8 later fails serialisation).  Stops at the first zero byte.
    explicit Value(const char* text) : m_p(json_string_nocheck(text)) {}
    explicit Value(const std::string& text) : Value(text.c_str()) {}

    // Takes: any integer type but bool; stored as a 64-bit signed integer.
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    explicit Value(I number) : m_p(json_integer(static_cast<json_int_t>(number))) {}

    // Takes: exactly a bool (not anything convertible to one, such as a
    // pointer).  Gives JSON true or false.
    template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    explicit Value(B flag) : m_p(flag ? json_true() : json_false()) {}

    Value(const Value& other) noexcept : m_p(detail::incref(other.m_p)) {}
    Value(Value&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }

    Value& operator=(const Value& other) noexcept {
        json_t* p = detail::incref(other.m_p);
        detail::decref(m_p);
        m_p = p;
        return *this;
    }

    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            detail::decref(m_p);
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }

    // Releases this handle's reference; jansson frees the value at zero.
    ~Value();

    // Returns the held type's name: "empty", "object", "array", "string",
    // "integer", "float", "boolean", "null" or "unknown".
    std::string type2String() const;

    // Never returns.  Throws Exc "JSON error: Wrong type: <held type>.
    // Expected type: <expected>".
    [[noreturn]] void onCastErr(const std::string& expected) const;

    bool isAbsent() const noexcept { return m_p == nullptr; }
    bool isObject() const noexcept { return json_is_object(m_p); }
    bool isArray() const noexcept { return json_is_array(m_p); }
    bool isString() const noexcept { return json_is_string(m_p); }
    bool isInteger() const noexcept { return json_is_integer(m_p); }

    // Returns: true only for JSON true; absent and every other value are false.
    bool isTrue() const noexcept { return json_is_true(m_p); }

    // Returns: this handle as an object handle.  Throws Exc (Wrong type,
    // expected "object") when it holds anything else.  Called on a
    // temporary handle (doc["x"].asObject()) it returns a handle of its own,
    // which a reference bound to it keeps alive: a reference to the
    // temporary itself would dangle at the end of the statement.
    const Object& asObject() const&;
    Object asObject() &&;

    // Returns: this handle as an array handle.  Throws Exc (Wrong type,
    // expected "array") when it holds anything else.  On a temporary, a
    // handle of its own, as asObject.
    const Array& asArray() const&;
    Array asArray() &&;

    // Returns: the integer.  Throws Exc (Wrong type, expected "integer") for
    // any other type; reals are not converted.
    json_int_t asInt() const;

    // Returns: the value of JSON true or false.  Throws Exc (Wrong type,
    // expected "boolean") for any other type, null included.
    bool asBool() const {
        if (!json_is_boolean(m_p))
            onCastErr("boolean");
        return json_is_true(m_p);
    }

    // Returns: the text of a string, valid as long as the value lives.
    // Throws Exc (Wrong type, expected "string") for any other type.
    const char* c_str() const;

    // Returns: the text of a string (up to its first zero byte); empty text
    // for an absent value and every other type.  Never throws.
    std::string asStringSafe() const;

    // Returns: the number of elements of an array or members of an object;
    // 0 for anything else.
    size_t size() const noexcept {
        return json_is_array(m_p) ? json_array_size(m_p) : json_object_size(m_p);
    }

    // Returns: a new, unshared copy of the whole value (absent when absent).
    Value deepCopy() const { return adopt(json_deep_copy(m_p)); }

    // Writes a readable form for log lines: "#absent#", JSON text of an
    // object or array (with the stream's JSON settings), a string between
    // double quotes without escaping, numbers, "true", "false", "null".
    // Throws Exc when writing an object or array fails.
    void dump(std::ostream& os) const;

    // Two absent handles are equal, absent and present are not, present
    // values compare by deep equality.
    friend bool operator==(const Value& a, const Value& b) noexcept {
        if (!a.m_p || !b.m_p)
            return a.m_p == b.m_p;
        return json_equal(a.m_p, b.m_p) != 0;
    }
    friend bool operator!=(const Value& a, const Value& b) noexcept { return !(a == b); }

private:
    friend class Object;
    friend class Array;

    // Takes over a reference the caller already owns.
    static Value adopt(json_t* p) noexcept {
        Value v;
        v.m_p = p;
        return v;
    }

    // Makes the held value unshared before a change.  Throws Exc with
    // `failText` when the copy cannot be made.
    void detach(const std::string& failText);

    json_t* m_p = nullptr;

    friend std::ostream& operator<<(std::ostream&, const Array&);
    friend std::ostream& operator<<(std::ostream&, const Object&);
    friend std::istream& operator>>(std::istream&, Array&);
    friend std::istream& operator>>(std::istream&, Object&);
};

// Handle of a JSON object.  Members keep the order in which they were first
// set.
class Object : public Value {
public:
    // A handle of a new, empty object.
    Object() : Value(adopt(json_object())) {}

    // Returns: a handle sharing the member's value; absent when the key is
    // missing or this handle holds no object.  Never throws.
    Value operator[](const char* key) const {
        return adopt(detail::incref(json_object_get(m_p, key)));
    }
    Value operator[](const std::string& key) const { return (*this)[key.c_str()]; }

    // Sets or replaces the member `key`, sharing `value`; a shared object is
    // copied (top level) first, so no other handle sees the change.
    // Throws Exc "JSON error: object element can not be set. Key: <key>. New
    // value type: <type>" when `value` is absent, this handle holds no
    // object, or memory runs out.
    void setAt(const char* key, const Value& value);
    void setAt(const std::string& key, const Value& value) { setAt(key.c_str(), value); }

    // Returns: the member names in member order.
    std::vector<std::string> keys() const;
};

// Handle of a JSON array.
class Array : public Value {
public:
    // A handle of a new, empty array.
    Array() : Value(adopt(json_array())) {}

    // Returns: a handle sharing the element at `index`; absent when out of
    // range or this handle holds no array.  Never throws.
    Value at(size_t index) const { return adopt(detail::incref(json_array_get(m_p, index))); }

    // Appends `value`, sharing it; a shared array is copied (top level)
    // first.  Throws Exc "JSON error: array element can not be appended.
    // Size: <size>. New value type: <type>" when `value` is absent, this
    // handle holds no array, or memory runs out.
    void push_back(const Value& value);
};

// The stream words.  The long word at g_FormatIdx is the indentation of JSON
// text written to the stream (0, every new stream's value: compact); the
// long word at m_gOStreamSortedIdx asks for sorted keys when it is exactly 1.
// Callers set the latter themselves: os.iword(json::m_gOStreamSortedIdx) = 1.
extern const int m_gOStreamSortedIdx;

// Stream manipulator: `os << json::setOStreamIdent(4)` indents the JSON text
// written to os afterwards by 4 spaces per level (0: compact).
struct setOStreamIdent {
    explicit setOStreamIdent(long ident) : ident(ident) {}
    long ident;
    static const int g_FormatIdx;
};

// Stores the indentation in the stream's word.
std::ostream& operator<<(std::ostream& os, const setOStreamIdent& manip);

// Writes the JSON text of an object or array with the stream's indentation
// and key order; no line break follows.  Throws Exc "JSON error: Output
// stream is not in a good state. Check permissions." on a failed stream and
// "JSON error: Serialization failed." when the value is absent, not an
// object or array, or cannot be written.
std::ostream& operator<<(std::ostream& os, const json_t* value);
std::ostream& operator<<(std::ostream& os, const Array& value);
std::ostream& operator<<(std::ostream& os, const Object& value);

// Reads exactly one JSON object or array (white space around it only) from
// the rest of the stream into `value`, whose old value is released first.
// Throws Exc "JSON error: Input stream is not in a good state. Check
// existence and permissions." when the stream is not good, and "JSON error:
// Deserialization failure: <parser's text>" when parsing fails (a parse
// failure: isParseFailure(), with its line and column); the handle is then
// absent.  The Array and Object forms also throw "JSON error:
// Deserialization failure: Expecting array (object) but deserialized
// <type>" for the other kind; the handle then keeps the parsed value.
std::istream& operator>>(std::istream& is, json_t*& value);
std::istream& operator>>(std::istream& is, Array& value);
std::istream& operator>>(std::istream& is, Object& value);

// Parses the bytes [data, data + len).  Returns a new empty object (array)
// when len is 0.  Throws what operator>> throws.
Object strToObject(const char* data, size_t len);
Array strToArray(const char* data, size_t len);

// Returns: the compact JSON text of an Object or Array, keys sorted by byte
// order when asked.  Throws what operator<< throws.
template <class T>
std::string jsonToString(const T& doc, bool sortKeys);

extern template std::string jsonToString<Object>(const Object&, bool);
extern template std::string jsonToString<Array>(const Array&, bool);

// Object and Array add no data to Value, so a Value holding an object is a
// valid Object handle.
inline const Object& Value::asObject() const& {
    if (!json_is_object(m_p))
        onCastErr("object");
    return static_cast<const Object&>(*this);
}

inline Object Value::asObject() && {
    const Value& self = *this;
    return self.asObject();
}

inline const Array& Value::asArray() const& {
    if (!json_is_array(m_p))
        onCastErr("array");
    return static_cast<const Array&>(*this);
}

inline Array Value::asArray() && {
    const Value& self = *this;
    return self.asArray();
}

} // namespace json
