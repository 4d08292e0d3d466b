/*
 * Writes a compound file from front to back without seeking, so stream contents never have to be
 * in memory as a whole. Elements are registered first with their names and exact sizes; Write then
 * checks and links them, plans every sector number, and only after that opens the output and asks
 * the caller's callback for the bytes of each stream. Because tables and start sectors come from
 * the plan and not from what was written, the writing code must follow the same order and padding
 * as PlanLayout. Byte counts are compared for each stream and once more for the whole file.
 */
#include "tools/cfb_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "tables are written from memory as little-endian");

namespace tools {

namespace {

// The header's list starts at byte 76, and 512 - 76 = 436 bytes hold 109 numbers. A FAT with more
// sectors than that needs DIFAT sectors.
constexpr uint32_t kDifatInHeader = 109;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t MAXREGSECT = 0xFFFFFFFA;
constexpr uint32_t DIFSECT = 0xFFFFFFFC;
constexpr uint32_t FATSECT = 0xFFFFFFFD;
constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr uint32_t FREESECT = 0xFFFFFFFF;
// The same value as FREESECT, but it stands for a missing directory entry, not for a sector.
constexpr uint32_t NOSTREAM = 0xFFFFFFFF;
constexpr uint8_t kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5;

// Rounds up without computing a + b - 1, which could wrap for a huge size. 4096 by 512 gives 8,
// and 4097 gives 8 + 1 = 9.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The format orders sibling names by length first, then unit by unit in upper case.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // F7 is the division sign, not a letter. FF is left alone too, since its capital lies outside
    // Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}
// Zero means that the format sees one name, as with "abc" and "ABC". LinkSiblings uses this both
// for sorting and for finding duplicates, so the two cannot disagree.
int CompareNames(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// For messages only: units from 0x80 up become '?', so different names can look the same here.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Buffered, counting output to a file descriptor. Errors are kept and reported at Close, so that
// the writing code reads straight through.
class FileOut final : public ByteSink {
public:
    // Closes the file when Write gives up halfway. What is still in the buffer is dropped then,
    // and the partial file stays on disk.
    ~FileOut() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Empties a file that already exists. A failure is kept in m_errno like a write error, so
    // Close can put it into words.
    bool Open(const std::string& path) {
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) m_errno = errno;
        m_buf.resize(1 << 20);
        return m_fd >= 0;
    }
    // Small pieces collect in the 1 MiB buffer. When one does not fit, the buffer goes out first
    // to keep the bytes in order, and a piece as large as the buffer or larger skips it. m_count
    // grows by n even after an error, so padding worked out from it stays right.
    void Write(const void* data, std::size_t n) override {
        const auto* p = static_cast<const uint8_t*>(data);
        m_count += n;
        if (m_used + n > m_buf.size()) {
            Flush();
            if (n >= m_buf.size()) {
                Raw(p, n);
                return;
            }
        }
        std::memcpy(m_buf.data() + m_used, p, n);
        m_used += n;
    }
    void U32(uint32_t v) { Write(&v, sizeof v); }
    void Fill(uint32_t v, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) U32(v);
    }
    void Zeros(uint64_t n) {
        static const uint8_t zeros[4096] = {};
        while (n > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, sizeof zeros));
            Write(zeros, k);
            n -= k;
        }
    }
    // Counts from the given position, not from the start of the file. After 100 bytes, a multiple
    // of 64 leaves 100 % 64 = 36 and adds 28 zeros; the outer modulo turns a full 64 into 0 when
    // the end is already on the boundary.
    void PadTo(uint64_t multiple, uint64_t from) { Zeros((multiple - (m_count - from) % multiple) % multiple); }
    uint64_t Count() const { return m_count; }
    // Only the result of this call tells whether the data was written. close can report an error
    // of its own, which is used if none was kept before, and the first error wins. Setting m_fd to
    // -1 stops the destructor from closing again.
    bool Close(std::string& why) {
        Flush();
        if (m_fd >= 0 && ::close(m_fd) != 0 && !m_errno) m_errno = errno;
        m_fd = -1;
        if (m_errno) why = std::strerror(m_errno);
        return m_errno == 0;
    }

private:
    void Flush() {
        Raw(m_buf.data(), m_used);
        m_used = 0;
    }
    void Raw(const uint8_t* p, std::size_t n) {
        // After the first error the rest is dropped, which lets the callers carry on without
        // checks. write may take only part of the bytes, so the loop moves on by w, and a call
        // interrupted by a signal is tried again with the same bytes.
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
    uint64_t m_count = 0;
};

}  // namespace

// Where everything goes, in sectors counted from the one after the header. The file holds, in
// this order: the mini stream, the regular streams, the mini FAT, the directory, the FAT and the
// DIFAT; every chain is one run of consecutive sectors.
struct CfbWriter::Layout {
    uint32_t shift = 0;
    uint32_t sectorSize = 0;
    // Counted in units of 64 bytes, unlike the other sizes here, which are in sectors.
    uint64_t miniSectors = 0;
    // There is no start to go with this, because the mini stream begins at sector 0.
    uint64_t miniStreamSectors = 0;
    uint64_t miniFatStart = 0, miniFatSectors = 0;
    uint64_t dirStart = 0, dirSectors = 0;
    uint64_t fatStart = 0, fatSectors = 0;
    uint64_t difatStart = 0, difatSectors = 0;
    // Leaves out the header, so the file is total + 1 sectors long.
    uint64_t total = 0;
    std::vector<uint64_t> chainEnds;  // last sector of each chain before the FAT, ascending
};

// The root takes id 0 and so the first directory entry. Its parent is never looked up, since
// LinkSiblings starts at id 1.
CfbWriter::CfbWriter(WriterOptions options) : m_options(options) {
    Node root;
    root.name = u"Root Entry";
    root.type = kTypeRoot;
    root.parent = NOSTREAM;
    m_nodes.push_back(std::move(root));
}

// Nothing is checked at this point; a bad parent or name is reported by Write. The returned id is
// also the number of the directory entry.
uint32_t CfbWriter::AddStorage(uint32_t parent, std::u16string name, uint64_t mtime) {
    Node n;
    n.name = std::move(name);
    n.type = kTypeStorage;
    n.parent = parent;
    n.mtime = mtime;
    m_nodes.push_back(std::move(n));
    return static_cast<uint32_t>(m_nodes.size() - 1);
}

// The size is binding: all sector numbers are worked out from it before any content is asked for,
// and Write fails if the callback delivers a different count.
uint32_t CfbWriter::AddStream(uint32_t parent, std::u16string name, uint64_t size) {
    Node n;
    n.name = std::move(name);
    n.type = kTypeStream;
    n.parent = parent;
    n.size = size;
    m_nodes.push_back(std::move(n));
    m_streamBytes += size;
    return static_cast<uint32_t>(m_nodes.size() - 1);
}

// Links the sorted siblings in [lo, hi) under the middle one and returns its id, or NOSTREAM for
// an empty range. depth starts at 0 for the top node.
uint32_t CfbWriter::LinkBalanced(std::vector<uint32_t>& kids, std::size_t lo, std::size_t hi, unsigned depth,
                                 unsigned blackDepth) {
    if (lo >= hi) return NOSTREAM;
    const std::size_t mid = lo + (hi - lo) / 2;
    Node& n = m_nodes[kids[mid]];
    // Halving keeps every empty link on one of two adjacent levels; the levels above them are
    // full and black, and nodes on the lower, partial level are red, which keeps the black
    // height equal on every path.
    n.red = depth >= blackDepth;
    n.left = LinkBalanced(kids, lo, mid, depth + 1, blackDepth);
    n.right = LinkBalanced(kids, mid + 1, hi, depth + 1, blackDepth);
    return kids[mid];
}

// The first loop checks each element and files it under its parent; the second sorts each
// storage's children, looks for duplicates and links them. It stops at the first problem and
// leaves the reason in why.
bool CfbWriter::LinkSiblings(std::string& why) {
    std::vector<std::vector<uint32_t>> kids(m_nodes.size());
    for (uint32_t id = 1; id < m_nodes.size(); ++id) {
        const Node& n = m_nodes[id];
        // The range test must come first, as it guards the lookup of the parent's type.
        if (n.parent >= m_nodes.size() || m_nodes[n.parent].type == kTypeStream) {
            why = "element " + std::to_string(id) + " has no storage for a parent";
            return false;
        }
        // 31 units and a closing zero fill the 64-byte name field, and the format does not allow
        // the four characters listed.
        if (n.name.empty() || n.name.size() > 31 || n.name.find_first_of(u"/\\:!") != std::u16string::npos) {
            why = "bad element name \"" + Narrow(n.name) + "\"";
            return false;
        }
        kids[n.parent].push_back(id);
    }
    for (uint32_t id = 0; id < m_nodes.size(); ++id) {
        std::vector<uint32_t>& k = kids[id];
        if (k.empty()) continue;
        std::sort(k.begin(), k.end(),
                  [&](uint32_t a, uint32_t b) { return CompareNames(m_nodes[a].name, m_nodes[b].name) < 0; });
        // Sorting has put equal names side by side, so comparing neighbours is enough.
        for (std::size_t i = 1; i < k.size(); ++i)
            if (CompareNames(m_nodes[k[i - 1]].name, m_nodes[k[i]].name) == 0) {
                why = "two elements named \"" + Narrow(m_nodes[k[i]].name) + "\" in one storage";
                return false;
            }
        if (m_options.shape == SiblingShape::Balanced) {
            // The number of full levels. Five children give bit_width(6) - 1 = 2: levels 0 and 1
            // hold three black nodes, and the two on level 2 are red. Seven give bit_width(8) - 1
            // = 3, and no node is red.
            const unsigned full = static_cast<unsigned>(std::bit_width(k.size() + 1) - 1);
            m_nodes[id].child = LinkBalanced(k, 0, k.size(), 0, full);
        } else {
            // Each sibling hangs right of the one before: a valid search tree, as deep as it is long.
            for (std::size_t i = 0; i < k.size(); ++i) {
                m_nodes[k[i]].left = NOSTREAM;
                m_nodes[k[i]].right = i + 1 < k.size() ? k[i + 1] : NOSTREAM;
                m_nodes[k[i]].red = false;
            }
            m_nodes[id].child = k.front();
        }
    }
    return true;
}

// Sets the start of every stream and the place of every table. Write walks m_nodes again in the
// same order, so a change to the order or the rounding here has to be made there too.
void CfbWriter::PlanLayout(Layout& l) {
    l.shift = m_options.version == 4 ? 12 : 9;
    l.sectorSize = 1u << l.shift;
    const uint64_t perSector = l.sectorSize / 4;

    for (Node& n : m_nodes)
        if (IsMini(n)) {
            // For a small stream start counts mini sectors, for a regular one sectors. Small
            // streams of 100 and 10 bytes start at 0 and 2 and use 3 mini sectors together.
            n.start = static_cast<uint32_t>(l.miniSectors);
            l.miniSectors += CeilDiv(n.size, kMiniSectorSize);
        }
    l.miniStreamSectors = CeilDiv(l.miniSectors * kMiniSectorSize, l.sectorSize);
    uint64_t cursor = l.miniStreamSectors;
    // Only a chain that has sectors gets an end; with the cursor still at 0, cursor - 1 would
    // wrap.
    if (l.miniStreamSectors) l.chainEnds.push_back(cursor - 1);
    for (Node& n : m_nodes) {
        if (n.type != kTypeStream) continue;
        if (n.size == 0) n.start = ENDOFCHAIN;
        if (n.size == 0 || IsMini(n)) continue;
        n.start = static_cast<uint32_t>(cursor);
        cursor += CeilDiv(n.size, l.sectorSize);
        l.chainEnds.push_back(cursor - 1);
    }
    l.miniFatStart = cursor;
    l.miniFatSectors = CeilDiv(l.miniSectors, perSector);
    cursor += l.miniFatSectors;
    if (l.miniFatSectors) l.chainEnds.push_back(cursor - 1);
    l.dirStart = cursor;
    l.dirSectors = CeilDiv(m_nodes.size() * kEntrySize, l.sectorSize);
    cursor += l.dirSectors;
    // No test is needed here, since the root entry gives the directory at least one sector.
    l.chainEnds.push_back(cursor - 1);

    // The FAT covers itself and the DIFAT too; grow both until everything fits.
    l.fatSectors = CeilDiv(cursor, perSector);
    // Starts from the fewest FAT sectors that cover everything before them and adds one at a time,
    // so the first fit is the smallest. With a cursor of 128 and 512-byte sectors, one FAT sector
    // has 128 entries for 129 sectors; two have 256 for 130.
    for (;;) {
        l.difatSectors = l.fatSectors > kDifatInHeader ? CeilDiv(l.fatSectors - kDifatInHeader, perSector - 1) : 0;
        if (l.fatSectors * perSector >= cursor + l.fatSectors + l.difatSectors) break;
        ++l.fatSectors;
    }
    l.fatStart = cursor;
    l.difatStart = l.fatStart + l.fatSectors;
    l.total = l.difatStart + l.difatSectors;
}

// On failure returns false with the reason in why. The elements are checked and the layout is
// planned before the file is opened, so input refused there leaves an existing file as it was.
bool CfbWriter::Write(const std::string& path, const ContentFn& content, std::string& why) {
    if (m_options.version != 3 && m_options.version != 4) {
        why = "version must be 3 or 4";
        return false;
    }
    for (const Node& n : m_nodes)
        if (m_options.version == 3 && n.size > 0x80000000u) {
            why = "version 3 streams stop at 2 GiB; \"" + Narrow(n.name) + "\" is larger";
            return false;
        }
    if (!LinkSiblings(why)) return false;
    Layout l;
    PlanLayout(l);
    // The highest number in use is total - 1, so this keeps sector numbers below the reserved
    // values and within the 32 bits they are written in.
    if (l.total > MAXREGSECT) {
        why = "too many sectors for the format";
        return false;
    }
    const uint32_t ss = l.sectorSize;

    FileOut out;
    if (!out.Open(path)) {
        // Called only to turn the kept error into text.
        out.Close(why);
        return false;
    }

    // Header.
    uint8_t h[512] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    auto put16 = [](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
    auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };
    auto put64 = [](uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); };
    put16(h + 24, 0x003E);
    put16(h + 26, static_cast<uint16_t>(m_options.version));
    put16(h + 28, 0xFFFE);
    put16(h + 30, static_cast<uint16_t>(l.shift));
    put16(h + 32, 6);
    put32(h + 40, m_options.version == 4 ? static_cast<uint32_t>(l.dirSectors) : 0);
    put32(h + 44, static_cast<uint32_t>(l.fatSectors));
    put32(h + 48, static_cast<uint32_t>(l.dirStart));
    put32(h + 56, static_cast<uint32_t>(kMiniCutoff));
    put32(h + 60, l.miniFatSectors ? static_cast<uint32_t>(l.miniFatStart) : ENDOFCHAIN);
    put32(h + 64, static_cast<uint32_t>(l.miniFatSectors));
    put32(h + 68, l.difatSectors ? static_cast<uint32_t>(l.difatStart) : ENDOFCHAIN);
    put32(h + 72, static_cast<uint32_t>(l.difatSectors));
    for (uint32_t i = 0; i < kDifatInHeader; ++i)
        put32(h + 76 + 4 * i, i < l.fatSectors ? static_cast<uint32_t>(l.fatStart + i) : FREESECT);
    out.Write(h, sizeof h);
    // The header fills a whole sector: version 4 adds 4096 - 512 = 3584 zeros, version 3 none.
    out.Zeros(ss - sizeof h);

    // Compares what the callback delivered with the promised size before any padding is added. A
    // stream of another length could push everything after it off its planned sectors.
    auto writeStream = [&](uint32_t id) {
        const uint64_t before = out.Count();
        content(id, m_nodes[id].size, out);
        if (out.Count() - before == m_nodes[id].size) return true;
        why = "content for \"" + Narrow(m_nodes[id].name) + "\" has " + std::to_string(out.Count() - before) +
              " bytes instead of " + std::to_string(m_nodes[id].size);
        return false;
    };

    // The mini stream, then the regular streams, in the order PlanLayout placed them.
    const uint64_t miniFrom = out.Count();
    for (uint32_t id = 0; id < m_nodes.size(); ++id)
        if (IsMini(m_nodes[id])) {
            if (!writeStream(id)) return false;
            out.PadTo(kMiniSectorSize, miniFrom);
        }
    // Fills up the last sector of the mini stream. Without small streams nothing has been written
    // since miniFrom, and nothing is added.
    out.PadTo(ss, miniFrom);
    for (uint32_t id = 0; id < m_nodes.size(); ++id) {
        const Node& n = m_nodes[id];
        // Must pick the same streams as PlanLayout, or they would not land on the sectors stored
        // in start.
        if (n.type != kTypeStream || n.size == 0 || IsMini(n)) continue;
        const uint64_t from = out.Count();
        if (!writeStream(id)) return false;
        out.PadTo(ss, from);
    }

    // Mini FAT: each small stream is one run of mini sectors.
    for (const Node& n : m_nodes) {
        if (!IsMini(n)) continue;
        const uint64_t count = CeilDiv(n.size, kMiniSectorSize);
        // A stream with start 2 and three mini sectors writes 3, 4 and ENDOFCHAIN. The runs follow
        // one another without gaps, so each number lands at the index of its own mini sector.
        for (uint64_t i = 1; i < count; ++i) out.U32(static_cast<uint32_t>(n.start + i));
        out.U32(ENDOFCHAIN);
    }
    // Marks the rest of the last mini FAT sector as free; both terms are 0 if there are no small
    // streams.
    out.Fill(FREESECT, l.miniFatSectors * (ss / 4) - l.miniSectors);

    // Directory.
    for (uint32_t id = 0; id < m_nodes.size(); ++id) {
        const Node& n = m_nodes[id];
        uint8_t e[kEntrySize] = {};
        for (std::size_t i = 0; i < n.name.size(); ++i) put16(e + 2 * i, n.name[i]);
        put16(e + 64, static_cast<uint16_t>((n.name.size() + 1) * 2));
        e[66] = n.type;
        e[67] = n.red ? 0 : 1;
        put32(e + 68, n.left);
        put32(e + 72, n.right);
        put32(e + 76, n.child);
        put64(e + 108, n.mtime);
        // The root describes the mini stream, which begins at sector 0 if there is one. Storages
        // keep a start and size of zero.
        if (n.type == kTypeRoot) {
            put32(e + 116, l.miniSectors ? 0 : ENDOFCHAIN);
            put64(e + 120, l.miniSectors * kMiniSectorSize);
        } else if (n.type == kTypeStream) {
            put32(e + 116, n.start);
            put64(e + 120, n.size);
        }
        out.Write(e, sizeof e);
    }
    // Fills the last directory sector: six elements in 512-byte sectors take two sectors of four
    // entries and leave two unused. Their links cannot stay zero, since that is the root's id.
    for (uint64_t id = m_nodes.size(); id < l.dirSectors * (ss / kEntrySize); ++id) {
        uint8_t e[kEntrySize] = {};
        put32(e + 68, NOSTREAM);
        put32(e + 72, NOSTREAM);
        put32(e + 76, NOSTREAM);
        out.Write(e, sizeof e);
    }

    // FAT.
    uint64_t s = 0;
    // Each chain is one run, so an entry is the next sector's number except at the end. Ends of
    // {1, 4} write 1, ENDOFCHAIN, 3, 4, ENDOFCHAIN.
    for (uint64_t end : l.chainEnds) {
        for (; s < end; ++s) out.U32(static_cast<uint32_t>(s + 1));
        out.U32(ENDOFCHAIN);
        s = end + 1;
    }
    // The last chain ends right before fatStart, so these marks fall on the entries of the FAT's
    // and DIFAT's own sectors.
    out.Fill(FATSECT, l.fatSectors);
    out.Fill(DIFSECT, l.difatSectors);
    // Cannot go below zero, since PlanLayout adds FAT sectors until the table covers total.
    out.Fill(FREESECT, l.fatSectors * (ss / 4) - l.total);

    // DIFAT: the FAT sectors past the header's 109, each sector ending with the next one's number.
    uint64_t fat = kDifatInHeader;
    // fat is not reset between sectors. The FAT is one run, so its sector numbers are computed
    // instead of looked up.
    for (uint64_t d = 0; d < l.difatSectors; ++d) {
        for (uint32_t i = 0; i + 1 < ss / 4; ++i, ++fat)
            out.U32(fat < l.fatSectors ? static_cast<uint32_t>(l.fatStart + fat) : FREESECT);
        out.U32(d + 1 < l.difatSectors ? static_cast<uint32_t>(l.difatStart + d + 1) : ENDOFCHAIN);
    }

    // Write errors held back until now come out here, before the size is compared, because the
    // count includes bytes that never reached the disk.
    if (!out.Close(why)) return false;
    // Catches a step above that no longer matches PlanLayout; the extra sector is the header.
    if (out.Count() != (l.total + 1) * ss) {
        why = "internal error: wrote " + std::to_string(out.Count()) + " bytes, planned " +
              std::to_string((l.total + 1) * ss);
        return false;
    }
    return true;
}

}  // namespace tools
