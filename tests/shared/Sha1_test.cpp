/*
 * Checks two SHA-1 implementations, Encrypt::sha1 and the OpenSSL-based Encrypt::Sha1Digest,
 * against known digests, the sha1sum program and each other. With Encrypt::sha1 the order is
 * addData or addFileData, then finalize, then strValue, and reset before another message.
 * Sha1Digest takes update calls and ends with finalHex, after which it accepts nothing more.
 * Message and piece sizes are picked around the 64-byte block, the file read block and the 32-bit
 * limits of the length count.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Sha1.h"
#include "Sha1Digest.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "TestData.h"

namespace fs = boost::filesystem;

using qdtest::randomBytes;
using qdtest::sha1Of;

// The 56-byte message is the shortest whose padding spills over: 56 bytes, one marker byte and the
// 8-byte length make 65, so a second block is needed.
TEST(Sha1, FipsVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.digest, sha1Of(c.message)) << "message of " << c.message.size() << " bytes";
}

TEST(Sha1, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::string message = randomBytes(1000, 7);
    std::string whole = sha1Of(message);
    // These sizes lie around the 64-byte block, its double and the 56-byte padding limit. 999
    // splits the message into 999 bytes and 1 byte.
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 129, 999}) {
        Encrypt::sha1 h;
        for (size_t i = 0; i < message.size(); i += piece)
            h.addData(message.data() + i, std::min(piece, message.size() - i));
        // A null pointer with length zero must be accepted and leave the digest as it was.
        h.addData(nullptr, 0);
        h.finalize();
        EXPECT_EQ(whole, h.strValue(0)) << "pieces of " << piece;
    }
}

// Form 0 is hexadecimal, form 1 is decimal with three digits a byte, and form 2 is decimal without
// padding. The third byte, 3e, gives "3e", "062" and "62". Form -1 gives the same text as form 2.
TEST(Sha1, TextForms) {
    Encrypt::sha1 h;
    h.addData("abc", 3);
    h.finalize();
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", h.strValue(0));
    EXPECT_EQ("169153062054071006129106186062037113120080194108156208216157", h.strValue(1));
    EXPECT_EQ("1691536254716129106186623711312080194108156208216157", h.strValue(2));
    EXPECT_EQ(h.strValue(2), h.strValue(-1));
}

TEST(Sha1, ResetStartsANewMessage) {
    Encrypt::sha1 h;
    h.addData("something else", 14);
    h.finalize();
    h.reset();
    h.addData("abc", 3);
    h.finalize();
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", h.strValue(0));
}

// The file digest must equal both sha1sum's and that of the same bytes added
// from memory, around the 32768-byte read block.
TEST(Sha1, FileDigestMatchesSha1sum) {
    qdtest::TempDir dir;
    // Zero covers the empty file and 65536 exactly two read blocks; 100000 is three blocks and
    // 1696 bytes.
    for (size_t size : {0, 1, 32767, 32768, 32769, 65536, 100000}) {
        std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        fs::path file = dir.path() / ("f" + std::to_string(size));
        qdtest::writeFile(file, bytes);

        Encrypt::sha1 h;
        h.addFileData(file);
        h.finalize();
        int status = -1;
        std::string reference = qdtest::runShell("sha1sum " + qdtest::shellQuoted(file), &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(reference.substr(0, 40), h.strValue(0)) << size << " bytes";
        EXPECT_EQ(sha1Of(bytes), h.strValue(0)) << size << " bytes";
    }
}

// A path that does not exist and one that is a directory must both throw. The digest of the empty
// message afterwards shows that no bytes were taken in.
TEST(Sha1, UnreadableFileThrowsAndAddsNothing) {
    qdtest::TempDir dir;
    for (const fs::path& bad : {dir.path() / "missing", dir.path()}) {
        Encrypt::sha1 h;
        EXPECT_THROW(h.addFileData(bad), fs::filesystem_error) << bad;
        h.finalize();
        EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", h.strValue(0)) << bad;
    }
}

// 4097 MiB: the bit count passes 32 bits (at 512 MiB) and the byte count
// passes 32 bits (at 4 GiB).  Reference: head -c 4296015872 /dev/zero | sha1sum
TEST(Sha1, OverFourGiBFedInPieces) {
    std::vector<unsigned char> zeros(1 << 20, 0);
    Encrypt::sha1 h;
    // One 1 MiB buffer is fed repeatedly, so memory use stays small. The total is 1 MiB past 4
    // GiB: a byte count cut to 32 bits would read 1048576 and give another digest.
    for (int i = 0; i < 4097; ++i)
        h.addData(zeros.data(), zeros.size());
    h.finalize();
    EXPECT_EQ("ff078135cd5c3c2a125d1674afc6118650f287ea", h.strValue(0));
}

// The OpenSSL digest must agree with the portable one, however the message is
// split, and refuse to go on once completed.
TEST(Sha1Digest, AgreesWithThePortableDigestAndCompletesOnce) {
    std::string bytes = randomBytes(200000, 7);
    // With 65536 the message goes in as three full pieces and one of 3392 bytes.
    for (size_t piece : {1, 63, 64, 65536, 200000}) {
        Encrypt::Sha1Digest d;
        for (size_t at = 0; at < bytes.size(); at += piece)
            d.update(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(sha1Of(bytes), d.finalHex()) << piece;
        // finalHex ends the object's use: adding more and asking again both throw, so a digest
        // cannot silently be taken twice.
        EXPECT_THROW(d.update("x", 1), std::runtime_error);
        EXPECT_THROW(d.finalHex(), std::runtime_error);
    }
    Encrypt::Sha1Digest empty;
    empty.update(nullptr, 0);
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", empty.finalHex());
}
