// The counted objects that present an open compound file: storages, their enumerators, streams.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "compound/chain.h"
#include "compound/document.h"
#include "platform/unknown.h"

namespace cfb {

class CStorage final : public platform::CountedObject<IStorage> {
public:
    CStorage(std::shared_ptr<Document> doc, uint32_t id, DWORD mode, std::u16string rootName);


    HRESULT CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream**) override;
    HRESULT OpenStream(LPCOLESTR pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2, IStream** ppstm) override;
    HRESULT CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage**) override;
    HRESULT OpenStorage(LPCOLESTR pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                        IStorage** ppstg) override;
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override;
    HRESULT MoveElementTo(LPCOLESTR, IStorage*, LPCOLESTR, DWORD) override;
    HRESULT Commit(DWORD) override;
    HRESULT Revert() override;
    HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override;
    HRESULT DestroyElement(LPCOLESTR) override;
    HRESULT RenameElement(LPCOLESTR, LPCOLESTR) override;
    HRESULT SetElementTimes(LPCOLESTR, const FILETIME*, const FILETIME*, const FILETIME*) override;
    HRESULT SetClass(REFCLSID) override;
    HRESULT SetStateBits(DWORD, DWORD) override;
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

    const std::shared_ptr<Document>& Doc() const { return m_doc; }
    uint32_t Id() const { return m_id; }

    ~CStorage() = default;  // reached through Release only

private:
    HRESULT OpenChild(LPCOLESTR name, DWORD grfMode, uint8_t type, uint32_t& id);

    std::shared_ptr<Document> m_doc;
    uint32_t m_id;
    DWORD m_mode;
    std::u16string m_rootName;
    std::atomic<std::size_t> m_lookupHint{0};  // where the last element opened by name was found
};

class CEnumElements final : public platform::CountedObject<IEnumSTATSTG> {
public:
    CEnumElements(std::shared_ptr<Document> doc, uint32_t storage, std::size_t pos)
        : m_doc(std::move(doc)), m_storage(storage), m_pos(pos) {}

    HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumSTATSTG** ppenum) override;

    const std::shared_ptr<Document>& Doc() const { return m_doc; }
    // The element that Next handed out last; NOSTREAM before the first, and after Reset or Skip.
    uint32_t LastListed() const { return m_last; }

    ~CEnumElements() = default;  // reached through Release only

private:
    std::shared_ptr<Document> m_doc;
    uint32_t m_storage;
    std::size_t m_pos;
    uint32_t m_last = 0xFFFFFFFF;
};

// What a stream and its clones share: the element and its checked chain. Each open of the element
// makes a state of its own.
struct StreamState {
    std::shared_ptr<Document> doc;
    uint32_t id;
    DWORD mode;
    Chain chain;
    // Bytes from the start that lie in the entry's own sectors: all of the chain, or, when it runs
    // into another element's sectors, those before the first shared one. Reads past it fail.
    uint64_t own = 0;
    // Opened for a salvage: what of it can be read (`own` is then its readable bytes).
    bool salvage = false;
    Document::Reach reach;
    // Where the `own` bytes lie in the file when they lie there in one piece (most small
    // streams): reads inside them go to the file's block cache at once.
    uint64_t onePiece = Document::kNotInOnePiece;
};

class CStream final : public platform::CountedObject<IStream, ISequentialStream> {
public:
    explicit CStream(std::shared_ptr<const StreamState> state) : m_state(std::move(state)) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    HRESULT Commit(DWORD grfCommitFlags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    HRESULT Clone(IStream** ppstm) override;

    const StreamState& State() const { return *m_state; }
    uint64_t Size() const { return m_state->doc->Entry(m_state->id).size; }

    ~CStream() = default;  // reached through Release only

private:
    std::shared_ptr<const StreamState> m_state;
    uint64_t m_pos = 0;
    std::size_t m_hint = 0;      // the run of the chain the last read ended in
    std::size_t m_miniHint = 0;  // for a small stream, the run of the mini stream it ended in

    // A read-ahead of the stream's own, for a large stream read in order in small pieces: the
    // file's shared block cache serves every reader under one lock, which costs more than the
    // copy of a small read. Taken once the stream has been read in order for a while (the first
    // small reads, a header, never take it), and given back at the end of the stream. 512 KiB
    // still stays in the processor's second-level cache, and takes a quarter of the system calls
    // of 128 KiB: a 1 GiB stream read in 1 KiB pieces went from 1.3 to 1.2 times `cat` (1 MiB
    // was slower again).
    static constexpr std::size_t kAheadBytes = 512 * 1024;
    static constexpr uint64_t kAheadAfter = 256 * 1024;     // bytes read in order before it is taken
    static constexpr uint64_t kAheadMinSize = 1024 * 1024;  // streams smaller than this go without
    HRESULT ReadAhead(void* pv, ULONG n);
    std::unique_ptr<uint8_t[]> m_ahead;
    uint64_t m_aheadPos = 0;    // stream position of m_ahead[0]
    std::size_t m_aheadLen = 0;
    uint64_t m_inOrder = 0;     // bytes read in order up to m_pos
};

// Copies a name into task memory, terminated; null when memory runs out.
OLECHAR* TaskMemName(std::u16string_view name);

// Opens entry `id` of `doc` as a storage or a stream, however it was found (listed by an
// enumerator, or by its number): STG_E_FILENOTFOUND when the entry is not of that kind, modes as
// for OpenStorage and OpenStream. A stream's chain is claimed for its entry (Document::ClaimChain).
HRESULT OpenStorageEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStorage** out);
HRESULT OpenStreamEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStream** out);
// What OpenStreamEntry does to stream entry `id` of `doc` but make the object: its chain into
// `chain`, claimed for the entry, `own` its bytes in sectors of its own; fails where the open does.
HRESULT ClaimStreamChain(const Document& doc, uint32_t id, Chain& chain, uint64_t& own);
// The same for a salvage: a stream that an open refuses for damage opens too, and reads its
// bytes up to the damage (Document::SalvageChain); reads past them fail.
HRESULT OpenSalvageStreamEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStream** out);

}  // namespace cfb
