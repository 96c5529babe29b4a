#include "Sha1Digest.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "Hex.h"

namespace Encrypt {

namespace {

// Fetched once and kept, as OpenSSL itself is kept for the process's life:
// starting from EVP_sha1() looked the digest up in OpenSSL's provider tables
// again for every item.
const EVP_MD* sha1Method() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
}

}  // namespace

void Sha1Digest::CtxFree::operator()(EVP_MD_CTX* c) const {
    EVP_MD_CTX_free(c);
}

Sha1Digest::Sha1Digest() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), sha1Method(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest cannot be started");
}

void Sha1Digest::update(const void* data, size_t len) {
    if (m_done)
        throw std::runtime_error("SHA-1 digest was completed already");
    if (len && EVP_DigestUpdate(m_ctx.get(), data, len) != 1)
        throw std::runtime_error("SHA-1 digest update failed");
}

std::string Sha1Digest::finalHex() {
    if (m_done)
        throw std::runtime_error("SHA-1 digest was completed already");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    m_done = true;
    if (EVP_DigestFinal_ex(m_ctx.get(), md, &len) != 1)
        throw std::runtime_error("SHA-1 digest cannot be completed");
    return hex::encode(md, len);
}

}  // namespace Encrypt
