/*
 * Checks SHA-224, SHA-256, SHA-384 and SHA-512 against known digests and, for SHA-256, against the
 * sha256sum program. Each is reached in two ways: a free function that takes the whole message and
 * returns hexadecimal text, and an object fed by update and closed by final, whose raw bytes hex
 * turns into the same form. ALGOS pairs the two ways, so that one loop can compare them for all
 * four digests. An object that has been finalized needs init before its next message.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Sha2.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "TestData.h"

namespace fs = boost::filesystem;

using qdtest::randomBytes;

namespace {

// 56 and 112 bytes, the first lengths at which the padding no longer fits the same block: 56 + 1 +
// 8 is 65 for a 64-byte block, and 112 + 1 + 16 is 129 for a 128-byte one.
const std::string MSG448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string MSG896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Two lower-case digits a byte, high half first, so 10 becomes "0a". This is the form of the
// expected digests and of sha256sum's output.
std::string hex(const unsigned char* d, size_t n) {
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += HEX[d[i] >> 4];
        s += HEX[d[i] & 15];
    }
    return s;
}

// Digest of `message` through the object's interface, in pieces of `piece`
// bytes (0: one piece).
template <class H>
std::string pieces(const std::string& message, size_t piece) {
    H h;
    // The calls go through the base class, the way code that can be handed any of the digests
    // would make them.
    Encrypt::SHA2& base = h;
    base.init();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
    // Zero cannot serve as the step, since the loop would not advance. One more than the length
    // gives a single piece and is still above zero for an empty message.
    if (piece == 0)
        piece = message.size() + 1;
    // An empty message leads to no update call at all, so init and final alone must yield its
    // digest. The last piece is cut to what is left.
    for (size_t i = 0; i < message.size(); i += piece)
        base.update(p + i, static_cast<unsigned>(std::min(piece, message.size() - i)));
    unsigned char d[H::DIGEST_SIZE];
    base.final(d);
    return hex(d, sizeof d);
}

struct Algo {
    const char* name;
    std::function<std::string(const std::string&)> text;  // the free function
    std::function<std::string(const std::string&, size_t)> pieced;
};

// The order counts: FipsVectors picks its entries by index, 0 for SHA-224 to 3 for SHA-512, and
// its million-byte digests are listed in the same order.
const Algo ALGOS[] = {
    {"sha224", Encrypt::sha224, pieces<Encrypt::SHA224>},
    {"sha256", Encrypt::sha256, pieces<Encrypt::SHA256>},
    {"sha384", Encrypt::sha384, pieces<Encrypt::SHA384>},
    {"sha512", Encrypt::sha512, pieces<Encrypt::SHA512>},
};

}  // namespace

TEST(Sha2, FipsVectors) {
    struct Case {
        // Index into ALGOS.
        int algo;
        const std::string message;
        const char* digest;
    } cases[] = {
        {0, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {0, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {0, MSG448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {1, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {1, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {1, MSG448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {1, MSG896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {2, "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {2, "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {2, MSG896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {3, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
         "38327af927da3e"},
        {3, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
         "9ac94fa54ca49f"},
        {3, MSG896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
         "5e96e55b874be909"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.digest, ALGOS[c.algo].text(c.message)) << ALGOS[c.algo].name << " of " << c.message.size() << " bytes";

    // These go through the object in pieces of 1000 bytes, whereas the table above uses the free
    // functions. 1000 is no multiple of 64 or 128, so most pieces end inside a block and the rest
    // has to be carried over to the next call.
    const char* million[] = {
        "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
        "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4e"
        "adb217ad8cc09b",
    };
    for (int a = 0; a < 4; ++a)
        EXPECT_EQ(million[a], ALGOS[a].pieced(std::string(1000000, 'a'), 1000)) << ALGOS[a].name << " of a million a";
}

// Pieces around both block sizes and the padding limits give the digest of
// the whole message.
TEST(Sha2, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    // 55 and 111 are the last lengths whose padding fits the block, 56 and 112 the first that need
    // another one; 64 and 128 fill a block exactly.
    for (size_t length : {0, 55, 56, 64, 111, 112, 128, 1000}) {
        std::string message = randomBytes(length, static_cast<unsigned>(length));
        for (const Algo& a : ALGOS) {
            std::string whole = a.text(message);
            // A piece size above the length, such as 63 for 55 bytes, comes down to a single
            // update.
            for (size_t piece : {1, 63, 64, 65, 127, 128, 129})
                EXPECT_EQ(whole, a.pieced(message, piece)) << a.name << ", " << length << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha2, InitStartsANewMessage) {
    Encrypt::SHA256 h;
    h.update(reinterpret_cast<const unsigned char*>("xyz"), 3);
    unsigned char d[32];
    h.final(d);
    // Without this the second message would be added to what "xyz" left behind. The first digest
    // is overwritten unchecked, as its only purpose is to leave the object used.
    h.init();
    h.update(reinterpret_cast<const unsigned char*>("abc"), 3);
    h.final(d);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(d, 32));
}

// The file is there for sha256sum to read; the digest compared with it is taken from the same
// bytes in memory. The program prints the file name behind the digest, so the first 64 characters
// are used.
TEST(Sha2, FileContentMatchesSha256sum) {
    qdtest::TempDir dir;
    for (size_t size : {0, 32768, 32769}) {
        fs::path file = dir.path() / ("f" + std::to_string(size));
        std::string bytes = randomBytes(size, 11 + static_cast<unsigned>(size));
        qdtest::writeFile(file, bytes);
        // Starts as a failure, so that only a status actually reported as 0 lets the comparison go
        // on.
        int status = -1;
        std::string reference = qdtest::runShell("sha256sum " + qdtest::shellQuoted(file), &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(reference.substr(0, 64), Encrypt::sha256(bytes)) << size << " bytes";
    }
}

// 4097 MiB of zero bytes fed in 1 MiB pieces: the message length passes
// 32 bits both in bits and in bytes.  References: openssl dgst and
// sha256sum of head -c 4296015872 /dev/zero.  SHA-224 and SHA-384 count
// with the same code as SHA-256 and SHA-512.
namespace {
template <class H>
std::string digestOfZeros() {
    std::vector<unsigned char> zeros(1 << 20, 0);
    // No init call here: the constructor has to leave the object ready for its first message.
    H h;
    // 4097 pieces make 4296015872 bytes, 1048576 more than 32 bits can count, so a length cut to
    // 32 bits would pass for 1 MiB and change the digest. Reusing one buffer avoids holding the
    // message in memory.
    for (int i = 0; i < 4097; ++i)
        h.update(zeros.data(), static_cast<unsigned>(zeros.size()));
    unsigned char d[H::DIGEST_SIZE];
    h.final(d);
    return hex(d, sizeof d);
}
}  // namespace

TEST(Sha2, Sha256OverFourGiBFedInPieces) {
    EXPECT_EQ("829816e339ff597ec3ada4c30fc840d3f2298444169d242952a54bcf3fcd7747", digestOfZeros<Encrypt::SHA256>());
}

TEST(Sha2, Sha512OverFourGiBFedInPieces) {
    EXPECT_EQ("eac1685671cc2060315888746de072398116c0c83b7ee9463f0576e11bfdea9cdd5ddbf291fb3ffc4ee8a1b459c798d9fb9b50b7845e"
              "2871c4b1402470aaf4c0",
              digestOfZeros<Encrypt::SHA512>());
}
