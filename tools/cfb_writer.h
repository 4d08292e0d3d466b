// The compound file writer of the tools, the benchmarks and the tests. The tree of names and sizes
// is described first and laid out; the file is then written in one pass, asking a callback for
// each stream's bytes, so that a stream of any size never has to sit in memory. The same layout
// can also be written into memory, with a map of where each part went.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

// Numbers of the format, as the writer knows them (it stands apart from the reader it feeds).
constexpr uint32_t MAXREGSECT = 0xFFFFFFFA;
constexpr uint32_t DIFSECT = 0xFFFFFFFC;
constexpr uint32_t FATSECT = 0xFFFFFFFD;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr uint32_t FREESECT = 0xFFFFFFFF;
constexpr uint32_t NOSTREAM = 0xFFFFFFFF;
constexpr uint32_t kMiniCutoff = 4096;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kDifatInHeader = 109;
constexpr uint32_t kMaxNameUnits = 31;
constexpr const char16_t* kRootName = u"Root Entry";

// Element types, as a directory entry stores them.
constexpr uint8_t kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5;

// Byte offsets of the header fields.
namespace hdr {
constexpr uint32_t kMinorVersion = 24, kMajorVersion = 26, kByteOrder = 28, kSectorShift = 30, kMiniSectorShift = 32,
                   kNumDirSectors = 40, kNumFatSectors = 44, kFirstDirSector = 48, kTransactionSignature = 52,
                   kMiniStreamCutoff = 56, kFirstMiniFatSector = 60, kNumMiniFatSectors = 64,
                   kFirstDifatSector = 68, kNumDifatSectors = 72, kDifat = 76;
}
// Byte offsets of the fields of a 128-byte directory entry.
namespace ent {
constexpr uint32_t kName = 0, kNameLength = 64, kType = 66, kColor = 67, kLeft = 68, kRight = 72, kChild = 76,
                   kClsid = 80, kStateBits = 96, kCtime = 100, kMtime = 108, kStartSector = 116, kSize = 120;
}

// The format's order of sibling names: shorter first, then unit by unit in upper case. Below zero
// when `a` comes first, zero when the two are one name.
int CompareNames(const std::u16string& a, const std::u16string& b);

// How the children of a storage are linked in the directory: as a balanced tree, the way careful
// writers do it; each below the previous one in name order, as some writers leave them; or each
// below the previous one in the order they were added, a sound tree out of order.
enum class SiblingShape { Balanced, Chained, AsAdded };

// The parts of a file that take sectors of their own, for WriterOptions::order.
enum class Region : uint8_t { MiniStream, Streams, MiniFat, Directory, Fat, Difat };

struct WriterOptions {
    int version = 3;           // 3: 512-byte sectors; 4: 4096-byte sectors
    uint16_t sectorShift = 0;  // 0: the version's; else a sector size of its own (a file no writer should make)
    SiblingShape shape = SiblingShape::Balanced;
    // A balanced tree's lowest, partial level red, which makes it a red-black tree; when off, every
    // element is black.
    bool red = true;
    // Where the parts lie in the file, front to back. The default lets a file be written in one pass.
    std::array<Region, 6> order = {Region::MiniStream, Region::Streams, Region::MiniFat,
                                   Region::Directory, Region::Fat, Region::Difat};
    // Deals the sectors (and mini sectors) of the streams out in turn, so that each chain is made
    // of many short runs. Such a file is not written front to back: it is written into memory only.
    bool interleave = false;
    // The start sector stored for a storage, which has no chain.
    uint32_t storageStart = 0;
    // Refuses what the format forbids but a reader has to survive: a version other than 3 or 4, a
    // sector size other than the version's, names that are empty, hold / \ : or ! or are given
    // twice in one storage, and version 3 streams over 2 GiB. Tests turn it off to write such files.
    bool strict = true;
};

// Where a content callback puts a stream's bytes.
class ByteSink {
public:
    virtual void Write(const void* data, std::size_t n) = 0;

protected:
    ~ByteSink() = default;
};

// Writes exactly `size` bytes for element `id` (as returned by AddStream) into `out`.
using ContentFn = std::function<void(uint32_t id, uint64_t size, ByteSink& out)>;

// A run of sectors, counted from the one after the header.
struct SectorRun {
    uint64_t first = 0, count = 0;
};

// Where a file's parts went. Every part but the streams is one run of sectors.
struct FileMap {
    uint32_t sectorShift = 9;
    SectorRun fat, difat, directory, miniFat, miniStream, streams;
    uint64_t sectors = 0;            // after the header
    std::vector<bool> inMiniStream;  // by element id
};

class CfbWriter {
public:
    static constexpr uint32_t kRoot = 0;

    // What the directory says of an element.
    struct Element {
        std::u16string name;
        uint8_t type = 0;
        uint32_t parent = 0;
        uint64_t size = 0;  // streams only
        uint64_t ctime = 0, mtime = 0;
        std::array<uint8_t, 16> clsid{};
        uint32_t stateBits = 0;
    };

    explicit CfbWriter(WriterOptions options = {});

    // Elements are only described here; names must be 1 to 31 UTF-16 units, unique among their
    // siblings without regard to case (checked by Write).
    uint32_t AddStorage(uint32_t parent, std::u16string name, uint64_t mtime = 0);
    uint32_t AddStream(uint32_t parent, std::u16string name, uint64_t size);
    // The rest of what an entry holds (times, class, state bits) may be set here.
    Element& At(uint32_t id) { return m_elements.at(id); }

    std::size_t ElementCount() const { return m_elements.size(); }
    uint64_t StreamBytes() const { return m_streamBytes; }

    // Writes the whole file. False with `why` set on a bad tree, an I/O error, or a callback that
    // wrote a different number of bytes than asked.
    bool Write(const std::string& path, const ContentFn& content, std::string& why);
    // The same into memory, with the map of where everything went.
    bool Write(std::vector<uint8_t>& image, FileMap& map, const ContentFn& content, std::string& why);

    // Where the bytes go: the size first, then the parts in the order of WriterOptions::order (the
    // streams' sectors out of order when they are dealt out in turn); what is not written is zero.
    class Output {
    public:
        virtual void Begin(uint64_t size) = 0;
        virtual void WriteAt(uint64_t offset, const void* data, std::size_t n) = 0;

    protected:
        ~Output() = default;
    };

private:
    struct Plan;

    uint32_t Add(uint32_t parent, std::u16string name, uint8_t type);
    static bool IsMini(const Element& e) { return e.type == kTypeStream && e.size > 0 && e.size < kMiniCutoff; }
    bool Prepare(Plan& p, std::string& why) const;
    bool LinkSiblings(Plan& p, std::string& why) const;
    void PlanLayout(Plan& p) const;
    bool Emit(const Plan& p, Output& out, const ContentFn& content, std::string& why) const;

    WriterOptions m_options;
    std::vector<Element> m_elements;
    uint64_t m_streamBytes = 0;
};

}  // namespace tools
