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
    links.assign(static_cast<std::size_t>(count), Links{NOSTREAM, NOSTREAM, NOSTREAM, 0, 0});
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
                links[static_cast<std::size_t>(id)] = Links{Le32(p + 68), Le32(p + 72), Le32(p + 76), d.type, 0};
                // The class id, state bits and creation time (bytes 80 to 107): kept only when set.
                uint64_t set[4] = {};
                std::memcpy(set, p + 80, 28);
                if ((set[0] | set[1] | set[2] | set[3]) != 0) {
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

bool Directory::Falling(const std::vector<uint32_t>& ids) const {
    // The entries lie anywhere in the file: those a few steps ahead are asked for while the
    // comparison waits on the ones at hand, their entries first and then their names.
    constexpr std::size_t kEntriesAhead = 16, kNamesAhead = 8;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i + kEntriesAhead < ids.size()) __builtin_prefetch(&m_entries[ids[i + kEntriesAhead]]);
        if (i + kNamesAhead < ids.size()) __builtin_prefetch(Name(ids[i + kNamesAhead]).data());
        if (i > 0 && CompareNames(Name(ids[i - 1]), Name(ids[i])) <= 0) return false;
    }
    return true;
}

bool Directory::WalkByLevels(BigVector<Links>& links, uint32_t s, LevelWalk& w, std::vector<uint32_t>& storages) {
    constexpr uint32_t kNone = UINT32_MAX;
    const std::size_t n = m_entries.size();
    w.done = false;
    w.ids.clear();
    w.isStorage.clear();
    w.left.clear();
    w.right.clear();
    w.storage.clear();
    auto usable = [&](uint32_t id) {
        return id < n && !links[id].claimed && (links[id].type == kTypeStorage || links[id].type == kTypeStream);
    };
    // Claims are taken as the entries are met and given back when the tree turns out unsound.
    auto giveBack = [&] {
        for (uint32_t id : w.ids) links[id].claimed = 0;
        return false;
    };
    const uint32_t top = links[s].child;
    if (top != NOSTREAM) {
        if (!usable(top)) return false;
        links[top].claimed = 1;
        w.ids.push_back(top);
        w.isStorage.push_back(links[top].type == kTypeStorage);
    }
    // Level by level, every entry of a level is known before it is read: the links of those a
    // few places on are asked for, and of their children, while the ones at hand are looked at.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < w.ids.size(); ++i) {
        if (i + 2 * kAhead < w.ids.size()) __builtin_prefetch(&links[w.ids[i + 2 * kAhead]]);
        if (i + kAhead < w.ids.size()) {
            const Links& on = links[w.ids[i + kAhead]];
            if (on.left < n) __builtin_prefetch(&links[on.left]);
            if (on.right < n) __builtin_prefetch(&links[on.right]);
        }
        const Links& l = links[w.ids[i]];
        const uint32_t kids[2] = {l.left, l.right};
        uint32_t at[2] = {kNone, kNone};
        for (int k = 0; k < 2; ++k) {
            if (kids[k] == NOSTREAM) continue;
            if (!usable(kids[k])) return giveBack();
            links[kids[k]].claimed = 1;
            at[k] = static_cast<uint32_t>(w.ids.size());
            w.ids.push_back(kids[k]);
            w.isStorage.push_back(links[kids[k]].type == kTypeStorage);
        }
        w.left.push_back(at[0]);
        w.right.push_back(at[1]);
    }
    // A sound tree: the sizes of the subtrees give each entry its place in the order the walk
    // from the top reaches them (an entry, its right subtree, its left one) and in the order of
    // the walk from the right (its right subtree, the entry, its left one).
    const std::size_t m = w.ids.size();
    w.size.assign(m, 1);
    for (std::size_t i = m; i-- > 0;) {
        if (w.left[i] != kNone) w.size[i] += w.size[w.left[i]];
        if (w.right[i] != kNone) w.size[i] += w.size[w.right[i]];
    }
    w.reachAt.assign(m, 0);
    w.fallAt.assign(m, 0);
    w.order.resize(m);
    w.falling.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        const uint32_t rightSize = w.right[i] == kNone ? 0 : w.size[w.right[i]];
        const uint32_t reach = w.reachAt[i], fall = w.fallAt[i];
        w.order[reach] = w.ids[i];
        w.falling[fall + rightSize] = w.ids[i];
        if (w.right[i] != kNone) {
            w.reachAt[w.right[i]] = reach + 1;
            w.fallAt[w.right[i]] = fall;
        }
        if (w.left[i] != kNone) {
            w.reachAt[w.left[i]] = reach + 1 + rightSize;
            w.fallAt[w.left[i]] = fall + rightSize + 1;
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        const uint32_t id = w.ids[i];
        if (i + kAhead < m) __builtin_prefetch(&m_tree[w.ids[i + kAhead]], 1);
        m_tree[id].claimed = 1;
        m_tree[id].parent = s;
        if (w.isStorage[i] && !m_tree[id].walked) w.storage.emplace_back(w.reachAt[i], id);
    }
    // The storages met are walked later in the order they were reached.
    std::sort(w.storage.begin(), w.storage.end());
    for (const auto& [reach, id] : w.storage) storages.push_back(id);
    w.done = true;
    return true;
}

void Directory::BuildTrees(BigVector<Links>& links, std::vector<FileProblem>& problems) {
    const std::size_t n = m_entries.size();
    m_tree.assign(n, Tree{});
    m_tree[0].claimed = 1;
    links[0].claimed = 1;
    m_children.reserve(n);
    std::vector<uint32_t> storages{0};
    std::vector<uint32_t> stack, descending;
    LevelWalk levels;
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
        // One walk of the sibling tree, with an explicit stack (writers exist that chain thousands
        // of siblings one below the other), does two things. It claims every entry it reaches,
        // once, which stops cycles and links into another storage's tree; the entries are reached
        // node first, then its right subtree, then its left one, and kept in that order. And it
        // hands the entries out as a search tree walked from its right gives them: for a sound
        // tree that is by falling name, and when every name is below the one before, its reverse
        // is the one order a sort would give, at the cost of one comparison an entry and without a
        // second walk over a folder's entries, which may lie anywhere in the file. A tree with
        // links that cannot be followed, or whose names do not fall (a writer that did not keep it
        // in order, two names equal), is sorted instead, from the order its entries were reached in.
        // A sound tree is walked by levels instead (WalkByLevels), to the same effect.
        stack.clear();
        descending.clear();
        if (WalkByLevels(links, s, levels, storages)) {
            m_children.insert(m_children.end(), levels.order.begin(), levels.order.end());
            std::swap(descending, levels.falling);
        }
        for (uint32_t cur = levels.done ? NOSTREAM : links[s].child;;) {
            // What the walk reads of an entry (its type, whether it was claimed, its links)
            // lies in its links, one place in memory: a walk over entries spread over the file
            // waits on memory once a step, not three times.
            for (; cur != NOSTREAM; cur = links[cur].right) {
                Links& l = links[cur < n ? cur : 0];
                if (cur >= n || l.claimed || (l.type != kTypeStorage && l.type != kTypeStream)) {
                    m_tree[s].damaged = 1;
                    break;
                }
                l.claimed = 1;
                m_tree[cur].claimed = 1;
                m_tree[cur].parent = s;
                m_children.push_back(cur);
                if (l.type == kTypeStorage && !m_tree[cur].walked) storages.push_back(cur);
                stack.push_back(cur);
                Prefetch(links, l.left);
                Prefetch(links, l.right);
            }
            if (stack.empty()) break;
            const uint32_t id = stack.back();
            stack.pop_back();
            descending.push_back(id);
            cur = links[id].left;
        }
        const auto kids = m_children.begin() + static_cast<std::ptrdiff_t>(first);
        if (m_tree[s].damaged || !Falling(descending))
            std::stable_sort(kids, m_children.end(), byName);
        else
            std::copy(descending.rbegin(), descending.rend(), kids);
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
    // Equal units, compared as bytes: most names looked at here differ from the one asked for.
    auto same = [&](std::u16string_view a) {
        return a.size() == name.size() && std::memcmp(a.data(), name.data(), a.size() * sizeof(char16_t)) == 0;
    };
    for (std::size_t at : {hint, hint + 1})
        if (at < kids.size() && same(Name(kids[at]))) {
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
