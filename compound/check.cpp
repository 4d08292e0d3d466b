// The damage check: every chain, entry and sector of an open file looked at once, for a report of
// what is damaged rather than the first failure a reader would meet.
#include <algorithm>

#include "compound/document.h"
#include "compound/format.h"
#include "platform/text.h"

namespace cfb {

std::vector<FileProblem> Document::Check(bool readStreams) const {
    std::vector<FileProblem> problems = m_openProblems;
    // Every sector may belong to one owner only: a table, the directory, or one stream.
    const uint32_t valid = m_tables.ValidSectors(m_sectorCount);
    std::vector<uint8_t> owner(valid, 0);
    // Paths are made only for elements with a problem.
    uint32_t current = 0;
    auto path = [&] { return current == 0 ? std::u16string() : m_dir.PathOf(current); };
    auto names = [&] { return current == 0 ? std::vector<std::u16string>() : m_dir.NamesOf(current); };
    // True when the chain shares a sector with one claimed before it.
    auto claim = [&](const Chain& c, std::vector<uint8_t>& map, const char* what) {
        for (const Run& r : c.Runs())
            for (uint32_t s = r.first; s != r.first + r.count; ++s) {
                if (s >= map.size()) continue;
                if (map[s]) {
                    AddProblem(problems, {path(), names(), std::string(what) + " shares sector " + Num(s) + " with another chain", true});
                    return true;
                }
                map[s] = 1;
            }
        return false;
    };
    for (uint32_t s : m_tables.FatSectors())
        if (s < valid) owner[s] = 1;
    for (uint32_t s : m_tables.DifatSectors())
        if (s < valid) owner[s] = 1;
    claim(m_dir.SectorChain(), owner, "the directory");
    claim(m_tables.MiniFatChain(), owner, "the mini FAT");
    claim(m_tables.MiniStream(), owner, "the mini stream");

    std::vector<uint8_t> buf(BlockCache::kBlockSize);
    for (uint32_t id = 1; id < m_dir.Count(); ++id) {
        const DirEntry& e = m_dir.Entry(id);
        if (e.type != kTypeStream || !m_dir.Reachable(id)) continue;
        current = id;
        Chain chain;
        std::string why;
        if (FAILED(StreamChain(id, chain, why))) {
            AddProblem(problems, {path(), names(), why, false, id});
            continue;
        }
        // Streams claim their chains as an open of them does, so that the element found sharing
        // here is the one a later open refuses. A stream that shares its sectors is not read: a
        // crafted file can point thousands of streams at one long chain, and reading each would
        // read the same sectors again.
        uint32_t shared = 0;
        uint64_t own = 0;
        if (FAILED(ClaimChain(id, chain, own, shared))) {
            AddProblem(problems, {path(), names(), "the stream shares sector " + Num(shared) + " with another chain", true, id});
            continue;
        }
        // A chain the tables hold in full can still lead past the file's end (a file cut short
        // inside a sector, the mini stream's tail): said here for every stream, at the cost of
        // its runs alone, whether or not its bytes are read below.
        if (!DataInFile(e, chain)) {
            AddProblem(problems, {path(), names(), "the stream runs past the end of the file", false, id});
            continue;
        }
        if (!readStreams) continue;
        std::size_t hint = 0;
        for (uint64_t pos = 0; pos < e.size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), e.size - pos));
            if (FAILED(ReadStream(e, chain, pos, buf.data(), n, hint))) {
                AddProblem(problems, {path(), names(), "read error at byte " + Num(pos), false, id});
                break;
            }
            pos += n;
        }
    }
    return problems;
}

std::string Document::StreamFault(uint32_t id) const {
    Chain chain;
    std::string why;
    if (FAILED(StreamChain(id, chain, why))) return why;
    uint64_t own = 0;
    uint32_t sector = 0;
    if (FAILED(ClaimChain(id, chain, own, sector))) return "the stream shares sector " + Num(sector) + " with another chain";
    if (!DataInFile(m_dir.Entry(id), chain)) return "the stream runs past the end of the file";
    return {};
}

void Document::SalvageChain(uint32_t id, Chain& out, uint64_t& own, Reach& reach) const {
    const DirEntry& e = m_dir.Entry(id);
    std::string why;
    bool broke = false, fileEnds = false;
    if (e.size > 0 && IsMini(e)) {
        if (FAILED(m_tables.MiniStatus())) {
            why = "the mini FAT cannot be read";
            broke = true;
        } else {
            const uint64_t units = CeilDiv(e.size, kMiniSectorSize);
            Chain walked;
            if (FAILED(m_tables.WalkChain(m_tables.MiniFat(), e.startSector, units, static_cast<uint32_t>(m_tables.MiniFat().size()),
                                          kMiniSectorShift, true, walked, why))) {
                why = "mini stream chain: " + why;
                broke = true;
            }
            // Only the mini sectors the mini stream's own chain reaches hold anything.
            const uint64_t reached = m_tables.MiniStream().Length() >> kMiniSectorShift;
            for (const Run& r : walked.Runs()) {
                const uint64_t end = std::min<uint64_t>(uint64_t{r.first} + r.count, reached);
                if (end > r.first) out.Append(r.first, static_cast<uint32_t>(end - r.first), kMiniSectorShift);
                if (end < uint64_t{r.first} + r.count) {
                    std::string w;
                    (void)m_tables.MiniReach(walked, w);
                    if (!w.empty()) why = w;
                    broke = true;
                    break;
                }
            }
        }
    } else if (e.size > 0) {
        const uint32_t shift = m_header.sectorShift;
        const uint64_t units = CeilDiv(e.size, uint64_t{1} << shift);
        if (FAILED(m_tables.WalkChain(m_tables.Fat(), e.startSector, units, m_tables.ValidSectors(m_sectorCount), shift, true, out,
                                      why))) {
            broke = true;
            // Where the next link leads past the sectors the file holds, or through a part of the
            // FAT lost with the file's end, the file was cut short there.
            const uint32_t next = out.Empty() ? e.startSector : m_tables.Fat()[out.Runs().back().first + out.Runs().back().count - 1];
            fileEnds = (next >= m_sectorCount && m_tables.PastFileEnd(next)) || (m_tables.EndsInLostFat(out) && m_tables.FatLostToFileEnd());
        }
    }
    // Its sectors are not given to it: a damaged chain can lead through another stream's.
    uint32_t shared = 0;
    const bool sharing = !out.Empty() && FAILED(ClaimChain(id, out, own, shared, false));
    if (out.Empty()) own = 0;
    reach = ReachOf(id, out, own);
    if (reach.readable == e.size) return;
    // The first cause met along the stream is the one said.
    if (reach.fileEnds) return;
    if (sharing && own <= std::min<uint64_t>(out.Length(), e.size)) {
        reach.why = "the stream shares sector " + Num(shared) + " with another chain";
    } else if (broke) {
        reach.fileEnds = fileEnds;
        reach.why = fileEnds ? "the file ends inside the stream" : why;
    }
}

void Document::DataExtents(const DirEntry& e, const Chain& chain, uint64_t n, std::vector<Extent>& out) const {
    if (!IsMini(e)) {
        FileExtents(chain, 0, n, out);
        return;
    }
    // Through the mini stream's own chain, run by run of the stream's mini sectors.
    for (const Run& r : chain.Runs()) {
        if (n == 0) break;
        const uint64_t take = std::min<uint64_t>(n, uint64_t{r.count} << kMiniSectorShift);
        FileExtents(m_tables.MiniStream(), uint64_t{r.first} << kMiniSectorShift, take, out);
        n -= take;
    }
}

Document::Reach Document::ReachOf(uint32_t id, const Chain& chain, uint64_t own) const {
    const DirEntry& e = m_dir.Entry(id);
    Reach reach;
    const uint64_t limit = std::min<uint64_t>({e.size, own, chain.Length()});
    std::vector<Extent> extents;
    DataExtents(e, chain, limit, extents);
    // In stream order: the readable bytes are those before the first one outside the file.
    for (const Extent& x : extents) {
        if (x.fileOffset + x.length > m_source.Size()) {
            reach.readable += x.fileOffset < m_source.Size() ? m_source.Size() - x.fileOffset : 0;
            reach.fileEnds = true;
            break;
        }
        reach.readable += x.length;
    }
    if (reach.fileEnds) reach.why = "the file ends inside the stream";
    // A small stream past where the mini stream's chain leads.
    else if (reach.readable < limit) reach.why = "the mini stream ends inside the stream";
    else if (reach.readable < e.size) reach.why = "the stream cannot be read past byte " + Num(reach.readable);
    return reach;
}

bool Document::DataInFile(const DirEntry& e, const Chain& chain) const {
    std::vector<Extent> extents;
    DataExtents(e, chain, e.size, extents);
    uint64_t found = 0;
    for (const Extent& x : extents) {
        if (x.fileOffset + x.length > m_source.Size()) return false;
        found += x.length;
    }
    // Less than the whole when the mini stream ends before the stream's last mini sector.
    return found == e.size;
}

std::vector<Document::Orphan> Document::Orphans() const {
    std::vector<Orphan> out;
    if (m_dir.Orphans().empty()) return out;
    // What the folders list owns its sectors first (again: claims already made stay as made).
    for (uint32_t id = 1; id < m_dir.Count(); ++id) {
        if (!m_dir.Reachable(id) || m_dir.Entry(id).type != kTypeStream) continue;
        Chain chain;
        std::string why;
        uint64_t own = 0;
        uint32_t sector = 0;
        if (SUCCEEDED(StreamChain(id, chain, why))) ClaimChain(id, chain, own, sector);
    }
    std::vector<uint32_t> stack;
    for (uint32_t top : m_dir.Orphans()) {
        Orphan o{top, {}};
        const DirEntry& e = m_dir.Entry(top);
        if (!e.nameSound) {
            o.problem = "the name is damaged";
        } else if (e.type == kTypeStream) {
            o.problem = StreamFault(top);
        } else {
            // Every stream it holds, at any depth; the trees below an orphan are disjoint, so
            // each entry is met once in the whole pass.
            std::size_t faults = 0;
            std::string first;
            stack.assign(1, top);
            while (!stack.empty()) {
                const uint32_t s = stack.back();
                stack.pop_back();
                if (m_dir.TreeDamaged(s) && first.empty()) {
                    first = m_dir.PathOf(s).empty() ? "its list of elements is damaged" : "a list of elements is damaged";
                    ++faults;
                }
                for (uint32_t id : m_dir.Children(s)) {
                    if (m_dir.Entry(id).type == kTypeStorage) {
                        if (id != s) stack.push_back(id);
                        continue;
                    }
                    std::string why = StreamFault(id);
                    if (why.empty()) continue;
                    if (++faults == 1) first = platform::ToNarrow(m_dir.PathOf(id)) + ": " + why;
                }
            }
            if (faults == 1) o.problem = first;
            if (faults > 1) o.problem = first + " (and " + Num(faults - 1) + " more)";
        }
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace cfb
