#include "InitOpenSSL.h"

#include <atomic>

namespace Encrypt {

namespace {
std::atomic<int64_t> g_initCount{0};
}

InitOpenSSL::InitOpenSSL() {
    g_initCount.fetch_add(1);
}

InitOpenSSL::~InitOpenSSL() {
    // Deliberately no OPENSSL_cleanup() when the last user goes: OpenSSL
    // cannot be started again in the same process afterwards.
    g_initCount.fetch_sub(1);
}

int64_t InitOpenSSL::holders() {
    return g_initCount.load();
}

Aes::Aes() : openSSLGuard(new InitOpenSSL) {}

Aes::~Aes() = default;

}  // namespace Encrypt
