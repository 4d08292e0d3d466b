// SHA-256, fed piece by piece: the conformance listings name every stream by it, and extract
// --manifest records the digest of each file from the bytes as they are written. The rounds are
// libcrypto's (OpenSSL), which picks the processor's SHA instructions where it has them and is
// kept fast and correct on every architecture.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace platform {

class Sha256 {
public:
    // Throws std::bad_alloc when libcrypto cannot have its context, std::runtime_error when it
    // offers no SHA-256 (a configuration that leaves it out).
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t n);
    // Finishes the digest and returns it as 64 lower-case hex digits; the object then starts a
    // new digest, as after Reset().
    std::string HexDigest();
    // Drops what was fed so far: the next bytes start a digest of their own.
    void Reset();

private:
    evp_md_ctx_st* m_ctx = nullptr;
};

}  // namespace platform
