/*
 * Writes an OLE compound file, either to a path or into memory, from a list of storages and
 * streams whose sizes are declared before their bytes are asked for. A write runs in two passes:
 * Prepare checks the elements, links siblings into trees and gives every region and chain its
 * sectors in a Plan; Emit then walks the regions in the chosen order and writes them from that
 * Plan. Emit knows only the Output interface, so the same code serves the buffered file, which
 * must be filled front to back, and the memory image, which takes writes in any order. Stream
 * bytes come from the caller's content function through a ChainSink that spreads them over the
 * stream's sectors.
 */
#include "tools/cfb_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The Put helpers and Emit's table sectors copy integers straight from memory, so a big-endian
// host would write their bytes reversed.
static_assert(std::endian::native == std::endian::little, "tables are written from memory as little-endian");

namespace tools {

namespace {

// Division rounded up: 513 bytes in 512-byte sectors give 2, and 0 gives 0. Adding the remainder
// test, rather than b - 1 beforehand, cannot overflow for a large `a`.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Upper-cases ASCII and Latin-1 letters, for comparison only; names are stored as given. 0xF7 is
// the division sign, not a letter, and 0xFF stays as it is because its capital lies outside
// Latin-1.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}

// For error messages only: a unit outside ASCII becomes '?', so a surrogate pair shows as two.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// memcpy lets these write at any offset in a byte buffer, aligned or not.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Hands out `units[i]` slots, from `base` on, to each of several chains: one chain after the
// other, or one slot each in turn. Returns each chain's slots as runs, in chain order.
std::vector<std::vector<SectorRun>> Deal(const std::vector<uint64_t>& units, bool interleave, uint64_t base) {
    std::vector<std::vector<SectorRun>> out(units.size());
    uint64_t next = base;
    if (!interleave) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            out[i].push_back({next, units[i]});
            next += units[i];
        }
        return out;
    }
    // With units {3, 1} and base 10, the first round deals 10 and 11, and later rounds give 12 and
    // 13 to the first chain, which ends as runs {10,1} and {12,2}. Dealt one after the other, it
    // would hold 10 to 12 and the second chain 13.
    std::vector<uint64_t> dealt(units.size(), 0);
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < units.size(); ++i)
            if (dealt[i] < units[i]) {
                // A slot that directly follows the chain's last run extends it, so a chain left
                // alone at the end grows one run instead of a run per slot.
                if (!out[i].empty() && out[i].back().first + out[i].back().count == next) ++out[i].back().count;
                else out[i].push_back({next, 1});
                ++next;
                ++dealt[i];
                more = true;
            }
    }
    return out;
}

// A stretch of an allocation table: `count` entries from `first` on, each naming the next, the
// last naming `next`; or, with a `mark`, every one of them that mark.
struct TableRun {
    uint64_t first = 0, count = 0;
    uint32_t next = ENDOFCHAIN;
    // 0 means no mark, so a run can never mark its entries with 0.
    uint32_t mark = 0;
};

// Turns a chain into table runs, where the last slot of one run names the first slot of the
// following one. Runs {10,1} and {12,2} make entry 10 hold 12, entry 12 hold 13 and entry 13 hold
// ENDOFCHAIN.
void AddChain(std::vector<TableRun>& table, const std::vector<SectorRun>& chain) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain[i].count)
            table.push_back({chain[i].first, chain[i].count, i + 1 < chain.size() ? static_cast<uint32_t>(chain[i + 1].first) : ENDOFCHAIN, 0});
}

// A ByteSink that lays a stream's bytes into its chain: unit `u` of the chain is at byte
// `base + u * unit` of the file. Bytes past the stream's size are counted, not placed.
class ChainSink final : public ByteSink {
public:
    // Keeps references to `out` and `runs`, so both must outlive the sink. The runs must hold at
    // least `size` bytes, since Write indexes them without a bounds check.
    ChainSink(CfbWriter::Output& out, const std::vector<SectorRun>& runs, uint64_t base, uint64_t unit, uint64_t size)
        : m_out(out), m_runs(runs), m_base(base), m_unit(unit), m_size(size) {}

    void Write(const void* data, std::size_t n) override {
        const auto* p = static_cast<const uint8_t*>(data);
        // Counted before anything is placed, so that content that is too long shows in Count as
        // well as content that is too short.
        m_count += n;
        while (n > 0 && m_placed < m_size) {
            const SectorRun& r = m_runs[m_run];
            // The piece ends at whichever comes first: the caller's data, the current run or the
            // stream's declared size. With runs of one 64-byte unit, a 100-byte write goes out as
            // 64 bytes and then 36.
            const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>({n, r.count * m_unit - m_inRun, m_size - m_placed}));
            m_out.WriteAt(m_base + r.first * m_unit + m_inRun, p, k);
            p += k;
            n -= k;
            m_placed += k;
            m_inRun += k;
            // After the final run this steps past the end of m_runs, but by then m_placed has
            // reached m_size and the loop stops before reading it.
            if (m_inRun == r.count * m_unit) {
                ++m_run;
                m_inRun = 0;
            }
        }
    }
    uint64_t Count() const { return m_count; }

private:
    CfbWriter::Output& m_out;
    const std::vector<SectorRun>& m_runs;
    uint64_t m_base, m_unit, m_size;
    uint64_t m_count = 0, m_placed = 0, m_inRun = 0;
    std::size_t m_run = 0;
};

// Buffered output to a file descriptor, front to back. Errors are kept and reported at Close, so
// that the writing code reads straight through.
class FileOut final : public CfbWriter::Output {
public:
    // Covers the path where Emit fails and Close is never called; what is still in the buffer is
    // then dropped. Close sets m_fd to -1, so the descriptor is not closed twice.
    ~FileOut() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Creates the file or empties an existing one. A failure is kept in m_errno, and Close turns
    // it into text.
    bool Open(const std::string& path) {
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) m_errno = errno;
        m_buf.resize(1 << 20);
        return m_fd >= 0;
    }
    void Begin(uint64_t size) override { m_size = size; }
    // Accepts only offsets at or after what has been written; one further back sets m_behind and
    // its data is dropped. Gaps become zeros: after a 100-byte small stream, the next one starts
    // at 128 and 28 zeros go between.
    void WriteAt(uint64_t offset, const void* data, std::size_t n) override {
        if (offset < m_count) {
            m_behind = true;
            return;
        }
        Zeros(offset - m_count);
        Append(data, n);
    }
    uint64_t Count() const { return m_count; }
    bool Behind() const { return m_behind; }
    bool Close(std::string& why) {
        // The last stream in the file may stop short of its sector's end, and no later write would
        // fill the gap, so the file is padded here to the size given to Begin.
        if (m_count < m_size) Zeros(m_size - m_count);
        Flush();
        // An earlier write error takes precedence over one from close, as it is the first cause.
        if (m_fd >= 0 && ::close(m_fd) != 0 && !m_errno) m_errno = errno;
        m_fd = -1;
        if (m_errno) why = std::strerror(m_errno);
        return m_errno == 0;
    }

private:
    void Append(const void* data, std::size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        // Counts bytes accepted, not bytes on disk, so Count means something only once Close has
        // reported success.
        m_count += n;
        if (m_used + n > m_buf.size()) {
            // The buffer must go out before a large block bypasses it, or the bytes would land in
            // the wrong order.
            Flush();
            if (n >= m_buf.size()) {
                Raw(p, n);
                return;
            }
        }
        std::memcpy(m_buf.data() + m_used, p, n);
        m_used += n;
    }
    void Zeros(uint64_t n) {
        static const uint8_t zeros[4096] = {};
        while (n > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, sizeof zeros));
            Append(zeros, k);
            n -= k;
        }
    }
    void Flush() {
        Raw(m_buf.data(), m_used);
        m_used = 0;
    }
    // Writes until all is out, since write may take only part. An interrupted call leaves m_errno
    // at 0 and is repeated; any other error ends the loop and turns later calls into no-ops.
    void Raw(const uint8_t* p, std::size_t n) {
        while (n > 0 && !m_errno) {
            const ssize_t w = ::write(m_fd, p, n);
            if (w < 0) {
                if (errno != EINTR) m_errno = errno;
                continue;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    int m_fd = -1;
    int m_errno = 0;
    std::vector<uint8_t> m_buf;
    std::size_t m_used = 0;
    uint64_t m_count = 0, m_size = 0;
    bool m_behind = false;
};

// Allocates the whole image as zeros in Begin, so gaps need no filling and writes may come in any
// order, which interleaved streams need.
class MemoryOut final : public CfbWriter::Output {
public:
    explicit MemoryOut(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    void Begin(uint64_t size) override { m_bytes.assign(static_cast<std::size_t>(size), 0); }
    void WriteAt(uint64_t offset, const void* data, std::size_t n) override {
        // Comparing `n` with the room left avoids computing offset + n, which could wrap.
        if (offset > m_bytes.size() || n > m_bytes.size() - offset) {
            m_overflow = true;
            return;
        }
        if (n) std::memcpy(m_bytes.data() + offset, data, n);
    }
    bool Overflow() const { return m_overflow; }

private:
    std::vector<uint8_t>& m_bytes;
    bool m_overflow = false;
};

}  // namespace

// Sibling order in the directory tree: the shorter name first, then unit by unit with case folded.
// So "z" sorts before "aa", and "Ab" equals "aB".
int CompareNames(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Where everything goes, in sectors counted from the one after the header, and how the
// directory links the elements.
struct CfbWriter::Plan {
    struct Links {
        uint32_t left = NOSTREAM, right = NOSTREAM, child = NOSTREAM;
        bool red = false;
    };
    uint32_t shift = 0;
    uint32_t sectorSize = 0;
    // Total of 64-byte units over all small streams; it sizes the mini FAT and gives the root
    // entry its stream size.
    uint64_t miniSectors = 0;
    FileMap map;
    std::vector<Links> links;                    // by element id
    // For a small stream the runs count from the start of the mini stream; for others they are
    // file sector numbers.
    std::vector<std::vector<SectorRun>> chains;  // by element id: sectors, or mini sectors of a small stream
    std::vector<uint32_t> miniIds, regularIds;   // the streams with a chain of each kind, in id order
};

// The root is always element 0, so an id is an index into m_elements, and the loops over children
// can start at 1.
CfbWriter::CfbWriter(WriterOptions options) : m_options(options) {
    Element root;
    root.name = kRootName;
    root.type = kTypeRoot;
    root.parent = NOSTREAM;
    m_elements.push_back(std::move(root));
}

// Checks nothing; a bad parent or name is reported only when the file is written, by LinkSiblings.
uint32_t CfbWriter::Add(uint32_t parent, std::u16string name, uint8_t type) {
    Element e;
    e.name = std::move(name);
    e.type = type;
    e.parent = parent;
    m_elements.push_back(std::move(e));
    return static_cast<uint32_t>(m_elements.size() - 1);
}

uint32_t CfbWriter::AddStorage(uint32_t parent, std::u16string name, uint64_t mtime) {
    const uint32_t id = Add(parent, std::move(name), kTypeStorage);
    m_elements[id].mtime = mtime;
    return id;
}

// Only the size is recorded here. The content function must later deliver exactly that many bytes,
// or the write fails.
uint32_t CfbWriter::AddStream(uint32_t parent, std::u16string name, uint64_t size) {
    const uint32_t id = Add(parent, std::move(name), kTypeStream);
    m_elements[id].size = size;
    m_streamBytes += size;
    return id;
}

namespace {

// Halving keeps every empty link on one of two adjacent levels; the levels above them are full
// and black, and with `red` the nodes on the lower, partial level are red, which keeps the black
// height equal on every path.
template <class Links>
uint32_t LinkBalanced(std::vector<Links>& links, const std::vector<uint32_t>& kids, std::size_t lo, std::size_t hi,
                      unsigned depth, unsigned blackDepth, bool red) {
    if (lo >= hi) return NOSTREAM;
    // The middle child becomes the node and the halves its subtrees, so `kids` must already be in
    // CompareNames order for the result to be a search tree.
    const std::size_t mid = lo + (hi - lo) / 2;
    // This reference is used across the recursive calls, so `links` must keep its size meanwhile.
    Links& n = links[kids[mid]];
    n.red = red && depth >= blackDepth;
    n.left = LinkBalanced(links, kids, lo, mid, depth + 1, blackDepth, red);
    n.right = LinkBalanced(links, kids, mid + 1, hi, depth + 1, blackDepth, red);
    return kids[mid];
}

}  // namespace

// Groups the elements by parent, checks them and joins each group into one tree hanging from the
// parent's child link. Without `strict`, odd or duplicate names pass, so that unusual files can be
// made.
bool CfbWriter::LinkSiblings(Plan& p, std::string& why) const {
    const bool strict = m_options.strict;
    std::vector<std::vector<uint32_t>> kids(m_elements.size());
    for (uint32_t id = 1; id < m_elements.size(); ++id) {
        const Element& e = m_elements[id];
        // Checked in both modes, because the parent id indexes `kids` below. A stream cannot have
        // children.
        if (e.parent >= m_elements.size() || m_elements[e.parent].type == kTypeStream) {
            why = "element " + std::to_string(id) + " has no storage for a parent";
            return false;
        }
        // The length limit holds even without `strict`: Emit copies the units into a fixed-size
        // directory entry.
        if (e.name.size() > kMaxNameUnits ||
            (strict && (e.name.empty() || e.name.find_first_of(u"/\\:!") != std::u16string::npos))) {
            why = "bad element name \"" + Narrow(e.name) + "\"";
            return false;
        }
        kids[e.parent].push_back(id);
    }
    p.links.assign(m_elements.size(), {});
    for (uint32_t id = 0; id < m_elements.size(); ++id) {
        std::vector<uint32_t>& k = kids[id];
        if (k.empty()) continue;
        if (m_options.shape != SiblingShape::AsAdded)
            std::sort(k.begin(), k.end(),
                      [&](uint32_t a, uint32_t b) { return CompareNames(m_elements[a].name, m_elements[b].name) < 0; });
        // Sorting puts equal names side by side, so comparing neighbours finds them. Names that
        // differ only in case count as equal.
        if (strict)
            for (std::size_t i = 1; i < k.size(); ++i)
                if (CompareNames(m_elements[k[i - 1]].name, m_elements[k[i]].name) == 0) {
                    why = "two elements named \"" + Narrow(m_elements[k[i]].name) + "\" in one storage";
                    return false;
                }
        if (m_options.shape == SiblingShape::Balanced) {
            // Number of completely filled levels. Three children give 2 and no red node; four also
            // give 2, and the fourth node, at depth 2, is coloured red.
            const unsigned full = static_cast<unsigned>(std::bit_width(k.size() + 1) - 1);
            p.links[id].child = LinkBalanced(p.links, k, 0, k.size(), 0, full, m_options.red);
        } else {
            // Each sibling hangs right of the one before: a valid search tree, as deep as it is long.
            for (std::size_t i = 0; i < k.size(); ++i) p.links[k[i]].right = i + 1 < k.size() ? k[i + 1] : NOSTREAM;
            p.links[id].child = k.front();
        }
    }
    return true;
}

// Sizes the regions, places them in the chosen order and only then deals sectors to the streams,
// since regular chains need the first sector of their region. Prepare must have checked the sector
// shift first, as the divisions here depend on it.
void CfbWriter::PlanLayout(Plan& p) const {
    // A sector shift set in the options wins; otherwise version 4 gets 4096-byte sectors and other
    // versions 512.
    p.shift = m_options.sectorShift ? m_options.sectorShift : m_options.version == 4 ? 12 : 9;
    p.sectorSize = 1u << p.shift;
    const uint64_t perSector = p.sectorSize / 4;
    FileMap& m = p.map;
    m.sectorShift = p.shift;
    m.inMiniStream.assign(m_elements.size(), false);

    std::vector<uint64_t> miniUnits, regularUnits;
    for (uint32_t id = 0; id < m_elements.size(); ++id) {
        const Element& e = m_elements[id];
        if (IsMini(e)) {
            p.miniIds.push_back(id);
            miniUnits.push_back(CeilDiv(e.size, kMiniSectorSize));
            p.miniSectors += miniUnits.back();
            m.inMiniStream[id] = true;
        } else if (e.type == kTypeStream && e.size > 0) {
            // An empty stream that IsMini turns down lands in neither list: it has no chain, its
            // content is never asked for, and its entry starts at ENDOFCHAIN.
            p.regularIds.push_back(id);
            regularUnits.push_back(CeilDiv(e.size, p.sectorSize));
            m.streams.count += regularUnits.back();
        }
    }
    // The mini stream itself lies in ordinary sectors: 10 mini sectors are 640 bytes and take two
    // 512-byte sectors.
    m.miniStream.count = CeilDiv(p.miniSectors * kMiniSectorSize, p.sectorSize);
    m.miniFat.count = CeilDiv(p.miniSectors, perSector);
    m.directory.count = CeilDiv(m_elements.size() * kEntrySize, p.sectorSize);

    // The FAT covers itself and the DIFAT too; grow both until everything fits.
    const uint64_t rest = m.miniStream.count + m.streams.count + m.miniFat.count + m.directory.count;
    m.fat.count = CeilDiv(rest, perSector);
    for (;;) {
        // A DIFAT sector gives its last slot to the link to the next, hence perSector - 1. With
        // 512-byte sectors, FAT sectors 110 to 236 fit in one DIFAT sector.
        m.difat.count = m.fat.count > kDifatInHeader ? CeilDiv(m.fat.count - kDifatInHeader, perSector - 1) : 0;
        // With 128 entries per sector and 128 other sectors, one FAT sector is too few because it
        // must also cover itself; two give 256 entries for 130 sectors. The loop ends because a
        // FAT sector adds far more entries than it uses up.
        if (m.fat.count * perSector >= rest + m.fat.count + m.difat.count) break;
        ++m.fat.count;
    }

    uint64_t cursor = 0;
    // Emit walks the same `order`, which is what keeps file offsets rising. It has to name each
    // region once, or the sector total would be wrong.
    for (Region r : m_options.order) {
        SectorRun& run = r == Region::MiniStream ? m.miniStream
                         : r == Region::Streams  ? m.streams
                         : r == Region::MiniFat  ? m.miniFat
                         : r == Region::Directory ? m.directory
                         : r == Region::Fat      ? m.fat
                                                 : m.difat;
        run.first = cursor;
        cursor += run.count;
    }
    m.sectors = cursor;

    p.chains.assign(m_elements.size(), {});
    // Mini chains are numbered from 0 within the mini stream, regular ones from the first sector
    // of the streams region.
    const auto mini = Deal(miniUnits, m_options.interleave, 0);
    for (std::size_t i = 0; i < p.miniIds.size(); ++i) p.chains[p.miniIds[i]] = mini[i];
    const auto regular = Deal(regularUnits, m_options.interleave, m.streams.first);
    for (std::size_t i = 0; i < p.regularIds.size(); ++i) p.chains[p.regularIds[i]] = regular[i];
}

// Runs all checks that need no output, so a rejected plan leaves the target file or image
// untouched. The version, its sector size and the 2 GiB limit matter only under `strict`.
bool CfbWriter::Prepare(Plan& p, std::string& why) const {
    const int version = m_options.version;
    if (m_options.strict) {
        if (version != 3 && version != 4) {
            why = "version must be 3 or 4";
            return false;
        }
        if (m_options.sectorShift && m_options.sectorShift != (version == 4 ? 12 : 9)) {
            why = "the sector size is not the version's";
            return false;
        }
        for (const Element& e : m_elements)
            if (version == 3 && e.size > 0x80000000u) {
                why = "version 3 streams stop at 2 GiB; \"" + Narrow(e.name) + "\" is larger";
                return false;
            }
    }
    // Applies without `strict` too: a sector must have room for at least one 128-byte directory
    // entry, and PlanLayout divides by values taken from this shift.
    if (m_options.sectorShift && (m_options.sectorShift < 7 || m_options.sectorShift > 20)) {
        why = "sector shift out of range";
        return false;
    }
    if (!LinkSiblings(p, why)) return false;
    PlanLayout(p);
    // Known only after the layout. Emit narrows sector numbers to 32 bits and relies on this
    // bound.
    if (p.map.sectors > MAXREGSECT) {
        why = "too many sectors for the format";
        return false;
    }
    return true;
}

bool CfbWriter::Emit(const Plan& p, Output& out, const ContentFn& content, std::string& why) const {
    const FileMap& m = p.map;
    const uint32_t ss = p.sectorSize;
    const uint64_t perSector = ss / 4;
    // The header occupies a whole sector's space, so sector 0 starts at `ss`; with 512-byte
    // sectors, sector 3 is at byte 2048.
    auto at = [&](uint64_t sector) { return (sector + 1) * ss; };
    out.Begin(at(m.sectors));

    // Header.
    uint8_t h[512] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    Put16(h + hdr::kMinorVersion, 0x003E);
    Put16(h + hdr::kMajorVersion, static_cast<uint16_t>(m_options.version));
    Put16(h + hdr::kByteOrder, 0xFFFE);
    Put16(h + hdr::kSectorShift, static_cast<uint16_t>(p.shift));
    Put16(h + hdr::kMiniSectorShift, 6);
    Put32(h + hdr::kNumDirSectors, m_options.version == 4 ? static_cast<uint32_t>(m.directory.count) : 0);
    Put32(h + hdr::kNumFatSectors, static_cast<uint32_t>(m.fat.count));
    Put32(h + hdr::kFirstDirSector, static_cast<uint32_t>(m.directory.first));
    Put32(h + hdr::kMiniStreamCutoff, kMiniCutoff);
    // An empty region still has a `first`, namely wherever the cursor stood, so the count decides
    // whether that number means anything.
    Put32(h + hdr::kFirstMiniFatSector, m.miniFat.count ? static_cast<uint32_t>(m.miniFat.first) : ENDOFCHAIN);
    Put32(h + hdr::kNumMiniFatSectors, static_cast<uint32_t>(m.miniFat.count));
    Put32(h + hdr::kFirstDifatSector, m.difat.count ? static_cast<uint32_t>(m.difat.first) : ENDOFCHAIN);
    Put32(h + hdr::kNumDifatSectors, static_cast<uint32_t>(m.difat.count));
    for (uint32_t i = 0; i < kDifatInHeader; ++i)
        Put32(h + hdr::kDifat + 4 * i, i < m.fat.count ? static_cast<uint32_t>(m.fat.first + i) : FREESECT);
    // Only 512 bytes are written; with larger sectors the rest up to sector 0 stays zero through
    // the Output.
    out.WriteAt(0, h, sizeof h);

    // Asks the caller for one stream's bytes and compares the count with the declared size. A
    // mismatch ends Emit, with the output partly written.
    auto writeStream = [&](uint32_t id, uint64_t base, uint64_t unit) {
        const uint64_t size = m_elements[id].size;
        ChainSink sink(out, p.chains[id], base, unit, size);
        content(id, size, sink);
        if (sink.Count() == size) return true;
        why = "content for \"" + Narrow(m_elements[id].name) + "\" has " + std::to_string(sink.Count()) +
              " bytes instead of " + std::to_string(size);
        return false;
    };

    // An allocation table from its runs, one sector at a time; what no run covers is free.
    auto writeTable = [&](std::vector<TableRun> runs, SectorRun where) {
        // Runs must not overlap. Once they are sorted, `from` can drop those that end before the
        // current sector and never has to go back.
        std::sort(runs.begin(), runs.end(), [](const TableRun& a, const TableRun& b) { return a.first < b.first; });
        std::vector<uint32_t> entries(perSector);
        std::size_t from = 0;
        for (uint64_t t = 0; t < where.count; ++t) {
            const uint64_t lo = t * perSector, hi = lo + perSector;
            std::fill(entries.begin(), entries.end(), FREESECT);
            while (from < runs.size() && runs[from].first + runs[from].count <= lo) ++from;
            for (std::size_t i = from; i < runs.size() && runs[i].first < hi; ++i) {
                const TableRun& r = runs[i];
                const uint64_t end = r.first + r.count;
                // A run may cross table sectors, so it is clipped to [lo, hi): with 128 entries
                // per sector, run {126, 4} fills 126 and 127 in the first and 128 and 129 in the
                // second. Only the run's true last entry takes `next`.
                for (uint64_t s = std::max(r.first, lo); s < std::min(end, hi); ++s)
                    entries[s - lo] = r.mark ? r.mark : s + 1 < end ? static_cast<uint32_t>(s + 1) : r.next;
            }
            out.WriteAt(at(where.first + t), entries.data(), ss);
        }
    };

    const uint32_t entriesPerSector = ss / kEntrySize;
    for (Region r : m_options.order) {
        switch (r) {
        case Region::MiniStream:
            for (uint32_t id : p.miniIds)
                if (!writeStream(id, at(m.miniStream.first), kMiniSectorSize)) return false;
            break;
        case Region::Streams:
            // Base `ss` skips the header, so chain unit `s` lands at ss + s * ss, the same place
            // as at(s).
            for (uint32_t id : p.regularIds)
                if (!writeStream(id, ss, ss)) return false;
            break;
        case Region::MiniFat: {
            std::vector<TableRun> runs;
            // These entries number mini sectors; the ordinary sectors that hold the mini stream
            // are chained in the FAT.
            for (uint32_t id : p.miniIds) AddChain(runs, p.chains[id]);
            writeTable(std::move(runs), m.miniFat);
            break;
        }
        case Region::Fat: {
            std::vector<TableRun> runs;
            // FAT and DIFAT sectors are marked rather than chained, since the header and the DIFAT
            // list them by number.
            runs.push_back({m.fat.first, m.fat.count, 0, FATSECT});
            runs.push_back({m.difat.first, m.difat.count, 0, DIFSECT});
            for (const SectorRun& chain : {m.miniStream, m.miniFat, m.directory}) AddChain(runs, {chain});
            for (uint32_t id : p.regularIds) AddChain(runs, p.chains[id]);
            // The marked runs skip the count test that AddChain makes, so a file without a DIFAT
            // brings an empty run, dropped here.
            runs.erase(std::remove_if(runs.begin(), runs.end(), [](const TableRun& t) { return t.count == 0; }), runs.end());
            writeTable(std::move(runs), m.fat);
            break;
        }
        case Region::Difat: {
            // The FAT sectors past the header's 109, each sector ending with the next one's number.
            std::vector<uint32_t> entries(perSector);
            // Runs on across DIFAT sectors, starting after the numbers already in the header.
            uint64_t fat = kDifatInHeader;
            for (uint64_t d = 0; d < m.difat.count; ++d) {
                for (uint64_t i = 0; i + 1 < perSector; ++i, ++fat)
                    entries[i] = fat < m.fat.count ? static_cast<uint32_t>(m.fat.first + fat) : FREESECT;
                entries[perSector - 1] = d + 1 < m.difat.count ? static_cast<uint32_t>(m.difat.first + d + 1) : ENDOFCHAIN;
                out.WriteAt(at(m.difat.first + d), entries.data(), ss);
            }
            break;
        }
        case Region::Directory:
            // The unused entries at the end of the last sector keep their links empty.
            for (uint64_t id = 0; id < m.directory.count * entriesPerSector; ++id) {
                uint8_t e[kEntrySize] = {};
                const Plan::Links none;
                const Plan::Links& l = id < m_elements.size() ? p.links[id] : none;
                Put32(e + ent::kLeft, l.left);
                Put32(e + ent::kRight, l.right);
                Put32(e + ent::kChild, l.child);
                if (id < m_elements.size()) {
                    const Element& n = m_elements[id];
                    for (std::size_t i = 0; i < n.name.size(); ++i) Put16(e + ent::kName + 2 * i, n.name[i]);
                    // Length in bytes, terminator included: a three-unit name gives 8. The
                    // terminator itself comes from the zeroed entry.
                    Put16(e + ent::kNameLength, static_cast<uint16_t>((n.name.size() + 1) * 2));
                    e[ent::kType] = n.type;
                    e[ent::kColor] = l.red ? 0 : 1;
                    std::memcpy(e + ent::kClsid, n.clsid.data(), n.clsid.size());
                    Put32(e + ent::kStateBits, n.stateBits);
                    Put64(e + ent::kCtime, n.ctime);
                    Put64(e + ent::kMtime, n.mtime);
                    if (n.type == kTypeRoot) {
                        // The root entry stands for the mini stream: its first sector and its
                        // length in whole mini sectors.
                        Put32(e + ent::kStartSector, m.miniStream.count ? static_cast<uint32_t>(m.miniStream.first) : ENDOFCHAIN);
                        Put64(e + ent::kSize, p.miniSectors * kMiniSectorSize);
                    } else if (n.type == kTypeStream) {
                        const auto& chain = p.chains[id];
                        // For a small stream this is a mini sector number, otherwise a file sector
                        // number.
                        Put32(e + ent::kStartSector, chain.empty() ? ENDOFCHAIN : static_cast<uint32_t>(chain.front().first));
                        Put64(e + ent::kSize, n.size);
                    } else {
                        Put32(e + ent::kStartSector, m_options.storageStart);
                    }
                }
                out.WriteAt(at(m.directory.first) + id * kEntrySize, e, sizeof e);
            }
            break;
        }
    }
    return true;
}

// Dealing sectors in turn would make the second stream write behind the first, which FileOut
// cannot do, so that option is refused before the file is touched. A failure after opening leaves
// a truncated or partial file at `path`.
bool CfbWriter::Write(const std::string& path, const ContentFn& content, std::string& why) {
    if (m_options.interleave) {
        why = "streams dealt out in turn are written into memory only";
        return false;
    }
    Plan p;
    if (!Prepare(p, why)) return false;
    FileOut out;
    if (!out.Open(path)) {
        // Called for its message: it puts the error from Open into `why`.
        out.Close(why);
        return false;
    }
    if (!Emit(p, out, content, why)) return false;
    // Has to come before the count check, as Close adds the final padding and reveals late write
    // errors.
    if (!out.Close(why)) return false;
    const uint64_t planned = (p.map.sectors + 1) * p.sectorSize;
    if (out.Behind()) {
        why = "internal error: a write behind what was written";
        return false;
    }
    if (out.Count() != planned) {
        why = "internal error: wrote " + std::to_string(out.Count()) + " bytes, planned " + std::to_string(planned);
        return false;
    }
    return true;
}

// Accepts interleaved streams, as MemoryOut takes writes in any order. Once Prepare succeeds,
// `image` is overwritten even if a later step fails; `map` is set only on success.
bool CfbWriter::Write(std::vector<uint8_t>& image, FileMap& map, const ContentFn& content, std::string& why) {
    Plan p;
    if (!Prepare(p, why)) return false;
    MemoryOut out(image);
    if (!Emit(p, out, content, why)) return false;
    if (out.Overflow()) {
        why = "internal error: a write past the planned end";
        return false;
    }
    map = std::move(p.map);
    return true;
}

}  // namespace tools
