// The directory of an open file: every entry with its name, and the storages' sibling trees turned
// into sorted lists of children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compound/allocation_tables.h"
#include "platform/big_alloc.h"
#include "compound/chain.h"
#include "compound/format.h"
#include "compound/header.h"
#include "compound/problems.h"
#include "compound/source.h"
#include "platform/types.h"

namespace cfb {

using platform::BigVector;

// One directory entry as the program keeps it. Kept small: files hold up to millions of them.
// The name lives in the directory's name pool; the sibling links are only needed while the
// trees are built; the fields that are seldom set live in a table of their own (EntryExtra).
struct DirEntry {
    static constexpr uint32_t kNoExtra = 0xFFFFFFFF;

    uint64_t size = 0;
    uint64_t mtime = 0;
    uint32_t nameOffset = 0;
    uint32_t startSector = 0;
    uint32_t extra = kNoExtra;  // its EntryExtra, or kNoExtra when all of those fields are zero
    uint8_t nameLength = 0;     // units callers see: up to the first zero unit
    uint8_t storedLength = 0;   // units the entry stores, zero units inside included
    uint8_t type = 0;  // kTypeStorage, kTypeStream, kTypeRoot; anything else is not listed
    bool nameSound = false;  // the name length is even, 2 to 64 bytes, and ends on a zero unit
};

// What an entry stores that writers seldom set: most streams have neither a class, state bits
// nor a creation time, and only the entries that have one of them keep a record.
struct EntryExtra {
    CLSID clsid{};
    uint64_t ctime = 0;
    uint32_t stateBits = 0;
};

class Directory {
public:
    // An entry's sibling and child links, as stored, with what the walk of the trees reads beside
    // them: the entry's type and whether the walk has claimed it.
    struct Links {
        uint32_t left, right, child;
        uint8_t type, claimed;
    };

    // Follows the directory's chain through the FAT and reads every entry; `links` receives
    // their links for BuildTrees. Fails when the chain breaks or the first entry is not the root.
    // A directory whose chain runs over far more than the file holds (the holes of a sparse file)
    // is read only as far as a few times what it holds, with a problem in `problems`: what it
    // costs follows the file, not the chain.
    HRESULT Load(const FileSource& source, const Header& header, const AllocationTables& tables, uint32_t sectorCount,
                 BigVector<Links>& links, std::vector<FileProblem>& problems, std::string& why);
    // Turns the sibling trees into each storage's sorted children. Links that cannot be followed
    // (loops, links into another storage, entries of no known type) mark the storage's tree as
    // damaged, with a problem in `problems`.
    void BuildTrees(BigVector<Links>& links, std::vector<FileProblem>& problems);

    const DirEntry& Entry(uint32_t id) const { return m_entries[id]; }
    std::size_t Count() const { return m_entries.size(); }
    std::u16string_view Name(const DirEntry& e) const { return {m_namePool.data() + e.nameOffset, e.nameLength}; }
    std::u16string_view Name(uint32_t id) const { return Name(m_entries[id]); }
    const EntryExtra& Extra(const DirEntry& e) const {
        static const EntryExtra none;
        return e.extra == DirEntry::kNoExtra ? none : m_extras[e.extra];
    }
    std::u16string_view StoredName(const DirEntry& e) const {
        return {m_namePool.data() + e.nameOffset, e.storedLength};
    }
    std::span<const uint32_t> Children(uint32_t storage) const;
    bool TreeDamaged(uint32_t storage) const { return m_tree[storage].damaged != 0; }
    uint32_t FindChild(uint32_t storage, std::u16string_view name, std::size_t& hint) const;
    // The same for a name given with every stored unit, zero units inside included: children are
    // kept in order of their names up to the first zero unit, so the search goes by that part and
    // then tells the stored names apart (an exact one first, else one equal but for case).
    uint32_t FindStoredChild(uint32_t storage, std::u16string_view stored) const;
    // The storage an entry was found in; NOSTREAM for entries in no storage's tree.
    uint32_t Parent(uint32_t id) const { return m_tree[id].parent; }
    // Entries of a known type that no folder reached from the root lists, and that no other such
    // storage lists either (what those list is theirs, as Children gives it): the tops of what a
    // damaged sibling tree or an overwritten parent entry left behind, in entry order.
    const std::vector<uint32_t>& Orphans() const { return m_orphans; }
    // Whether an entry is reached from the root.
    bool Reachable(uint32_t id) const { return m_tree[id].reachable != 0; }
    // The element's path for messages: names joined by "/", the innermost levels only.
    std::u16string PathOf(uint32_t id) const;
    std::vector<std::u16string> NamesOf(uint32_t id) const;
    const Chain& SectorChain() const { return m_dirChain; }

private:
    // What the walk of a tree by levels keeps, from one storage to the next.
    struct LevelWalk {
        bool done = false;  // the tree was sound and walked
        std::vector<uint32_t> ids;          // the entries, level by level
        std::vector<uint8_t> isStorage;     // for each of them
        std::vector<uint32_t> left, right;  // where in `ids` each one's children are
        std::vector<uint32_t> size;         // entries in each one's subtree
        std::vector<uint32_t> reachAt, fallAt;
        std::vector<uint32_t> order;        // the entries in the order a walk from the top reaches them
        std::vector<uint32_t> falling;      // the entries as a walk from the right hands them out
        std::vector<std::pair<uint32_t, uint32_t>> storage;  // storages met, with their place in `order`
    };
    // Walks the sibling tree of storage `s` level by level, which a folder of many entries spread
    // over the file pays for in far fewer waits on memory than a walk from link to link. Only for
    // a sound tree: it claims its entries, queues its storages on `storages` and fills `w` as the
    // walk from link to link would, and returns true; at the first link that cannot be followed it
    // gives back what it claimed and returns false, and that walk takes the tree as it always did.
    bool WalkByLevels(BigVector<Links>& links, uint32_t s, LevelWalk& w, std::vector<uint32_t>& storages);
    // Whether every name of these entries is below the one before it.
    bool Falling(const std::vector<uint32_t>& ids) const;
    // Asks the processor for what the walk of a sibling tree reads and writes of entry `id`, if
    // there is one.
    void Prefetch(const BigVector<Links>& links, uint32_t id) const {
        if (id >= m_entries.size()) return;
        __builtin_prefetch(&links[id], 1);
        __builtin_prefetch(&m_tree[id], 1);
    }

    static constexpr uint32_t kDirChunkBytes = 64 * 1024;  // directory bytes read per call
    // Entries a sparse file's directory may have beyond twice those it holds data for.
    static constexpr uint64_t kDirHoleSlackEntries = 4096;

    BigVector<DirEntry> m_entries;
    std::vector<EntryExtra> m_extras;
    BigVector<char16_t> m_namePool;
    // The children of every storage, storage after storage; each storage's share is given by its
    // Tree (first, count).
    std::vector<uint32_t> m_children;
    // What BuildTrees found for each entry, in one table: a file of many entries would otherwise
    // pay for a table each in page faults.
    struct Tree {
        uint32_t first = 0, count = 0;  // its children in m_children, for a storage
        uint32_t parent = NOSTREAM;
        uint8_t damaged = 0;    // a storage whose sibling tree had links that could not be followed
        uint8_t reachable = 0;  // reached from the root
        uint8_t claimed = 0;    // taken as a child (while the trees are built)
        uint8_t walked = 0;     // a storage whose tree was walked (while the trees are built)
    };
    BigVector<Tree> m_tree;
    std::vector<uint32_t> m_orphans;
    Chain m_dirChain;
};

}  // namespace cfb
