// SHA-256, fed piece by piece: the conformance listings name every stream by it, and extract
// --manifest records the digest of each file from the bytes as they are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, std::size_t n);
    // Finishes the digest and returns it as 64 lower-case hex digits; the object is spent after.
    std::string HexDigest();

    // Whether the processor's SHA instructions are used (where it has them); off, the portable
    // rounds are, so that tests can check both ways on one machine.
    static bool HardwareAvailable();
    static void UseHardware(bool on);

private:
    void Blocks(const uint8_t* p, std::size_t count);

    std::array<uint32_t, 8> m_h;
    std::array<uint8_t, 64> m_buf{};
    std::size_t m_used = 0;
    uint64_t m_total = 0;
};

}  // namespace platform
