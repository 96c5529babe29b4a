/*
 * Computes SHA-1 over bytes handed in piece by piece or read from a file, and renders the digest
 * as text. addData() gathers input in a 64-byte buffer and passes each full block to transform(),
 * which updates the five state words; addFileData() feeds it file blocks. The bit count serves
 * twice: it gives the fill level of the buffer and the length that finalize() appends. strValue()
 * reads only the stored digest, so finalize() must come before it, and reset() before the next
 * message.
 */
#include "Sha1.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

namespace Encrypt {

namespace {

// A multiple of 64, so a message that starts with a file leaves nothing pending in `buffer`
// between full reads.
const size_t FILE_BLOCK = 32768;

// `n` must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The rounds use
// 1, 5 and 30.
inline uint32_t rol(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

// Builds the word from single bytes, so the result does not depend on the processor's byte order
// or on alignment: 12 34 56 78 gives 0x12345678. The casts come before the shifts to keep the top
// byte out of a signed int.
inline uint32_t loadBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

[[noreturn]] void throwFileError(const char* what, const boost::filesystem::path& file, int err) {
    throw boost::filesystem::filesystem_error(what, file,
                                              boost::system::error_code(err, boost::system::system_category()));
}

// Reads up to `want` bytes, going on after partial reads and interruptions.
// Returns the bytes read: fewer than `want` only at the end of the file.
size_t readFully(int fd, unsigned char* buf, size_t want, const boost::filesystem::path& file) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            // An interrupted call delivered no data, so the same read is simply repeated.
            if (errno == EINTR)
                continue;
            throwFileError("SHA-1 cannot read the file", file, errno);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

sha1::sha1() : block(workspace) {
    reset();
}

// `buffer` needs no clearing: with a zero count its fill level is 0, and old bytes are overwritten
// before they are read. The digest of the previous message also stays.
void sha1::reset() {
    state[0] = 0x67452301;
    state[1] = 0xEFCDAB89;
    state[2] = 0x98BADCFE;
    state[3] = 0x10325476;
    state[4] = 0xC3D2E1F0;
    count[0] = count[1] = 0;
}

// The schedule lives in a ring of sixteen words: W[t] replaces W[t-16].
#define SHA1_W(t) (block[(t)&15] = rol(block[((t) + 13) & 15] ^ block[((t) + 8) & 15] ^ block[((t) + 2) & 15] ^ block[(t)&15], 1))
// Each round adds into `z` and rotates `w` in place, so no values are moved between variables.
// This form serves rounds 0 to 15, whose words come straight from the message.
#define SHA1_R0(v, w, x, y, z, t) z += ((w & (x ^ y)) ^ y) + block[t] + 0x5A827999 + rol(v, 5); w = rol(w, 30);
// From round 16 on the word is derived first. At t = 16 the ring indexes are 13, 8, 2 and 0, that
// is W[13], W[8], W[2] and W[0], and the result replaces W[0].
#define SHA1_R1(v, w, x, y, z, t) z += ((w & (x ^ y)) ^ y) + SHA1_W(t) + 0x5A827999 + rol(v, 5); w = rol(w, 30);
#define SHA1_R2(v, w, x, y, z, t) z += (w ^ x ^ y) + SHA1_W(t) + 0x6ED9EBA1 + rol(v, 5); w = rol(w, 30);
// The bitwise majority of w, x and y.
#define SHA1_R3(v, w, x, y, z, t) z += (((w | x) & y) | (w & x)) + SHA1_W(t) + 0x8F1BBCDC + rol(v, 5); w = rol(w, 30);
#define SHA1_R4(v, w, x, y, z, t) z += (w ^ x ^ y) + SHA1_W(t) + 0xCA62C1D6 + rol(v, 5); w = rol(w, 30);

// Uses `block` as scratch space, so calls on one object must not overlap.
void sha1::transform(uint32_t* st, const unsigned char* data) {
    for (int i = 0; i < 16; ++i)
        block[i] = loadBE32(data + 4 * i);

    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];

    // The argument names move one place per round instead of the values: round 0 leaves its result
    // in e, so round 1 starts with e. After five rounds the names are back in place, and since 80
    // is a multiple of five, a to e match st[0] to st[4] at the end.
    SHA1_R0(a, b, c, d, e, 0) SHA1_R0(e, a, b, c, d, 1) SHA1_R0(d, e, a, b, c, 2) SHA1_R0(c, d, e, a, b, 3)
    SHA1_R0(b, c, d, e, a, 4) SHA1_R0(a, b, c, d, e, 5) SHA1_R0(e, a, b, c, d, 6) SHA1_R0(d, e, a, b, c, 7)
    SHA1_R0(c, d, e, a, b, 8) SHA1_R0(b, c, d, e, a, 9) SHA1_R0(a, b, c, d, e, 10) SHA1_R0(e, a, b, c, d, 11)
    SHA1_R0(d, e, a, b, c, 12) SHA1_R0(c, d, e, a, b, 13) SHA1_R0(b, c, d, e, a, 14) SHA1_R0(a, b, c, d, e, 15)
    SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17) SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)
    SHA1_R2(a, b, c, d, e, 20) SHA1_R2(e, a, b, c, d, 21) SHA1_R2(d, e, a, b, c, 22) SHA1_R2(c, d, e, a, b, 23)
    SHA1_R2(b, c, d, e, a, 24) SHA1_R2(a, b, c, d, e, 25) SHA1_R2(e, a, b, c, d, 26) SHA1_R2(d, e, a, b, c, 27)
    SHA1_R2(c, d, e, a, b, 28) SHA1_R2(b, c, d, e, a, 29) SHA1_R2(a, b, c, d, e, 30) SHA1_R2(e, a, b, c, d, 31)
    SHA1_R2(d, e, a, b, c, 32) SHA1_R2(c, d, e, a, b, 33) SHA1_R2(b, c, d, e, a, 34) SHA1_R2(a, b, c, d, e, 35)
    SHA1_R2(e, a, b, c, d, 36) SHA1_R2(d, e, a, b, c, 37) SHA1_R2(c, d, e, a, b, 38) SHA1_R2(b, c, d, e, a, 39)
    SHA1_R3(a, b, c, d, e, 40) SHA1_R3(e, a, b, c, d, 41) SHA1_R3(d, e, a, b, c, 42) SHA1_R3(c, d, e, a, b, 43)
    SHA1_R3(b, c, d, e, a, 44) SHA1_R3(a, b, c, d, e, 45) SHA1_R3(e, a, b, c, d, 46) SHA1_R3(d, e, a, b, c, 47)
    SHA1_R3(c, d, e, a, b, 48) SHA1_R3(b, c, d, e, a, 49) SHA1_R3(a, b, c, d, e, 50) SHA1_R3(e, a, b, c, d, 51)
    SHA1_R3(d, e, a, b, c, 52) SHA1_R3(c, d, e, a, b, 53) SHA1_R3(b, c, d, e, a, 54) SHA1_R3(a, b, c, d, e, 55)
    SHA1_R3(e, a, b, c, d, 56) SHA1_R3(d, e, a, b, c, 57) SHA1_R3(c, d, e, a, b, 58) SHA1_R3(b, c, d, e, a, 59)
    SHA1_R4(a, b, c, d, e, 60) SHA1_R4(e, a, b, c, d, 61) SHA1_R4(d, e, a, b, c, 62) SHA1_R4(c, d, e, a, b, 63)
    SHA1_R4(b, c, d, e, a, 64) SHA1_R4(a, b, c, d, e, 65) SHA1_R4(e, a, b, c, d, 66) SHA1_R4(d, e, a, b, c, 67)
    SHA1_R4(c, d, e, a, b, 68) SHA1_R4(b, c, d, e, a, 69) SHA1_R4(a, b, c, d, e, 70) SHA1_R4(e, a, b, c, d, 71)
    SHA1_R4(d, e, a, b, c, 72) SHA1_R4(c, d, e, a, b, 73) SHA1_R4(b, c, d, e, a, 74) SHA1_R4(a, b, c, d, e, 75)
    SHA1_R4(e, a, b, c, d, 76) SHA1_R4(d, e, a, b, c, 77) SHA1_R4(c, d, e, a, b, 78) SHA1_R4(b, c, d, e, a, 79)

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

#undef SHA1_W
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4

void sha1::addData(const void* data, unsigned long len) {
    if (len == 0)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // Bytes waiting in `buffer`, taken before the count moves on. After 70 bytes the count is 560
    // bits, which gives 70 & 63 = 6.
    size_t used = (count[0] >> 3) & 63;

    // Added in 64 bits so that the low word carries into the high one.
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + (uint64_t(len) << 3);
    count[0] = static_cast<uint32_t>(bits);
    count[1] = static_cast<uint32_t>(bits >> 32);

    size_t i = 0;
    // Tops up the pending block first, then compresses straight from the input. With used = 60 and
    // len = 200, 4 bytes complete the buffer, three blocks follow from offsets 4, 68 and 132, and
    // the last 4 bytes are kept below.
    if (used + len >= 64) {
        i = 64 - used;
        std::memcpy(buffer + used, in, i);
        transform(state, buffer);
        for (; i + 64 <= len; i += 64)
            transform(state, in + i);
        used = 0;
    }
    std::memcpy(buffer + used, in + i, len - i);
}

void sha1::addFileData(const boost::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwFileError("SHA-1 cannot open the file", file, errno);
    // The size found here bounds the reading, so bytes appended later are not digested. A file
    // that cannot seek, such as a pipe, ends in the exception.
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0)
        throwFileError("SHA-1 cannot find the size of the file", file, errno);

    std::unique_ptr<unsigned char[]> buf(new unsigned char[FILE_BLOCK]);
    uint64_t left = static_cast<uint64_t>(end);
    while (left > 0) {
        size_t want = left < FILE_BLOCK ? static_cast<size_t>(left) : FILE_BLOCK;
        size_t got = readFully(fd.get(), buf.get(), want, file);
        addData(buf.get(), got);
        if (got < want)
            break;  // the file shrank: only what was there is digested
        left -= got;
    }
}

// The length is saved first, because the padding goes through addData() and would change the
// count.
void sha1::finalize() {
    unsigned char length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<unsigned char>(count[1] >> (24 - 8 * i));
        length[4 + i] = static_cast<unsigned char>(count[0] >> (24 - 8 * i));
    }
    static const unsigned char PAD[64] = {0x80};
    size_t used = (count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it adds 53; with 60
    // used the length no longer fits, so 60 are added and a second block is filled. The result is
    // 1 to 64, which PAD covers.
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    addData(PAD, padLen);
    addData(length, 8);

    // Takes the state words high byte first: i = 5 reads state[1] >> 16.
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(state[i >> 2] >> (24 - 8 * (i & 3)));

    // Leave no message data behind in the object.
    std::memset(buffer, 0, sizeof buffer);
    std::memset(state, 0, sizeof state);
    count[0] = count[1] = 0;
    // Compressing the zeroed buffer overwrites the message schedule in `workspace` as well. It
    // also leaves `state` unfit for a new message until reset().
    transform(state, buffer);
}

std::string sha1::strValue(ReportType type) const {
    std::string out;
    out.reserve(60);
    // Room for three digits and the terminating zero. A byte of 7 prints as "07", "007" or "7",
    // depending on the type.
    char piece[4];
    for (unsigned char byte : digest) {
        const char* fmt = type == 0 ? "%02x" : type == 1 ? "%03u" : "%u";
        std::snprintf(piece, sizeof piece, fmt, static_cast<unsigned>(byte));
        out += piece;
    }
    return out;
}

}  // namespace Encrypt
