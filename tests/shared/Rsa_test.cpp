/*
 * Runs Rsa against real keys made by the openssl tool: round trips between key formats, block size
 * limits, refused key texts, key changes on a live object, and what happens to OpenSSL's error
 * queue and holder count. The key texts are made once, on first use, and shared by the tests; one
 * helper turns a text into an Rsa and two others turn a result or an exception into a string that
 * can be compared. Several tests also search the log, because the exception texts are short and
 * OpenSSL's own reasons appear only there. Holder counts are compared with a value read earlier in
 * the same test, not with a fixed number.
 */
#include <dlfcn.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "InitOpenSSL.h"
#include "Log.h"
#include "LogText.h"
#include "Rsa.h"
#include "RunProgram.h"
#include "TempDir.h"

namespace fs = boost::filesystem;
using Encrypt::Rsa;
using qdtest::logText;

namespace {

// The call in the initialiser is what matters: it runs with the file's statics, ahead of the
// tests. Nothing below reads the reference.
const fs::path& g_root = qdtest::useTempRoot();

// Keys made by the openssl tool for this process.
struct Keys {
    std::string privatePem;       // PKCS#8 "PRIVATE KEY"
    std::string privatePkcs1Pem;  // "RSA PRIVATE KEY"
    std::string privateDer64;     // Base64 of PKCS#8 DER, in lines of 76
    std::string publicPkcs1Pem;   // "RSA PUBLIC KEY"
    std::string publicSpkiPem;    // "PUBLIC KEY"
    std::string publicDer64;      // Base64 of SubjectPublicKeyInfo DER
    std::string encryptedPem;     // private key under a pass phrase
    std::string otherPublicDer64; // a second, unrelated key pair's public key
};

// Both statics are set up by the first caller and then shared. dir is declared before k because
// the lambda writes its files there. If the lambda throws, k stays uninitialised and the next call
// runs the script again.
const Keys& keys() {
    static qdtest::TempDir dir;
    static Keys k = [] {
        Keys k;
        std::string d = qdtest::shellQuoted(dir.path());
        // The private DER is wrapped by base64 while the public one is kept on a single line with
        // -w0, so the key reader meets Base64 both with and without line breaks.
        std::string script =
            "set -e; cd " + d +
            "; openssl genrsa -out priv.pem 2048 2>/dev/null"
            "; openssl rsa -in priv.pem -traditional -out priv1.pem 2>/dev/null"
            "; openssl pkcs8 -topk8 -nocrypt -in priv.pem -outform DER | base64 > priv.der64"
            "; openssl rsa -in priv.pem -RSAPublicKey_out -out pub1.pem 2>/dev/null"
            "; openssl rsa -in priv.pem -pubout -out pubspki.pem 2>/dev/null"
            "; openssl rsa -in priv.pem -pubout -outform DER 2>/dev/null | base64 -w0 > pub.der64"
            "; openssl rsa -in priv.pem -aes128 -passout pass:secret -out enc.pem 2>/dev/null"
            "; openssl genrsa 2048 2>/dev/null | openssl rsa -pubout -outform DER 2>/dev/null | base64 -w0 > other.der64";
        int status = -1;
        // The script already holds a quoted folder path, so it is quoted once more as a whole to
        // reach the inner sh as one argument.
        qdtest::runShell("sh -c " + qdtest::shellQuoted(script), &status);
        if (status != 0)
            throw std::runtime_error("openssl could not make the test keys");
        k.privatePem = qdtest::readFile(dir.path() / "priv.pem");
        k.privatePkcs1Pem = qdtest::readFile(dir.path() / "priv1.pem");
        k.privateDer64 = qdtest::readFile(dir.path() / "priv.der64");
        k.publicPkcs1Pem = qdtest::readFile(dir.path() / "pub1.pem");
        k.publicSpkiPem = qdtest::readFile(dir.path() / "pubspki.pem");
        k.publicDer64 = qdtest::readFile(dir.path() / "pub.der64");
        k.encryptedPem = qdtest::readFile(dir.path() / "enc.pem");
        k.otherPublicDer64 = qdtest::readFile(dir.path() / "other.der64");
        return k;
    }();
    return k;
}

// No format is passed on: PEM and Base64 DER go through the same call, and Rsa tells them apart
// from the text. An exception from the constructor reaches the caller.
std::unique_ptr<Rsa> makeKey(const std::string& text, bool isPrivate) {
    return std::unique_ptr<Rsa>(new Rsa(text.data(), text.size(), isPrivate));
}

// Built from the stored length, so zero bytes inside decrypted data survive the comparison.
std::string str(const MemBuffer<>& b) {
    return std::string(b.chars(), b.len);
}

// The exception text of `fn`, or "" when it throws nothing.
template <class F>
std::string excText(F fn) {
    // Only Rsa::Exc is turned into text; an exception of another type leaves the helper and fails
    // the test. Comparing with a non-empty text therefore also proves that something was thrown.
    try {
        fn();
    } catch (const Rsa::Exc& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Rsa, PublicKeyEncryptionDecryptsWithThePrivateKey) {
    const Keys& k = keys();
    struct Form {
        const char* what;
        // Refers to a string in the static Keys, which outlives each Form.
        const std::string& text;
    };
    Form publics[] = {{"PKCS#1 PEM", k.publicPkcs1Pem}, {"Base64 DER", k.publicDer64}};
    Form privates[] = {{"PKCS#8 PEM", k.privatePem}, {"PKCS#1 PEM", k.privatePkcs1Pem}, {"Base64 DER", k.privateDer64}};
    for (const Form& pub : publics) {
        auto enc = makeKey(pub.text, false);
        // A 2048-bit key gives 256-byte blocks, and the padding takes at least 11 of them, so 245
        // is the longest data that fits. Empty data is valid too and still gives a full block.
        for (size_t len : {0, 1, 100, 245}) {
            std::string data(len, 'x');
            // The pattern puts a zero byte into the longer data: at i = 73 the value is 73 * 7 + 1
            // = 512, which is 0 as a char. Code that treated the data as a C string would stop
            // there.
            for (size_t i = 0; i < len; ++i)
                data[i] = static_cast<char>(i * 7 + 1);
            MemBuffer<> block = enc->encrypt(data.data(), data.size());
            ASSERT_EQ(256u, block.len) << pub.what << ", " << len << " bytes";
            for (const Form& priv : privates) {
                auto dec = makeKey(priv.text, true);
                EXPECT_EQ(data, str(dec->decrypt(block.get(), block.len)))
                    << pub.what << " -> " << priv.what << ", " << len << " bytes";
            }
        }
    }
    // Successful operations leave no error lines.
    EXPECT_EQ(std::string::npos, logText().find("RSA engine errors")) << logText();
}

TEST(Rsa, PrivateKeyEncryptionIsRecoveredWithThePublicKey) {
    const Keys& k = keys();
    auto enc = makeKey(k.privatePem, true);
    // The reverse direction: the private key makes the block and either form of the public key
    // recovers it.
    MemBuffer<> block = enc->encrypt("token", 5);
    ASSERT_EQ(256u, block.len);
    for (const std::string* pub : {&k.publicPkcs1Pem, &k.publicDer64})
        EXPECT_EQ("token", str(makeKey(*pub, false)->decrypt(block.get(), block.len)));
    // A block of an unrelated key is refused.
    auto stranger = makeKey(k.otherPublicDer64, false);
    EXPECT_EQ("Decryption failure", excText([&] { stranger->decrypt(block.get(), block.len); }));
}

TEST(Rsa, BlockSizeLimits) {
    auto key = makeKey(keys().publicDer64, false);
    std::string data(257, 'a');
    // Both lengths pass Rsa's own limit of 256 and are refused only by the OpenSSL operation,
    // hence the different exception text and the logged engine errors. With 257 below, Rsa's own
    // check answers first.
    for (size_t len : {246, 256})
        EXPECT_EQ("RSA Encryption failure", excText([&] { key->encrypt(data.data(), len); })) << len;
    EXPECT_NE(std::string::npos, logText().find("ERR:RSA engine errors:\n")) << logText();

    EXPECT_EQ("Encryption failure", excText([&] { key->encrypt(data.data(), 257); }));
    EXPECT_NE(std::string::npos, logText().find("ERR:RSA failed to encrypt data with too big size 257 since it is > 256"));

    auto priv = makeKey(keys().privatePem, true);
    // Decryption takes exactly one block, so one byte less and one byte more are both refused.
    // data has 257 bytes, enough for the longer read.
    for (size_t len : {255, 257}) {
        EXPECT_EQ("Decryption failure", excText([&] { priv->decrypt(data.data(), len); })) << len;
        EXPECT_NE(std::string::npos, logText().find("ERR:RSA failed to decrypt data with invalid size " +
                                                     std::to_string(len) + " since it is != 256"))
            << len;
    }
}

// What an object readies for its key is kept between calls: a refused block
// must not spoil the next call, and a key set later must be the one used.
TEST(Rsa, EachEncryptionUsesTheKeyHeldAtItsCall) {
    const Keys& k = keys();
    auto priv = makeKey(k.privatePem, true);
    auto key = makeKey(k.publicDer64, false);
    // One byte more than the padding leaves room for, so the failure comes from OpenSSL after the
    // object has readied its key.
    std::string big(246, 'b');
    MemBuffer<> first = key->encrypt("one", 3);
    EXPECT_EQ("RSA Encryption failure", excText([&] { key->encrypt(big.data(), big.size()); }));
    MemBuffer<> second = key->encrypt("two", 3);
    EXPECT_EQ("one", str(priv->decrypt(first.get(), first.len)));
    EXPECT_EQ("two", str(priv->decrypt(second.get(), second.len)));

    // The new key replaces the old one in the same object. The block is 256 bytes under either
    // key, so only the refused decryption shows that the new key was used.
    key->setFromDerKey(k.otherPublicDer64.data(), k.otherPublicDer64.size());
    MemBuffer<> stranger = key->encrypt("three", 5);
    ASSERT_EQ(256u, stranger.len);
    EXPECT_EQ("Decryption failure", excText([&] { priv->decrypt(stranger.get(), stranger.len); }));
    key->setFromDerKey(k.publicDer64.data(), k.publicDer64.size());
    MemBuffer<> again = key->encrypt("four", 4);
    EXPECT_EQ("four", str(priv->decrypt(again.get(), again.len)));
}

TEST(Rsa, BadKeyTextsFail) {
    const Keys& k = keys();
    std::string der = k.publicDer64;
    // The error tells which reader refused the text. Texts that begin with hyphens are read as PEM
    // and end in "invalid key"; the others, the empty text included, are taken as Base64 DER and
    // end in "format conversion error". text is a copy because some cases are cut from der on the
    // spot: 8 Base64 characters are just 6 bytes, far fewer than the DER header announces.
    struct Case {
        const char* what;
        std::string text;
        bool isPrivate;
        const char* error;
    } cases[] = {
        {"hyphens without a key", "-----not a key at all", false, "RSA failure: invalid key"},
        {"SubjectPublicKeyInfo PEM", k.publicSpkiPem, false, "RSA failure: invalid key"},
        {"public PEM read as private", k.publicPkcs1Pem, true, "RSA failure: invalid key"},
        {"private PEM read as public", k.privatePkcs1Pem, false, "RSA failure: invalid key"},
        {"encrypted private PEM", k.encryptedPem, true, "RSA failure: invalid key"},
        {"empty text", "", false, "RSA encryption key format conversion error!"},
        {"Base64 of random bytes", "q83vASNFZ4mrze8BI0VniavN7wEjRWeJ", true, "RSA encryption key format conversion error!"},
        {"DER cut short", der.substr(0, der.size() / 2), false, "RSA encryption key format conversion error!"},
        {"DER cut inside a length", der.substr(0, 8), false, "RSA encryption key format conversion error!"},
        {"private DER read as public", k.privateDer64, false, "RSA encryption key format conversion error!"},
    };
    int64_t holders = Encrypt::InitOpenSSL::holders();
    for (const Case& c : cases) {
        EXPECT_EQ(c.error, excText([&] { makeKey(c.text, c.isPrivate); })) << c.what;
        // A failed constructor releases its OpenSSL user again.
        EXPECT_EQ(holders, Encrypt::InitOpenSSL::holders()) << c.what;
    }
    // OpenSSL's own reason for the unreadable PEM text reaches the log.
    std::string log = logText();
    // One log line per OpenSSL error, each with its own stamp and prefix.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\]: ERR:RSA engine errors:\n[^\n]*\]: ERR:error:)"))) << log;
    EXPECT_NE(std::string::npos, log.find("no start line")) << log;
}

TEST(Rsa, PrivateFlagWithAPublicDerKeyTakesThePublicForm) {
    // Construction succeeds here, unlike for a public PEM with the same flag, which is refused at
    // once. The missing private part shows only when the key is used.
    auto key = makeKey(keys().publicDer64, true);
    // Without a private exponent the private-key operation cannot run.
    EXPECT_EQ("RSA Encryption failure", excText([&] { key->encrypt("x", 1); }));
}

// Errors left in the thread's queue by unrelated calls are discarded and
// logged as information; the operation still succeeds.
TEST(Rsa, EarlierOpenSSLErrorsAreDiscarded) {
    auto key = makeKey(keys().publicDer64, false);
    // Both functions are looked up by name among the loaded libraries. A missing one gives null,
    // which the assertion below catches before the call.
    auto errNew = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "ERR_new"));
    auto errSet = reinterpret_cast<void (*)(int, int, const char*, ...)>(dlsym(RTLD_DEFAULT, "ERR_set_error"));
    ASSERT_TRUE(errNew && errSet);
    // ERR_new opens an entry in this thread's error queue and ERR_set_error fills it, so the order
    // matters and encrypt has to run on the same thread to find it.
    errNew();
    errSet(4 /* ERR_LIB_RSA */, 65 /* ERR_R_MALLOC_FAILURE */, nullptr);

    MemBuffer<> block = key->encrypt("abc", 3);
    EXPECT_EQ(256u, block.len);
    std::string log = logText();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\]: RSA engine discarding the following errors:\n[^\n]*\]: error:)")))
        << log;
    EXPECT_EQ(std::string::npos, log.find("RSA engine errors")) << log;
}

// OpenSSL stays usable after every key holder has gone: later holders (and
// any other OpenSSL user of the process) still work.
TEST(Rsa, OpenSSLOutlivesItsHolders) {
    const Keys& k = keys();
    int64_t before = Encrypt::InitOpenSSL::holders();
    {
        auto a = makeKey(k.publicDer64, false);
        auto b = makeKey(k.privatePem, true);
        EXPECT_EQ(before + 2, Encrypt::InitOpenSSL::holders());
        MemBuffer<> block = a->encrypt("one", 3);
        // Leaves b as the only holder of the two, and it must still decrypt. The Aes below then
        // brings the count back to before + 2, which shows that Aes objects are counted as well.
        a.reset();
        EXPECT_EQ("one", str(b->decrypt(block.get(), block.len)));
        { Encrypt::Aes aes; EXPECT_EQ(before + 2, Encrypt::InitOpenSSL::holders()); }
    }
    EXPECT_EQ(before, Encrypt::InitOpenSSL::holders());
    // Made after the count has fallen back to its starting value, so OpenSSL has to work again for
    // a new holder.
    auto again = makeKey(k.publicPkcs1Pem, false);
    MemBuffer<> block = again->encrypt("two", 3);
    EXPECT_EQ("two", str(makeKey(k.privateDer64, true)->decrypt(block.get(), block.len)));
}
