// The tests' face of the compound file writer: it makes files in memory, and keeps where it put
// everything so that a test can break exactly one field afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "tools/cfb_writer.h"

namespace cfbtest {

// Numbers of the format: the writer's, so that the tests do not borrow the reader's.
using tools::DIFSECT;
using tools::ENDOFCHAIN;
using tools::FATSECT;
using tools::FREESECT;
using tools::kMiniCutoff;
using tools::NOSTREAM;
namespace hdr = tools::hdr;
namespace ent = tools::ent;
using tools::kTypeRoot;
using tools::kTypeStorage;
using tools::kTypeStream;

enum class TreeShape {
    RightChain,  // every sibling the right child of the one before, as some writers do
    Balanced,    // the middle name at the top, halves below
    AsAdded,     // a right chain in the order the elements were added: a sound tree out of order
};

struct Element {
    std::u16string name;
    uint8_t type = kTypeStream;
    std::vector<uint8_t> data;  // streams only
    uint64_t ctime = 0, mtime = 0;
    GUID clsid{};
    uint32_t stateBits = 0;
    std::vector<uint32_t> children;
};

// A built file and the map of where its parts went.
struct CfbImage {
    std::vector<uint8_t> bytes;
    uint32_t sectorShift = 9;
    std::vector<uint32_t> fatSectors;        // in the order the FAT is made of
    std::vector<uint32_t> difatSectors;      // in chain order
    std::vector<uint32_t> dirSectors;        // in chain order
    std::vector<uint32_t> miniFatSectors;    // in chain order
    std::vector<uint32_t> miniStreamSectors; // the root entry's chain
    std::vector<bool> inMiniStream;          // by entry id

    uint32_t SectorSize() const { return 1u << sectorShift; }
    uint64_t SectorOffset(uint32_t sector) const { return (uint64_t{sector} + 1) << sectorShift; }
    uint32_t SectorCount() const;

    uint16_t Get16(uint64_t offset) const;
    uint32_t Get32(uint64_t offset) const;
    uint64_t Get64(uint64_t offset) const;
    void Put8(uint64_t offset, uint8_t v);
    void Put16(uint64_t offset, uint16_t v);
    void Put32(uint64_t offset, uint32_t v);
    void Put64(uint64_t offset, uint64_t v);

    // The FAT entry of a sector, and the mini FAT entry of a mini sector.
    uint32_t Fat(uint32_t sector) const;
    void SetFat(uint32_t sector, uint32_t next);
    uint32_t MiniFat(uint32_t miniSector) const;
    void SetMiniFat(uint32_t miniSector, uint32_t next);

    // Directory entries by id (the element ids the builder handed out).
    uint64_t EntryOffset(uint32_t id) const;
    uint32_t Entry32(uint32_t id, uint32_t field) const { return Get32(EntryOffset(id) + field); }
    void SetEntry8(uint32_t id, uint32_t field, uint8_t v) { Put8(EntryOffset(id) + field, v); }
    void SetEntry32(uint32_t id, uint32_t field, uint32_t v) { Put32(EntryOffset(id) + field, v); }
    void SetEntry64(uint32_t id, uint32_t field, uint64_t v) { Put64(EntryOffset(id) + field, v); }

    // Writes `units` into entry `id`'s name field, with a name length that covers them and a
    // terminator; the tree links stay as they were (so a folder can come to hold two elements of
    // one name, or a name the format does not allow).
    void SetStoredName(uint32_t id, std::u16string_view units);

    // The sectors of an entry's chain as the FAT (or, for a small stream, the mini FAT) has them.
    std::vector<uint32_t> ChainOf(uint32_t id) const;

    void Truncate(uint64_t size) { bytes.resize(static_cast<std::size_t>(size)); }
};

class CfbBuilder {
public:
    // Version 3 writes 512-byte sectors, version 4 writes 4096-byte sectors.
    explicit CfbBuilder(uint16_t majorVersion = 3);

    // A sector size other than the one the version asks for (9 or 12).
    CfbBuilder& SectorShift(uint16_t shift);
    CfbBuilder& Shape(TreeShape shape);
    // Deals the sectors of the streams out in turn, so that each chain is made of many short runs.
    CfbBuilder& Interleave(bool on);

    static constexpr uint32_t Root() { return 0; }
    uint32_t AddStorage(uint32_t parent, std::u16string name);
    uint32_t AddStream(uint32_t parent, std::u16string name, std::vector<uint8_t> data);
    Element& At(uint32_t id) { return m_elements.at(id); }
    const Element& At(uint32_t id) const { return m_elements.at(id); }
    std::size_t Count() const { return m_elements.size(); }

    CfbImage Build() const;

private:
    uint32_t Add(uint32_t parent, std::u16string name, uint8_t type);

    uint16_t m_major;
    uint16_t m_shift;
    TreeShape m_shape = TreeShape::RightChain;
    bool m_interleave = false;
    std::vector<Element> m_elements;
};

// Bytes that differ with position and seed, so a sector read from the wrong place shows.
std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed);

// The format's order of sibling names (shorter first, then by upper-cased units).
bool NameLess(const std::u16string& a, const std::u16string& b);

// A file in a fresh temporary folder, both removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }
    std::u16string WidePath() const;

private:
    std::string m_dir;
    std::string m_path;
};

}  // namespace cfbtest
