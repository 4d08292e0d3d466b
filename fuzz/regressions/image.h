// A compound file image built field by field, for the inputs the fuzzer found: each case starts
// from a small sound file and breaks only what the fault needs, so the case shows the fault.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace fuzzcase {

constexpr uint32_t kEnd = 0xFFFFFFFE;   // ENDOFCHAIN
constexpr uint32_t kFree = 0xFFFFFFFF;  // FREESECT, and NOSTREAM for entry links
constexpr uint32_t kFatSect = 0xFFFFFFFD;

class Image {
public:
    // A version 3 file with 512-byte sectors: the header, then `sectors` zeroed sectors. Sector 0
    // is the FAT and sector 1 the directory; no mini FAT, no DIFAT.
    explicit Image(uint32_t sectors) : m_bytes(512u * (sectors + 1), 0) {
        static constexpr uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::memcpy(m_bytes.data(), sig, sizeof sig);
        Put16(24, 0x3E);
        Put16(26, 3);
        Put16(28, 0xFFFE);
        Put16(30, 9);
        Put16(32, 6);
        Put32(44, 1);         // FAT sectors
        Put32(48, 1);         // first directory sector
        Put32(56, 4096);      // mini stream cutoff
        Put32(60, kEnd);      // first mini FAT sector
        Put32(68, kEnd);      // first DIFAT sector
        for (uint32_t i = 0; i < 109; ++i) Put32(76 + 4 * i, kFree);
        Put32(76, 0);         // the FAT lives in sector 0
        for (uint32_t i = 0; i < 128; ++i) Fat(i, kFree);
        Fat(0, kFatSect);
        Fat(1, kEnd);
    }

    void Put16(std::size_t at, uint16_t v) { for (int i = 0; i < 2; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }
    void Put32(std::size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }
    void Put64(std::size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }

    static std::size_t SectorOffset(uint32_t s) { return 512u * (s + 1); }
    // FAT entries of the first FAT sector (sector 0).
    void Fat(uint32_t index, uint32_t next) { Put32(SectorOffset(0) + 4u * index, next); }

    struct Entry {
        std::u16string_view name;
        uint8_t type;  // 1 storage, 2 stream, 5 root
        uint32_t left = kFree, right = kFree, child = kFree;
        uint32_t start = kEnd;
        uint64_t size = 0;
    };
    // Directory entry `id`, in the directory's first sector (ids 0..3).
    void Dir(uint32_t id, const Entry& e) {
        const std::size_t at = SectorOffset(1) + 128u * id;
        for (std::size_t i = 0; i < e.name.size() && i < 31; ++i) Put16(at + 2 * i, e.name[i]);
        Put16(at + 64, static_cast<uint16_t>(2 * (e.name.size() + 1)));
        m_bytes[at + 66] = e.type;
        m_bytes[at + 67] = 1;  // black
        Put32(at + 68, e.left);
        Put32(at + 72, e.right);
        Put32(at + 76, e.child);
        Put32(at + 116, e.start);
        Put64(at + 120, e.size);
    }

    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace fuzzcase
