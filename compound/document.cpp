#include "compound/document.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compound/format.h"
#include "compound/names.h"

static_assert(std::endian::native == std::endian::little, "the tables are read in place as little-endian");

namespace cfb {

namespace {
std::string Num(uint64_t v) { return std::to_string(v); }

// A damaged file can have a problem in every element; beyond this many, one line says how many
// more there were.
constexpr std::size_t kMaxProblems = 1000;
void AddProblem(std::vector<Problem>& list, Problem p) {
    if (list.size() < kMaxProblems) {
        list.push_back(std::move(p));
    } else if (list.size() == kMaxProblems) {
        list.push_back({u"", "more problems are not listed"});
    }
}
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
}  // namespace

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
    hr = ParseHeader(head, static_cast<std::size_t>(got), doc->m_header, why);
    if (FAILED(hr)) return hr;

    const uint64_t ss = doc->m_header.sectorSize;
    const uint64_t size = doc->m_source.Size();
    uint64_t sectors = size > ss ? CeilDiv(size - ss, ss) : 0;
    doc->m_sectorCount = static_cast<uint32_t>(std::min<uint64_t>(sectors, uint64_t{MAXREGSECT} + 1));

    if (FAILED(hr = doc->LoadFat(why))) return hr;
    BigVector<Links> links;
    if (FAILED(hr = doc->LoadDirectory(links, why))) return hr;
    if (FAILED(hr = doc->LoadMiniFat(why))) return hr;
    doc->BuildTrees(links);
    doc->m_held.assign(doc->m_entries.size(), 0);
    out = std::move(doc);
    return S_OK;
}

HRESULT Document::ReadFile(uint64_t offset, void* buf, std::size_t n) const {
    auto* dst = static_cast<uint8_t*>(buf);
    if (n >= kBlockSize) {
        int64_t got = m_source.ReadAt(offset, dst, n);
        return got == static_cast<int64_t>(n) ? S_OK : STG_E_READFAULT;
    }
    std::lock_guard lock(m_blockLock);
    while (n > 0) {
        Block* slot = nullptr;
        for (Block& b : m_blocks)
            if (b.offset <= offset && offset - b.offset < b.span) slot = &b;
        if (!slot) {
            slot = &*std::min_element(m_blocks.begin(), m_blocks.end(),
                                      [](const Block& a, const Block& b) { return a.lastUse < b.lastUse; });
            // Small streams read in tree order are often far apart in the file: when blocks go
            // mostly unused, fetch less each time, down to kFetchMin, and a whole block again
            // once they are used.
            if (slot->span != 0)
                m_fetch = slot->used * 4 < slot->span ? std::max(m_fetch / 2, kFetchMin) : std::min(m_fetch * 2, kBlockSize);
            if (!slot->data) slot->data = std::make_unique<uint8_t[]>(kBlockSize);
            const uint64_t blockOff = offset & ~static_cast<uint64_t>(m_fetch - 1);
            int64_t got = m_source.ReadAt(blockOff, slot->data.get(), m_fetch);
            if (got < 0) {
                slot->offset = UINT64_MAX;
                slot->span = 0;
                return STG_E_READFAULT;
            }
            slot->offset = blockOff;
            slot->span = m_fetch;
            slot->length = static_cast<std::size_t>(got);
            slot->used = 0;
        }
        slot->lastUse = ++m_useClock;
        const std::size_t within = static_cast<std::size_t>(offset - slot->offset);
        if (within >= slot->length) return STG_E_READFAULT;
        const std::size_t take = std::min(n, slot->length - within);
        slot->used += take;
        std::memcpy(dst, slot->data.get() + within, take);
        dst += take;
        offset += take;
        n -= take;
    }
    return S_OK;
}

HRESULT Document::WalkChain(std::span<const uint32_t> table, uint32_t start, uint64_t limitUnits, uint32_t validUnits,
                            uint32_t shift, bool stopAtLimit, Chain& out, std::string& why) const {
    std::lock_guard lock(m_seenLock);
    const std::size_t words = (static_cast<std::size_t>(validUnits) + 63) / 64;
    if (m_seen.size() < words) m_seen.resize(words, 0);
    const uint64_t inRange = std::min<uint64_t>(validUnits, table.size());
    const uint64_t limit = stopAtLimit ? limitUnits : UINT64_MAX;
    HRESULT hr = S_OK;
    uint64_t count = 0;
    uint32_t cur = start;
    // Consecutive sectors are gathered into one run before they go into the chain: most chains
    // are a few long runs, and this loop is most of the work of opening a stream.
    uint32_t runFirst = 0, runCount = 0;
    while (count != limit) {
        if (cur == ENDOFCHAIN) {
            if (stopAtLimit) {
                why = "chain ends after " + Num(count) + " of " + Num(limitUnits) + " sectors";
                hr = STG_E_DOCFILECORRUPT;
            }
            break;
        }
        if (cur >= inRange) {
            why = "chain points to sector " + Num(cur) + ", outside the " + Num(validUnits) + " that exist";
            hr = STG_E_DOCFILECORRUPT;
            break;
        }
        uint64_t& word = m_seen[cur / 64];
        const uint64_t bit = uint64_t{1} << (cur % 64);
        if (word & bit) {
            why = "chain loops back to sector " + Num(cur);
            hr = STG_E_DOCFILECORRUPT;
            break;
        }
        word |= bit;
        if (runCount != 0 && cur == runFirst + runCount) {
            ++runCount;
        } else {
            if (runCount != 0) out.Append(runFirst, runCount, shift);
            runFirst = cur;
            runCount = 1;
        }
        ++count;
        cur = table[cur];
    }
    if (runCount != 0) out.Append(runFirst, runCount, shift);
    // Every bit set above lies in one of the runs; clear them a word at a time.
    for (const Run& r : out.Runs()) {
        for (uint64_t s = r.first, end = uint64_t{r.first} + r.count; s < end;) {
            const uint64_t lo = s % 64, n = std::min<uint64_t>(64 - lo, end - s);
            m_seen[s / 64] &= ~(n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << lo);
            s += n;
        }
    }
    return hr;
}

HRESULT Document::LoadFat(std::string& why) {
    const uint32_t ss = m_header.sectorSize;
    const uint32_t perSector = ss / 4;
    // Only the FAT entries for sectors that exist matter; a header that claims more FAT sectors
    // than that cannot make us read or allocate more.
    const uint64_t needed = CeilDiv(m_sectorCount, perSector);
    const uint64_t numFat = std::min<uint64_t>(m_header.numFatSectors, needed);

    m_fatSectors.reserve(static_cast<std::size_t>(numFat));
    for (uint32_t i = 0; i < kHeaderDifatSlots && m_fatSectors.size() < numFat; ++i)
        m_fatSectors.push_back(m_header.difat[i]);

    std::vector<uint8_t> seen(m_sectorCount, 0);
    std::vector<uint32_t> buf(perSector);
    uint32_t cur = m_header.firstDifatSector;
    while (m_fatSectors.size() < numFat) {
        // Writers end the DIFAT chain with ENDOFCHAIN or FREESECT; both end it here.
        if (cur == ENDOFCHAIN || cur == FREESECT) {
            why = "the DIFAT lists " + Num(m_fatSectors.size()) + " of " + Num(numFat) + " FAT sectors";
            return STG_E_DOCFILECORRUPT;
        }
        if (cur >= m_sectorCount) {
            why = "DIFAT sector " + Num(cur) + " lies outside the file";
            return STG_E_DOCFILECORRUPT;
        }
        if (seen[cur]) {
            why = "the DIFAT chain loops back to sector " + Num(cur);
            return STG_E_DOCFILECORRUPT;
        }
        seen[cur] = 1;
        m_difatSectors.push_back(cur);
        if (FAILED(ReadFile((uint64_t{cur} + 1) * ss, buf.data(), ss))) {
            why = "DIFAT sector " + Num(cur) + " cannot be read";
            return STG_E_DOCFILECORRUPT;
        }
        for (uint32_t i = 0; i + 1 < perSector && m_fatSectors.size() < numFat; ++i) m_fatSectors.push_back(buf[i]);
        cur = buf[perSector - 1];
    }

    m_fat.assign(static_cast<std::size_t>(numFat) * perSector, FREESECT);
    // Consecutive FAT sectors are read with one call.
    std::size_t i = 0;
    while (i < m_fatSectors.size()) {
        uint32_t s = m_fatSectors[i];
        if (s >= m_sectorCount) {
            AddProblem(m_openProblems, {u"", "FAT sector " + Num(s) + " lies outside the file; its part of the FAT is lost"});
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < m_fatSectors.size() && m_fatSectors[j] == m_fatSectors[j - 1] + 1 && m_fatSectors[j] < m_sectorCount &&
               j - i < 1024)
            ++j;
        const uint64_t off = (uint64_t{s} + 1) * ss;
        const std::size_t len = (j - i) * ss;
        int64_t got = m_source.ReadAt(off, m_fat.data() + i * perSector, len);
        if (got < 0) {
            why = "FAT sector " + Num(s) + " cannot be read";
            return STG_E_READFAULT;
        }
        // A short last sector leaves the rest of its entries free.
        if (static_cast<std::size_t>(got) < len)
            std::fill(m_fat.begin() + static_cast<std::ptrdiff_t>(i * perSector + static_cast<std::size_t>(got) / 4),
                      m_fat.begin() + static_cast<std::ptrdiff_t>(j * perSector), FREESECT);
        i = j;
    }
    if (m_fat.size() > m_sectorCount) m_fat.resize(m_sectorCount);
    return S_OK;
}

HRESULT Document::LoadDirectory(BigVector<Links>& links, std::string& why) {
    const uint32_t ss = m_header.sectorSize;
    if (m_header.firstDirSector == ENDOFCHAIN) {
        why = "the file has no directory";
        return STG_E_DOCFILECORRUPT;
    }
    std::string chainWhy;
    if (FAILED(WalkChain(m_fat, m_header.firstDirSector, 0, static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), m_sectorCount)),
                         m_header.sectorShift, false, m_dirChain, chainWhy))) {
        why = "directory: " + chainWhy;
        return STG_E_DOCFILECORRUPT;
    }
    const uint64_t bytes = m_dirChain.Length();
    const uint64_t count = std::min<uint64_t>(bytes / kDirEntrySize, uint64_t{MAXREGSID} + 1);
    m_entries.resize(static_cast<std::size_t>(count));
    links.assign(static_cast<std::size_t>(count), Links{NOSTREAM, NOSTREAM, NOSTREAM});
    m_namePool.reserve(static_cast<std::size_t>(count) * 12);
    // Many sectors per call: a directory of tens of thousands of entries would otherwise cost as
    // many thousand system calls, which is most of the time taken to open such a file.
    const uint32_t perChunk = std::max<uint32_t>(1, kDirChunkBytes / ss);
    std::vector<uint8_t> chunk(std::size_t{perChunk} * ss);
    uint64_t id = 0;
    for (const Run& r : m_dirChain.Runs()) {
        for (uint32_t k = 0; k < r.count && id < count;) {
            const uint32_t n = static_cast<uint32_t>(
                std::min<uint64_t>({r.count - k, perChunk, CeilDiv(count - id, ss / kDirEntrySize)}));
            const std::size_t len = std::size_t{n} * ss;
            const uint64_t off = (uint64_t{r.first} + k + 1) * ss;
            int64_t got = m_source.ReadAt(off, chunk.data(), len);
            if (got < 0) {
                why = "directory sector " + Num(r.first + k) + " cannot be read";
                return STG_E_READFAULT;
            }
            if (static_cast<std::size_t>(got) < len) std::memset(chunk.data() + got, 0, len - static_cast<std::size_t>(got));
            for (std::size_t e = 0; e < len / kDirEntrySize && id < count; ++e, ++id) {
                const uint8_t* p = chunk.data() + e * kDirEntrySize;
                DirEntry& d = m_entries[static_cast<std::size_t>(id)];
                d.type = p[66];
                if (d.type != kTypeStorage && d.type != kTypeStream && d.type != kTypeRoot) continue;
                const std::u16string name = DecodeStoredName(p, Le16(p + 64));
                d.nameOffset = static_cast<uint32_t>(m_namePool.size());
                d.nameLength = static_cast<uint8_t>(VisibleLength(name));
                d.storedLength = static_cast<uint8_t>(name.size());
                m_namePool.insert(m_namePool.end(), name.begin(), name.end());
                links[static_cast<std::size_t>(id)] = Links{Le32(p + 68), Le32(p + 72), Le32(p + 76)};
                std::memcpy(&d.clsid, p + 80, sizeof d.clsid);
                d.stateBits = Le32(p + 96);
                d.ctime = Le64(p + 100);
                d.mtime = Le64(p + 108);
                d.startSector = Le32(p + 116);
                // Version 3 sizes are 32 bits; some writers leave garbage in the high half.
                d.size = m_header.majorVersion == 3 ? Le32(p + 120) : Le64(p + 120);
                if (d.type == kTypeStorage) d.size = 0;
            }
            k += n;
        }
    }
    if (m_entries.empty() || m_entries[0].type != kTypeRoot) {
        why = "the first directory entry is not the root";
        return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
}

HRESULT Document::LoadMiniFat(std::string& why) {
    (void)why;
    // Damage here only costs the small streams; the rest of the file stays readable, so it is
    // recorded and reported when such a stream is opened.
    const DirEntry& root = m_entries[0];
    const uint32_t validSectors = static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), m_sectorCount));
    const uint64_t rootUnits = CeilDiv(root.size, m_header.sectorSize);
    if (root.size > 0) {
        std::string w;
        if (FAILED(WalkChain(m_fat, root.startSector, rootUnits, validSectors, m_header.sectorShift, true, m_miniStream, w))) {
            m_miniStreamHr = STG_E_DOCFILECORRUPT;
            m_miniStreamWhy = "the mini stream is damaged: " + w;
        }
    }
    if (SUCCEEDED(m_miniStreamHr)) {
        m_miniSectorCount = static_cast<uint32_t>(std::min<uint64_t>(CeilDiv(root.size, kMiniSectorSize), MAXREGSECT));
        if (m_header.firstMiniFatSector != ENDOFCHAIN && m_header.firstMiniFatSector != FREESECT) {
            std::string w;
            if (FAILED(WalkChain(m_fat, m_header.firstMiniFatSector, 0, validSectors, m_header.sectorShift, false,
                                 m_miniFatChain, w))) {
                m_miniStreamHr = STG_E_DOCFILECORRUPT;
                m_miniStreamWhy = "the mini FAT is damaged: " + w;
            }
        }
    }
    if (SUCCEEDED(m_miniStreamHr)) {
        // Entries for mini sectors past the mini stream are of no use; bound the table by it.
        const uint64_t wanted = std::min<uint64_t>(m_miniFatChain.Length() / 4, m_miniSectorCount);
        m_miniFat.assign(static_cast<std::size_t>(wanted), FREESECT);
        uint64_t pos = 0;
        for (const Run& r : m_miniFatChain.Runs()) {
            if (pos >= wanted * 4) break;
            const uint64_t len = std::min<uint64_t>(uint64_t{r.count} << m_header.sectorShift, wanted * 4 - pos);
            int64_t got = m_source.ReadAt((uint64_t{r.first} + 1) << m_header.sectorShift,
                                          reinterpret_cast<uint8_t*>(m_miniFat.data()) + pos, static_cast<std::size_t>(len));
            if (got < 0) {
                m_miniStreamHr = STG_E_READFAULT;
                m_miniStreamWhy = "the mini FAT cannot be read";
                break;
            }
            pos += len;
        }
    }
    if (FAILED(m_miniStreamHr)) AddProblem(m_openProblems, {u"", m_miniStreamWhy});
    return S_OK;
}

void Document::BuildTrees(const BigVector<Links>& links) {
    const std::size_t n = m_entries.size();
    m_childSpan.assign(n, {0, 0});
    m_parent.assign(n, NOSTREAM);
    m_damagedTree.assign(n, 0);
    std::vector<uint8_t> claimed(n, 0);
    claimed[0] = 1;
    std::vector<uint32_t> storages{0};
    std::vector<uint32_t> stack;
    auto byName = [&](uint32_t a, uint32_t b) { return CompareNames(Name(a), Name(b)) < 0; };
    for (std::size_t q = 0; q < storages.size(); ++q) {
        const uint32_t s = storages[q];
        const std::size_t first = m_children.size();
        // Sibling trees are walked with an explicit stack: writers exist that chain thousands of
        // siblings one below the other. Every entry is claimed once, which stops cycles and links
        // into another storage's tree.
        stack.clear();
        if (links[s].child != NOSTREAM) stack.push_back(links[s].child);
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            if (id >= n || claimed[id] ||
                (m_entries[id].type != kTypeStorage && m_entries[id].type != kTypeStream)) {
                m_damagedTree[s] = 1;
                continue;
            }
            claimed[id] = 1;
            m_parent[id] = s;
            m_children.push_back(id);
            if (m_entries[id].type == kTypeStorage) storages.push_back(id);
            if (links[id].left != NOSTREAM) stack.push_back(links[id].left);
            if (links[id].right != NOSTREAM) stack.push_back(links[id].right);
        }
        std::stable_sort(m_children.begin() + static_cast<std::ptrdiff_t>(first), m_children.end(), byName);
        m_childSpan[s] = {static_cast<uint32_t>(first), static_cast<uint32_t>(m_children.size() - first)};
        if (m_damagedTree[s] && m_openProblems.size() <= kMaxProblems)
            AddProblem(m_openProblems, {PathOf(s), "the list of elements is damaged; only the sound part is shown"});
    }
}

std::span<const uint32_t> Document::Children(uint32_t storage) const {
    const auto [first, count] = m_childSpan[storage];
    return {m_children.data() + first, count};
}

uint32_t Document::FindChild(uint32_t storage, std::u16string_view name, std::size_t& hint) const {
    const auto kids = Children(storage);
    for (std::size_t at : {hint, hint + 1})
        if (at < kids.size() && Name(kids[at]) == name) {
            hint = at;
            return kids[at];
        }
    auto lo = std::lower_bound(kids.begin(), kids.end(), name,
                               [&](uint32_t id, std::u16string_view n) { return CompareNames(Name(id), n) < 0; });
    auto folded = kids.end();
    for (auto it = lo; it != kids.end() && CompareNames(Name(*it), name) == 0; ++it) {
        if (Name(*it) == name) {
            folded = it;
            break;
        }
        if (folded == kids.end()) folded = it;
    }
    if (folded == kids.end()) return NOSTREAM;
    hint = static_cast<std::size_t>(folded - kids.begin());
    return *folded;
}

HRESULT Document::StreamChain(uint32_t id, Chain& out, std::string& why) const {
    const DirEntry& e = m_entries[id];
    if (e.size == 0) return S_OK;
    if (IsMini(e)) {
        if (FAILED(m_miniStreamHr)) {
            why = m_miniStreamWhy;
            return m_miniStreamHr;
        }
        const uint64_t units = CeilDiv(e.size, kMiniSectorSize);
        HRESULT hr = WalkChain(m_miniFat, e.startSector, units, static_cast<uint32_t>(m_miniFat.size()), kMiniSectorShift,
                               true, out, why);
        if (FAILED(hr)) why = "mini stream chain: " + why;
        return hr;
    }
    const uint32_t shift = m_header.sectorShift;
    const uint64_t units = CeilDiv(e.size, uint64_t{1} << shift);
    const uint32_t valid = static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), m_sectorCount));
    if (units > valid) {
        why = "size " + Num(e.size) + " is larger than the file";
        return STG_E_DOCFILECORRUPT;
    }
    HRESULT hr = WalkChain(m_fat, e.startSector, units, valid, shift, true, out, why);
    if (FAILED(hr)) return hr;
    // The last sector of the file may be short; the stream must still end inside the file.
    const Run& last = out.Runs().back();
    const uint64_t lastSector = uint64_t{last.first} + last.count - 1;
    const uint64_t end = ((lastSector + 1) << shift) + (e.size - ((units - 1) << shift));
    if (end > m_source.Size()) {
        why = "stream runs past the end of the file";
        return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
}

HRESULT Document::ReadMini(uint64_t offset, void* buf, std::size_t n, std::size_t& hint) const {
    auto* dst = static_cast<uint8_t*>(buf);
    const uint32_t shift = m_header.sectorShift;
    while (n > 0) {
        if (offset >= m_miniStream.Length()) return STG_E_DOCFILECORRUPT;
        hint = m_miniStream.Find(offset, hint);
        const Run& r = m_miniStream.Runs()[hint];
        const uint64_t within = offset - r.offset;
        const uint64_t avail = (uint64_t{r.count} << shift) - within;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, avail));
        HRESULT hr = ReadFile(((uint64_t{r.first} + 1) << shift) + within, dst, take);
        if (FAILED(hr)) return hr;
        dst += take;
        offset += take;
        n -= take;
    }
    return S_OK;
}

HRESULT Document::ReadStream(const DirEntry& e, const Chain& chain, uint64_t pos, void* buf, std::size_t n,
                             std::size_t& hint) const {
    auto* dst = static_cast<uint8_t*>(buf);
    const bool mini = IsMini(e);
    const uint32_t shift = mini ? kMiniSectorShift : m_header.sectorShift;
    std::size_t miniHint = 0;
    while (n > 0) {
        if (pos >= chain.Length()) return STG_E_DOCFILECORRUPT;
        hint = chain.Find(pos, hint);
        const Run& r = chain.Runs()[hint];
        const uint64_t within = pos - r.offset;
        const uint64_t avail = (uint64_t{r.count} << shift) - within;
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, avail));
        HRESULT hr = mini ? ReadMini((uint64_t{r.first} << shift) + within, dst, take, miniHint)
                          : ReadFile(((uint64_t{r.first} + 1) << shift) + within, dst, take);
        if (FAILED(hr)) return hr;
        dst += take;
        pos += take;
        n -= take;
    }
    return S_OK;
}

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

bool Document::TryHold(uint32_t id) {
    std::lock_guard lock(m_holdLock);
    if (m_held[id]) return false;
    m_held[id] = 1;
    return true;
}

void Document::Unhold(uint32_t id) {
    std::lock_guard lock(m_holdLock);
    m_held[id] = 0;
}

std::u16string Document::PathOf(uint32_t id) const {
    // Only the innermost levels: a crafted file can nest storages a hundred thousand deep, and a
    // path per problem would then cost memory by the square of the depth.
    constexpr std::size_t kMaxLevels = 256;
    std::vector<uint32_t> ids;
    uint32_t cur = id;
    for (; cur != 0 && cur != NOSTREAM && ids.size() < kMaxLevels; cur = m_parent[cur]) ids.push_back(cur);
    std::u16string path = cur != 0 && cur != NOSTREAM ? u"..." : u"";
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (!path.empty()) path += u'/';
        path += Name(*it);
    }
    return path;
}

std::vector<Problem> Document::Check(bool readStreams) const {
    std::vector<Problem> problems = m_openProblems;
    // Every sector may belong to one owner only: a table, the directory, or one stream.
    const uint32_t valid = static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), m_sectorCount));
    std::vector<uint8_t> owner(valid, 0);
    std::vector<uint8_t> miniOwner(m_miniFat.size(), 0);
    // Paths are made only for elements with a problem.
    uint32_t current = 0;
    auto path = [&] { return current == 0 ? std::u16string() : PathOf(current); };
    // True when the chain shares a sector with one claimed before it.
    auto claim = [&](const Chain& c, std::vector<uint8_t>& map, const char* what) {
        for (const Run& r : c.Runs())
            for (uint32_t s = r.first; s != r.first + r.count; ++s) {
                if (s >= map.size()) continue;
                if (map[s]) {
                    AddProblem(problems, {path(), std::string(what) + " shares sector " + Num(s) + " with another chain", true});
                    return true;
                }
                map[s] = 1;
            }
        return false;
    };
    for (uint32_t s : m_fatSectors)
        if (s < valid) owner[s] = 1;
    for (uint32_t s : m_difatSectors)
        if (s < valid) owner[s] = 1;
    claim(m_dirChain, owner, "the directory");
    claim(m_miniFatChain, owner, "the mini FAT");
    claim(m_miniStream, owner, "the mini stream");

    std::vector<uint8_t> buf(kBlockSize);
    for (uint32_t id = 1; id < m_entries.size(); ++id) {
        const DirEntry& e = m_entries[id];
        if (e.type != kTypeStream || (m_parent[id] == NOSTREAM)) continue;
        current = id;
        Chain chain;
        std::string why;
        if (FAILED(StreamChain(id, chain, why))) {
            AddProblem(problems, {path(), why});
            continue;
        }
        // A stream that shares its sectors is not read: a crafted file can point thousands of
        // streams at one long chain, and reading each would read the same sectors again.
        if (claim(chain, IsMini(e) ? miniOwner : owner, "the stream") || !readStreams) continue;
        std::size_t hint = 0;
        for (uint64_t pos = 0; pos < e.size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), e.size - pos));
            if (FAILED(ReadStream(e, chain, pos, buf.data(), n, hint))) {
                AddProblem(problems, {path(), "read error at byte " + Num(pos)});
                break;
            }
            pos += n;
        }
    }
    return problems;
}

}  // namespace cfb
