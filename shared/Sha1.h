#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Encrypt {

// Incremental SHA-1 (FIPS 180-4).  The message length is counted in 64 bits,
// so inputs of any practical size digest correctly.  Not copyable: `block`
// points into the object itself.
class sha1 {
public:
    // Text form of strValue(): 0 hexadecimal, 1 three-digit decimal, any
    // other value plain decimal.
    typedef int ReportType;

    // Starts an empty message.
    sha1();
    ~sha1() = default;
    sha1(const sha1&) = delete;
    sha1& operator=(const sha1&) = delete;

    // Starts a new message: initial hash value, zero length.
    void reset();

    // Takes: `len` bytes at `data` (null allowed when len is 0).  Appends
    // them to the message.
    void addData(const void* data, unsigned long len);

    // Takes: a file.  Appends its whole content, read in blocks of 32768
    // bytes.  A file that shrinks while it is read contributes only the bytes
    // actually read.  Throws boost::filesystem::filesystem_error when the
    // file cannot be opened, its size cannot be found or a read fails; data
    // added before a failed read stays added, so the caller must reset()
    // before reusing the object.
    void addFileData(const boost::filesystem::path& file);

    // Completes the message and fills the digest; the working state is wiped
    // afterwards.  A further message needs reset() first.
    void finalize();

    // Returns: the 20 digest bytes as text, without separators: type 0 two
    // lower-case hexadecimal digits per byte (40 characters), type 1 three
    // zero-padded decimal digits per byte (60), any other type decimal
    // without leading zeros.
    std::string strValue(ReportType type) const;

    // One compression of a 64-byte block into `state` (five words).
    void transform(uint32_t* state, const unsigned char* block);

private:
    uint32_t workspace[16];  // message schedule of the block being compressed
    uint32_t* block;         // points at `workspace`
    uint32_t state[5];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
    unsigned char digest[20];
};

}  // namespace Encrypt
