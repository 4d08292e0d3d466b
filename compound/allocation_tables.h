// The allocation tables of an open file: the FAT (found through the header and the DIFAT), the
// mini FAT and the mini stream, and the walk that turns a start sector into a checked chain.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/big_alloc.h"
#include "compound/block_cache.h"
#include "compound/chain.h"
#include "compound/format.h"
#include "compound/header.h"
#include "compound/problems.h"
#include "compound/source.h"
#include "platform/types.h"

namespace cfb {

using platform::BigVector;

struct DirEntry;

class AllocationTables {
public:
    // Reads the DIFAT and the FAT for the `sectorCount` sectors the file holds. Damage that only
    // costs part of the FAT goes to `problems`; damage that leaves nothing readable fails. A FAT
    // listed mostly in the holes of a sparse file is cut (a problem too), so that it costs what
    // the file holds, not what it claims.
    static constexpr uint64_t kFatHoleSlackSectors = 64;
    HRESULT LoadFat(const FileSource& source, const BlockCache& cache, const Header& header, uint32_t sectorCount,
                    std::vector<FileProblem>& problems, std::string& why);
    // Follows the root entry's chain (the mini stream) and the mini FAT's chain. A chain that
    // breaks is kept up to the break and the break reported in `problems`: it costs only the
    // small streams that reach past it (MiniReach, and the mini FAT's bounds in a walk). The mini
    // FAT itself is read from `source` when first asked for.
    void LoadMini(const FileSource& source, const Header& header, uint32_t sectorCount, const DirEntry& root,
                  std::vector<FileProblem>& problems);

    // Walks a chain through `table` from `start`. Sectors at or past `validUnits` leave the file;
    // a sector met twice is a loop. With `stopAtLimit` the chain must hold exactly `limitUnits`
    // sectors; without, it runs to ENDOFCHAIN. STG_E_DOCFILECORRUPT with `why` when it breaks.
    HRESULT WalkChain(std::span<const uint32_t> table, uint32_t start, uint64_t limitUnits, uint32_t validUnits,
                      uint32_t shift, bool stopAtLimit, Chain& out, std::string& why) const;

    const BigVector<uint32_t>& Fat() const { return m_fat; }
    // The link that stands for a FAT entry whose FAT sector is lost (outside the file, or not
    // listed by a DIFAT that breaks): a value the format leaves unused, so that a walk leaves
    // the table there.
    static constexpr uint32_t kLostSect = 0xFFFFFFFB;
    // Whether sector's FAT entry lies in the lost part of the FAT (always false for a sound FAT).
    bool InLostFat(uint32_t sector) const;
    // Whether a chain whose walk broke stopped at a link in the lost part of the FAT.
    bool EndsInLostFat(const Chain& chain) const;
    // Whether every part of the FAT that is lost was lost with the end of the file (its FAT or
    // DIFAT sectors lie past it): a file cut short, not one damaged inside.
    bool FatLostToFileEnd() const { return !m_fatLost.empty() && m_fatLostToFileEnd; }
    // Whether a sector outside the file is one the FAT describes, as in a file cut short: the
    // file once went on to it.
    bool PastFileEnd(uint64_t sector) const { return sector < m_declaredSectors && sector <= MAXREGSECT; }
    // The mini FAT, read the first time it is asked for: listing a file never needs it, and in a
    // file of many small streams it is the largest table. Empty while it cannot be read; a read
    // that fails is tried again at the next call. MiniStatus reads it too.
    const BigVector<uint32_t>& MiniFat() const {
        (void)ReadMiniFat();
        return m_miniFat;
    }
    // Its entries, known without reading it.
    std::size_t MiniFatSize() const { return m_miniFatSize; }
    // The table once read, else null: for hints, which must not read it.
    const uint32_t* MiniFatIfRead() const {
        return m_miniFatRead.load(std::memory_order_acquire) ? m_miniFat.data() : nullptr;
    }
    // Sectors that both exist in the file and have a FAT entry.
    uint32_t ValidSectors(uint32_t sectorCount) const {
        return static_cast<uint32_t>(std::min<std::size_t>(m_fat.size(), sectorCount));
    }
    const std::vector<uint32_t>& FatSectors() const { return m_fatSectors; }
    const std::vector<uint32_t>& DifatSectors() const { return m_difatSectors; }
    const Chain& MiniFatChain() const { return m_miniFatChain; }
    const Chain& MiniStream() const { return m_miniStream; }  // where the mini sectors live
    // Whether the mini FAT can be read (a read that fails is tried again at the next call).
    HRESULT MiniStatus() const { return ReadMiniFat(); }
    // Whether a small stream's walked chain lies wholly in the mini sectors that the mini
    // stream's own chain reaches: STG_E_DOCFILECORRUPT with `why` for one that reaches past
    // where that chain broke. Always S_OK for a sound mini stream.
    HRESULT MiniReach(const Chain& chain, std::string& why) const;

private:
    // Stands in the list of FAT sectors for one the DIFAT should have listed but did not.
    static constexpr uint32_t kUnlistedFatSector = FREESECT;
    BigVector<uint32_t> m_fat;
    std::vector<std::pair<std::size_t, std::size_t>> m_fatLost;  // lost FAT entries, [from, to), rising
    bool m_fatLostToFileEnd = true;
    uint64_t m_declaredSectors = 0;  // the sectors that the FAT the header declares describes
    std::vector<uint32_t> m_fatSectors;
    std::vector<uint32_t> m_difatSectors;
    HRESULT ReadMiniFat() const;

    Chain m_miniFatChain;
    Chain m_miniStream;  // the root entry's chain
    uint32_t m_miniSectorCount = 0;
    std::string m_miniStreamCut;  // why the mini stream's chain broke; empty when it is sound
    // Set when the file is opened; the table is set once, by the first caller whose read of it
    // succeeds.
    const FileSource* m_source = nullptr;
    uint32_t m_sectorShift = 9;
    std::size_t m_miniFatSize = 0;
    mutable std::mutex m_miniFatLock;
    mutable std::atomic<bool> m_miniFatRead{false};
    mutable BigVector<uint32_t> m_miniFat;

    // Scratch for loop detection, one bit per sector, cleared after each walk.
    mutable std::vector<uint64_t> m_seen;
    mutable std::mutex m_seenLock;
};

}  // namespace cfb
