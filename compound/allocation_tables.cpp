#include "compound/allocation_tables.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "compound/bits.h"
#include "compound/directory.h"
#include "compound/format.h"

namespace cfb {

HRESULT AllocationTables::WalkChain(std::span<const uint32_t> table, uint32_t start, uint64_t limitUnits, uint32_t validUnits,
                                    uint32_t shift, bool stopAtLimit, Chain& out, std::string& why) const {
    // The scratch is only needed once the chain has a second run: the sectors of one run rise,
    // so a chain of one run (most small streams) cannot meet a sector twice, and its walk takes
    // neither the lock nor the scratch. The first run is marked when the second one ends.
    std::unique_lock lock(m_seenLock, std::defer_lock);
    bool marking = false;
    const std::size_t words = (static_cast<std::size_t>(validUnits) + 63) / 64;
    const uint64_t inRange = std::min<uint64_t>(validUnits, table.size());
    const uint64_t limit = stopAtLimit ? limitUnits : UINT64_MAX;
    HRESULT hr = S_OK;
    uint64_t count = 0;
    uint32_t cur = start;
    uint32_t prev = NOSTREAM;  // the sector whose link gave `cur`
    // Consecutive sectors are gathered into one run before they go into the chain: most chains
    // are a few long runs, and this loop is most of the work of opening a stream. A run's sectors
    // are marked as seen when it ends, a word at a time: its sectors rise, so a sector met twice
    // lies in an earlier run, and the first such sector of the run is the first one met again.
    uint32_t runFirst = 0, runCount = 0;
    bool haveFirst = false;
    uint32_t firstRunFirst = 0, firstRunCount = 0;  // the first run, while it is the only one
    // Ends the run; false when it meets an earlier one (the run then ends before that sector).
    auto endRun = [&]() {
        if (runCount == 0) return true;
        if (!marking) {
            if (!haveFirst) {
                // The first run: nothing to meet yet.
                haveFirst = true;
                firstRunFirst = runFirst;
                firstRunCount = runCount;
                out.Append(runFirst, runCount, shift);
                runCount = 0;
                return true;
            }
            lock.lock();
            marking = true;
            if (m_seen.size() < words) m_seen.resize(words, 0);
            SetBits(m_seen, firstRunFirst, uint64_t{firstRunFirst} + firstRunCount);
        }
        const uint64_t lo = runFirst, hi = uint64_t{runFirst} + runCount;
        const uint64_t again = FirstSetBit(m_seen, lo, hi);
        runCount = 0;
        if (again > lo) {
            SetBits(m_seen, lo, again);
            out.Append(runFirst, static_cast<uint32_t>(again - lo), shift);
        }
        if (again == hi) return true;
        why = "chain loops back to sector " + Num(again);
        hr = STG_E_DOCFILECORRUPT;
        return false;
    };
    try {
        while (count != limit) {
            if (cur == ENDOFCHAIN) {
                if (endRun() && stopAtLimit) {
                    why = "chain ends after " + Num(count) + " of " + Num(limitUnits) + " sectors";
                    hr = STG_E_DOCFILECORRUPT;
                }
                break;
            }
            if (cur >= inRange) {
                if (endRun()) {
                    if (prev != NOSTREAM && table.data() == m_fat.data() && InLostFat(prev))
                        why = "chain reaches sector " + Num(prev) + ", whose link lies in the lost part of the FAT";
                    else
                        why = "chain points to sector " + Num(cur) + ", outside the " + Num(validUnits) + " that exist";
                    hr = STG_E_DOCFILECORRUPT;
                }
                break;
            }
            if (runCount != 0 && cur == runFirst + runCount) {
                ++runCount;
            } else {
                if (!endRun()) break;
                runFirst = cur;
                runCount = 1;
            }
            ++count;
            // Along consecutive sectors the next link is known before it is read (cur + 1), so
            // these reads do not wait on one another as a walk from link to link does. Each
            // sector taken here passes the tests above: it is in range, not the end of the chain,
            // and continues the run.
            // As far as the table and the limit allow: cur stays below inRange - 1 and the
            // count at most `limit`.
            const uint64_t end = std::min<uint64_t>(inRange - 1, cur + std::min<uint64_t>(limit - count, inRange));
            uint64_t at = cur;
            while (at + 4 <= end && table[at] == at + 1 && table[at + 1] == at + 2 && table[at + 2] == at + 3 &&
                   table[at + 3] == at + 4)
                at += 4;
            while (at < end && table[at] == at + 1) ++at;
            runCount += static_cast<uint32_t>(at - cur);
            count += at - cur;
            cur = static_cast<uint32_t>(at);
            prev = cur;
            cur = table[cur];
        }
        endRun();
    } catch (...) {
        // The chain could not grow (no memory): the bits set so far are not all in its runs, so
        // the whole scratch is cleared, or the next walk would see loops that are not there.
        if (marking) std::fill(m_seen.begin(), m_seen.end(), 0);
        throw;
    }
    // Every bit set above lies in one of the runs.
    if (marking)
        for (const Run& r : out.Runs()) ClearBits(m_seen, r.first, uint64_t{r.first} + r.count);
    return hr;
}

HRESULT AllocationTables::LoadFat(const FileSource& source, const BlockCache& cache, const Header& header,
                                  uint32_t sectorCount, std::vector<FileProblem>& problems, std::string& why) {
    const uint32_t ss = header.sectorSize;
    const uint32_t perSector = ss / 4;
    // Only the FAT entries for sectors that exist matter; a header that claims more FAT sectors
    // than that cannot make us read or allocate more.
    const uint64_t needed = CeilDiv(sectorCount, perSector);
    const uint64_t numFat = std::min<uint64_t>(header.numFatSectors, needed);
    m_declaredSectors = uint64_t{header.numFatSectors} * perSector;

    for (uint32_t i = 0; i < kHeaderDifatSlots && m_fatSectors.size() < numFat; ++i)
        m_fatSectors.push_back(header.difat[i]);

    // DIFAT sectors met so far, to stop a chain that loops. Not a map of every sector: a sparse
    // file can claim billions of them, and only the chain's own length may cost memory.
    std::unordered_set<uint32_t> seen;
    std::vector<uint32_t> buf(perSector);
    uint32_t cur = header.firstDifatSector;
    // A DIFAT that breaks lists the FAT sectors before the break soundly: they are kept, and the
    // rest of the FAT is lost (each FAT sector not listed stands as one outside the file, below),
    // which costs only the chains that lead through its part.
    std::string difatBreak;
    bool difatPastEnd = false;
    while (m_fatSectors.size() < numFat) {
        // Writers end the DIFAT chain with ENDOFCHAIN or FREESECT; both end it here.
        if (cur == ENDOFCHAIN || cur == FREESECT) {
            difatBreak = "the DIFAT lists " + Num(m_fatSectors.size()) + " of " + Num(numFat) + " FAT sectors";
            break;
        }
        if (cur >= sectorCount) {
            difatBreak = "DIFAT sector " + Num(cur) + " lies outside the file";
            difatPastEnd = true;
            break;
        }
        if (!seen.insert(cur).second) {
            difatBreak = "the DIFAT chain loops back to sector " + Num(cur);
            break;
        }
        if (FAILED(cache.Read((uint64_t{cur} + 1) * ss, buf.data(), ss))) {
            difatBreak = "DIFAT sector " + Num(cur) + " cannot be read";
            break;
        }
        m_difatSectors.push_back(cur);
        for (uint32_t i = 0; i + 1 < perSector && m_fatSectors.size() < numFat; ++i) m_fatSectors.push_back(buf[i]);
        cur = buf[perSector - 1];
    }
    if (!difatBreak.empty()) {
        m_fatLostToFileEnd = difatPastEnd;
        AddProblem(problems, {u"", {}, difatBreak + "; the part of the FAT in the " + Num(numFat - m_fatSectors.size()) +
                                           " FAT sectors it does not list is lost"});
        m_fatSectors.resize(static_cast<std::size_t>(numFat), kUnlistedFatSector);
    }

    // The holes of a sparse file cost nothing on disk, yet FAT sectors listed in them would cost
    // their size here: the FAT kept is bounded by twice the sectors of it that the file holds
    // data for (and some slack), the rest reported and left out.
    if (source.Sparse()) {
        uint64_t held = 0;
        for (std::size_t i = 0; i < m_fatSectors.size();) {
            std::size_t j = i + 1;
            while (j < m_fatSectors.size() && m_fatSectors[j] == m_fatSectors[j - 1] + 1) ++j;
            if (m_fatSectors[i] < sectorCount) held += source.DataBytes((uint64_t{m_fatSectors[i]} + 1) * ss, uint64_t{j - i} * ss);
            i = j;
        }
        const uint64_t heldSectors = CeilDiv(held, ss);
        const uint64_t most = 2 * heldSectors + kFatHoleSlackSectors;
        if (m_fatSectors.size() > most) {
            AddProblem(problems, {u"", {}, "the FAT has " + Num(m_fatSectors.size()) + " sectors, but the file holds data for " +
                                               Num(heldSectors) + " of them; only the first " + Num(most) + " are read"});
            m_fatSectors.resize(static_cast<std::size_t>(most));
        }
    }

    // Left unset here, as the table is large: each part is either read or set free below.
    m_fat.resize(m_fatSectors.size() * perSector);
    auto setFree = [&](std::size_t from, std::size_t to) {
        std::fill(m_fat.begin() + static_cast<std::ptrdiff_t>(from), m_fat.begin() + static_cast<std::ptrdiff_t>(to), FREESECT);
    };
    setFree(m_fatSectors.size() * perSector, m_fat.size());
    // Consecutive FAT sectors are read with one call. The part of a FAT sector outside the file
    // (or not listed) is lost: its entries are marked so, and a chain that leads there is cut
    // with a message of its own (InLostFat); the damage is said once, for the file.
    auto lose = [&](std::size_t from, std::size_t to) {
        std::fill(m_fat.begin() + static_cast<std::ptrdiff_t>(from), m_fat.begin() + static_cast<std::ptrdiff_t>(to), kLostSect);
        if (!m_fatLost.empty() && m_fatLost.back().second == from) m_fatLost.back().second = to;
        else m_fatLost.emplace_back(from, to);
    };
    std::size_t outside = 0;
    uint32_t firstOutside = 0;
    std::size_t i = 0;
    while (i < m_fatSectors.size()) {
        uint32_t s = m_fatSectors[i];
        if (s >= sectorCount) {
            if (s != kUnlistedFatSector && outside++ == 0) firstOutside = s;
            // A FAT sector lies among the sectors the FAT describes; one past them is no file
            // cut short but a damaged entry.
            if (s != kUnlistedFatSector && !PastFileEnd(s)) m_fatLostToFileEnd = false;
            lose(i * perSector, (i + 1) * perSector);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < m_fatSectors.size() && m_fatSectors[j] == m_fatSectors[j - 1] + 1 && m_fatSectors[j] < sectorCount &&
               j - i < 1024)
            ++j;
        const uint64_t off = (uint64_t{s} + 1) * ss;
        const std::size_t len = (j - i) * ss;
        int64_t got = source.ReadAt(off, m_fat.data() + i * perSector, len);
        if (got < 0) {
            why = "FAT sector " + Num(s) + " cannot be read";
            return STG_E_READFAULT;
        }
        // A short last sector leaves the rest of its entries free.
        if (static_cast<std::size_t>(got) < len) setFree(i * perSector + static_cast<std::size_t>(got) / 4, j * perSector);
        i = j;
    }
    // With none of its sectors in the file, the FAT leads nowhere: nothing can be read.
    if (!m_fatSectors.empty() && m_fatLost.size() == 1 && m_fatLost[0].first == 0 &&
        m_fatLost[0].second == m_fatSectors.size() * perSector) {
        why = difatBreak.empty() ? "no FAT sector lies inside the file" : difatBreak + ", and none inside the file";
        return STG_E_DOCFILECORRUPT;
    }
    if (outside == 1) AddProblem(problems, {u"", {}, "FAT sector " + Num(firstOutside) + " lies outside the file; its part of the FAT is lost"});
    if (outside > 1)
        AddProblem(problems, {u"", {}, Num(outside) + " FAT sectors lie outside the file, the first " + Num(firstOutside) +
                                           "; their part of the FAT is lost"});
    if (m_fat.size() > sectorCount) m_fat.resize(sectorCount);
    while (!m_fatLost.empty() && m_fatLost.back().first >= m_fat.size()) m_fatLost.pop_back();
    if (!m_fatLost.empty()) m_fatLost.back().second = std::min(m_fatLost.back().second, m_fat.size());
    return S_OK;
}

bool AllocationTables::InLostFat(uint32_t sector) const {
    // Few ranges: a FAT loses its tail, or a few of its sectors.
    for (const auto& [from, to] : m_fatLost)
        if (sector >= from && sector < to) return true;
    return false;
}

bool AllocationTables::EndsInLostFat(const Chain& chain) const {
    if (m_fatLost.empty() || chain.Empty()) return false;
    const Run& last = chain.Runs().back();
    return InLostFat(last.first + last.count - 1);
}

void AllocationTables::LoadMini(const FileSource& source, const Header& header, uint32_t sectorCount, const DirEntry& root,
                                std::vector<FileProblem>& problems) {
    // Damage here only costs the small streams, and of them only those that reach it: a chain
    // that breaks still leads soundly through the sectors before the break, so what it reached is
    // kept and the damage is reported once, as a problem of the file. Each small stream is then
    // checked against what was reached when it is opened (StreamChain).
    const uint32_t validSectors = static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), sectorCount));
    const uint64_t rootUnits = CeilDiv(root.size, header.sectorSize);
    if (root.size > 0) {
        std::string w;
        if (FAILED(WalkChain(m_fat, root.startSector, rootUnits, validSectors, header.sectorShift, true, m_miniStream, w))) {
            m_miniStreamCut = "the mini stream is damaged: " + w;
            AddProblem(problems, {u"", {}, m_miniStreamCut});
        }
    }
    m_miniSectorCount = static_cast<uint32_t>(std::min<uint64_t>(CeilDiv(root.size, kMiniSectorSize), MAXREGSECT));
    if (header.firstMiniFatSector != ENDOFCHAIN && header.firstMiniFatSector != FREESECT) {
        std::string w;
        if (FAILED(WalkChain(m_fat, header.firstMiniFatSector, 0, validSectors, header.sectorShift, false, m_miniFatChain,
                             w)))
            AddProblem(problems, {u"", {}, "the mini FAT is damaged: " + w});
    }
    // Entries for mini sectors past the mini stream are of no use; bound the table by it. A mini
    // FAT whose chain broke is the part before the break: a small stream whose chain leads past
    // it is refused by the walk, as one that leaves the table.
    m_miniFatSize = static_cast<std::size_t>(std::min<uint64_t>(m_miniFatChain.Length() / 4, m_miniSectorCount));
    m_source = &source;
    m_sectorShift = header.sectorShift;
}

HRESULT AllocationTables::ReadMiniFat() const {
    if (m_miniFatRead.load(std::memory_order_acquire)) return S_OK;
    std::lock_guard hold(m_miniFatLock);
    if (m_miniFatRead.load(std::memory_order_relaxed)) return S_OK;
    if (m_miniFatSize > 0) {
        const uint64_t wanted = m_miniFatSize;
        // Left unset here: what is not read is set free below.
        BigVector<uint32_t> table(m_miniFatSize);
        auto* bytes = reinterpret_cast<uint8_t*>(table.data());
        uint64_t pos = 0;
        for (const Run& r : m_miniFatChain.Runs()) {
            if (pos >= wanted * 4) break;
            const uint64_t len = std::min<uint64_t>(uint64_t{r.count} << m_sectorShift, wanted * 4 - pos);
            int64_t got = m_source->ReadAt((uint64_t{r.first} + 1) << m_sectorShift, bytes + pos, static_cast<std::size_t>(len));
            if (got < 0) return STG_E_READFAULT;
            // A short read (the file ends) leaves the rest of the run free.
            if (static_cast<uint64_t>(got) < len) std::memset(bytes + pos + got, 0xFF, static_cast<std::size_t>(len - static_cast<uint64_t>(got)));
            pos += len;
        }
        if (pos < wanted * 4) std::memset(bytes + pos, 0xFF, static_cast<std::size_t>(wanted * 4 - pos));
        m_miniFat = std::move(table);
    }
    m_miniFatRead.store(true, std::memory_order_release);
    return S_OK;
}

HRESULT AllocationTables::MiniReach(const Chain& chain, std::string& why) const {
    if (m_miniStreamCut.empty()) return S_OK;
    const uint64_t reached = m_miniStream.Length() >> kMiniSectorShift;
    for (const Run& r : chain.Runs()) {
        if (uint64_t{r.first} + r.count <= reached) continue;
        const uint64_t past = std::max<uint64_t>(r.first, reached);
        why = "mini sector " + Num(past) + " lies in the damaged part of the mini stream, past the " + Num(reached) +
              " mini sectors its chain reaches";
        return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
}

}  // namespace cfb
