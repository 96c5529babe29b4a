/*
 * Pins down how the json wrapper's Value, Object and Array handles behave when parsed, read,
 * changed, compared and written. Most tests parse a short text or build a document with setAt and
 * push_back, then compare its compact text, or the message of the json::Exc it throws, with an
 * exact literal, so new wording or another member order fails here. Handles to one value share it
 * until one of them changes it, and the tests on copies, threads, temporaries and moves hold the
 * wrapper to that. The helpers turn exceptions and dumps into strings that can be compared. The
 * tests keep no state between them, so their order does not matter.
 */
#include "zjson.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using json::Array;
using json::Object;
using json::Value;

// Catches json::Exc alone; an exception of another type passes through and fails the test. The
// fixed text for a call that returns normally equals none of the expected messages, so a missing
// throw shows up as a plain mismatch.
std::string thrownText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const json::Exc& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Hands over the length too, so an empty text reaches the parser as zero bytes, which ParseCases
// expects to become an empty object.
Object parse(const std::string& text) {
    return json::strToObject(text.data(), text.size());
}

// Goes through Value::dump rather than jsonToString, so it also takes absent handles and scalars.
// The stream is new on each call, so no indentation or sorting set elsewhere applies.
std::string dumped(const Value& v) {
    std::ostringstream os;
    v.dump(os);
    return os.str();
}

// One value of every kind, with the name the wrapper gives its type.
struct Kind {
    // Compared with type2String() and also pasted into the expected error messages, so it must be
    // spelled exactly as the wrapper spells it.
    const char* name;
    Value value;
};

// The document is a local and goes on return, so the returned handles must keep their members
// alive by themselves. True and false are listed separately although both are named "boolean".
std::vector<Kind> allKinds() {
    const Object doc = parse(R"({"o":{},"a":[],"s":"t","i":7,"r":1.5,"t":true,"f":false,"n":null})");
    return {
        {"empty", Value()},        {"object", doc["o"]},  {"array", doc["a"]},
        {"string", doc["s"]},      {"integer", doc["i"]}, {"float", doc["r"]},
        {"boolean", doc["t"]},     {"boolean", doc["f"]}, {"null", doc["n"]},
    };
}

// Tries five accessors on nine values, 45 pairs in all. Six succeed, since "boolean" matches both
// true and false, and the other 39 must throw.
TEST(ZJson, TypedAccessFailsWithTypeNames) {
    struct Access {
        const char* expected;
        const char* accepted; // type name for which the access succeeds
        // Takes the value by const reference, so asObject and asArray run in the form that returns
        // a reference; the form for temporaries has its own test below.
        std::function<void(const Value&)> run;
    };
    const std::vector<Access> accesses = {
        {"integer", "integer", [](const Value& v) { v.asInt(); }},
        {"string", "string", [](const Value& v) { v.c_str(); }},
        {"object", "object", [](const Value& v) { v.asObject(); }},
        {"array", "array", [](const Value& v) { v.asArray(); }},
        {"boolean", "boolean", [](const Value& v) { v.asBool(); }},
    };
    for (const Kind& k : allKinds()) {
        EXPECT_EQ(k.name, k.value.type2String());
        for (const Access& a : accesses) {
            SCOPED_TRACE(std::string(k.name) + " as " + a.expected);
            const std::string text = thrownText([&] { a.run(k.value); });
            if (std::string(k.name) == a.accepted) {
                EXPECT_EQ("<nothing thrown>", text);
            } else {
                // The message names the actual type first: the real 1.5 read with asInt gives
                // "JSON error: Wrong type: float. Expected type: integer".
                EXPECT_EQ(std::string("JSON error: Wrong type: ") + k.name +
                              ". Expected type: " + a.expected,
                          text);
            }
        }
    }
}

TEST(ZJson, TypedAccessValues) {
    const Object doc = parse(R"({"s":"t\u00e9xt","i":-9007199254740993,"t":true,"f":false,"r":2.0})");
    EXPECT_STREQ("t\xc3\xa9xt", doc["s"].c_str());
    EXPECT_EQ("t\xc3\xa9xt", doc["s"].asStringSafe());
    EXPECT_EQ(-9007199254740993LL, doc["i"].asInt());
    EXPECT_TRUE(doc["t"].asBool());
    EXPECT_FALSE(doc["f"].asBool());

    // Safe text never throws; reals are not integers.
    for (const Kind& k : allKinds()) {
        if (std::string(k.name) != "string") {
            EXPECT_EQ("", k.value.asStringSafe()) << k.name;
        }
    }
    // 2.0 is a whole number but was written as a real, and asInt does not convert.
    EXPECT_THROW(doc["r"].asInt(), json::Exc);

    // Looking up a missing member does not throw; the failure comes only when the absent handle is
    // read as a type, which the message calls "empty".
    EXPECT_TRUE(doc["missing"].isAbsent());
    EXPECT_EQ("JSON error: Wrong type: empty. Expected type: integer",
              thrownText([&] { doc["missing"].asInt(); }));

    // operator[] on a handle that holds no object gives an absent handle.
    Object moved = parse(R"({"k":1})");
    // The moved-from handle is used on purpose here: a lookup in it must give an absent handle,
    // while the taker has the member.
    Object taker = std::move(moved);
    EXPECT_TRUE(moved["k"].isAbsent());
    EXPECT_EQ(1, taker["k"].asInt());
}

// Unlike asBool, isTrue does not throw on other kinds: the number 1, the string "true", null and a
// missing member simply count as not true.
TEST(ZJson, TruthTestAndPredicates) {
    const Object doc = parse(R"({"t":true,"f":false,"one":1,"s":"true","n":null})");
    EXPECT_TRUE(doc["t"].isTrue());
    for (const char* key : {"f", "one", "s", "n", "missing"})
        EXPECT_FALSE(doc[key].isTrue()) << key;
    EXPECT_TRUE(Value(true).isTrue());
    EXPECT_FALSE(Value(false).isTrue());
    EXPECT_TRUE(doc["s"].isString());
    EXPECT_TRUE(doc["one"].isInteger());
    EXPECT_FALSE(doc["s"].isInteger());
    EXPECT_TRUE(doc.isObject());
    EXPECT_FALSE(doc.isArray());
}

TEST(ZJson, ConstructedValues) {
    Object o;
    o.setAt("s", Value("a\"b"));
    o.setAt(std::string("str"), Value(std::string("x")));
    o.setAt("i", Value(42));
    // The largest 32-bit unsigned value; passed through a signed int it would come out as -1.
    o.setAt("u", Value(4294967295u));
    o.setAt("ll", Value(-5LL));
    o.setAt("t", Value(true));
    EXPECT_EQ(R"({"s":"a\"b","str":"x","i":42,"u":4294967295,"ll":-5,"t":true})",
              json::jsonToString(o, false));
    EXPECT_EQ(6u, o.size());

    Array a;
    EXPECT_TRUE(a.isArray());
    EXPECT_EQ(0u, a.size());
    EXPECT_TRUE(Object().isObject());
    EXPECT_EQ(0u, Object().size());
    EXPECT_TRUE(Value().isAbsent());
    // JSON null is a value with a type of its own, not the absent state of a default Value.
    EXPECT_EQ("null", Value::NULL_VALUE.type2String());
}

// Copying a handle is cheap because both point to one value; the first setAt through either must
// give that handle a value of its own and leave the other as it was.
TEST(ZJson, CopiedObjectHandleChangesAlone) {
    Object first;
    first.setAt("a", Value(1));
    Object second = first;
    second.setAt("b", Value(2));
    EXPECT_EQ(R"({"a":1})", json::jsonToString(first, false));
    EXPECT_EQ(R"({"a":1,"b":2})", json::jsonToString(second, false));

    // Assignment shares the same way.
    Object third;
    // Here the target already holds an object, which the assignment must let go. Afterwards third
    // has "a" as 3 while second still has 1.
    third = second;
    third.setAt("a", Value(3));
    EXPECT_EQ(2, second["b"].asInt());
    EXPECT_EQ(1, second["a"].asInt());
    EXPECT_EQ(3, third["a"].asInt());
}

// Threads that only read one document still copy handles of its members:
// the shared counts must not lose a step (a lost step frees a member in use,
// or lets a change through to every holder).
TEST(ZJson, HandlesOfOneDocumentCopiedOnManyThreadsKeepTheirCount) {
    Object member;
    member.setAt("n", Value(1));
    Object doc;
    doc.setAt("a", member);
    // Lets go of the builder's handle, so the document is the only holder of the member when the
    // threads start.
    member = Object();
    const Object& shared = doc;

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&shared] {
            for (int i = 0; i < 100000; ++i) {
                // The copy is made and dropped in each pass, so four threads raise and lower the
                // same count 100000 times each.
                const Value copy = shared["a"];
                // A failed ASSERT leaves only this lambda, so the other readers run on and the
                // join below still works.
                ASSERT_EQ(1, copy.asObject()["n"].asInt());
            }
        });
    for (std::thread& r : readers)
        r.join();

    // Exactly the document holds the member again: a change through a
    // second handle is its own.
    Object changed = doc["a"].asObject();
    // With a correct count the member has two holders here, so setAt must copy it first. Had the
    // count dropped too low, the change would be made in place and the document would show 2
    // instead of 1.
    changed.setAt("n", Value(2));
    EXPECT_EQ(1, doc["a"].asObject()["n"].asInt());
    EXPECT_EQ(2, changed["n"].asInt());
}

// A reference bound to the cast of a member's temporary handle must keep
// the member: the cast on a temporary is a handle of its own.  (The
// document below is the only other holder, and goes first.)
TEST(ZJson, ACastOfATemporaryHandleOutlivesTheStatement) {
    // Fixes the return types at compile time: a cast on a temporary yields a handle by value, a
    // cast on a const lvalue yields a reference and makes no copy.
    static_assert(std::is_same_v<decltype(std::declval<Value>().asObject()), Object>);
    static_assert(std::is_same_v<decltype(std::declval<Value>().asArray()), Array>);
    static_assert(std::is_same_v<decltype(std::declval<const Value&>().asObject()), const Object&>);
    static_assert(std::is_same_v<decltype(std::declval<const Value&>().asArray()), const Array&>);

    Object parsed;
    {
        Object doc;
        Array list;
        list.push_back(Value("x"));
        Object inner;
        inner.setAt("list", list);
        doc.setAt("inner", inner);
        // The cast returns an Object by value, and binding it to a const reference extends its
        // life to the end of the block. A reference into the temporary Value would dangle after
        // this statement.
        const Object& obj = doc["inner"].asObject();
        const Array& arr = obj["list"].asArray();
        // Drops the handles the document was built with, so from here on the array lives only
        // through obj and arr.
        doc = Object();
        inner = Object();
        list = Array();
        ASSERT_EQ(1u, arr.size());
        EXPECT_EQ("x", arr.at(0).asStringSafe());
        parsed = obj;
    }
    // Runs after the block has ended, so the copy in parsed is now what keeps the nested list
    // alive.
    EXPECT_EQ(1u, parsed["list"].asArray().size());
    EXPECT_THROW((void)Value(1).asObject(), json::Exc);
    EXPECT_THROW((void)Value("s").asArray(), json::Exc);
}

TEST(ZJson, CopiedArrayHandleChangesAlone) {
    Array first;
    first.push_back(Value(1));
    Array second = first;
    second.push_back(Value(2));
    EXPECT_EQ(1u, first.size());
    EXPECT_EQ(2u, second.size());
    EXPECT_EQ(2, second.at(1).asInt());
    // An index past the end gives an absent handle rather than an exception.
    EXPECT_TRUE(first.at(1).isAbsent());
}

TEST(ZJson, MemberChangesShowOnlyWhenSetBack) {
    Object doc = parse(R"({"inner":{"x":1},"list":[1]})");
    // Shares the document's value, so the later setAt calls on doc must leave this handle on the
    // old one.
    const Object before = doc;

    // This handle shares the member with the document. Changing it gives it a value of its own, so
    // the document shows the change only after setAt puts it back.
    Object inner = doc["inner"].asObject();
    inner.setAt("y", Value(2));
    Array list = doc["list"].asArray();
    list.push_back(Value(2));
    EXPECT_EQ(R"({"inner":{"x":1},"list":[1]})", json::jsonToString(doc, false));

    doc.setAt("inner", inner);
    doc.setAt("list", list);
    EXPECT_EQ(R"({"inner":{"x":1,"y":2},"list":[1,2]})", json::jsonToString(doc, false));
    // The handle taken before the changes still sees the old document.
    EXPECT_EQ(R"({"inner":{"x":1},"list":[1]})", json::jsonToString(before, false));

    // A value set into two documents stays one value for each of them.
    Object shared;
    Object a, b;
    a.setAt("s", shared);
    b.setAt("s", shared);
    // The object has three holders at this point: shared, a and b. The change moves shared to a
    // copy, and both documents keep the empty object they were given.
    shared.setAt("k", Value(1));
    EXPECT_EQ(R"({"s":{}})", json::jsonToString(a, false));
    EXPECT_EQ(R"({"s":{}})", json::jsonToString(b, false));
}

TEST(ZJson, ReplacingMembersAndSelfReference) {
    Object doc;
    doc.setAt("k", Value(1));
    // Replacing a member may change its type and does not add a second entry, so the size stays 1.
    doc.setAt("k", Value("two"));
    EXPECT_EQ(1u, doc.size());
    EXPECT_STREQ("two", doc["k"].c_str());

    // A document set into itself becomes a member of its own copy: no cycle.
    Object self;
    self.setAt("a", Value(1));
    // This second handle is what makes the next call possible: with two holders, setAt first gives
    // self a copy and then stores the old document in it, so the inner object has no "me" of its
    // own.
    Object alias = self;
    self.setAt("me", alias);
    EXPECT_EQ(R"({"a":1,"me":{"a":1}})", json::jsonToString(self, false));

    // The only handle of a document can not put the document into itself.
    Object lone;
    EXPECT_EQ("JSON error: object element can not be set. Key: me. New value type: object",
              thrownText([&] { lone.setAt("me", lone); }));
}

TEST(ZJson, RefusedChangesThrow) {
    Object o;
    o.setAt("a", Value(1));
    // An absent Value is no JSON null and cannot be stored. The refused call must leave the object
    // as it was, which the size check confirms.
    EXPECT_EQ("JSON error: object element can not be set. Key: missing. New value type: empty",
              thrownText([&] { o.setAt("missing", Value()); }));
    EXPECT_EQ(1u, o.size());

    Array a;
    a.push_back(Value("x"));
    a.push_back(Value(true));
    // The size in the message is the one before the append, 2 here; a moved-from array below
    // reports 0.
    EXPECT_EQ("JSON error: array element can not be appended. Size: 2. New value type: empty",
              thrownText([&] { a.push_back(Value()); }));
    EXPECT_EQ(2u, a.size());

    // Handles left empty by a move refuse changes instead of crashing.
    Object gone = std::move(o);
    EXPECT_EQ("JSON error: object element can not be set. Key: k. New value type: integer",
              thrownText([&] { o.setAt("k", Value(1)); }));
    Array goneArr = std::move(a);
    EXPECT_EQ("JSON error: array element can not be appended. Size: 0. New value type: string",
              thrownText([&] { a.push_back(Value("s")); }));
}

TEST(ZJson, OutputFormats) {
    const Object doc = parse(R"({"b":[1,"x"],"a":{"d":true,"c":null},"e":{}})");
    struct Case {
        long indent;
        bool sorted;
        const char* text;
    };
    const Case cases[] = {
        {0, false, R"({"b":[1,"x"],"a":{"d":true,"c":null},"e":{}})"},
        {0, true, R"({"a":{"c":null,"d":true},"b":[1,"x"],"e":{}})"},
        {4, true,
         "{\n    \"a\": {\n        \"c\": null,\n        \"d\": true\n    },\n"
         "    \"b\": [\n        1,\n        \"x\"\n    ],\n    \"e\": {}\n}"},
        {2, false,
         "{\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"a\": {\n    \"d\": true,\n"
         "    \"c\": null\n  },\n  \"e\": {}\n}"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        // Indentation and sorting are settings of the stream, not of the document, so each case
        // takes a new stream to keep the settings of the last one out.
        os << json::setOStreamIdent(c.indent);
        if (c.sorted)
            os.iword(json::m_gOStreamSortedIdx) = 1;
        os << doc;
        // Empty containers stay on one line even when indented, as the "e" member shows.
        EXPECT_EQ(c.text, os.str()) << c.indent << " " << c.sorted;
    }

    // Only the value 1 asks for sorted keys.
    std::ostringstream os;
    os.iword(json::m_gOStreamSortedIdx) = 2;
    os << doc;
    EXPECT_EQ(R"({"b":[1,"x"],"a":{"d":true,"c":null},"e":{}})", os.str());

    Object ba;
    ba.setAt("b", Value(1));
    ba.setAt("a", Value(2));
    EXPECT_EQ(R"({"a":2,"b":1})", json::jsonToString(ba, true));
    EXPECT_EQ(R"({"b":1,"a":2})", json::jsonToString(ba, false));

    Array arr;
    arr.push_back(ba);
    arr.push_back(Value("\xc3\xa9\n"));
    // Sorting also reaches objects inside an array. Non-ASCII text is written as its UTF-8 bytes,
    // while the newline becomes an escape.
    EXPECT_EQ("[{\"a\":2,\"b\":1},\"\xc3\xa9\\n\"]", json::jsonToString(arr, true));
}

TEST(ZJson, OutputFailures) {
    Object absent = Object();
    // Object() alone is an empty JSON object and can be written; moving from it is what leaves a
    // handle with nothing to serialize. The taker keeps the valid object for the stream check
    // below.
    Object taker = std::move(absent);
    std::ostringstream os;
    EXPECT_EQ("JSON error: Serialization failed.", thrownText([&] { os << absent; }));

    json_t* scalar = json_integer(1);
    // The operator is named in full because json_t is a global type: a plain shift would not find
    // the one in json and would print the pointer instead. The caller still owns the integer and
    // releases it below.
    EXPECT_EQ("JSON error: Serialization failed.", thrownText([&] { json::operator<<(os, scalar); }));
    json_decref(scalar);

    std::ostringstream bad;
    // The object itself can be written, so the error can come only from the state of the stream.
    bad.setstate(std::ios::failbit);
    EXPECT_EQ("JSON error: Output stream is not in a good state. Check permissions.",
              thrownText([&] { bad << taker; }));
}

TEST(ZJson, ParseCases) {
    struct Case {
        const char* text;
        const char* compact; // result, or null when parsing fails
        // Only the start of the message is compared. When it ends in a space, the parser's own
        // reason must follow, and the test checks that there is one without fixing its wording.
        const char* errorStart;
    };
    // Input of no bytes counts as an empty object, but input of blanks alone is an error. Trailing
    // blanks are accepted and any other trailing text is not.
    const Case objects[] = {
        {"", "{}", nullptr},
        {"{}", "{}", nullptr},
        {" \n\t{\"a\" : [1, 2.5, \"x\"]}\r\n ", R"({"a":[1,2.5,"x"]})", nullptr},
        {"[1]", nullptr, "JSON error: Deserialization failure: Expecting object but deserialized array"},
        {"{} x", nullptr, "JSON error: Deserialization failure: "},
        {"{}{}", nullptr, "JSON error: Deserialization failure: "},
        {"{\"a\":", nullptr, "JSON error: Deserialization failure: "},
        {"5", nullptr, "JSON error: Deserialization failure: "},
        {"   ", nullptr, "JSON error: Deserialization failure: "},
        {"{\"a\":\"\\u0000\"}", nullptr, "JSON error: Deserialization failure: "},
    };
    for (const Case& c : objects) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        if (c.compact) {
            EXPECT_EQ(c.compact, json::jsonToString(parse(text), false));
        } else {
            const std::string err = thrownText([&] { parse(text); });
            EXPECT_EQ(0u, err.find(c.errorStart)) << err;
            if (std::string(c.errorStart).back() == ' ') { // the parser's reason follows
                EXPECT_GT(err.size(), std::string(c.errorStart).size());
            }
        }
    }

    const Case arrays[] = {
        {"", "[]", nullptr},
        {"[1,[2],{}]", "[1,[2],{}]", nullptr},
        {"{}", nullptr, "JSON error: Deserialization failure: Expecting array but deserialized object"},
        {"[1,]", nullptr, "JSON error: Deserialization failure: "},
    };
    for (const Case& c : arrays) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        if (c.compact) {
            EXPECT_EQ(c.compact, json::jsonToString(json::strToArray(text.data(), text.size()), false));
        } else {
            const std::string err = thrownText([&] { json::strToArray(text.data(), text.size()); });
            EXPECT_EQ(0u, err.find(c.errorStart)) << err;
        }
    }

    // Only the given bytes are read.
    const char buf[] = "{\"a\":1}garbage";
    // The length 7 covers exactly {"a":1}. One byte more would make the parse fail, as "{} x" does
    // above.
    EXPECT_EQ(1, json::strToObject(buf, 7)["a"].asInt());
}

// The parser's text quotes the input, which for a settings file may be a
// password: a parse failure also tells its place, and the text without input
// names only that place.
TEST(ZJson, ParseFailureTellsItsPlaceWithoutTheInput) {
    struct Case {
        const char* text;
        const char* quoted; // what the parser's text quotes of the input
        int line;
        // Counts from 1 and points at the last character the parser took: in the first case "oops"
        // fills columns 31 to 34 and 34 is expected. In the fourth, the accented letter takes two
        // bytes but one column, giving 14 and not 15.
        int column;
    };
    const Case cases[] = {
        {"{\"ProxyPassword\": \"S3cretPw\", oops}", "oops", 1, 34},
        {"{\n  \"a\": 1,\n  \"b\": tru\n}", "tru", 3, 10},
        {"{} x", "'x'", 1, 4},
        {"{\"p\": \"caf\xC3\xA9\" x}", "'x'", 1, 14}, // characters, not bytes
        {"  \n ", "end of file", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            ADD_FAILURE() << "nothing thrown";
        } catch (const json::Exc& e) {
            EXPECT_TRUE(e.isParseFailure());
            EXPECT_EQ(c.line, e.line());
            EXPECT_EQ(c.column, e.column());
            // what() stays the parser's own text for those who rely on it.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.quoted)) << e.what();
            // Built from line and column alone, so nothing of the input can show up in it.
            EXPECT_EQ("JSON error: Deserialization failure: invalid JSON at line " + std::to_string(c.line) +
                          ", column " + std::to_string(c.column),
                      e.textWithoutInput());
        }
    }

    // Failures that quote no input are no parse failures and keep their text.
    const std::function<void()> others[] = {
        [] { parse("[1]"); },
        [] { json::strToArray("{\"k\":1}", 7); },
        [] {
            std::istringstream failed("{}");
            failed.setstate(std::ios::failbit);
            Object doc;
            failed >> doc;
        },
        [] { parse("{\"a\":1}")["a"].asBool(); },
    };
    for (const auto& fn : others) {
        try {
            fn();
            ADD_FAILURE() << "nothing thrown";
        } catch (const json::Exc& e) {
            SCOPED_TRACE(e.what());
            EXPECT_FALSE(e.isParseFailure());
            // -1 marks a failure without a place. Such a failure has no input to hide, so
            // textWithoutInput falls back to the text of what().
            EXPECT_EQ(-1, e.line());
            EXPECT_EQ(-1, e.column());
            EXPECT_EQ(e.what(), e.textWithoutInput());
        }
    }
}

// Follows what a failed read leaves in the target: a bad stream leaves the old value, broken JSON
// leaves it absent, and JSON of the wrong kind replaces it.
TEST(ZJson, StreamInputStates) {
    Object doc;
    doc.setAt("old", Value(1));

    std::istringstream failed("{}");
    failed.setstate(std::ios::failbit);
    EXPECT_EQ("JSON error: Input stream is not in a good state. Check existence and permissions.",
              thrownText([&] { failed >> doc; }));
    EXPECT_EQ(1, doc["old"].asInt()); // untouched: nothing was read

    std::istringstream broken("{\"a\":");
    EXPECT_THROW(broken >> doc, json::Exc);
    // Unlike the bad stream above, the parse was attempted here, so the old member is gone and the
    // handle is absent.
    EXPECT_TRUE(doc.isAbsent());

    // The wrong kind is reported, but the parsed value is kept.
    std::istringstream arr("[7]");
    EXPECT_THROW(arr >> doc, json::Exc);
    // The variable is declared as Object but now holds an array, so after a caught exception its
    // declared type says nothing about its contents.
    EXPECT_TRUE(doc.isArray());
    EXPECT_EQ(7, doc.asArray().at(0).asInt());

    std::istringstream good("{\"b\":2}");
    good >> doc;
    EXPECT_EQ(R"({"b":2})", json::jsonToString(doc, false));

    // Round trip through a stream with indentation and sorted keys.
    std::stringstream file;
    file << json::setOStreamIdent(4);
    file.iword(json::m_gOStreamSortedIdx) = 1;
    Object cfg = parse(R"({"z":"\u00fc","a":[{"k":-1}]})");
    file << cfg;
    Object back;
    file >> back;
    // The text in the stream is indented and has "a" before "z", unlike cfg. Equality ignores
    // member order, so the two still match.
    EXPECT_EQ(cfg, back);
}

TEST(ZJson, DumpForms) {
    const Object doc = parse(R"({"o":{"b":1,"a":[true]},"s":"say \"hi\"\n","i":-3,"r":0.1,"big":123456789.0,"t":true,"f":false,"n":null})");
    // The expected texts are not always JSON: an absent handle has a marker of its own, the quotes
    // and newline inside a string are not escaped, and reals use the stream's default six digits,
    // so 123456789.0 becomes 1.23457e+08.
    const struct {
        Value value;
        const char* text;
    } cases[] = {
        {Value(), "#absent#"},
        {doc["o"], R"({"b":1,"a":[true]})"},
        {doc["o"].asObject()["a"], "[true]"},
        {doc["s"], "\"say \"hi\"\n\""},
        {doc["i"], "-3"},
        {doc["r"], "0.1"},
        {doc["big"], "1.23457e+08"},
        {doc["t"], "true"},
        {doc["f"], "false"},
        {doc["n"], "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, dumped(c.value));

    // Objects follow the stream's JSON settings.
    std::ostringstream os;
    os.iword(json::m_gOStreamSortedIdx) = 1;
    doc["o"].dump(os);
    EXPECT_EQ(R"({"a":[true],"b":1})", os.str());
}

TEST(ZJson, Equality) {
    const Object a = parse(R"({"x":[1,{"y":"z"}],"n":null})");
    const Object sameOtherOrder = parse(R"({"n":null,"x":[1,{"y":"z"}]})");
    const Object different = parse(R"({"x":[1,{"y":"Z"}],"n":null})");
    // Member order does not count, and the comparison goes down into nested values, where a single
    // "Z" for "z" makes the next pair differ.
    EXPECT_TRUE(a == sameOtherOrder);
    EXPECT_TRUE(a != different);
    EXPECT_TRUE(Value() == Value());
    // Absent equals absent but not JSON null; the next line checks the same with the operands
    // swapped.
    EXPECT_TRUE(Value() != Value::NULL_VALUE);
    EXPECT_TRUE(Value::NULL_VALUE != Value());
    EXPECT_TRUE(a["n"] == Value::NULL_VALUE);
    EXPECT_TRUE(Value(1) == a["x"].asArray().at(0));
    EXPECT_TRUE(Value(1) != Value("1"));
    const Array order1 = json::strToArray("[1,2]", 5);
    const Array order2 = json::strToArray("[2,1]", 5);
    // In an array, unlike among object members, order is part of the value.
    EXPECT_TRUE(order1 != order2);
}

TEST(ZJson, DeepCopyIsIndependent) {
    Object doc = parse(R"({"inner":{"list":[1]}})");
    const Value copy = doc.deepCopy();
    EXPECT_EQ(doc, copy);

    // A nested change has to be set back level by level, the list into inner and inner into doc,
    // before the document shows it.
    Object inner = doc["inner"].asObject();
    Array list = inner["list"].asArray();
    list.push_back(Value(2));
    inner.setAt("list", list);
    doc.setAt("inner", inner);
    EXPECT_EQ(R"({"inner":{"list":[1]}})", json::jsonToString(copy.asObject(), false));
    // Copying an absent handle gives another absent handle instead of an exception.
    EXPECT_TRUE(Value().deepCopy().isAbsent());

    // A deep copy of something other than an array is refused as an array.
    EXPECT_EQ("JSON error: Wrong type: object. Expected type: array",
              thrownText([&] { doc.deepCopy().asArray(); }));
}

TEST(ZJson, KeysInMemberOrder) {
    Object o = parse(R"({"z":1,"a":2,"m":3})");
    o.setAt("b", Value(4));
    o.setAt("z", Value(5)); // replacing keeps the place
    EXPECT_EQ((std::vector<std::string>{"z", "a", "m", "b"}), o.keys());

    // Leaves out a member by building a new object from the wanted keys. Because keys() follows
    // member order, the rest keep their places.
    Object copy;
    for (const std::string& k : o.keys())
        if (k != "a")
            copy.setAt(k, o[k]);
    EXPECT_EQ(R"({"z":5,"m":3,"b":4})", json::jsonToString(copy, false));
    EXPECT_TRUE(Object(std::move(copy)).keys().size() == 3);
    // The move on the line before left this handle without an object, and keys() then gives an
    // empty list.
    EXPECT_TRUE(copy.keys().empty());
}

// Many handles over shared and static values; valgrind (or ASan) shows a
// count that leaks or frees twice.
TEST(ZJson, SharingNeverLeaksNorFreesTwice) {
    for (int round = 0; round < 3; ++round) {
        Object doc;
        std::vector<Value> handles;
        for (int i = 0; i < 50; ++i) {
            Object entry;
            entry.setAt("t", Value(true));
            entry.setAt("n", Value::NULL_VALUE);
            entry.setAt("i", Value(i));
            doc.setAt(std::to_string(i), entry);
            // Four handles are kept per pass, 200 in a round. They overlap on purpose: the entry
            // is held by the document, by this handle and by the array below.
            handles.push_back(doc[std::to_string(i)]);
            handles.push_back(entry["t"]);
            Array arr;
            arr.push_back(entry);
            arr.push_back(Value(false));
            handles.push_back(arr);
            // The first handle is entry 0 in each pass, so this changes a copy of it again and
            // again, and the original must not gain the "round" member.
            Object changed = handles.front().asObject();
            changed.setAt("round", Value(round));
            handles.push_back(changed);
        }
        // Leaves the last handle empty, and the next line fills it again, which covers assignment
        // onto a moved-from handle.
        Value moved = std::move(handles.back());
        handles.back() = handles.front();
        handles.front() = handles.front(); // self-assignment
        // What a handle holds after being moved onto itself is not checked; it must only survive
        // this and its later destruction.
        handles[1] = std::move(handles[1]);
        EXPECT_EQ(50u, doc.size());
        EXPECT_EQ(0, handles.front().asObject()["i"].asInt());
        EXPECT_TRUE(moved.isObject());
    }
    // The static singletons are still intact.
    EXPECT_TRUE(Value(true).isTrue());
    // The values for true and null are shared by the whole process, so a release too many in the
    // rounds above could damage them for later users.
    EXPECT_EQ("null", Value::NULL_VALUE.type2String());
}

} // namespace
