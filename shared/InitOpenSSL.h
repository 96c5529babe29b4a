#pragma once

#include <cstdint>
#include <memory>

namespace Encrypt {

// One user of OpenSSL.  The process keeps a count of the live users, but
// OpenSSL itself is never cleaned up while the process runs: a clean-up would
// leave every later OpenSSL user of the process (the transfer library's TLS
// among them) broken.  OpenSSL cleans itself up when the process exits.
class InitOpenSSL {
public:
    // Registers one user.  Never throws.
    InitOpenSSL();
    // Releases the user.  Never throws.
    ~InitOpenSSL();
    InitOpenSSL(const InitOpenSSL&) = delete;
    InitOpenSSL& operator=(const InitOpenSSL&) = delete;

    // Returns: the number of live users in the process (for diagnostics).
    static int64_t holders();
};

// A holder of OpenSSL for symmetric ciphers; it has no cipher operations yet.
class Aes {
public:
    // Registers one OpenSSL user for the object's life.
    Aes();
    ~Aes();
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;

private:
    std::unique_ptr<InitOpenSSL> openSSLGuard;
};

}  // namespace Encrypt
