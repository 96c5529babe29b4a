/*
 * Streams a file through OpenSSL's EVP digest block by block, so memory use stays the same
 * whatever the file's size, then spells the digest out in hexadecimal.
 */
#include "FileDigest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/evp.h>

#include "UniqueFd.h"

namespace {

const size_t READ_BLOCK = 1 << 20;

[[noreturn]] void throwFileError(const char* what, const boost::filesystem::path& file, int err) {
    throw boost::filesystem::filesystem_error(what, file,
                                              boost::system::error_code(err, boost::system::system_category()));
}

// Lets unique_ptr release the context through OpenSSL, also when a later step throws.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string fileSha1Hex(const boost::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwFileError("SHA-1 cannot open the file", file, errno);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest cannot be started");

    std::unique_ptr<unsigned char[]> buf(new unsigned char[READ_BLOCK]);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.get(), READ_BLOCK);
        if (n < 0) {
            // A signal arrived before any byte was read, so the same read is tried again and
            // nothing is lost.
            if (errno == EINTR)
                continue;
            throwFileError("SHA-1 cannot read the file", file, errno);
        }
        if (n == 0)
            break;
        // Hashes the n bytes read, not the whole block: 2,500,000 bytes may come as 1,048,576
        // twice, then 402,848.
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1)
            throw std::runtime_error("SHA-1 digest update failed");
    }

    // Room for the longest EVP digest; len receives the real size, 20 for SHA-1.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        throw std::runtime_error("SHA-1 digest cannot be completed");
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so byte 0xA7 becomes "a7".
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}
