#pragma once

#include <cstdint>
#include <string>

namespace Encrypt {

// The SHA-2 family (FIPS 180-4).  Objects digest one message between init()
// and final(); the message length is counted in 64 bits, so inputs of any
// practical size digest correctly.  Objects are used through their own type
// (the base has no virtual destructor and cannot be deleted through).
class SHA2 {
public:
    // Starts a new message.
    virtual void init() = 0;
    // Takes: `len` bytes at `message` (null allowed when len is 0).  Appends
    // them to the message.
    virtual void update(const unsigned char* message, unsigned int len) = 0;
    // Completes the message and writes the digest (28, 32, 48 or 64 bytes,
    // by class) to `digest`.  A further message needs init() first.
    virtual void final(unsigned char* digest) = 0;

protected:
    SHA2() = default;
    ~SHA2() = default;
};

class SHA256 : public SHA2 {
public:
    static const unsigned int DIGEST_SIZE = 256 / 8;
    static const unsigned int BLOCK_SIZE = 512 / 8;

    SHA256() { init(); }
    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;

protected:
    static const uint32_t sha256_k[64];

    // Compresses `blockCount` consecutive blocks at `message`.
    void transform(const unsigned char* message, uint64_t blockCount);
    // Pads the pending bytes and compresses the last one or two blocks.
    void finish();

    uint64_t m_tot_len;  // message bytes already compressed
    uint32_t m_len;      // bytes waiting in m_block
    unsigned char m_block[2 * BLOCK_SIZE];
    uint32_t m_h[8];
};

class SHA224 : public SHA256 {
public:
    static const unsigned int DIGEST_SIZE = 224 / 8;

    SHA224() { init(); }
    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;
};

class SHA512 : public SHA2 {
public:
    static const unsigned int DIGEST_SIZE = 512 / 8;
    static const unsigned int BLOCK_SIZE = 1024 / 8;

    SHA512() { init(); }
    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;

protected:
    static const uint64_t sha512_k[80];

    void transform(const unsigned char* message, uint64_t blockCount);
    void finish();

    uint64_t m_tot_len;
    uint32_t m_len;
    unsigned char m_block[2 * BLOCK_SIZE];
    uint64_t m_h[8];
};

class SHA384 : public SHA512 {
public:
    static const unsigned int DIGEST_SIZE = 384 / 8;

    SHA384() { init(); }
    void init() override;
    void update(const unsigned char* message, unsigned int len) override;
    void final(unsigned char* digest) override;
};

// Takes: a text of any length.  Returns: its digest in lower-case
// hexadecimal, two digits per byte (56, 64, 96 or 128 characters).
std::string sha224(const std::string& text);
std::string sha256(const std::string& text);
std::string sha384(const std::string& text);
std::string sha512(const std::string& text);

}  // namespace Encrypt
