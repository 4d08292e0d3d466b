// An open compound file: its header, allocation tables and directory, checked once when the file
// is opened and shared by every storage and stream object made from it. The parts live in their
// own files: allocation_tables (FAT, DIFAT, mini FAT, chain walks), directory (entries, names,
// trees), block_cache (small reads), check (the damage check).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compound/allocation_tables.h"
#include "compound/block_cache.h"
#include "compound/chain.h"
#include "compound/directory.h"
#include "compound/header.h"
#include "compound/problems.h"
#include "compound/source.h"
#include "platform/types.h"

namespace cfb {

class Document {
public:
    // Opens and checks the file. On failure `why` says what is wrong in words.
    static HRESULT Open(const std::string& path, std::shared_ptr<Document>& out, std::string& why);

    const Header& GetHeader() const { return m_header; }
    const FileSource& Source() const { return m_source; }
    const DirEntry& Entry(uint32_t id) const { return m_dir.Entry(id); }
    std::size_t EntryCount() const { return m_dir.Count(); }
    std::u16string_view Name(const DirEntry& e) const { return m_dir.Name(e); }
    std::u16string_view Name(uint32_t id) const { return m_dir.Name(id); }
    const EntryExtra& Extra(const DirEntry& e) const { return m_dir.Extra(e); }
    // Every unit the entry's name length covers, where Name stops at the first zero unit.
    std::u16string_view StoredName(const DirEntry& e) const { return m_dir.StoredName(e); }

    // Children of a storage entry, in the format's name order. TreeDamaged tells when the
    // storage's sibling tree had links that could not be followed (the children listed are the
    // sound ones).
    std::span<const uint32_t> Children(uint32_t storage) const { return m_dir.Children(storage); }
    bool TreeDamaged(uint32_t storage) const { return m_dir.TreeDamaged(storage); }
    // The child of `storage` with this name: an exact match first, then one that differs only in
    // case, as the format's name comparison does. NOSTREAM when there is none.
    // `hint` is the position among the children found last time: callers that open elements in
    // the order they were listed find each one at once.
    uint32_t FindChild(uint32_t storage, std::u16string_view name, std::size_t& hint) const {
        return m_dir.FindChild(storage, name, hint);
    }
    uint32_t FindStoredChild(uint32_t storage, std::u16string_view stored) const { return m_dir.FindStoredChild(storage, stored); }

    // Asks the processor for what opening entry `id` will read first (its name, the first link
    // of its chain), so that an enumerator can fetch it while its caller works on the element
    // before. Only a hint: nothing is checked or read from the file.
    void Prefetch(uint32_t id) const {
        const DirEntry& e = m_dir.Entry(id);
        __builtin_prefetch(m_dir.Name(e).data());
        if (e.type != kTypeStream || e.size == 0) return;
        if (!IsMini(e)) {
            if (e.startSector < m_tables.Fat().size()) __builtin_prefetch(m_tables.Fat().data() + e.startSector);
        } else if (const uint32_t* miniFat = m_tables.MiniFatIfRead(); miniFat && e.startSector < m_tables.MiniFatSize()) {
            __builtin_prefetch(miniFat + e.startSector);
        }
    }

    bool IsMini(const DirEntry& e) const { return e.type == kTypeStream && e.size < m_header.miniStreamCutoff; }
    // Builds the chain of a stream, checked against its size: STG_E_DOCFILECORRUPT for a chain
    // that loops, leaves the file or ends before the size is covered.
    HRESULT StreamChain(uint32_t id, Chain& out, std::string& why) const;
    // Gives a stream's chain to its entry for as long as the file stays open. A sector belongs
    // to one entry only: STG_E_DOCFILECORRUPT, with the first shared sector in `sector`, when the
    // chain runs into the file's own tables (FAT, DIFAT, directory, mini FAT, mini stream) or
    // into a chain already given to another entry; the entry then keeps the sectors before that
    // one, and `own` is how many of the stream's bytes lie in them (the whole chain's length when
    // nothing is shared). The same entry claims again with the same outcome (a second open of one
    // element, a clone), so that one element read twice is no cross-link.
    // Memory: a bit per sector, per mini sector and per entry of the file, and a record per
    // entry that was found sharing.
    // With `keep` off, the outcome is the same but nothing is given: for a salvage, whose damaged
    // chain must not take sectors from a sound stream opened after it.
    HRESULT ClaimChain(uint32_t id, const Chain& chain, uint64_t& own, uint32_t& sector, bool keep = true) const;

    // Reads from a stream whose chain is known: n bytes at pos (pos + n within the size).
    // `hint` carries the run index between sequential calls, and `miniHint`, when given, the run
    // of the mini stream that a small stream's read ended in, so that the next one continues
    // there instead of searching the mini stream's runs again.
    HRESULT ReadStream(const DirEntry& e, const Chain& chain, uint64_t pos, void* buf, std::size_t n,
                       std::size_t& hint, std::size_t* miniHint = nullptr) const;

    // Where a stream's first n bytes lie in the file when they lie there in one piece, through
    // the mini stream's chain for a small stream: a read inside them then needs neither the
    // stream's runs nor the mini stream's (ReadFile). kNotInOnePiece otherwise.
    static constexpr uint64_t kNotInOnePiece = UINT64_MAX;
    uint64_t OnePieceAt(const DirEntry& e, const Chain& chain, uint64_t n) const;
    // Exactly n bytes of the file at offset, through the shared block cache: STG_E_READFAULT when
    // the file cannot give them all.
    HRESULT ReadFile(uint64_t offset, void* buf, std::size_t n) const { return m_cache.Read(offset, buf, n); }

    // Up to `room` bytes of a stream outside the mini stream at pos, no further than the run of
    // consecutive sectors that holds pos, read from the file directly: for a reader's own
    // read-ahead. The count read (short at the end of the file), -1 on an I/O error, and 0
    // without reading when the run holds less than `least` bytes from pos.
    int64_t ReadRun(const Chain& chain, uint64_t pos, void* buf, std::size_t room, std::size_t least,
                    std::size_t& hint) const;

    // Regular sectors a byte range of a stream lies in, as file extents, for copies that bypass
    // the program (only for streams outside the mini stream).
    struct Extent {
        uint64_t fileOffset;
        uint64_t length;
    };
    void FileExtents(const Chain& chain, uint64_t pos, uint64_t n, std::vector<Extent>& out) const;
    // The same for a stream inside the mini stream: its mini sectors where the mini stream keeps
    // them, neighbours joined. False when one lies past the mini stream's end.
    bool MiniFileExtents(const Chain& chain, uint64_t pos, uint64_t n, std::vector<Extent>& out) const;

    // Why stream `id` is not sound: its chain loops, leaves the file or ends early, it runs into
    // another element's sectors, or its data lies past the end of the file. Empty when sound.
    // The reason an open refused it, when it was refused.
    std::string StreamFault(uint32_t id) const;

    // What of a stream can be read, for a salvage: its first `readable` bytes; the rest lies past
    // the end of the file (`fileEnds`: a file cut short) or behind the damage `why` says.
    struct Reach {
        uint64_t readable = 0;
        bool fileEnds = false;
        std::string why;  // empty when nothing is missing
    };
    // The chain of stream `id` as far as it leads soundly (to its end, or up to where it breaks),
    // claimed as an open claims it (`own`: its bytes in sectors of its own), and what of it can be
    // read. Fails only when memory runs out.
    void SalvageChain(uint32_t id, Chain& out, uint64_t& own, Reach& reach) const;
    // What can be read of a stream whose chain is known and whose first `own` bytes are its own:
    // up to the first byte that lies past the end of the file.
    Reach ReachOf(uint32_t id, const Chain& chain, uint64_t own) const;

    // Looks at every chain, every entry and every sector for damage; with `readStreams` also
    // reads every stream to its end (check.cpp).
    std::vector<FileProblem> Check(bool readStreams) const;

    // The entries that no folder reached from the root lists (Directory::Orphans), each with
    // what keeps it from being sound: its name, its chain (one that loops, leaves the file or
    // runs into another element's sectors), or for a storage the first such fault of the
    // streams it holds; empty when sound. The chains of the elements the folders list are
    // claimed first, so that of an orphan and a live element sharing sectors, the orphan is the
    // one found sharing.
    struct Orphan {
        uint32_t id;
        std::string problem;
    };
    std::vector<Orphan> Orphans() const;

    // Problems seen while opening (damaged trees, tolerated oddities are not problems).
    const std::vector<FileProblem>& OpenProblems() const { return m_openProblems; }

private:
    HRESULT ReadMini(uint64_t offset, void* buf, std::size_t n, std::size_t& hint) const;
    // Whether all the data of a stream whose chain walked soundly lies inside the file: the
    // file's last sector may be short, and a chain (or the mini stream's) may pass through it
    // anywhere, not only at its end.
    bool DataInFile(const DirEntry& e, const Chain& chain) const;
    // The file extents of a stream's first `n` bytes, in stream order (through the mini stream's
    // chain for a small stream); fewer bytes where the chains end first.
    void DataExtents(const DirEntry& e, const Chain& chain, uint64_t n, std::vector<Extent>& out) const;

    FileSource m_source;
    BlockCache m_cache{m_source};
    Header m_header;
    uint32_t m_sectorCount = 0;  // sectors the file holds after the header (the last may be short)
    AllocationTables m_tables;
    Directory m_dir;
    std::vector<FileProblem> m_openProblems;

    // Who owns what, for ClaimChain: made at the first claim, shared by every object of the file.
    struct Claims {
        std::mutex lock;
        bool ready = false;
        std::vector<uint64_t> sectors, miniSectors, entries;  // one bit each
        std::unordered_map<uint32_t, std::pair<uint64_t, uint32_t>> cut;  // entry -> (own, sector)
    };
    mutable Claims m_claims;
};

}  // namespace cfb
