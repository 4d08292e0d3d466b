#include "compound/directory.h"

#include <algorithm>
#include <cstring>

#include "compound/format.h"
#include "compound/names.h"

namespace cfb {

HRESULT Directory::Load(const FileSource& source, const Header& header, const AllocationTables& tables, uint32_t sectorCount,
                        BigVector<Links>& links, std::vector<FileProblem>& problems, std::string& why) {
    const uint32_t ss = header.sectorSize;
    if (header.firstDirSector == ENDOFCHAIN) {
        why = "the file has no directory";
        return STG_E_DOCFILECORRUPT;
    }
    std::string chainWhy;
    if (FAILED(tables.WalkChain(tables.Fat(), header.firstDirSector, 0, tables.ValidSectors(sectorCount), header.sectorShift,
                                false, m_dirChain, chainWhy))) {
        // A chain cut where the FAT is lost still leads soundly through the sectors before the
        // cut: the entries in them are read, and the rest of the directory is reported lost.
        if (m_dirChain.Empty() || !tables.EndsInLostFat(m_dirChain)) {
            why = "directory: " + chainWhy;
            return STG_E_DOCFILECORRUPT;
        }
        AddProblem(problems, {u"", {}, "the directory is damaged: " + chainWhy + "; the " +
                                           Num(m_dirChain.Length() / kDirEntrySize) + " entries before the break are read"});
    }
    const uint64_t bytes = m_dirChain.Length();
    uint64_t count = std::min<uint64_t>(bytes / kDirEntrySize, uint64_t{MAXREGSID} + 1);
    // Each entry kept costs about as much memory as the 128 bytes it takes in the file. In the
    // holes of a sparse file those bytes cost nothing, so that a chain over gigabytes of holes
    // would cost gigabytes here: the entries read are bounded by twice those the file holds data
    // for (and a sector's worth of slack at least), the rest of the chain left unread.
    if (source.Sparse()) {
        uint64_t held = 0;
        for (const Run& r : m_dirChain.Runs()) held += source.DataBytes((uint64_t{r.first} + 1) * ss, uint64_t{r.count} * ss);
        const uint64_t most = 2 * (held / kDirEntrySize) + kDirHoleSlackEntries;
        if (count > most) {
            AddProblem(problems, {u"", {}, "the directory's chain covers " + Num(count) + " entries, but the file holds data for " +
                                               Num(held / kDirEntrySize) + " of them; only the first " + Num(most) + " are read"});
            count = most;
        }
    }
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
            int64_t got = source.ReadAt(off, chunk.data(), len);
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
                const uint16_t nameBytes = Le16(p + 64);
                char16_t units[kMaxStoredNameUnits];
                const std::u16string_view name(units, DecodeStoredName(p, nameBytes, units));
                d.nameSound = nameBytes >= 2 && nameBytes <= 64 && nameBytes % 2 == 0 && Le16(p + nameBytes - 2) == 0;
                d.nameOffset = static_cast<uint32_t>(m_namePool.size());
                d.nameLength = static_cast<uint8_t>(VisibleLength(name));
                d.storedLength = static_cast<uint8_t>(name.size());
                m_namePool.insert(m_namePool.end(), name.begin(), name.end());
                links[static_cast<std::size_t>(id)] = Links{Le32(p + 68), Le32(p + 72), Le32(p + 76)};
                // The class id, state bits and creation time (bytes 80 to 107): kept only when set.
                if (std::any_of(p + 80, p + 108, [](uint8_t b) { return b != 0; })) {
                    EntryExtra& extra = m_extras.emplace_back();
                    std::memcpy(&extra.clsid, p + 80, sizeof extra.clsid);
                    extra.stateBits = Le32(p + 96);
                    extra.ctime = Le64(p + 100);
                    d.extra = static_cast<uint32_t>(m_extras.size() - 1);
                }
                d.mtime = Le64(p + 108);
                d.startSector = Le32(p + 116);
                // Version 3 sizes are 32 bits; some writers leave garbage in the high half.
                d.size = header.majorVersion == 3 ? Le32(p + 120) : Le64(p + 120);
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

// A sound sibling tree is a search tree by name: walked in order, it gives the children sorted,
// at the cost of one comparison each instead of a sort. The children [first, last) of a tree
// whose walk found no fault (each entry reached once, every link followed) are put in that order
// when it is strictly rising, which is then the one order a sort would give; false, leaving them
// as they were, when it is not (a writer that did not keep its tree in order, two names equal).
bool Directory::InOrderIfSorted(const BigVector<Links>& links, uint32_t top, std::vector<uint32_t>::iterator first,
                                std::vector<uint32_t>::iterator last, std::vector<uint32_t>& stack) const {
    const auto n = last - first;
    if (n < 2) return true;
    std::vector<uint32_t> order;
    order.reserve(static_cast<std::size_t>(n));
    stack.clear();
    for (uint32_t cur = top;;) {
        for (; cur != NOSTREAM; cur = links[cur].left) stack.push_back(cur);
        if (stack.empty()) break;
        const uint32_t id = stack.back();
        stack.pop_back();
        if (!order.empty() && CompareNames(Name(order.back()), Name(id)) >= 0) return false;
        order.push_back(id);
        cur = links[id].right;
    }
    if (static_cast<std::ptrdiff_t>(order.size()) != n) return false;  // not the tree that was walked
    std::copy(order.begin(), order.end(), first);
    return true;
}

void Directory::BuildTrees(const BigVector<Links>& links, std::vector<FileProblem>& problems) {
    const std::size_t n = m_entries.size();
    m_tree.assign(n, Tree{});
    m_tree[0].claimed = 1;
    m_children.reserve(n);
    std::vector<uint32_t> storages{0};
    std::vector<uint32_t> stack;
    auto byName = [&](uint32_t a, uint32_t b) { return CompareNames(Name(a), Name(b)) < 0; };
    // The root's tree first; then the trees of the storages it does not reach, so that what a
    // damaged file left behind can be listed with what it holds. A storage of those is walked
    // without being claimed itself: a storage that lists it later takes it as its child, so
    // that only the tops of what was left stand alone, whatever their order in the file. Only
    // the root's trees are problems of the file.
    bool rootDone = false;
    std::size_t nextOrphan = 1;
    for (std::size_t q = 0;; ++q) {
        if (q == storages.size()) {
            if (!rootDone) {
                rootDone = true;
                for (Tree& t : m_tree) t.reachable = t.claimed;
            }
            while (nextOrphan < n && (m_tree[nextOrphan].walked || m_tree[nextOrphan].reachable || m_entries[nextOrphan].type != kTypeStorage))
                ++nextOrphan;
            if (nextOrphan >= n) break;
            storages.push_back(static_cast<uint32_t>(nextOrphan));
        }
        const uint32_t s = storages[q];
        m_tree[s].walked = 1;
        const std::size_t first = m_children.size();
        // Sibling trees are walked with an explicit stack: writers exist that chain thousands of
        // siblings one below the other. Every entry is claimed once, which stops cycles and links
        // into another storage's tree.
        stack.clear();
        if (links[s].child != NOSTREAM) stack.push_back(links[s].child);
        while (!stack.empty()) {
            const uint32_t id = stack.back();
            stack.pop_back();
            if (id >= n || m_tree[id].claimed ||
                (m_entries[id].type != kTypeStorage && m_entries[id].type != kTypeStream)) {
                m_tree[s].damaged = 1;
                continue;
            }
            m_tree[id].claimed = 1;
            m_tree[id].parent = s;
            m_children.push_back(id);
            if (m_entries[id].type == kTypeStorage && !m_tree[id].walked) storages.push_back(id);
            if (links[id].left != NOSTREAM) stack.push_back(links[id].left);
            if (links[id].right != NOSTREAM) stack.push_back(links[id].right);
        }
        const auto kids = m_children.begin() + static_cast<std::ptrdiff_t>(first);
        if (m_tree[s].damaged || !InOrderIfSorted(links, links[s].child, kids, m_children.end(), stack))
            std::stable_sort(kids, m_children.end(), byName);
        m_tree[s].first = static_cast<uint32_t>(first);
        m_tree[s].count = static_cast<uint32_t>(m_children.size() - first);
        if (m_tree[s].damaged && !rootDone && problems.size() <= kMaxProblems)
            AddProblem(problems, {PathOf(s), NamesOf(s), "the list of elements is damaged; only the sound part is shown"});
    }
    for (uint32_t id = 1; id < n; ++id)
        if (!m_tree[id].reachable && m_tree[id].parent == NOSTREAM &&
            (m_entries[id].type == kTypeStorage || m_entries[id].type == kTypeStream))
            m_orphans.push_back(id);
}

std::span<const uint32_t> Directory::Children(uint32_t storage) const {
    const Tree& t = m_tree[storage];
    return {m_children.data() + t.first, t.count};
}

uint32_t Directory::FindChild(uint32_t storage, std::u16string_view name, std::size_t& hint) const {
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

uint32_t Directory::FindStoredChild(uint32_t storage, std::u16string_view stored) const {
    const std::u16string_view cut = stored.substr(0, stored.find(u'\0'));
    const auto kids = Children(storage);
    auto it = std::lower_bound(kids.begin(), kids.end(), cut,
                               [&](uint32_t id, std::u16string_view n) { return CompareNames(Name(id), n) < 0; });
    uint32_t folded = NOSTREAM;
    for (; it != kids.end() && CompareNames(Name(*it), cut) == 0; ++it) {
        const std::u16string_view name = StoredName(Entry(*it));
        if (name == stored) return *it;
        if (folded == NOSTREAM && CompareNames(name, stored) == 0) folded = *it;
    }
    return folded;
}

std::vector<std::u16string> Directory::NamesOf(uint32_t id) const {
    // Only the innermost levels: a crafted file can nest storages a hundred thousand deep, and a
    // path per problem would then cost memory by the square of the depth.
    constexpr std::size_t kMaxLevels = 256;
    std::vector<uint32_t> ids;
    uint32_t cur = id;
    for (; cur != 0 && cur != NOSTREAM && ids.size() < kMaxLevels; cur = m_tree[cur].parent) ids.push_back(cur);
    std::vector<std::u16string> names;
    if (cur != 0 && cur != NOSTREAM) names.emplace_back(u"...");
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) names.emplace_back(Name(*it));
    return names;
}

std::u16string Directory::PathOf(uint32_t id) const {
    std::u16string path;
    for (const std::u16string& name : NamesOf(id)) {
        if (!path.empty()) path += u'/';
        path += name;
    }
    return path;
}

}  // namespace cfb
