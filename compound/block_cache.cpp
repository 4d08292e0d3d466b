#include "compound/block_cache.h"

#include <algorithm>
#include <cstring>

#include "platform/big_alloc.h"

namespace cfb {

using platform::BigAllocate;
using platform::BigFree;

// The size must match the one SlotMemory allocates with, because BigFree picks the form of delete
// from it.
void BlockCache::BigDelete::operator()(uint8_t* p) const noexcept { BigFree(p, (kBlockSlots - kOwnSlots) * kBlockSize); }

uint8_t* BlockCache::SlotMemory(std::size_t slot) const {
    if (slot < kOwnSlots) {
        m_ownBlocks[slot] = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
        return m_ownBlocks[slot].get();
    }
    if (!m_otherBlocks)
        m_otherBlocks.reset(static_cast<uint8_t*>(BigAllocate((kBlockSlots - kOwnSlots) * kBlockSize)));
    return m_otherBlocks.get() + (slot - kOwnSlots) * kBlockSize;
}

HRESULT BlockCache::Read(uint64_t offset, void* buf, std::size_t n) const {
    auto* dst = static_cast<uint8_t*>(buf);
    if (n >= kBlockSize) {
        int64_t got = m_source.ReadAt(offset, dst, n);
        return got == static_cast<int64_t>(n) ? S_OK : STG_E_READFAULT;
    }
    std::lock_guard lock(m_lock);
    // Most small reads lie wholly in the block the last one used.
    if (Block& last = m_blocks[m_lastSlot]; offset >= last.offset && offset - last.offset <= last.length &&
                                            n <= last.length - (offset - last.offset)) {
        last.lastUse = ++m_useClock;
        last.used += n;
        std::memcpy(dst, last.data + (offset - last.offset), n);
        return S_OK;
    }
    while (n > 0) {
        // Small reads mostly continue in the block the last one used: that one is looked at first.
        Block* slot = &m_blocks[m_lastSlot];
        if (!(slot->offset <= offset && offset - slot->offset < slot->span)) {
            slot = nullptr;
            for (Block& b : m_blocks)
                if (b.offset <= offset && offset - b.offset < b.span) slot = &b;
        }
        if (!slot) {
            slot = &*std::min_element(m_blocks.begin(), m_blocks.end(),
                                      [](const Block& a, const Block& b) { return a.lastUse < b.lastUse; });
            // Small streams read in tree order are often far apart in the file: when blocks go
            // mostly unused, fetch less each time, down to kFetchMin, and a whole block again
            // once they are used.
            if (slot->span != 0)
                m_fetch = slot->used * 4 < slot->span ? std::max(m_fetch / 2, kFetchMin) : std::min(m_fetch * 2, kBlockSize);
            if (!slot->data) slot->data = SlotMemory(static_cast<std::size_t>(slot - m_blocks.data()));
            const uint64_t blockOff = offset & ~static_cast<uint64_t>(m_fetch - 1);
            int64_t got = m_source.ReadAt(blockOff, slot->data, m_fetch);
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
        m_lastSlot = static_cast<std::size_t>(slot - m_blocks.data());
        const std::size_t within = static_cast<std::size_t>(offset - slot->offset);
        if (within >= slot->length) return STG_E_READFAULT;
        const std::size_t take = std::min(n, slot->length - within);
        slot->used += take;
        std::memcpy(dst, slot->data + within, take);
        dst += take;
        offset += take;
        n -= take;
    }
    return S_OK;
}

}  // namespace cfb
