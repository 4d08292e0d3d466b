#include "platform/sha256.h"

#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

// Fetched once: an implicit fetch at every start of a digest costs a lookup in libcrypto's
// method store, which a run of 80,000 small files would pay as many times. libcrypto reads no
// configuration file first: the digest does not depend on what the system's openssl.cnf asks for
// (modules to load, which a static varnex-cli could not), and a run opens no file it need not.
const EVP_MD* Method() {
    static const EVP_MD* md = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1
                                  ? EVP_MD_fetch(nullptr, "SHA256", nullptr)
                                  : nullptr;
    if (!md) throw std::runtime_error("libcrypto offers no SHA-256");
    return md;
}

// libcrypto's calls fail only for want of memory or of the method; neither is a digest.
void Check(int ok) {
    if (ok != 1) throw std::runtime_error("libcrypto's SHA-256 failed");
}

}  // namespace

Sha256::Sha256() {
    const EVP_MD* md = Method();
    m_ctx = EVP_MD_CTX_new();
    if (!m_ctx) throw std::bad_alloc();
    if (EVP_DigestInit_ex(m_ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(m_ctx);
        throw std::runtime_error("libcrypto's SHA-256 cannot start");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::Update(const void* data, std::size_t n) {
    if (n) Check(EVP_DigestUpdate(m_ctx, data, n));
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Check(EVP_DigestFinal_ex(m_ctx, digest, &size));
    Reset();
    static const char kHex[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (unsigned int i = 0; i < size; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

void Sha256::Reset() { Check(EVP_DigestInit_ex(m_ctx, Method(), nullptr)); }

}  // namespace platform
