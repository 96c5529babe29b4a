#include "Rsa.h"

#include <climits>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "Base64.h"
#include "Log.h"

namespace Encrypt {

namespace {

const char PEM_START_CHARS[] = "-----";
const size_t PEM_START_LEN = sizeof PEM_START_CHARS - 1;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
    // Key components may be secret: wipe them.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct OsslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

typedef std::unique_ptr<BIGNUM, BnFree> BnPtr;
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> PkeyCtxPtr;

// Encrypted PEM keys are refused: no pass phrase is ever supplied.
int dummy_pass_callback(char*, int, int, void*) {
    return 0;
}

// Scope guard around OpenSSL calls: errors already waiting in the thread's
// queue are logged as discarded when it starts; the errors of the guarded
// calls are logged as errors when it ends, however it ends.
class RsaErrorCheck {
public:
    RsaErrorCheck() { reportRsaError(false); }
    ~RsaErrorCheck() {
        try {
            reportRsaError(true);
        } catch (...) {
        }
    }
    RsaErrorCheck(const RsaErrorCheck&) = delete;
    RsaErrorCheck& operator=(const RsaErrorCheck&) = delete;

    void reportRsaError(bool isError) const {
        std::string text;
        char line[256];
        while (unsigned long code = ERR_get_error()) {
            ERR_error_string_n(code, line, sizeof line);
            text += line;
            text += '\n';
        }
        if (text.empty())
            return;
        if (isError)
            LOG_ERR_BLOCK("RSA engine errors:\n" << text);
        else
            LOG_INFO_BLOCK("RSA engine discarding the following errors:\n" << text);
    }
};

// ---- DER reading -------------------------------------------------------------
// Every reader leaves `pos` unspecified when it fails; the form is then
// abandoned.  Nothing is ever read at or beyond `end`.

// Reads a length at `pos` and steps past it.  False for a missing byte, the
// indefinite form 0x80, a length of more than four bytes, or a length whose
// bytes pass the end.
bool getContentLength(const unsigned char* data, unsigned long& pos, unsigned long end, unsigned long& len) {
    if (pos >= end)
        return false;
    unsigned char first = data[pos++];
    if (first < 0x80) {
        len = first;
        return true;
    }
    unsigned count = first & 0x7F;
    if (count == 0 || count > 4 || end - pos < count)
        return false;
    len = 0;
    for (unsigned i = 0; i < count; ++i)
        len = len << 8 | data[pos++];
    return true;
}

// Steps over the tag byte `tag` and the length that follows; `pos` is then at
// the content.
bool enterElement(const unsigned char* data, unsigned long& pos, unsigned long end, unsigned char tag,
                  unsigned long& len) {
    if (pos >= end || data[pos] != tag)
        return false;
    ++pos;
    return getContentLength(data, pos, end, len);
}

// Steps over a whole element with the tag `tag`.
bool skipElement(const unsigned char* data, unsigned long& pos, unsigned long end, unsigned char tag) {
    unsigned long len;
    if (!enterElement(data, pos, end, tag, len) || len > end - pos)
        return false;
    pos += len;
    return true;
}

// Reads a length and that many content bytes as an unsigned big-endian
// number; the caller has stepped over the tag 0x02.  Null for an empty or
// overlong content.
BnPtr convertBigNumber(const unsigned char* data, unsigned long& pos, unsigned long end) {
    unsigned long len;
    if (!getContentLength(data, pos, end, len) || len == 0 || len > end - pos || len > INT_MAX)
        return nullptr;
    BnPtr n(BN_bin2bn(data + pos, static_cast<int>(len), nullptr));
    pos += len;
    return n;
}

BnPtr readInteger(const unsigned char* data, unsigned long& pos, unsigned long end) {
    if (pos >= end || data[pos] != 0x02)
        return nullptr;
    ++pos;
    return convertBigNumber(data, pos, end);
}

// Makes an RSA key from named components; null when OpenSSL refuses them.
PkeyPtr keyFromComponents(EVP_PKEY_CTX* ctx, int selection, const char* const* names, const BnPtr* values,
                          size_t count) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return nullptr;
    for (size_t i = 0; i < count; ++i)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), names[i], values[i].get()))
            return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params || EVP_PKEY_fromdata_init(ctx) <= 0)
        return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx, &key, selection, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

// PKCS#8 PrivateKeyInfo holding a PKCS#1 RSAPrivateKey.
PkeyPtr readPrivateForm(EVP_PKEY_CTX* ctx, const unsigned char* data, unsigned long end) {
    unsigned long pos = 0, len;
    if (!enterElement(data, pos, end, 0x30, len) ||  // PrivateKeyInfo
        !skipElement(data, pos, end, 0x02) ||        // version
        !skipElement(data, pos, end, 0x30) ||        // algorithm
        !enterElement(data, pos, end, 0x04, len) ||  // privateKey octets
        !enterElement(data, pos, end, 0x30, len) ||  // RSAPrivateKey
        !skipElement(data, pos, end, 0x02))          // version
        return nullptr;
    static const char* const NAMES[8] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BnPtr parts[8];
    for (BnPtr& part : parts) {
        part = readInteger(data, pos, end);
        if (!part)
            return nullptr;
    }
    return keyFromComponents(ctx, EVP_PKEY_KEYPAIR, NAMES, parts, 8);
}

// SubjectPublicKeyInfo holding a PKCS#1 RSAPublicKey.
PkeyPtr readPublicForm(EVP_PKEY_CTX* ctx, const unsigned char* data, unsigned long end) {
    unsigned long pos = 0, len;
    if (!enterElement(data, pos, end, 0x30, len) ||  // SubjectPublicKeyInfo
        !skipElement(data, pos, end, 0x30) ||        // algorithm
        !enterElement(data, pos, end, 0x03, len) ||  // subjectPublicKey bits
        pos >= end)
        return nullptr;
    ++pos;  // count of unused bits
    if (!enterElement(data, pos, end, 0x30, len))  // RSAPublicKey
        return nullptr;
    static const char* const NAMES[2] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E};
    BnPtr parts[2];
    for (BnPtr& part : parts) {
        part = readInteger(data, pos, end);
        if (!part)
            return nullptr;
    }
    return keyFromComponents(ctx, EVP_PKEY_PUBLIC_KEY, NAMES, parts, 2);
}

// ---- PEM reading -------------------------------------------------------------

// Any private key PEM form OpenSSL reads, as long as it holds an RSA key.
PkeyPtr readPrivatePem(BIO* bio) {
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, dummy_pass_callback, nullptr));
    if (key && !EVP_PKEY_is_a(key.get(), "RSA"))
        key.reset();
    return key;
}

// Only the PKCS#1 block "RSA PUBLIC KEY".
PkeyPtr readPublicPem(BIO* bio) {
    unsigned char* raw = nullptr;
    char* name = nullptr;
    long rawLen = 0;
    if (!PEM_bytes_read_bio(&raw, &rawLen, &name, PEM_STRING_RSA_PUBLIC, bio, dummy_pass_callback, nullptr))
        return nullptr;
    std::unique_ptr<unsigned char, OsslFree> rawOwner(raw);
    std::unique_ptr<char, OsslFree> nameOwner(name);
    const unsigned char* p = raw;
    return PkeyPtr(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, rawLen));
}

}  // namespace

// ---- Rsa::RSAWrap ------------------------------------------------------------

Rsa::RSAWrap::~RSAWrap() {
    EVP_PKEY_free(m_key);
}

void Rsa::RSAWrap::reset(EVP_PKEY* key) {
    if (key != m_key)
        EVP_PKEY_free(m_key);
    m_key = key;
}

// ---- Rsa ---------------------------------------------------------------------

Rsa::Rsa(const void* keyBytes, unsigned long len, bool isPrivate_)
    : openSSLGuard(new InitOpenSSL), isPrivate(isPrivate_) {
    RsaErrorCheck check;
    const char* text = static_cast<const char*>(keyBytes);
    if (len >= PEM_START_LEN && std::string(text, PEM_START_LEN) == PEM_START_CHARS) {
        if (len <= static_cast<unsigned long>(INT_MAX)) {
            std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyBytes, static_cast<int>(len)));
            if (bio)
                key.reset((isPrivate ? readPrivatePem(bio.get()) : readPublicPem(bio.get())).release());
        }
    } else {
        setFromDerKey(keyBytes, len);
    }
    if (!key)
        throw Exc("RSA failure: invalid key");
}

Rsa::~Rsa() = default;

void Rsa::CtxFree::operator()(EVP_PKEY_CTX* ctx) const {
    EVP_PKEY_CTX_free(ctx);
}

void Rsa::setFromDerKey(const void* base64Text, unsigned long len) {
    MemBuffer<> der = base64::decode(static_cast<const char*>(base64Text), len);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx)
        throw Exc("RSA encryption mem error! RSA_new() failed.");

    PkeyPtr made;
    bool marked = false;
    if (isPrivate) {
        marked = ERR_set_mark() == 1;
        made = readPrivateForm(ctx.get(), der.get(), der.len);
    }
    if (!made) {
        made = readPublicForm(ctx.get(), der.get(), der.len);
        // A private form that did not read is no error once the public one did.
        if (marked && made)
            ERR_pop_to_mark();
        else if (marked)
            ERR_clear_last_mark();
    } else if (marked) {
        ERR_clear_last_mark();
    }
    if (!made)
        throw Exc("RSA encryption key format conversion error!");
    encryptCtx.reset();
    key.reset(made.release());
}

unsigned long Rsa::modulusSize() const {
    if (!key)
        return 0;
    int size = EVP_PKEY_get_size(key.get());
    return size > 0 ? static_cast<unsigned long>(size) : 0;
}

MemBuffer<> Rsa::encrypt(const void* data, unsigned long len) const {
    unsigned long size = modulusSize();
    if (len > size) {
        LOG_ERR("RSA failed to encrypt data with too big size " << len << " since it is > " << size);
        throw Exc("Encryption failure");
    }
    RsaErrorCheck check;
    MemBuffer<> out(size);
    static const unsigned char NOTHING = 0;
    const unsigned char* in = len ? static_cast<const unsigned char*>(data) : &NOTHING;
    size_t outLen = size;
    if (!encryptCtx) {
        std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        // The private-key operation is the raw PKCS#1 type 1 block that
        // RSA_private_encrypt made: a signature without a digest.
        if (ctx && (isPrivate ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0)
            encryptCtx = std::move(ctx);
    }
    bool ok = encryptCtx && (isPrivate ? EVP_PKEY_sign(encryptCtx.get(), out.get(), &outLen, in, len)
                                       : EVP_PKEY_encrypt(encryptCtx.get(), out.get(), &outLen, in, len)) > 0;
    if (!ok) {
        // Whatever state a refusal left it in is not carried to the next call.
        encryptCtx.reset();
        throw Exc("RSA Encryption failure");
    }
    out.len = outLen;
    return out;
}

MemBuffer<> Rsa::decrypt(const void* data, unsigned long len) const {
    unsigned long size = modulusSize();
    if (len != size) {
        LOG_ERR("RSA failed to decrypt data with invalid size " << len << " since it is != " << size);
        throw Exc("Decryption failure");
    }
    RsaErrorCheck check;
    MemBuffer<> out(size);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t outLen = size;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Without the private key, decryption recovers a block made with it.
    bool ok = ctx &&
              (isPrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get())) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
              (isPrivate ? EVP_PKEY_decrypt(ctx.get(), out.get(), &outLen, in, len)
                         : EVP_PKEY_verify_recover(ctx.get(), out.get(), &outLen, in, len)) > 0;
    if (!ok)
        throw Exc("Decryption failure");
    out.len = outLen;
    return out;
}

}  // namespace Encrypt
