/*
 * Checks Base64 encoding and decoding with fixed vectors, with round trips over lengths 0 to 256
 * and with a table of irregular texts. Two small helpers turn the decoder's buffer and the
 * encoder's pointer and size into std::string, so the tests compare whole values, zero bytes
 * included.
 */
#include <string>

#include <gtest/gtest.h>

#include "Base64.h"

namespace {

// The default length is the largest unsigned long, used for text that ends at its zero byte.
std::string decoded(const char* text, unsigned long len = static_cast<unsigned long>(-1)) {
    MemBuffer<> b = base64::decode(text, len);
    return std::string(b.chars(), b.len);
}

std::string encoded(const std::string& bytes) {
    return base64::encode(bytes.data(), bytes.size());
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, encoded(c.bytes)) << c.bytes;
        EXPECT_EQ(c.bytes, decoded(c.text)) << c.text;
    }
    EXPECT_EQ("", base64::encode(nullptr, 0));
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // The bits regroup as 111110 111111 1111.., the values 62 and 63, which are + and / in the
    // standard alphabet.
    EXPECT_EQ("+/", encoded("\xfb\xff").substr(0, 2));
    for (size_t n = 0; n <= all.size(); ++n) {
        // The last n bytes, so even short inputs hold high values: n = 1 is 0xff alone.
        std::string bytes = all.substr(256 - n);
        std::string text = encoded(bytes);
        // Padding fills the last group of four: n = 4 gives 4 * (6 / 3) = 8 characters.
        EXPECT_EQ(4 * ((n + 2) / 3), text.size()) << n;
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n ")) << n;
        EXPECT_EQ(bytes, decoded(text.c_str(), text.size())) << n;
    }
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char* what;
        std::string text;
        // A fifth character, as in "Zm9vY", carries just 6 bits, too few for a byte.
        unsigned long len;
        std::string bytes;
    } cases[] = {
        {"line breaks and blanks", "Zm9v\nYmFy\r\n Zm8=", static_cast<unsigned long>(-1), "foobarfo"},
        {"padding missing (two left)", "Zm9vYg", static_cast<unsigned long>(-1), "foob"},
        {"padding missing (three left)", "Zm9vYmE", static_cast<unsigned long>(-1), "fooba"},
        {"after the first = ignored", "Zg==Zm9v", static_cast<unsigned long>(-1), "f"},
        {"one leftover character gives nothing", "Zm9vY", static_cast<unsigned long>(-1), "foo"},
        {"non-alphabet bytes skipped", "Z\x80m*9-v", static_cast<unsigned long>(-1), "foo"},
        {"explicit length stops early", "Zm9vYmFy", 4, "foo"},
        {"zero byte stops", std::string("Zm9v\0YmFy", 9), 9, "foo"},
        {"nothing", "", 0, ""},
        {"only padding", "====", static_cast<unsigned long>(-1), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, decoded(c.text.c_str(), c.len)) << c.what;
}
