// A compound file image built field by field, for the inputs the fuzzer found: each case starts
// from a small sound file and breaks only what the fault needs, so the case shows the fault.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcase {

constexpr uint32_t kEnd = 0xFFFFFFFE;   // ENDOFCHAIN
constexpr uint32_t kFree = 0xFFFFFFFF;  // FREESECT, and NOSTREAM for entry links
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kDifSect = 0xFFFFFFFC;

class Image {
public:
    // A version 3 file with 512-byte sectors: the header, then `sectors` zeroed sectors, of which
    // the first `fatSectors` hold the FAT and the next `dirSectors` the directory. FAT sectors
    // past the 109 the header lists go in DIFAT sectors right after the directory. No mini FAT;
    // every FAT entry free until set.
    explicit Image(uint32_t sectors, uint32_t fatSectors = 1, uint32_t dirSectors = 1)
        : m_bytes(512u * (uint64_t{sectors} + 1), 0),
          m_fatSectors(fatSectors),
          m_dirSectors(dirSectors),
          m_difatSectors(fatSectors > 109 ? (fatSectors - 109 + 126) / 127 : 0) {
        static constexpr uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::memcpy(m_bytes.data(), sig, sizeof sig);
        Put16(24, 0x3E);
        Put16(26, 3);
        Put16(28, 0xFFFE);
        Put16(30, 9);
        Put16(32, 6);
        Put32(44, fatSectors);
        Put32(48, fatSectors);  // first directory sector
        Put32(56, 4096);        // mini stream cutoff
        Put32(60, kEnd);        // first mini FAT sector
        Put32(68, kEnd);        // first DIFAT sector
        for (uint32_t i = 0; i < 109; ++i) Put32(76 + 4 * i, i < fatSectors ? i : kFree);
        for (uint32_t i = 0; i < 128 * fatSectors; ++i) Fat(i, i < fatSectors ? kFatSect : kFree);
        Chain(fatSectors, dirSectors);
        if (m_difatSectors > 0) {
            const uint32_t first = fatSectors + dirSectors;
            Put32(68, first);
            Put32(72, m_difatSectors);
            for (uint32_t d = 0; d < m_difatSectors; ++d) {
                const std::size_t at = SectorOffset(first + d);
                for (uint32_t k = 0; k < 127; ++k) {
                    const uint32_t fat = 109 + 127 * d + k;
                    Put32(at + 4 * k, fat < fatSectors ? fat : kFree);
                }
                Put32(at + 508, d + 1 < m_difatSectors ? first + d + 1 : kEnd);
                Fat(first + d, kDifSect);
            }
        }
    }

    void Put16(std::size_t at, uint16_t v) { for (int i = 0; i < 2; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }
    void Put32(std::size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }
    void Put64(std::size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i)); }

    static std::size_t SectorOffset(uint32_t s) { return 512u * (s + 1); }
    // The first sector after the FAT, the directory and the DIFAT.
    uint32_t FirstFree() const { return m_fatSectors + m_dirSectors + m_difatSectors; }
    // Where the DIFAT sectors are, when there are any.
    uint32_t FirstDifat() const { return m_fatSectors + m_dirSectors; }

    void Fat(uint32_t index, uint32_t next) { Put32(SectorOffset(index / 128) + 4u * (index % 128), next); }
    // Links `count` consecutive sectors from `first` into one chain.
    void Chain(uint32_t first, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) Fat(first + k, k + 1 < count ? first + k + 1 : kEnd);
    }

    struct Entry {
        std::u16string_view name;
        uint8_t type;  // 1 storage, 2 stream, 5 root
        uint32_t left = kFree, right = kFree, child = kFree;
        uint32_t start = kEnd;
        uint64_t size = 0;
    };
    void Dir(uint32_t id, const Entry& e) {
        const std::size_t at = SectorOffset(m_fatSectors + id / 4) + 128u * (id % 4);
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
    uint32_t m_fatSectors;
    uint32_t m_dirSectors;
    uint32_t m_difatSectors;
};

}  // namespace fuzzcase
