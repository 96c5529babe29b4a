/*
 * Implements SHA-224, SHA-256, SHA-384 and SHA-512 on shared templates, with a one-call text form
 * for each. Input passes through absorb(), which keeps an incomplete block and hands full ones to
 * compress(); pad() closes the message and final() writes the state words out. The 224 and 384
 * variants reuse the larger digest's path and differ in their starting values and in writing fewer
 * words. A message runs from init() through update() calls to final(), and another one needs
 * init() again.
 */
#include "Sha2.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Hex.h"

namespace Encrypt {

namespace {

// `n` must lie between 1 and the word's width minus 1; 0 would make the left shift as wide as the
// word, which is undefined.
template <class Word>
inline Word rotr(Word x, unsigned n) {
    return (x >> n) | (x << (8 * sizeof(Word) - n));
}

// Reads the word high byte first, whatever the processor's byte order, and puts no alignment
// demand on `p`.
template <class Word>
inline Word load(const unsigned char* p) {
    Word v = 0;
    for (size_t i = 0; i < sizeof(Word); ++i)
        v = (v << 8) | p[i];
    return v;
}

// The reverse of load(): the first byte written is the top one, so 0x0a0b0c0d becomes 0a 0b 0c 0d.
template <class Word>
inline void store(unsigned char* p, Word v) {
    for (size_t i = 0; i < sizeof(Word); ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * (sizeof(Word) - 1 - i)));
}

// What tells SHA-256 and SHA-512 apart besides their tables: the word, the
// number of rounds and the four sigma functions.
struct Sha256Shape {
    typedef uint32_t Word;
    // Must equal the length of the constant table passed to compress(), which reads one entry per
    // round.
    static const int ROUNDS = 64;
    // The small sigmas end in a plain shift, which drops bits, while the big ones use rotations
    // alone. The distances belong to this word size and cannot be shared with the 64-bit shape.
    static Word small0(Word x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
    static Word small1(Word x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
    static Word big0(Word x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
    static Word big1(Word x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
};
// Serves SHA-384 too, which runs the same rounds from other starting values.
struct Sha512Shape {
    typedef uint64_t Word;
    static const int ROUNDS = 80;
    static Word small0(Word x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
    static Word small1(Word x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
    static Word big0(Word x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
    static Word big1(Word x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
};

// Compresses `blockCount` consecutive blocks at `message` into `state`.
template <class Shape>
void compress(typename Shape::Word state[8], const typename Shape::Word* k, const unsigned char* message,
              uint64_t blockCount) {
    typedef typename Shape::Word Word;
    const size_t blockSize = 16 * sizeof(Word);
    Word w[Shape::ROUNDS];
    // A count of zero leaves the state alone. absorb() relies on this when no whole block follows
    // the pending one.
    for (uint64_t n = 0; n < blockCount; ++n) {
        const unsigned char* blk = message + n * blockSize;
        for (int j = 0; j < 16; ++j)
            w[j] = load<Word>(blk + sizeof(Word) * j);
        for (int j = 16; j < Shape::ROUNDS; ++j) {
            // Extends the 16 message words to one per round. The first step, j = 16, combines
            // w[0], w[1], w[9] and w[14]; sums wrap at the word size, as the algorithm requires.
            w[j] = w[j - 16] + Shape::small0(w[j - 15]) + w[j - 7] + Shape::small1(w[j - 2]);
        }
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        for (int j = 0; j < Shape::ROUNDS; ++j) {
            // The term with e, f and g picks each bit from f where e has a 1 and from g where it
            // has a 0.
            Word t1 = h + Shape::big1(e) + ((e & f) ^ (~e & g)) + k[j] + w[j];
            // The last term is the bitwise majority of a, b and c.
            Word t2 = Shape::big0(a) + ((a & b) ^ (a & c) ^ (b & c));
            // The order of these moves matters: each variable is copied onward before it is
            // overwritten. `e` needs the old `d`, and `a` comes last because its old value goes to
            // `b`.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the rounds' result to the previous state chains the blocks; plain assignment
        // would lose the effect of the earlier ones.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Appends `len` bytes at `message`: fills the pending block, compresses it,
// compresses whole blocks straight from the input and keeps the tail in
// `block`.  `pending` counts the bytes waiting there, `total` the bytes
// compressed so far.
template <unsigned BLOCK, class Compress>
void absorb(unsigned char* block, uint32_t& pending, uint64_t& total, const unsigned char* message,
            unsigned int len, Compress compressBlocks) {
    // `pending` is below BLOCK between calls, so there is always room for at least one byte.
    unsigned int first = std::min(len, BLOCK - pending);
    if (first)
        std::memcpy(block + pending, message, first);
    // Too little for a full block: the bytes just copied stay pending, and `total` does not move.
    // An empty update ends here with nothing changed.
    if (pending + len < BLOCK) {
        pending += len;
        return;
    }
    // With BLOCK = 64, pending = 10 and len = 200: first is 54, rest 146, whole 2, and 18 bytes
    // stay pending. `total` grows by 192, which together with the 18 accounts for the 210 bytes.
    unsigned int rest = len - first;
    unsigned int whole = rest / BLOCK;
    const unsigned char* tail = message + first;
    // The pending block comes before the input's blocks in the message. It must also be compressed
    // before the tail is copied over it below.
    compressBlocks(block, 1);
    compressBlocks(tail, whole);
    pending = rest % BLOCK;
    if (pending)
        std::memcpy(block, tail + uint64_t(whole) * BLOCK, pending);
    total += (uint64_t(whole) + 1) * BLOCK;
}

// Pads the `pending` bytes in `block` (room for two blocks) after a message
// of `total` + `pending` bytes, ending with the length in bits in a field of
// `lengthBytes` (8 or 16), and compresses the last one or two blocks.
template <unsigned BLOCK, unsigned lengthBytes, class Compress>
void pad(unsigned char* block, uint32_t pending, uint64_t total, Compress compressBlocks) {
    // One block is enough when the pending bytes, the 0x80 marker and the length field fit. For
    // SHA-256 that holds up to 55 bytes (55 + 1 + 8 = 64), and 56 need a second block; for SHA-512
    // the limit is 111.
    unsigned int blocks = (BLOCK - lengthBytes - 1 < pending % BLOCK) ? 2 : 1;
    uint64_t bytes = total + pending;
    unsigned int padded = blocks * BLOCK;
    // Clears what earlier blocks left behind the pending bytes; then the marker goes directly
    // after the message.
    std::memset(block + pending, 0, padded - pending);
    block[pending] = 0x80;
    // Bits = bytes * 8: the three bits shifted out lead a 128-bit field.
    if (lengthBytes == 16)
        store<uint64_t>(block + padded - 16, bytes >> 61);
    // Stores the length at the very end of the last block: a 3-byte message gives 24. `total` and
    // `pending` are left as they are, so the object cannot simply continue after this.
    store<uint64_t>(block + padded - 8, bytes << 3);
    compressBlocks(block, blocks);
}

template <class H>
std::string hexDigest(const std::string& text) {
    H h;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    // Runs at least once, so an empty text makes one update of length 0, which changes nothing.
    do {
        // update() takes an unsigned int, so a longer text goes in pieces. Half the maximum also
        // keeps the sum of pending and new bytes in absorb() from wrapping.
        unsigned int piece = static_cast<unsigned int>(std::min<size_t>(left, UINT_MAX / 2));
        h.update(p, piece);
        p += piece;
        left -= piece;
    } while (left > 0);
    unsigned char digest[H::DIGEST_SIZE];
    h.final(digest);
    return hex::encode(digest, sizeof digest);
}

}  // namespace

// ---- SHA-256 and SHA-224 ---------------------------------------------------

const uint32_t SHA256::sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `m_block` may keep old bytes, because a zero `m_len` means that none of them is counted as
// message.
void SHA256::init() {
    static const uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(m_h, IV, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA256::transform(const unsigned char* message, uint64_t blockCount) {
    compress<Sha256Shape>(m_h, sha256_k, message, blockCount);
}

// The lambda gives absorb() a way to this object's transform(), so the buffering code needs no
// knowledge of the class.
void SHA256::update(const unsigned char* message, unsigned int len) {
    absorb<BLOCK_SIZE>(m_block, m_len, m_tot_len, message, len,
                       [this](const unsigned char* m, uint64_t n) { transform(m, n); });
}

// Leaves the finished hash in `m_h` but writes nothing out, so that SHA224::final() can share it.
// The 8 is the size of the length field in bytes.
void SHA256::finish() {
    pad<BLOCK_SIZE, 8>(m_block, m_len, m_tot_len, [this](const unsigned char* m, uint64_t n) { transform(m, n); });
}

// `digest` must have room for 32 bytes. Calling this twice would pad and compress again and give a
// different result.
void SHA256::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 8; ++i)
        store<uint32_t>(digest + 4 * i, m_h[i]);
}

// Other starting values make this digest differ from a shortened SHA-256 of the same text.
void SHA224::init() {
    static const uint32_t IV[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                   0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    std::memcpy(m_h, IV, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA224::update(const unsigned char* message, unsigned int len) {
    SHA256::update(message, len);
}

// Writes seven of the eight words, 28 bytes; m_h[7] is left out.
void SHA224::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 7; ++i)
        store<uint32_t>(digest + 4 * i, m_h[i]);
}

// ---- SHA-512 and SHA-384 ---------------------------------------------------

const uint64_t SHA512::sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

void SHA512::init() {
    static const uint64_t IV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                   0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                   0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    std::memcpy(m_h, IV, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA512::transform(const unsigned char* message, uint64_t blockCount) {
    compress<Sha512Shape>(m_h, sha512_k, message, blockCount);
}

void SHA512::update(const unsigned char* message, unsigned int len) {
    absorb<BLOCK_SIZE>(m_block, m_len, m_tot_len, message, len,
                       [this](const unsigned char* m, uint64_t n) { transform(m, n); });
}

// The length field takes 16 bytes here, so pad() also stores the three bits that bytes * 8 pushes
// out of 64.
void SHA512::finish() {
    pad<BLOCK_SIZE, 16>(m_block, m_len, m_tot_len, [this](const unsigned char* m, uint64_t n) { transform(m, n); });
}

// `digest` must have room for 64 bytes.
void SHA512::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 8; ++i)
        store<uint64_t>(digest + 8 * i, m_h[i]);
}

// Sets the members that SHA512's update and finish work on, so the inherited path runs unchanged
// from these values.
void SHA384::init() {
    static const uint64_t IV[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                   0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                   0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
    std::memcpy(m_h, IV, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA384::update(const unsigned char* message, unsigned int len) {
    SHA512::update(message, len);
}

// Writes six words, 48 bytes, and leaves out the last two.
void SHA384::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 6; ++i)
        store<uint64_t>(digest + 8 * i, m_h[i]);
}

// ---- text digests ------------------------------------------------------------

std::string sha224(const std::string& text) {
    return hexDigest<SHA224>(text);
}

// Like its three siblings, digests the string's bytes as they are; the size comes from the string,
// so embedded zero bytes count as well.
std::string sha256(const std::string& text) {
    return hexDigest<SHA256>(text);
}

std::string sha384(const std::string& text) {
    return hexDigest<SHA384>(text);
}

std::string sha512(const std::string& text) {
    return hexDigest<SHA512>(text);
}

}  // namespace Encrypt
