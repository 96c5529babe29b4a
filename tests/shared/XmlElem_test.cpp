/*
 * Checks the Xml helpers on top of TinyXML: escaping and restoring the five predefined entities,
 * adding text and number child elements, and writing and reading 64-bit attributes. The tests
 * build a small tree and compare its printed text with an exact string; the round-trip tests also
 * parse that text again and read the values back. The document handed to reparsed() owns the
 * parsed tree, so it has to outlive the element returned.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "XmlElem.h"

namespace {

std::string printed(const TiXmlNode& node) {
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks, so the expected XML can be one
    // unbroken string.
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// Prints `root` and parses the text back into `doc`; returns its root.
const TiXmlElement* reparsed(const TiXmlElement& root, TiXmlDocument& doc) {
    std::string text = printed(root);
    doc.Parse(text.c_str());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The root may be null after a parse error, so callers check it.
    EXPECT_FALSE(doc.Error()) << doc.ErrorDesc() << ": " << text;
    return doc.RootElement();
}

}  // namespace

TEST(Xml, SpecialCharacters) {
    EXPECT_FALSE(Xml::HasSpecialCharacters(""));
    EXPECT_FALSE(Xml::HasSpecialCharacters("plain text; 100% ok"));
    for (const char* one : {"&", "<", ">", "\"", "'"})
        EXPECT_TRUE(Xml::HasSpecialCharacters(std::string("a") + one + "b")) << one;

    std::string text = "a < b & \"c\" > 'd'";
    std::string replaced = Xml::ReplaceSpecialCharacters(text);
    EXPECT_EQ("a &lt; b &amp; &quot;c&quot; &gt; &apos;d&apos;", replaced);
    EXPECT_EQ(text, Xml::RestoreSpecialCharacters(replaced));
    EXPECT_EQ("", Xml::ReplaceSpecialCharacters(""));
}

TEST(Xml, RestoreTouchesOnlyTheFiveEntities) {
    // The stray ampersands check that scanning goes on right after one that starts no entity: in
    // "&&lt;" the first & is kept and the second still begins &lt;, which gives "&<".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"x &amp; y", "x & y"},
        {"&&lt;", "&<"},
        {"&amp;lt;", "&lt;"},  // never decoded twice
        {"&amp", "&amp"},
        {"&lt &gt;", "&lt >"},
        {"&#60; &nbsp; &AMP;", "&#60; &nbsp; &AMP;"},
        {"a & b; c", "a & b; c"},
        {"tail &", "tail &"},
        {"&quot;&apos;", "\"'"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, Xml::RestoreSpecialCharacters(c.in)) << c.in;
}

TEST(Xml, TextElementsReadBackUnchanged) {
    struct Case {
        std::string value;
        const char* expectedXml;  // the child as printed, or null: not checked
    } cases[] = {
        {"12", "<v>12</v>"},
        {"a<b", "<v><![CDATA[a<b]]></v>"},
        {"x & \"y\"", "<v><![CDATA[x & \"y\"]]></v>"},
        // A CDATA section cannot hold its own end: plain, escaped text instead.
        {"a]]>b<c", "<v>a]]&gt;b&lt;c</v>"},
        {"]]>", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        TiXmlElement root("root");
        Xml::AddStrElement(root, "v", c.value);
        if (c.expectedXml) {
            EXPECT_EQ(std::string("<root>") + c.expectedXml + "</root>", printed(root)) << c.value;
        }
        TiXmlDocument doc;
        const TiXmlElement* back = reparsed(root, doc);
        ASSERT_TRUE(back && back->FirstChildElement("v")) << c.value;
        const char* text = back->FirstChildElement("v")->GetText();
        // GetText() returns null for an element without a text child, so the empty value is
        // compared as "".
        EXPECT_EQ(c.value, text ? text : "") << c.value;
    }
}

TEST(Xml, NumberElements) {
    TiXmlElement root("root");
    Xml::AddNumElement(root, "n", -5);
    Xml::AddNumElement(root, "m", INT_MAX);
    Xml::AddNumElement(root, "z", 0);
    EXPECT_EQ("<root><n>-5</n><m>2147483647</m><z>0</z></root>", printed(root));
}

TEST(Xml, AttributesRoundTrip64Bits) {
    TiXmlElement root("root");
    Xml::SetAttribute(root, std::string("min"), LLONG_MIN);
    Xml::SetAttribute(root, std::string("max"), LLONG_MAX);
    Xml::SetAttribute(root, std::string("umax"), ULLONG_MAX);
    Xml::SetAttribute(root, std::string("ul"), ULONG_MAX);
    // 4294967296 is 2^32, one more than 32 bits can hold, so a value cut to 32 bits would show up
    // as 0.
    Xml::SetAttribute(root, "cul", 4294967296UL);
    // The new value stays in the attribute's old place, second in the printed text.
    Xml::SetAttribute(root, std::string("max"), 42LL);  // replaces
    EXPECT_EQ("<root min=\"-9223372036854775808\" max=\"42\" umax=\"18446744073709551615\" "
              "ul=\"18446744073709551615\" cul=\"4294967296\" />",
              printed(root));

    TiXmlDocument doc;
    const TiXmlElement* back = reparsed(root, doc);
    ASSERT_TRUE(back);
    long long ll = 1;
    unsigned long long ull = 1;
    unsigned long ul = 1;
    ASSERT_TRUE(Xml::Attribute(*back, "min", &ll));
    EXPECT_EQ(LLONG_MIN, ll);
    ASSERT_TRUE(Xml::Attribute(*back, "max", &ll));
    EXPECT_EQ(42, ll);
    ASSERT_TRUE(Xml::Attribute(*back, "umax", &ull));
    EXPECT_EQ(ULLONG_MAX, ull);
    ASSERT_TRUE(Xml::Attribute(*back, "ul", &ul));
    EXPECT_EQ(ULONG_MAX, ul);
    const std::string* text = Xml::Attribute(*back, "cul", &ul);
    ASSERT_TRUE(text);
    EXPECT_EQ("4294967296", *text);
    EXPECT_EQ(4294967296UL, ul);
    // The cast gives the null pointer its type and so selects the unsigned long form; the text is
    // still returned when there is nowhere to store the number.
    EXPECT_TRUE(Xml::Attribute(*back, "cul", static_cast<unsigned long*>(nullptr)));
}

TEST(Xml, AttributeTextsReadAsAStreamReadsThem) {
    TiXmlElement e("e");
    e.SetAttribute("digitsThenLetters", "123abc");
    e.SetAttribute("blanks", "  77");
    e.SetAttribute("word", "abc");
    e.SetAttribute("huge", "99999999999999999999999");
    e.SetAttribute("hugeNegative", "-99999999999999999999999");

    long long ll = 1;
    EXPECT_TRUE(Xml::Attribute(e, "digitsThenLetters", &ll));
    EXPECT_EQ(123, ll);
    Xml::Attribute(e, "blanks", &ll);
    EXPECT_EQ(77, ll);
    // Without a leading number the target becomes 0 instead of keeping the 77 read before.
    Xml::Attribute(e, "word", &ll);
    EXPECT_EQ(0, ll);
    // A number out of range ends at the nearest limit of the target type.
    Xml::Attribute(e, "huge", &ll);
    EXPECT_EQ(LLONG_MAX, ll);
    Xml::Attribute(e, "hugeNegative", &ll);
    EXPECT_EQ(LLONG_MIN, ll);
    unsigned long long ull = 1;
    Xml::Attribute(e, "huge", &ull);
    EXPECT_EQ(ULLONG_MAX, ull);

    // Starting from 1 makes the expected 0 proof that a missing attribute still writes to the
    // target.
    ll = 1;
    EXPECT_EQ(nullptr, Xml::Attribute(e, "missing", &ll));
    EXPECT_EQ(0, ll);
    unsigned long ul = 1;
    EXPECT_EQ(nullptr, Xml::Attribute(e, "missing", &ul));
    EXPECT_EQ(0u, ul);
}
