#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

// An owning byte buffer handed from the library to its caller, who then owns
// the bytes.  The owner type holds an array (unique_ptr<unsigned char[]>) so
// the bytes are released with the delete that matches their new[].
// The first argument only tells instances apart; the system uses false.
template <bool Tag = false, class Owner = std::unique_ptr<unsigned char[]>>
struct MemBuffer {
    Owner data;
    size_t len = 0;

    MemBuffer() = default;

    // Takes: the number of bytes to own.  The bytes are left uninitialised.
    explicit MemBuffer(size_t n) : data(n ? new unsigned char[n] : nullptr), len(n) {}

    // Takes: bytes to copy.
    MemBuffer(const void* src, size_t n) : MemBuffer(n) {
        if (n)
            std::memcpy(data.get(), src, n);
    }

    unsigned char* get() const { return data.get(); }
    const char* chars() const { return reinterpret_cast<const char*>(data.get()); }
    bool empty() const { return len == 0; }
};

using ByteBuffer = MemBuffer<false>;
