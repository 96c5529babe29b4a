#pragma once

// SHA-1 through OpenSSL, which takes the processor's SHA instructions where
// there are any.  The portable Encrypt::sha1 stays for the small texts it is
// specified for; this one is for file contents that go to the server, where
// a digest pass costs about as much as the upload itself.

#include <cstddef>
#include <memory>
#include <string>

// OpenSSL's own declaration, so users of this header need no OpenSSL headers.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Encrypt {

class Sha1Digest {
public:
    // Starts an empty message.  Throws std::runtime_error when OpenSSL
    // cannot start a SHA-1 digest.
    Sha1Digest();

    // Takes: `len` bytes at `data` (null allowed when len is 0).  Appends
    // them.  Throws std::runtime_error when OpenSSL fails.
    void update(const void* data, size_t len);

    // Completes the message.  Returns: the digest as 40 lower-case
    // hexadecimal digits.  A further message needs a new object.  Throws
    // std::runtime_error when OpenSSL fails or the digest was completed
    // already.
    std::string finalHex();

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> m_ctx;
    bool m_done = false;
};

}  // namespace Encrypt
