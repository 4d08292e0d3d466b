/*
 * Opens a compound file and maps positions in its streams to bytes of the file. Open reads the
 * header, the FAT and the directory in turn and hands out the document once these have loaded.
 * StreamChain turns a directory entry into a checked chain of runs, ClaimChain tells how much of
 * that chain is not already taken, and the reading and extent methods take a position through the
 * chain to a file offset. A small stream needs one step more: its chain counts mini sectors inside
 * the mini stream, which has a chain of its own in the FAT.
 */
#include "compound/document.h"

#include <algorithm>
#include <bit>

#include "compound/bits.h"
#include "compound/format.h"

static_assert(std::endian::native == std::endian::little, "the tables are read in place as little-endian");

namespace cfb {

// The steps build on one another: the sector count needs the header's sector size, the directory's
// chain is followed through the FAT, LoadMini takes the root entry that Load has checked to be
// entry 0, and BuildTrees uses up the links Load filled in. On failure `out` is left as it was and
// `why` tells the reason.
HRESULT Document::Open(const std::string& path, std::shared_ptr<Document>& out, std::string& why) {
    auto doc = std::shared_ptr<Document>(new Document());
    HRESULT hr = doc->m_source.Open(path, why);
    if (FAILED(hr)) return hr;
    uint8_t head[kHeaderSize];
    int64_t got = doc->m_source.ReadAt(0, head, sizeof head);
    if (got < 0) {
        why = "read error in the header";
        return STG_E_READFAULT;
    }
    // A file shorter than a header is no read error: ParseHeader is told how many bytes arrived,
    // since the rest of `head` is uninitialized.
    hr = ParseHeader(head, static_cast<std::size_t>(got), doc->m_header, why);
    if (FAILED(hr)) return hr;

    const uint64_t ss = doc->m_header.sectorSize;
    const uint64_t size = doc->m_source.Size();
    // The header takes up the first sector's space, so it is not counted, and a short last sector
    // counts as a whole one. With 512-byte sectors a file of 1300 bytes has CeilDiv(788, 512) = 2
    // sectors.
    uint64_t sectors = size > ss ? CeilDiv(size - ss, ss) : 0;
    // The cap comes before the narrowing to 32 bits, so that a huge file cannot wrap round to a
    // small count.
    doc->m_sectorCount = static_cast<uint32_t>(std::min<uint64_t>(sectors, uint64_t{MAXREGSECT} + 1));

    if (FAILED(hr = doc->m_tables.LoadFat(doc->m_source, doc->m_cache, doc->m_header, doc->m_sectorCount,
                                          doc->m_openProblems, why)))
        return hr;
    BigVector<Directory::Links> links;
    if (FAILED(hr = doc->m_dir.Load(doc->m_source, doc->m_header, doc->m_tables, doc->m_sectorCount, links,
                                           doc->m_openProblems, why))) return hr;
    doc->m_tables.LoadMini(doc->m_source, doc->m_header, doc->m_sectorCount, doc->m_dir.Entry(0), doc->m_openProblems);
    doc->m_dir.BuildTrees(links, doc->m_openProblems);
    out = std::move(doc);
    return S_OK;
}

// Finds the sectors of an entry's data by walking the mini FAT for a small stream and the FAT for
// others, with the number of sectors its size calls for. An empty stream succeeds without `out`
// being touched, so callers pass in an empty chain.
HRESULT Document::StreamChain(uint32_t id, Chain& out, std::string& why) const {
    const DirEntry& e = m_dir.Entry(id);
    if (e.size == 0) return S_OK;
    if (IsMini(e)) {
        if (const HRESULT hr = m_tables.MiniStatus(); FAILED(hr)) {
            why = "the mini FAT cannot be read";
            return hr;
        }
        const uint64_t units = CeilDiv(e.size, kMiniSectorSize);
        HRESULT hr = m_tables.WalkChain(m_tables.MiniFat(), e.startSector, units,
                                        static_cast<uint32_t>(m_tables.MiniFat().size()), kMiniSectorShift, true, out, why);
        if (FAILED(hr)) {
            why = "mini stream chain: " + why;
            return hr;
        }
        return m_tables.MiniReach(out, why);
    }
    const uint32_t shift = m_header.sectorShift;
    const uint64_t units = CeilDiv(e.size, uint64_t{1} << shift);
    const uint32_t valid = m_tables.ValidSectors(m_sectorCount);
    // Refused before the walk: a chain that meets no sector twice cannot have more sectors than
    // the table validly describes.
    if (units > valid) {
        why = "size " + Num(e.size) + " is larger than the file";
        return STG_E_DOCFILECORRUPT;
    }
    HRESULT hr = m_tables.WalkChain(m_tables.Fat(), e.startSector, units, valid, shift, true, out, why);
    if (FAILED(hr)) return hr;
    // The last sector of the file may be short; the stream must still end inside the file.
    const Run& last = out.Runs().back();
    // The size is not zero here, so the walk has given at least one run. For 1000 bytes in two
    // 512-byte sectors, the last being sector 7, the end is (7 + 1) * 512 + (1000 - 512) = 4584.
    const uint64_t lastSector = uint64_t{last.first} + last.count - 1;
    const uint64_t end = ((lastSector + 1) << shift) + (e.size - ((units - 1) << shift));
    if (end > m_source.Size()) {
        why = "stream runs past the end of the file";
        return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
}

namespace {
// Bit 130 is bit 2 of word 2. Neither helper checks the range, so the index must lie below the
// size the bitmap was made for.
bool TestBit(const std::vector<uint64_t>& bits, uint64_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void SetBit(std::vector<uint64_t>& bits, uint64_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }
}  // namespace

// Gives each sector to the entry that claims it first, so the answers depend on the order of the
// calls. On S_OK `own` is the whole chain's length; on STG_E_DOCFILECORRUPT it is the bytes before
// the first sector already taken, and `sector` is that sector, a mini sector number for a small
// stream. `sector` is not written on success. Without `keep` the entry's claim is tested but not
// recorded.
HRESULT Document::ClaimChain(uint32_t id, const Chain& chain, uint64_t& own, uint32_t& sector, bool keep) const {
    std::lock_guard<std::mutex> hold(m_claims.lock);
    Claims& c = m_claims;
    const uint64_t valid = m_tables.ValidSectors(m_sectorCount);
    const uint64_t validMini = m_tables.MiniFatSize();
    // Built on the first call, under the lock, one bit to a sector. The sectors that hold the
    // file's own tables are marked before any stream is looked at, so a stream that runs into them
    // is cut there.
    if (!c.ready) {
        c.sectors.assign(static_cast<std::size_t>(CeilDiv(valid, 64)), 0);
        c.miniSectors.assign(static_cast<std::size_t>(CeilDiv(validMini, 64)), 0);
        c.entries.assign(static_cast<std::size_t>(CeilDiv(m_dir.Count(), 64)), 0);
        // The FAT and DIFAT sector numbers are checked against the bitmap's range, because SetBit
        // would write outside it.
        auto mark = [&](uint64_t s) {
            if (s < valid) SetBit(c.sectors, s);
        };
        for (uint32_t s : m_tables.FatSectors()) mark(s);
        for (uint32_t s : m_tables.DifatSectors()) mark(s);
        // The mini stream is a chain of the FAT like any other: its sectors are taken, and the
        // small streams share them out among themselves as mini sectors.
        for (const Chain* table : {&m_dir.SectorChain(), &m_tables.MiniFatChain(), &m_tables.MiniStream()})
            for (const Run& r : table->Runs())
                SetBits(c.sectors, std::min<uint64_t>(r.first, valid), std::min<uint64_t>(uint64_t{r.first} + r.count, valid));
        c.ready = true;
    }
    // An entry that has claimed before would find its own bits set and seem to collide with
    // itself. Its first answer is repeated instead: from `cut` if it was cut short, else the whole
    // length.
    if (TestBit(c.entries, id)) {
        const auto it = c.cut.find(id);
        if (it == c.cut.end()) {
            own = chain.Length();
            return S_OK;
        }
        std::tie(own, sector) = it->second;
        return STG_E_DOCFILECORRUPT;
    }
    const bool mini = IsMini(m_dir.Entry(id));
    std::vector<uint64_t>& owned = mini ? c.miniSectors : c.sectors;
    const uint64_t limit = mini ? validMini : valid;
    const uint32_t shift = mini ? kMiniSectorShift : m_header.sectorShift;
    // The sectors up to the first one that is taken become the entry's own. Sectors past the
    // bitmap (none, in a chain that was checked against the table) are nobody's to claim.
    HRESULT hr = S_OK;
    own = chain.Length();
    for (const Run& r : chain.Runs()) {
        const uint64_t lo = std::min<uint64_t>(r.first, limit);
        const uint64_t hi = std::min<uint64_t>(uint64_t{r.first} + r.count, limit);
        const uint64_t taken = FirstSetBit(owned, lo, hi);
        // Marked before the collision is dealt with, so that an entry cut short still owns the
        // sectors ahead of the cut.
        if (keep) SetBits(owned, lo, taken);
        if (taken < hi) {
            // A run that starts at sector 10 and stream offset 1024, with sector 12 taken and
            // 512-byte sectors, gives 1024 + 2 * 512 = 2048 bytes of its own.
            own = r.offset + ((taken - r.first) << shift);
            sector = static_cast<uint32_t>(taken);
            hr = STG_E_DOCFILECORRUPT;
            break;
        }
    }
    // A chain that meets one sector twice is a loop, refused before it gets here; bits set in
    // the walk above are all its own.
    if (!keep) return hr;
    if (FAILED(hr)) c.cut.emplace(id, std::make_pair(own, sector));
    SetBit(c.entries, id);
    return hr;
}

// Reads from the mini stream at `offset`, one run of its chain at a time. `hint` is the run last
// used, where Find starts, so reads that go forward need not search from the beginning. After a
// failure the buffer may already hold the pieces read before it.
HRESULT Document::ReadMini(uint64_t offset, void* buf, std::size_t n, std::size_t& hint) const {
    auto* dst = static_cast<uint8_t*>(buf);
    const uint32_t shift = m_header.sectorShift;
    while (n > 0) {
        if (offset >= m_tables.MiniStream().Length()) return STG_E_DOCFILECORRUPT;
        hint = m_tables.MiniStream().Find(offset, hint);
        const Run& r = m_tables.MiniStream().Runs()[hint];
        const uint64_t within = offset - r.offset;
        const uint64_t avail = (uint64_t{r.count} << shift) - within;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, avail));
        // Sector 0 lies just after the header, hence the 1 added to the sector number wherever a
        // file offset is made.
        HRESULT hr = m_cache.Read(((uint64_t{r.first} + 1) << shift) + within, dst, take);
        if (FAILED(hr)) return hr;
        dst += take;
        offset += take;
        n -= take;
    }
    return S_OK;
}

// Positions are checked against the chain's length and not the entry's size, so keeping the read
// within the size is left to the caller. `hint` is a place in the stream's chain, the mini hint
// one in the mini stream's; without `miniHintIo` the latter starts from 0 at each call.
HRESULT Document::ReadStream(const DirEntry& e, const Chain& chain, uint64_t pos, void* buf, std::size_t n,
                             std::size_t& hint, std::size_t* miniHintIo) const {
    auto* dst = static_cast<uint8_t*>(buf);
    const bool mini = IsMini(e);
    const uint32_t shift = mini ? kMiniSectorShift : m_header.sectorShift;
    std::size_t localMiniHint = 0;
    std::size_t& miniHint = miniHintIo ? *miniHintIo : localMiniHint;
    while (n > 0) {
        if (pos >= chain.Length()) return STG_E_DOCFILECORRUPT;
        hint = chain.Find(pos, hint);
        const Run& r = chain.Runs()[hint];
        const uint64_t within = pos - r.offset;
        const uint64_t avail = (uint64_t{r.count} << shift) - within;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, avail));
        // A mini run's offset counts from the start of the mini stream, which has no header, so
        // nothing is added to its sector number.
        HRESULT hr = mini ? ReadMini((uint64_t{r.first} << shift) + within, dst, take, miniHint)
                          : m_cache.Read(((uint64_t{r.first} + 1) << shift) + within, dst, take);
        if (FAILED(hr)) return hr;
        dst += take;
        pos += take;
        n -= take;
    }
    return S_OK;
}

// Gives the file offset of the stream's first `n` bytes if they lie together. Just the first run
// can hold them: four 512-byte sectors from sector 3 give offset 2048 for up to 2048 bytes, and
// kNotInOnePiece for 2049. A small stream must also lie within one run of the mini stream.
uint64_t Document::OnePieceAt(const DirEntry& e, const Chain& chain, uint64_t n) const {
    const std::span<const Run> runs = chain.Runs();
    const bool mini = IsMini(e);
    const uint32_t shift = m_header.sectorShift;
    if (n == 0 || runs.empty() || (uint64_t{runs[0].count} << (mini ? kMiniSectorShift : shift)) < n) return kNotInOnePiece;
    if (!mini) return (uint64_t{runs[0].first} + 1) << shift;
    const Chain& stream = m_tables.MiniStream();
    const uint64_t offset = uint64_t{runs[0].first} << kMiniSectorShift;
    if (offset >= stream.Length()) return kNotInOnePiece;
    const Run& r = stream.Runs()[stream.Find(offset, 0)];
    const uint64_t within = offset - r.offset;
    if ((uint64_t{r.count} << shift) - within < n) return kNotInOnePiece;
    return ((uint64_t{r.first} + 1) << shift) + within;
}

// Makes one read from the source, past the cache, and stops at the end of the run even if there is
// room for more. It gives 0 at the chain's end or when fewer than `least` bytes could be taken,
// and otherwise what ReadAt returns, errors included. Offsets are reckoned in full sectors, so the
// chain must be one of the FAT.
int64_t Document::ReadRun(const Chain& chain, uint64_t pos, void* buf, std::size_t room, std::size_t least,
                          std::size_t& hint) const {
    if (pos >= chain.Length()) return 0;
    const uint32_t shift = m_header.sectorShift;
    hint = chain.Find(pos, hint);
    const Run& r = chain.Runs()[hint];
    const uint64_t within = pos - r.offset;
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(room, (uint64_t{r.count} << shift) - within));
    if (take < least) return 0;
    return m_source.ReadAt(((uint64_t{r.first} + 1) << shift) + within, buf, take);
}

// Appends one extent for each run touched. At the chain's end it stops without an error, so the
// lengths may add up to less than `n`.
void Document::FileExtents(const Chain& chain, uint64_t pos, uint64_t n, std::vector<Extent>& out) const {
    const uint32_t shift = m_header.sectorShift;
    std::size_t idx = 0;
    while (n > 0 && pos < chain.Length()) {
        idx = chain.Find(pos, idx);
        const Run& r = chain.Runs()[idx];
        const uint64_t within = pos - r.offset;
        const uint64_t take = std::min<uint64_t>(n, (uint64_t{r.count} << shift) - within);
        out.push_back({((uint64_t{r.first} + 1) << shift) + within, take});
        pos += take;
        n -= take;
    }
}

// Like FileExtents for a small stream, through both chains. When the mini stream ends too soon it
// returns false, and the extents found so far stay in `out`.
bool Document::MiniFileExtents(const Chain& chain, uint64_t pos, uint64_t n, std::vector<Extent>& out) const {
    const Chain& mini = m_tables.MiniStream();
    const uint32_t shift = m_header.sectorShift;
    std::size_t idx = 0, at = 0;
    while (n > 0 && pos < chain.Length()) {
        idx = chain.Find(pos, idx);
        const Run& r = chain.Runs()[idx];
        const uint64_t within = pos - r.offset;
        uint64_t take = std::min<uint64_t>(n, (uint64_t{r.count} << kMiniSectorShift) - within);
        // The outer position moves on here because the inner loop counts `take` down to zero;
        // `within` still holds the old place.
        pos += take;
        n -= take;
        // Where those bytes lie in the mini stream, then where the mini stream keeps them.
        for (uint64_t offset = (uint64_t{r.first} << kMiniSectorShift) + within; take > 0;) {
            if (offset >= mini.Length()) return false;
            at = mini.Find(offset, at);
            const Run& m = mini.Runs()[at];
            const uint64_t in = offset - m.offset;
            const uint64_t piece = std::min<uint64_t>(take, (uint64_t{m.count} << shift) - in);
            const uint64_t file = ((uint64_t{m.first} + 1) << shift) + in;
            // Mini sectors that are neighbours in the file become one extent: 64 bytes at 2048 and
            // then 64 at 2112 give 128 at 2048. An extent already in `out` on entry can grow this
            // way too.
            if (!out.empty() && out.back().fileOffset + out.back().length == file) out.back().length += piece;
            else out.push_back({file, piece});
            offset += piece;
            take -= piece;
        }
    }
    return true;
}

}  // namespace cfb
