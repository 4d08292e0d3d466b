#include "platform/sha256.h"

#include <new>
#ifdef VARNEX_CRYPTO_SONAME
#include <dlfcn.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

namespace {

// The few calls of libcrypto a digest makes. A static build links them; otherwise the shared
// library is opened when the first digest starts (see CMakeLists.txt: loading it with the
// program would cost every command its time), once for the process, and never closed.
struct Crypto {
    decltype(&OPENSSL_init_crypto) init_crypto;
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
};

#ifdef VARNEX_CRYPTO_SONAME
template <typename F>
void Bind(void* library, const char* name, F& to) {
    void* address = dlsym(library, name);
    if (!address) throw std::runtime_error(std::string(VARNEX_CRYPTO_SONAME " lacks ") + name);
    to = reinterpret_cast<F>(address);
}

Crypto Load() {
    void* library = dlopen(VARNEX_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // The loader's own words: a missing library, or no room to map it.
        const char* why = dlerror();
        throw std::runtime_error(std::string("cannot load " VARNEX_CRYPTO_SONAME " for SHA-256: ") +
                                 (why ? why : "unknown error"));
    }
    Crypto c{};
    Bind(library, "OPENSSL_init_crypto", c.init_crypto);
    Bind(library, "EVP_MD_fetch", c.md_fetch);
    Bind(library, "EVP_MD_CTX_new", c.ctx_new);
    Bind(library, "EVP_MD_CTX_free", c.ctx_free);
    Bind(library, "EVP_DigestInit_ex", c.init);
    Bind(library, "EVP_DigestUpdate", c.update);
    Bind(library, "EVP_DigestFinal_ex", c.final);
    return c;
}
#else
Crypto Load() {
    return {&OPENSSL_init_crypto, &EVP_MD_fetch,      &EVP_MD_CTX_new,    &EVP_MD_CTX_free,
            &EVP_DigestInit_ex,   &EVP_DigestUpdate, &EVP_DigestFinal_ex};
}
#endif

// Loaded, and the method fetched, once: an implicit fetch at every start of a digest costs a
// lookup in libcrypto's method store, which a run of 80,000 small files would pay as many
// times. libcrypto reads no configuration file first: the digest does not depend on what the
// system's openssl.cnf asks for (modules to load, which a static varnex-cli could not), and a
// run opens no file it need not. A failure is thrown again at every try.
struct Sha256Method {
    Crypto crypto;
    const EVP_MD* md;
};

Sha256Method Fetch() {
    Crypto c = Load();
    const EVP_MD* md = c.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1
                           ? c.md_fetch(nullptr, "SHA256", nullptr)
                           : nullptr;
    if (!md) throw std::runtime_error("libcrypto offers no SHA-256");
    return {c, md};
}

const Sha256Method& Method() {
    static const Sha256Method method = Fetch();
    return method;
}

const Crypto& Lib() { return Method().crypto; }

// libcrypto's calls fail only for want of memory or of the method; neither is a digest.
void Check(int ok) {
    if (ok != 1) throw std::runtime_error("libcrypto's SHA-256 failed");
}

}  // namespace

Sha256::Sha256() {
    const Sha256Method& method = Method();
    m_ctx = method.crypto.ctx_new();
    if (!m_ctx) throw std::bad_alloc();
    if (method.crypto.init(m_ctx, method.md, nullptr) != 1) {
        method.crypto.ctx_free(m_ctx);
        throw std::runtime_error("libcrypto's SHA-256 cannot start");
    }
}

Sha256::~Sha256() {
    if (m_ctx) Lib().ctx_free(m_ctx);
}

Sha256::Sha256(Sha256&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Sha256::Update(const void* data, std::size_t n) {
    if (n) Check(Lib().update(m_ctx, data, n));
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Check(Lib().final(m_ctx, digest, &size));
    Reset();
    static const char kHex[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (unsigned int i = 0; i < size; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

void Sha256::Reset() {
    const Sha256Method& method = Method();
    Check(method.crypto.init(m_ctx, method.md, nullptr));
}

}  // namespace platform
