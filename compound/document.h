// An open compound file: its header, allocation tables and directory, checked once when the file
// is opened and shared by every storage and stream object made from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compound/big_alloc.h"
#include "compound/chain.h"
#include "compound/header.h"
#include "compound/source.h"
#include "platform/types.h"

namespace cfb {

// One directory entry as the program keeps it. Kept small: files hold up to millions of them.
// The name lives in the document's name pool; the sibling links are only needed while the
// trees are built.
struct DirEntry {
    uint64_t size = 0;
    uint64_t ctime = 0, mtime = 0;
    CLSID clsid{};
    uint32_t nameOffset = 0;
    uint32_t startSector = 0;
    uint32_t stateBits = 0;
    uint8_t nameLength = 0;    // units callers see: up to the first zero unit
    uint8_t storedLength = 0;  // units the entry stores, zero units inside included
    uint8_t type = 0;  // kTypeStorage, kTypeStream, kTypeRoot; anything else is not listed
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// A problem found in the file, with the element it concerns (empty for the file as a whole).
struct Problem {
    std::u16string path;
    std::string what;
    bool sharedSectors = false;  // the element's chain runs into sectors of another
};

class Document {
public:
    // Opens and checks the file. On failure `why` says what is wrong in words.
    static HRESULT Open(const std::string& path, std::shared_ptr<Document>& out, std::string& why);

    const Header& GetHeader() const { return m_header; }
    const FileSource& Source() const { return m_source; }
    const DirEntry& Entry(uint32_t id) const { return m_entries[id]; }
    std::size_t EntryCount() const { return m_entries.size(); }
    std::u16string_view Name(const DirEntry& e) const { return {m_namePool.data() + e.nameOffset, e.nameLength}; }
    std::u16string_view Name(uint32_t id) const { return Name(m_entries[id]); }
    // Every unit the entry's name length covers, where Name stops at the first zero unit.
    std::u16string_view StoredName(const DirEntry& e) const {
        return {m_namePool.data() + e.nameOffset, e.storedLength};
    }

    // Children of a storage entry, in the format's name order. TreeDamaged tells when the
    // storage's sibling tree had links that could not be followed (the children listed are the
    // sound ones).
    std::span<const uint32_t> Children(uint32_t storage) const;
    bool TreeDamaged(uint32_t storage) const { return m_damagedTree[storage] != 0; }
    // The child of `storage` with this name: an exact match first, then one that differs only in
    // case, as the format's name comparison does. NOSTREAM when there is none.
    // `hint` is the position among the children found last time: callers that open elements in
    // the order they were listed find each one at once.
    uint32_t FindChild(uint32_t storage, std::u16string_view name, std::size_t& hint) const;

    bool IsMini(const DirEntry& e) const { return e.type == 2 && e.size < m_header.miniStreamCutoff; }
    // Builds the chain of a stream, checked against its size: STG_E_DOCFILECORRUPT for a chain
    // that loops, leaves the file or ends before the size is covered.
    HRESULT StreamChain(uint32_t id, Chain& out, std::string& why) const;

    // Reads from a stream whose chain is known: n bytes at pos (pos + n within the size).
    // `hint` carries the run index between sequential calls.
    HRESULT ReadStream(const DirEntry& e, const Chain& chain, uint64_t pos, void* buf, std::size_t n,
                       std::size_t& hint) const;

    // Regular sectors a byte range of a stream lies in, as file extents, for copies that bypass
    // the program (only for streams outside the mini stream).
    struct Extent {
        uint64_t fileOffset;
        uint64_t length;
    };
    void FileExtents(const Chain& chain, uint64_t pos, uint64_t n, std::vector<Extent>& out) const;

    // Exclusive holds on opened elements: the second open of a held element is refused.
    bool TryHold(uint32_t id);
    void Unhold(uint32_t id);

    // Looks at every chain, every entry and every sector for damage; with `readStreams` also
    // reads every stream to its end.
    std::vector<Problem> Check(bool readStreams) const;

    // Problems seen while opening (damaged trees, tolerated oddities are not problems).
    const std::vector<Problem>& OpenProblems() const { return m_openProblems; }

private:
    HRESULT LoadFat(std::string& why);
    struct Links {
        uint32_t left, right, child;
    };
    HRESULT LoadDirectory(BigVector<Links>& links, std::string& why);
    HRESULT LoadMiniFat(std::string& why);
    void BuildTrees(const BigVector<Links>& links);
    HRESULT WalkChain(std::span<const uint32_t> table, uint32_t start, uint64_t limitUnits, uint32_t validUnits,
                      uint32_t shift, bool stopAtLimit, Chain& out, std::string& why) const;
    HRESULT ReadFile(uint64_t offset, void* buf, std::size_t n) const;
    HRESULT ReadMini(uint64_t offset, void* buf, std::size_t n, std::size_t& hint) const;
    std::u16string PathOf(uint32_t id) const;

    FileSource m_source;
    Header m_header;
    uint32_t m_sectorCount = 0;  // sectors the file holds after the header (the last may be short)
    BigVector<uint32_t> m_fat;
    std::vector<uint32_t> m_fatSectors;
    std::vector<uint32_t> m_difatSectors;
    BigVector<uint32_t> m_miniFat;
    BigVector<DirEntry> m_entries;
    BigVector<char16_t> m_namePool;
    // The children of every storage, storage after storage; each storage's share is given by
    // m_childSpan (first, count), indexed by entry id.
    std::vector<uint32_t> m_children;
    std::vector<std::pair<uint32_t, uint32_t>> m_childSpan;
    std::vector<uint32_t> m_parent;
    std::vector<uint8_t> m_damagedTree;
    std::vector<Problem> m_openProblems;
    Chain m_dirChain;
    Chain m_miniFatChain;
    Chain m_miniStream;     // the root entry's chain: where the mini sectors live
    HRESULT m_miniStreamHr = S_OK;
    std::string m_miniStreamWhy;
    uint32_t m_miniSectorCount = 0;

    // Scratch for loop detection, one bit per sector, cleared after each walk.
    mutable std::vector<uint64_t> m_seen;
    mutable std::mutex m_seenLock;

    static constexpr uint32_t kDirChunkBytes = 64 * 1024;  // directory bytes read per call

    // A few recently read blocks of the file, so that reads in small blocks do not each cost a
    // system call. A block is kFetchMin to kBlockSize bytes, aligned to its size (see ReadFile).
    static constexpr std::size_t kBlockSize = 128 * 1024;
    static constexpr std::size_t kFetchMin = 4 * 1024;
    static constexpr std::size_t kBlockSlots = 4;
    struct Block {
        uint64_t offset = UINT64_MAX;
        std::size_t span = 0;    // bytes asked for
        std::size_t length = 0;  // bytes got (less at the end of the file)
        std::size_t used = 0;    // bytes handed out
        uint64_t lastUse = 0;
        std::unique_ptr<uint8_t[]> data;
    };
    mutable std::array<Block, kBlockSlots> m_blocks;
    mutable uint64_t m_useClock = 0;
    mutable std::size_t m_fetch = kBlockSize;
    mutable std::mutex m_blockLock;

    std::mutex m_holdLock;
    std::vector<uint8_t> m_held;
};

}  // namespace cfb
