#include "tests/support/cfb_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include "platform/text.h"

namespace cfbtest {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

// Hands out `units[i]` slots to each of several chains, either one chain after the other or in
// turn. Returns each chain's slots in order.
std::vector<std::vector<uint32_t>> Deal(const std::vector<uint64_t>& units, bool interleave) {
    std::vector<std::vector<uint32_t>> out(units.size());
    uint32_t next = 0;
    if (!interleave) {
        for (std::size_t i = 0; i < units.size(); ++i)
            for (uint64_t k = 0; k < units[i]; ++k) out[i].push_back(next++);
        return out;
    }
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < units.size(); ++i)
            if (out[i].size() < units[i]) {
                out[i].push_back(next++);
                more = true;
            }
    }
    return out;
}

}  // namespace

bool NameLess(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return Fold(a[i]) < Fold(b[i]);
    return false;
}

std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        uint32_t x = seed * 0x9E3779B1u + static_cast<uint32_t>(i);
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        out[i] = static_cast<uint8_t>(x ^ (x >> 8));
    }
    return out;
}

// ---- CfbImage ----

uint32_t CfbImage::SectorCount() const {
    return bytes.size() <= SectorSize() ? 0 : static_cast<uint32_t>(CeilDiv(bytes.size() - SectorSize(), SectorSize()));
}

uint16_t CfbImage::Get16(uint64_t o) const { return static_cast<uint16_t>(bytes.at(o) | (bytes.at(o + 1) << 8)); }
uint32_t CfbImage::Get32(uint64_t o) const { return Get16(o) | (static_cast<uint32_t>(Get16(o + 2)) << 16); }
uint64_t CfbImage::Get64(uint64_t o) const { return Get32(o) | (static_cast<uint64_t>(Get32(o + 4)) << 32); }
void CfbImage::Put8(uint64_t o, uint8_t v) { bytes.at(o) = v; }
void CfbImage::Put16(uint64_t o, uint16_t v) {
    Put8(o, static_cast<uint8_t>(v));
    Put8(o + 1, static_cast<uint8_t>(v >> 8));
}
void CfbImage::Put32(uint64_t o, uint32_t v) {
    Put16(o, static_cast<uint16_t>(v));
    Put16(o + 2, static_cast<uint16_t>(v >> 16));
}
void CfbImage::Put64(uint64_t o, uint64_t v) {
    Put32(o, static_cast<uint32_t>(v));
    Put32(o + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t CfbImage::Fat(uint32_t sector) const {
    const uint32_t per = SectorSize() / 4;
    return Get32(SectorOffset(fatSectors.at(sector / per)) + 4 * (sector % per));
}
void CfbImage::SetFat(uint32_t sector, uint32_t next) {
    const uint32_t per = SectorSize() / 4;
    Put32(SectorOffset(fatSectors.at(sector / per)) + 4 * (sector % per), next);
}
uint32_t CfbImage::MiniFat(uint32_t mini) const {
    const uint32_t per = SectorSize() / 4;
    return Get32(SectorOffset(miniFatSectors.at(mini / per)) + 4 * (mini % per));
}
void CfbImage::SetMiniFat(uint32_t mini, uint32_t next) {
    const uint32_t per = SectorSize() / 4;
    Put32(SectorOffset(miniFatSectors.at(mini / per)) + 4 * (mini % per), next);
}

uint64_t CfbImage::EntryOffset(uint32_t id) const {
    const uint32_t per = SectorSize() / 128;
    return SectorOffset(dirSectors.at(id / per)) + 128 * (id % per);
}

void CfbImage::SetStoredName(uint32_t id, std::u16string_view units) {
    for (std::size_t i = 0; i < 32; ++i) Put16(EntryOffset(id) + i * 2, static_cast<uint16_t>(i < units.size() ? units[i] : 0));
    SetEntry8(id, ent::kNameLength, static_cast<uint8_t>(2 * (units.size() + 1)));
}

std::vector<uint32_t> CfbImage::ChainOf(uint32_t id) const {
    const bool mini = id < inMiniStream.size() && inMiniStream[id];
    std::vector<uint32_t> out;
    // Bounded, so that a chain a test has already broken cannot keep us here.
    const std::size_t limit = bytes.size() / (mini ? 64 : SectorSize()) + 1;
    for (uint32_t s = Entry32(id, ent::kStartSector); s < 0xFFFFFFFA && out.size() < limit;
         s = mini ? MiniFat(s) : Fat(s))
        out.push_back(s);
    return out;
}

// ---- CfbBuilder ----

CfbBuilder::CfbBuilder(uint16_t majorVersion) : m_major(majorVersion), m_shift(majorVersion == 4 ? 12 : 9) {
    Element root;
    root.name = u"Root Entry";
    root.type = kTypeRoot;
    m_elements.push_back(std::move(root));
}

CfbBuilder& CfbBuilder::SectorShift(uint16_t shift) {
    m_shift = shift;
    return *this;
}
CfbBuilder& CfbBuilder::Shape(TreeShape shape) {
    m_shape = shape;
    return *this;
}
CfbBuilder& CfbBuilder::Interleave(bool on) {
    m_interleave = on;
    return *this;
}

uint32_t CfbBuilder::Add(uint32_t parent, std::u16string name, uint8_t type) {
    if (m_elements.at(parent).type == kTypeStream) throw std::logic_error("a stream has no children");
    const auto id = static_cast<uint32_t>(m_elements.size());
    Element e;
    e.name = std::move(name);
    e.type = type;
    m_elements.push_back(std::move(e));
    m_elements[parent].children.push_back(id);
    return id;
}

uint32_t CfbBuilder::AddStorage(uint32_t parent, std::u16string name) { return Add(parent, std::move(name), kTypeStorage); }

uint32_t CfbBuilder::AddStream(uint32_t parent, std::u16string name, std::vector<uint8_t> data) {
    const uint32_t id = Add(parent, std::move(name), kTypeStream);
    m_elements[id].data = std::move(data);
    return id;
}

CfbImage CfbBuilder::Build() const {
    const uint32_t ss = 1u << m_shift;
    const uint32_t perSector = ss / 4;
    const auto n = static_cast<uint32_t>(m_elements.size());

    // Sibling trees.
    std::vector<uint32_t> left(n, NOSTREAM), right(n, NOSTREAM), child(n, NOSTREAM);
    for (uint32_t id = 0; id < n; ++id) {
        std::vector<uint32_t> kids = m_elements[id].children;
        if (kids.empty()) continue;
        if (m_shape != TreeShape::AsAdded)
            std::sort(kids.begin(), kids.end(),
                      [&](uint32_t a, uint32_t b) { return NameLess(m_elements[a].name, m_elements[b].name); });
        if (m_shape != TreeShape::Balanced) {
            child[id] = kids[0];
            for (std::size_t i = 0; i + 1 < kids.size(); ++i) right[kids[i]] = kids[i + 1];
        } else {
            std::function<uint32_t(std::size_t, std::size_t)> place = [&](std::size_t lo, std::size_t hi) -> uint32_t {
                if (lo >= hi) return NOSTREAM;
                const std::size_t mid = lo + (hi - lo) / 2;
                left[kids[mid]] = place(lo, mid);
                right[kids[mid]] = place(mid + 1, hi);
                return kids[mid];
            };
            child[id] = place(0, kids.size());
        }
    }

    // Which streams go to the mini stream, and which units each gets.
    std::vector<uint32_t> miniIds, regIds;
    std::vector<uint64_t> miniUnits, regUnits;
    for (uint32_t id = 1; id < n; ++id) {
        const Element& e = m_elements[id];
        if (e.type != kTypeStream || e.data.empty()) continue;
        if (e.data.size() < kMiniCutoff) {
            miniIds.push_back(id);
            miniUnits.push_back(CeilDiv(e.data.size(), 64));
        } else {
            regIds.push_back(id);
            regUnits.push_back(CeilDiv(e.data.size(), ss));
        }
    }
    const auto miniSlots = Deal(miniUnits, m_interleave);
    const auto regSlots = Deal(regUnits, m_interleave);
    uint64_t totalMini = 0, totalReg = 0;
    for (uint64_t u : miniUnits) totalMini += u;
    for (uint64_t u : regUnits) totalReg += u;

    const uint64_t dirN = CeilDiv(uint64_t{n} * 128, ss);
    const uint64_t miniFatN = CeilDiv(totalMini * 4, ss);
    const uint64_t miniStreamN = CeilDiv(totalMini * 64, ss);
    const uint64_t dataN = dirN + miniFatN + miniStreamN + totalReg;
    // The FAT covers itself and the DIFAT, so their sizes are found together.
    uint64_t fatN = 0, difatN = 0;
    for (;;) {
        const uint64_t f = CeilDiv(dataN + fatN + difatN, perSector);
        const uint64_t d = f > 109 ? CeilDiv(f - 109, perSector - 1) : 0;
        if (f == fatN && d == difatN) break;
        fatN = f;
        difatN = d;
    }
    const uint64_t total = fatN + difatN + dataN;

    CfbImage img;
    img.sectorShift = m_shift;
    img.inMiniStream.assign(n, false);
    uint32_t next = 0;
    auto take = [&](uint64_t count, std::vector<uint32_t>& into) {
        for (uint64_t i = 0; i < count; ++i) into.push_back(next++);
    };
    take(fatN, img.fatSectors);
    take(difatN, img.difatSectors);
    take(dirN, img.dirSectors);
    take(miniFatN, img.miniFatSectors);
    take(miniStreamN, img.miniStreamSectors);
    const uint32_t regBase = next;

    std::vector<uint32_t> fat(static_cast<std::size_t>(fatN * perSector), FREESECT);
    auto link = [](std::vector<uint32_t>& table, const std::vector<uint32_t>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) table[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : ENDOFCHAIN;
    };
    for (uint32_t s : img.fatSectors) fat[s] = FATSECT;
    for (uint32_t s : img.difatSectors) fat[s] = DIFSECT;
    link(fat, img.dirSectors);
    link(fat, img.miniFatSectors);
    link(fat, img.miniStreamSectors);

    img.bytes.assign(static_cast<std::size_t>((total + 1) * ss), 0);
    std::vector<uint32_t> start(n, ENDOFCHAIN);

    std::vector<uint32_t> miniFat(static_cast<std::size_t>(miniFatN * perSector), FREESECT);
    std::vector<uint8_t> miniData(static_cast<std::size_t>(totalMini * 64), 0);
    for (std::size_t i = 0; i < miniIds.size(); ++i) {
        const std::vector<uint32_t>& slots = miniSlots[i];
        const std::vector<uint8_t>& data = m_elements[miniIds[i]].data;
        link(miniFat, slots);
        start[miniIds[i]] = slots.front();
        img.inMiniStream[miniIds[i]] = true;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const std::size_t from = k * 64, len = std::min<std::size_t>(64, data.size() - from);
            std::memcpy(miniData.data() + std::size_t{slots[k]} * 64, data.data() + from, len);
        }
    }
    for (std::size_t i = 0; i < regIds.size(); ++i) {
        std::vector<uint32_t> sectors;
        for (uint32_t slot : regSlots[i]) sectors.push_back(regBase + slot);
        link(fat, sectors);
        start[regIds[i]] = sectors.front();
        const std::vector<uint8_t>& data = m_elements[regIds[i]].data;
        for (std::size_t k = 0; k < sectors.size(); ++k) {
            const std::size_t from = k * ss, len = std::min<std::size_t>(ss, data.size() - from);
            std::memcpy(img.bytes.data() + img.SectorOffset(sectors[k]), data.data() + from, len);
        }
    }
    if (!img.miniStreamSectors.empty()) start[0] = img.miniStreamSectors.front();

    // Header.
    static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(img.bytes.data(), kSignature, sizeof kSignature);
    img.Put16(hdr::kMinorVersion, 0x3E);
    img.Put16(hdr::kMajorVersion, m_major);
    img.Put16(hdr::kByteOrder, 0xFFFE);
    img.Put16(hdr::kSectorShift, m_shift);
    img.Put16(hdr::kMiniSectorShift, 6);
    img.Put32(hdr::kNumDirSectors, m_major == 4 ? static_cast<uint32_t>(dirN) : 0);
    img.Put32(hdr::kNumFatSectors, static_cast<uint32_t>(fatN));
    img.Put32(hdr::kFirstDirSector, img.dirSectors.front());
    img.Put32(hdr::kMiniStreamCutoff, kMiniCutoff);
    img.Put32(hdr::kFirstMiniFatSector, img.miniFatSectors.empty() ? ENDOFCHAIN : img.miniFatSectors.front());
    img.Put32(hdr::kNumMiniFatSectors, static_cast<uint32_t>(miniFatN));
    img.Put32(hdr::kFirstDifatSector, img.difatSectors.empty() ? ENDOFCHAIN : img.difatSectors.front());
    img.Put32(hdr::kNumDifatSectors, static_cast<uint32_t>(difatN));
    for (uint32_t i = 0; i < 109; ++i)
        img.Put32(hdr::kDifat + 4 * i, i < img.fatSectors.size() ? img.fatSectors[i] : FREESECT);
    std::size_t listed = std::min<std::size_t>(109, img.fatSectors.size());
    for (std::size_t d = 0; d < img.difatSectors.size(); ++d) {
        const uint64_t base = img.SectorOffset(img.difatSectors[d]);
        for (uint32_t k = 0; k + 1 < perSector; ++k)
            img.Put32(base + 4 * k, listed < img.fatSectors.size() ? img.fatSectors[listed++] : FREESECT);
        img.Put32(base + ss - 4, d + 1 < img.difatSectors.size() ? img.difatSectors[d + 1] : ENDOFCHAIN);
    }

    // Tables.
    for (std::size_t i = 0; i < img.fatSectors.size(); ++i)
        std::memcpy(img.bytes.data() + img.SectorOffset(img.fatSectors[i]), fat.data() + i * perSector, ss);
    for (std::size_t i = 0; i < img.miniFatSectors.size(); ++i)
        std::memcpy(img.bytes.data() + img.SectorOffset(img.miniFatSectors[i]), miniFat.data() + i * perSector, ss);
    for (std::size_t i = 0; i < img.miniStreamSectors.size(); ++i) {
        const std::size_t from = i * ss, len = std::min<std::size_t>(ss, miniData.size() - from);
        std::memcpy(img.bytes.data() + img.SectorOffset(img.miniStreamSectors[i]), miniData.data() + from, len);
    }

    // Directory; the unused entries at the end of the last sector keep their links empty.
    const uint32_t slots = static_cast<uint32_t>(dirN) * (ss / 128);
    for (uint32_t id = 0; id < slots; ++id) {
        img.SetEntry32(id, ent::kLeft, NOSTREAM);
        img.SetEntry32(id, ent::kRight, NOSTREAM);
        img.SetEntry32(id, ent::kChild, NOSTREAM);
        if (id >= n) continue;
        const Element& e = m_elements[id];
        if (e.name.size() > 31) throw std::logic_error("element names have at most 31 units");
        for (std::size_t k = 0; k < e.name.size(); ++k)
            img.Put16(img.EntryOffset(id) + ent::kName + 2 * k, static_cast<uint16_t>(e.name[k]));
        img.Put16(img.EntryOffset(id) + ent::kNameLength, static_cast<uint16_t>(2 * (e.name.size() + 1)));
        img.SetEntry8(id, ent::kType, e.type);
        img.SetEntry8(id, ent::kColor, 1);
        img.SetEntry32(id, ent::kLeft, left[id]);
        img.SetEntry32(id, ent::kRight, right[id]);
        img.SetEntry32(id, ent::kChild, child[id]);
        std::memcpy(img.bytes.data() + img.EntryOffset(id) + ent::kClsid, &e.clsid, sizeof e.clsid);
        img.SetEntry32(id, ent::kStateBits, e.stateBits);
        img.SetEntry64(id, ent::kCtime, e.ctime);
        img.SetEntry64(id, ent::kMtime, e.mtime);
        img.SetEntry32(id, ent::kStartSector, start[id]);
        const uint64_t size = id == 0 ? totalMini * 64 : e.data.size();
        img.SetEntry64(id, ent::kSize, size);
    }
    return img;
}

// ---- TempFile ----

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-test-XXXXXX";
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    std::string path = m_dir + "/fileXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    m_path = path;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) {
            ::close(fd);
            throw std::runtime_error("write failed");
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

TempFile::~TempFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

std::u16string TempFile::WidePath() const { return platform::ToWide(m_path); }

}  // namespace cfbtest
