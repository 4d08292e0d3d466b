// A backup entry: one stream of a backup file, presented as the saved file's data alone.
//
// Each stream begins with an entry header (modification time, attributes, name of the saved
// file); CEntryStream reads and checks it once and then counts positions from the first byte
// after it, never letting a position fall inside it. Its statistics report the saved file's
// name, data size, time and attributes (the attributes in `reserved`).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/unknown.h"

class CEntryStream final : public platform::CountedObject<IStream> {
public:
    // Longest name an entry header may carry, in UTF-16 units.
    static constexpr ULONG kMaxNameLength = 260;
    // Size of the fixed part of the header: time, attributes, name length.
    static constexpr ULONG kFixedHeaderSize = 16;

    // Reads the entry header of `stream` and, when it is sound, hands out one counted reference
    // to a new entry stream positioned at the first byte of the file data. The caller keeps its
    // own reference to `stream`. E_FAIL when the header fails its check (nothing is returned),
    // E_POINTER for a null argument, E_OUTOFMEMORY when the object cannot be made.
    static HRESULT Open(IStream* stream, IStream** ppEntry);

    // The same for a stream whose header is sound but for its time, which the entry then keeps
    // as it is stored: for restoring what a damaged backup still holds, without that time.
    static HRESULT OpenIgnoringTime(IStream* stream, IStream** ppEntry);

    // Reads and checks the header of `stream` into this (detached) object and attaches it.
    bool ReadHeader(IStream* stream);

    // Runs the same check as ReadHeader on `stream` without keeping anything, and says in words
    // why the stream is not a backup entry. True when it is one.
    static bool Diagnose(IStream* stream, std::string* why);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    // Positions count from the first data byte; one before it is refused (STG_E_INVALIDFUNCTION,
    // position unchanged), as is an unknown origin. STREAM_SEEK_END counts from the data size.
    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
    HRESULT Commit(DWORD grfCommitFlags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    // A new entry stream over a clone of the inner stream: same header, starting at our position,
    // moving on its own from then on. When the inner stream cannot be cloned its failure comes
    // back and nothing is handed out.
    HRESULT Clone(IStream** ppstm) override;

    // The stream of the storage file beneath, for callers that can copy from it directly; null
    // while detached. No reference is added.
    IStream* Inner() const { return m_spInner; }
    ULONG HeaderSize() const { return m_cbHeader; }
    // Every unit of the name as the header stores it, zero units included (Stat ends the name
    // at the first of them). Empty while detached.
    std::u16string_view StoredName() const { return m_pszName ? std::u16string_view(m_pszName, m_cchName) : std::u16string_view(); }

    CEntryStream() = default;
    ~CEntryStream();  // reached through Release only
    CEntryStream(const CEntryStream&) = delete;
    CEntryStream& operator=(const CEntryStream&) = delete;

private:
    bool ReadHeaderWhy(IStream* stream, std::string* why);
    static HRESULT Make(IStream* stream, IStream** ppEntry, bool anyTime);

    bool m_bAnyTime = false;  // a time without an MS-DOS date is accepted

    IStream* m_spInner = nullptr;
    // The fixed part of the header, in the order it is stored, so that one read fills all three.
    FILETIME m_ftModified{};
    DWORD m_dwAttributes = 0;
    DWORD m_cchName = 0;
    char16_t* m_pszName = nullptr;
    uint64_t m_cbData = 0;
    ULONG m_cbHeader = 0;
};
