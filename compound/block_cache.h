// A few recently read blocks of the storage file, so that reads in small blocks (small streams,
// the mini stream, DIFAT sectors) do not each cost a system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "compound/source.h"
#include "platform/types.h"

namespace cfb {

class BlockCache {
public:
    explicit BlockCache(const FileSource& source) : m_source(source) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // Reads exactly n bytes at offset: STG_E_READFAULT when the file cannot give them all.
    // Reads of kBlockSize or more go to the file directly.
    HRESULT Read(uint64_t offset, void* buf, std::size_t n) const;

    // A block is kFetchMin to kBlockSize bytes, aligned to its size.
    static constexpr std::size_t kBlockSize = 128 * 1024;
    static constexpr std::size_t kFetchMin = 4 * 1024;
    static constexpr std::size_t kBlockSlots = 8;

private:
    struct Block {
        uint64_t offset = UINT64_MAX;
        std::size_t span = 0;    // bytes asked for
        std::size_t length = 0;  // bytes got (less at the end of the file)
        std::size_t used = 0;    // bytes handed out
        uint64_t lastUse = 0;
        uint8_t* data = nullptr;
    };
    uint8_t* SlotMemory(std::size_t slot) const;

    const FileSource& m_source;
    mutable std::array<Block, kBlockSlots> m_blocks;
    // The first blocks have memory of their own; the others share one piece, taken in huge pages
    // when a block past those is first needed. Opening a file reads a block or two (the DIFAT's),
    // and a huge page costs more than the few pages of those; reading many small streams uses
    // every block, whose pages would each cost a fault.
    static constexpr std::size_t kOwnSlots = 2;
    mutable std::array<std::unique_ptr<uint8_t[]>, kOwnSlots> m_ownBlocks;
    struct BigDelete {
        void operator()(uint8_t* p) const noexcept;
    };
    mutable std::unique_ptr<uint8_t, BigDelete> m_otherBlocks;
    mutable uint64_t m_useClock = 0;
    mutable std::size_t m_lastSlot = 0;  // the block the last read ended in
    mutable std::size_t m_fetch = kBlockSize;
    mutable std::mutex m_lock;
};

}  // namespace cfb
