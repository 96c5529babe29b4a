#include "Sha2.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Encrypt {

namespace {

inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}
inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << (64 - n));
}

inline uint32_t load32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load64(const unsigned char* p) {
    return (uint64_t(load32(p)) << 32) | load32(p + 4);
}
inline void store32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void store64(unsigned char* p, uint64_t v) {
    store32(p, static_cast<uint32_t>(v >> 32));
    store32(p + 4, static_cast<uint32_t>(v));
}

template <class H>
std::string hexDigest(const std::string& text) {
    H h;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    do {
        unsigned int piece = static_cast<unsigned int>(std::min<size_t>(left, UINT_MAX / 2));
        h.update(p, piece);
        p += piece;
        left -= piece;
    } while (left > 0);
    unsigned char digest[H::DIGEST_SIZE];
    h.final(digest);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * H::DIGEST_SIZE);
    for (unsigned char b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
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

void SHA256::init() {
    static const uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(m_h, IV, sizeof m_h);
    m_len = 0;
    m_tot_len = 0;
}

void SHA256::transform(const unsigned char* message, uint64_t blockCount) {
    uint32_t w[64];
    for (uint64_t n = 0; n < blockCount; ++n) {
        const unsigned char* blk = message + n * BLOCK_SIZE;
        for (int j = 0; j < 16; ++j)
            w[j] = load32(blk + 4 * j);
        for (int j = 16; j < 64; ++j) {
            uint32_t s0 = rotr32(w[j - 15], 7) ^ rotr32(w[j - 15], 18) ^ (w[j - 15] >> 3);
            uint32_t s1 = rotr32(w[j - 2], 17) ^ rotr32(w[j - 2], 19) ^ (w[j - 2] >> 10);
            w[j] = w[j - 16] + s0 + w[j - 7] + s1;
        }
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
        uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
        for (int j = 0; j < 64; ++j) {
            uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[j] + w[j];
            uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_h[5] += f;
        m_h[6] += g;
        m_h[7] += h;
    }
}

void SHA256::update(const unsigned char* message, unsigned int len) {
    // Fill the pending block, compress it, compress whole blocks straight
    // from the input and keep the tail.
    unsigned int first = std::min(len, BLOCK_SIZE - m_len);
    if (first)
        std::memcpy(m_block + m_len, message, first);
    if (m_len + len < BLOCK_SIZE) {
        m_len += len;
        return;
    }
    unsigned int rest = len - first;
    unsigned int whole = rest / BLOCK_SIZE;
    const unsigned char* tail = message + first;
    transform(m_block, 1);
    transform(tail, whole);
    m_len = rest % BLOCK_SIZE;
    if (m_len)
        std::memcpy(m_block, tail + uint64_t(whole) * BLOCK_SIZE, m_len);
    m_tot_len += (uint64_t(whole) + 1) * BLOCK_SIZE;
}

void SHA256::finish() {
    unsigned int blocks = (BLOCK_SIZE - 9 < m_len % BLOCK_SIZE) ? 2 : 1;
    uint64_t bits = (m_tot_len + m_len) << 3;
    unsigned int padded = blocks * BLOCK_SIZE;
    std::memset(m_block + m_len, 0, padded - m_len);
    m_block[m_len] = 0x80;
    store64(m_block + padded - 8, bits);
    transform(m_block, blocks);
}

void SHA256::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 8; ++i)
        store32(digest + 4 * i, m_h[i]);
}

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

void SHA224::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 7; ++i)
        store32(digest + 4 * i, m_h[i]);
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
    uint64_t w[80];
    for (uint64_t n = 0; n < blockCount; ++n) {
        const unsigned char* blk = message + n * BLOCK_SIZE;
        for (int j = 0; j < 16; ++j)
            w[j] = load64(blk + 8 * j);
        for (int j = 16; j < 80; ++j) {
            uint64_t s0 = rotr64(w[j - 15], 1) ^ rotr64(w[j - 15], 8) ^ (w[j - 15] >> 7);
            uint64_t s1 = rotr64(w[j - 2], 19) ^ rotr64(w[j - 2], 61) ^ (w[j - 2] >> 6);
            w[j] = w[j - 16] + s0 + w[j - 7] + s1;
        }
        uint64_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
        uint64_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
        for (int j = 0; j < 80; ++j) {
            uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + sha512_k[j] + w[j];
            uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_h[5] += f;
        m_h[6] += g;
        m_h[7] += h;
    }
}

void SHA512::update(const unsigned char* message, unsigned int len) {
    // Fill the pending block, compress it, compress whole blocks straight
    // from the input and keep the tail.
    unsigned int first = std::min(len, BLOCK_SIZE - m_len);
    if (first)
        std::memcpy(m_block + m_len, message, first);
    if (m_len + len < BLOCK_SIZE) {
        m_len += len;
        return;
    }
    unsigned int rest = len - first;
    unsigned int whole = rest / BLOCK_SIZE;
    const unsigned char* tail = message + first;
    transform(m_block, 1);
    transform(tail, whole);
    m_len = rest % BLOCK_SIZE;
    if (m_len)
        std::memcpy(m_block, tail + uint64_t(whole) * BLOCK_SIZE, m_len);
    m_tot_len += (uint64_t(whole) + 1) * BLOCK_SIZE;
}

void SHA512::finish() {
    unsigned int blocks = (BLOCK_SIZE - 17 < m_len % BLOCK_SIZE) ? 2 : 1;
    uint64_t bytes = m_tot_len + m_len;
    unsigned int padded = blocks * BLOCK_SIZE;
    std::memset(m_block + m_len, 0, padded - m_len);
    m_block[m_len] = 0x80;
    // The 128-bit length field: bits = bytes * 8.
    store64(m_block + padded - 16, bytes >> 61);
    store64(m_block + padded - 8, bytes << 3);
    transform(m_block, blocks);
}

void SHA512::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 8; ++i)
        store64(digest + 8 * i, m_h[i]);
}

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

void SHA384::final(unsigned char* digest) {
    finish();
    for (int i = 0; i < 6; ++i)
        store64(digest + 8 * i, m_h[i]);
}

// ---- text digests ------------------------------------------------------------

std::string sha224(const std::string& text) {
    return hexDigest<SHA224>(text);
}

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
