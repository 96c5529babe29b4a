#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "InitOpenSSL.h"
#include "MemBuffer.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace Encrypt {

// One RSA key, public or private, that encrypts or decrypts single blocks
// with PKCS#1 v1.5 padding.  Used by one thread at a time; separate objects
// may be used on separate threads at once.  OpenSSL's reasons for a failure
// go to the log as one error line "RSA engine errors:".
class Rsa {
public:
    class Exc : public std::runtime_error {
    public:
        explicit Exc(const std::string& what) : std::runtime_error(what) {}
    };

    // Owner of one OpenSSL key (null when empty).
    class RSAWrap {
    public:
        RSAWrap() = default;
        ~RSAWrap();
        RSAWrap(const RSAWrap&) = delete;
        RSAWrap& operator=(const RSAWrap&) = delete;

        EVP_PKEY* get() const { return m_key; }
        // Takes ownership of `key` (may be null) and frees the one held.
        void reset(EVP_PKEY* key);
        explicit operator bool() const { return m_key != nullptr; }

    private:
        EVP_PKEY* m_key = nullptr;
    };

    // Takes: `len` bytes of key text: PEM text (it begins with five hyphens;
    // a private key of any PEM form OpenSSL reads when isPrivate, else a
    // PKCS#1 "RSA PUBLIC KEY"; encrypted PEM keys are refused), or Base64
    // text of a DER key (see setFromDerKey).  With isPrivate, encrypt and
    // decrypt use the private-key operations.
    // Throws Rsa::Exc "RSA failure: invalid key" when a PEM key cannot be
    // read, and the texts of setFromDerKey for other keys.
    Rsa(const void* keyBytes, unsigned long len, bool isPrivate);
    // Frees the key, then releases the OpenSSL user.
    ~Rsa();
    Rsa(const Rsa&) = delete;
    Rsa& operator=(const Rsa&) = delete;

    // Takes: at most the modulus size less 11 bytes.  Returns: one block of
    // exactly the modulus size, made with the public key, or with the private
    // key when the object was made with isPrivate.
    // Throws Rsa::Exc "Encryption failure" (and logs an error line) when len
    // is greater than the modulus size, "RSA Encryption failure" when OpenSSL
    // refuses (for instance more than the modulus size less 11 bytes).
    MemBuffer<> encrypt(const void* data, unsigned long len) const;

    // Takes: one block of exactly the modulus size.  Returns: the data it
    // holds, decrypted with the private key, or recovered with the public key
    // when the object was made without isPrivate.
    // Throws Rsa::Exc "Decryption failure": for a block of the wrong size
    // (after an error line naming both sizes) or when OpenSSL refuses.
    MemBuffer<> decrypt(const void* data, unsigned long len) const;

    // Takes: Base64 text of a DER key: with isPrivate a PKCS#8
    // PrivateKeyInfo holding an RSAPrivateKey, tried first; else (or when
    // that does not read) a SubjectPublicKeyInfo holding an RSAPublicKey.
    // The algorithm identifiers are not looked at.  Replaces the key on
    // success.  Throws Rsa::Exc "RSA encryption mem error! RSA_new()
    // failed." when no key object can be made, "RSA encryption key format
    // conversion error!" when the bytes match neither form.
    void setFromDerKey(const void* base64Text, unsigned long len);

private:
    struct CtxFree {
        void operator()(EVP_PKEY_CTX* ctx) const;
    };

    // Returns: the modulus size in bytes, 0 without a key.
    unsigned long modulusSize() const;

    std::unique_ptr<InitOpenSSL> openSSLGuard;
    bool isPrivate;
    RSAWrap key;
    // The context encrypt uses, readied on its first call and kept for the
    // key's life: readying one looks the algorithm up in OpenSSL's provider
    // tables, which cost each token more than the encryption itself.  Dropped
    // when the key changes or an encryption fails.
    mutable std::unique_ptr<EVP_PKEY_CTX, CtxFree> encryptCtx;
};

}  // namespace Encrypt
