// varnex-bench-floor: the least a reader that loads a compound file's tables must do to read every
// stream in 1 KiB pieces, as a yardstick for varnex-bench-reader on the same file. It reads the
// FAT, the directory and the mini FAT into memory taken as the reader takes it, then reads each
// stream in directory order, following its chain, through one 128 KiB block for the mini stream
// and one for the rest, copying out 1 KiB at a time. It checks nothing the reader checks (loops,
// shared sectors, the sibling trees, names) and makes no objects: it only keeps to the file's
// bounds, and stops on the first thing it cannot follow. Not a reader: a measure of the machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/big_alloc.h"
#include "compound/format.h"
#include "compound/source.h"

namespace {

using platform::BigVector;
using cfb::Le32;

struct File {
    cfb::FileSource source;
    uint32_t shift = 9;
    bool Read(uint64_t off, void* p, std::size_t n) const {
        return source.ReadAt(off, p, n) == static_cast<int64_t>(n);
    }
    uint64_t SectorOffset(uint32_t s) const { return (uint64_t{s} + 1) << shift; }
};

// One block of the file, refilled when a read leaves it.
class Block {
public:
    explicit Block(const File& f) : m_file(f), m_data(kSize) {}
    bool Read(uint64_t off, uint8_t* dst, std::size_t n) {
        while (n > 0) {
            if (off < m_off || off >= m_off + m_len) {
                m_off = off & ~uint64_t{kSize - 1};
                const int64_t got = m_file.source.ReadAt(m_off, m_data.data(), kSize);
                if (got <= 0) return false;
                m_len = static_cast<std::size_t>(got);
                if (off >= m_off + m_len) return false;
            }
            const std::size_t take = std::min(n, static_cast<std::size_t>(m_off + m_len - off));
            std::memcpy(dst, m_data.data() + (off - m_off), take);
            dst += take;
            off += take;
            n -= take;
        }
        return true;
    }

private:
    static constexpr std::size_t kSize = 128 * 1024;
    const File& m_file;
    std::vector<uint8_t> m_data;
    uint64_t m_off = 0;
    std::size_t m_len = 0;
};

// The sectors of a chain, in order; at most `limit` of them.
std::vector<uint32_t> Follow(const BigVector<uint32_t>& table, uint32_t start, std::size_t limit) {
    std::vector<uint32_t> out;
    for (uint32_t s = start; s < table.size() && out.size() < limit; s = table[s]) out.push_back(s);
    return out;
}

// Reads the sectors of a chain into `out`, consecutive sectors with one call.
template <class T>
bool ReadSectors(const File& f, const std::vector<uint32_t>& sectors, BigVector<T>& out) {
    const std::size_t ss = std::size_t{1} << f.shift;
    out.resize(sectors.size() * ss / sizeof(T));
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i + 1;
        while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
        if (!f.Read(f.SectorOffset(sectors[i]), dst + i * ss, (j - i) * ss)) return false;
        i = j;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnex-bench-floor FILE\n");
        return 2;
    }
    File f;
    if (std::string why; FAILED(f.source.Open(argv[1], why))) {
        std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
        return 1;
    }
    uint8_t head[cfb::kHeaderSize];
    if (!f.Read(0, head, sizeof head) || std::memcmp(head, cfb::kSignature, sizeof cfb::kSignature) != 0) {
        std::fprintf(stderr, "%s: not a compound file\n", argv[1]);
        return 1;
    }
    f.shift = head[30] == 12 ? 12 : 9;
    const std::size_t ss = std::size_t{1} << f.shift, perSector = ss / 4;
    const uint64_t fileSectors = f.source.Size() / ss;
    const uint32_t numFat = Le32(head + 44), firstDir = Le32(head + 48), cutoff = Le32(head + 56),
                   firstMiniFat = Le32(head + 60);

    // The FAT, through the header's DIFAT slots and the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    for (uint32_t i = 0; i < cfb::kHeaderDifatSlots && fatSectors.size() < numFat; ++i)
        fatSectors.push_back(Le32(head + 76 + 4 * i));
    std::vector<uint32_t> difat(perSector);
    for (uint32_t s = Le32(head + 68); fatSectors.size() < numFat && s < fileSectors; s = difat[perSector - 1]) {
        if (!f.Read(f.SectorOffset(s), difat.data(), ss)) return 1;
        for (std::size_t i = 0; i + 1 < perSector && fatSectors.size() < numFat; ++i) fatSectors.push_back(difat[i]);
    }
    if (fatSectors.size() < numFat ||
        std::any_of(fatSectors.begin(), fatSectors.end(), [&](uint32_t s) { return s >= fileSectors; })) {
        std::fprintf(stderr, "%s: the FAT cannot be found\n", argv[1]);
        return 1;
    }
    BigVector<uint32_t> fat;
    BigVector<uint8_t> dir;
    BigVector<uint32_t> miniFat;
    if (!ReadSectors(f, fatSectors, fat) || !ReadSectors(f, Follow(fat, firstDir, fat.size()), dir) ||
        !ReadSectors(f, Follow(fat, firstMiniFat, fat.size()), miniFat) || dir.size() < cfb::kDirEntrySize) {
        std::fprintf(stderr, "%s: the tables cannot be read\n", argv[1]);
        return 1;
    }
    const std::vector<uint32_t> miniStream = Follow(fat, Le32(dir.data() + 116), fat.size());

    Block regular(f), mini(f);
    uint8_t piece[1024];
    uint64_t streams = 0, bytes = 0, digest = 14695981039346656037ull;
    for (std::size_t e = 1; e < dir.size() / cfb::kDirEntrySize; ++e) {
        const uint8_t* p = dir.data() + e * cfb::kDirEntrySize;
        if (p[66] != cfb::kTypeStream) continue;
        const uint64_t size = Le32(p + 120);
        const bool small = size < cutoff;
        const BigVector<uint32_t>& table = small ? miniFat : fat;
        const uint32_t unit = small ? cfb::kMiniSectorSize : static_cast<uint32_t>(ss);
        // Where unit u of this kind lies in the file; UINT64_MAX when it does not.
        auto at = [&](uint32_t u) -> uint64_t {
            if (!small) return f.SectorOffset(u);
            const uint64_t inMini = uint64_t{u} << cfb::kMiniSectorShift;
            const uint64_t s = inMini >> f.shift;
            return s < miniStream.size() ? f.SectorOffset(miniStream[s]) + (inMini & (ss - 1)) : UINT64_MAX;
        };
        uint32_t u = Le32(p + 116);
        uint32_t within = 0;  // bytes of unit u already read
        for (uint64_t pos = 0; pos < size;) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof piece, size - pos));
            std::size_t got = 0;
            while (got < want) {
                if (u >= table.size() || at(u) == UINT64_MAX) {
                    std::fprintf(stderr, "%s: entry %zu leaves its table\n", argv[1], e);
                    return 1;
                }
                // As far as the units lie one after another in the file.
                const uint64_t start = at(u) + within;
                uint64_t end = start + std::min<uint64_t>(want - got, unit - within);
                while (got + (end - start) < want && end == at(u) + unit) {
                    const uint32_t next = table[u];
                    if (next >= table.size() || at(next) != end) break;
                    u = next;
                    end += std::min<uint64_t>(want - got - (end - start), unit);
                }
                if (!(small ? mini : regular).Read(start, piece + got, static_cast<std::size_t>(end - start))) {
                    std::fprintf(stderr, "%s: read error\n", argv[1]);
                    return 1;
                }
                got += static_cast<std::size_t>(end - start);
                within = static_cast<uint32_t>(end - at(u));
                if (within == unit) {
                    within = 0;
                    u = table[u];
                }
            }
            digest = (digest ^ piece[0]) * 1099511628211ull;
            pos += want;
            bytes += want;
        }
        ++streams;
    }
    std::printf("streams %llu\nstream_bytes %llu\ndigest %016llx\n", static_cast<unsigned long long>(streams),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(digest));
    return 0;
}
