#include "storage/entry_stream.h"

#include <algorithm>
#include <new>

#include "platform/filetime.h"
#include "platform/memory.h"

HRESULT CEntryStream::Open(IStream* stream, IStream** ppEntry) { return Make(stream, ppEntry, false); }

HRESULT CEntryStream::OpenIgnoringTime(IStream* stream, IStream** ppEntry) { return Make(stream, ppEntry, true); }

HRESULT CEntryStream::Make(IStream* stream, IStream** ppEntry, bool anyTime) {
    if (!ppEntry) return E_POINTER;
    *ppEntry = nullptr;
    if (!stream) return E_POINTER;
    auto* entry = new (std::nothrow) CEntryStream();
    if (!entry) return E_OUTOFMEMORY;
    entry->m_bAnyTime = anyTime;
    if (!entry->ReadHeader(stream)) {
        delete entry;
        return E_FAIL;
    }
    return entry->QueryInterface(IID_IStream, reinterpret_cast<void**>(ppEntry));
}

bool CEntryStream::ReadHeader(IStream* stream) { return ReadHeaderWhy(stream, nullptr); }

bool CEntryStream::Diagnose(IStream* stream, std::string* why) {
    CEntryStream scratch;
    return scratch.ReadHeaderWhy(stream, why);
}

bool CEntryStream::ReadHeaderWhy(IStream* stream, std::string* why) {
    // The words are made only for a caller that asks for them: opening a stream that is no
    // entry is common (a check of a folder of them opens every one).
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return false;
    };
    auto failWith = [why](auto&& text) {
        if (why) *why = text();
        return false;
    };
    if (!stream || m_spInner) return fail("no stream");
    if (FAILED(stream->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) return fail("the stream cannot be read");

    struct Fixed {
        FILETIME modified;
        DWORD attributes;
        DWORD nameLength;
    };
    static_assert(sizeof(Fixed) == kFixedHeaderSize);
    Fixed fixed{};
    ULONG got = 0;
    if (FAILED(stream->Read(&fixed, kFixedHeaderSize, &got))) return fail("the stream cannot be read");
    if (got != kFixedHeaderSize)
        return failWith([&] { return "the stream is shorter than an entry header (" + std::to_string(got) + " bytes)"; });

    // Times that have no MS-DOS date (before 1980, after 2107, or none at all) mark a stream
    // that is not a backup entry.
    WORD dosDate = 0, dosTime = 0;
    if (!FileTimeToDosDateTime(&fixed.modified, &dosDate, &dosTime) && !m_bAnyTime)
        return failWith([&] {
            return "the modification time " + std::to_string(FileTimeToU64(fixed.modified)) + " is outside 1980-01-01 to 2107-12-31";
        });
    if (fixed.nameLength > kMaxNameLength)
        return failWith([&] {
            return "the name length " + std::to_string(fixed.nameLength) + " is over " + std::to_string(kMaxNameLength);
        });

    auto* name = new (std::nothrow) char16_t[fixed.nameLength + 1];
    if (!name) return fail("out of memory");
    const ULONG nameBytes = fixed.nameLength * 2;
    got = 0;
    if (nameBytes > 0 && (FAILED(stream->Read(name, nameBytes, &got)) || got != nameBytes)) {
        delete[] name;
        return fail("the stream ends inside the entry name");
    }
    name[fixed.nameLength] = 0;

    STATSTG st{};
    if (FAILED(stream->Stat(&st, STATFLAG_NONAME))) {
        delete[] name;
        return fail("the stream's size cannot be read");
    }
    m_ftModified = fixed.modified;
    m_dwAttributes = fixed.attributes;
    m_cchName = fixed.nameLength;
    m_pszName = name;
    m_cbHeader = kFixedHeaderSize + nameBytes;
    // Plain 64-bit difference: the header was just read in full, so only a stream that reports
    // less than it delivered could make this wrap, and then the wrapped value is what we pass on.
    m_cbData = st.cbSize.QuadPart - m_cbHeader;
    stream->AddRef();
    m_spInner = stream;
    return true;
}

CEntryStream::~CEntryStream() {
    delete[] m_pszName;
    if (m_spInner) m_spInner->Release();
}

HRESULT CEntryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!m_spInner) return E_NOINTERFACE;
    if (!pv) return E_POINTER;
    return m_spInner->Read(pv, cb, pcbRead);
}

HRESULT CEntryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!m_spInner) return E_NOINTERFACE;
    if (!pv) return E_POINTER;
    return m_spInner->Write(pv, cb, pcbWritten);
}

HRESULT CEntryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) {
    if (!m_spInner) return E_NOINTERFACE;
    // Positions are worked out in data terms and sent as absolute ones, so that no move, from any
    // origin, can land inside the header: like the storage service's own streams before 0, a
    // position before the first data byte is refused and the position stays where it was.
    int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: {
        ULARGE_INTEGER inner{};
        HRESULT hr = m_spInner->Seek(MakeLarge(0), STREAM_SEEK_CUR, &inner);
        if (FAILED(hr)) return hr;
        base = static_cast<int64_t>(inner.QuadPart - m_cbHeader);
        break;
    }
    // The end is the data size that Stat reports, so that Seek(0, END) and Stat agree.
    case STREAM_SEEK_END: base = static_cast<int64_t>(m_cbData); break;
    default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target = 0, innerTarget = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0 ||
        __builtin_add_overflow(target, static_cast<int64_t>(m_cbHeader), &innerTarget))
        return STG_E_INVALIDFUNCTION;
    ULARGE_INTEGER reached{};
    HRESULT hr = m_spInner->Seek(MakeLarge(innerTarget), STREAM_SEEK_SET, &reached);
    if (SUCCEEDED(hr) && newPos) newPos->QuadPart = reached.QuadPart - m_cbHeader;
    return hr;
}

HRESULT CEntryStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }

HRESULT CEntryStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
    if (!m_spInner) return E_NOINTERFACE;
    return m_spInner->CopyTo(target, cb, pcbRead, pcbWritten);
}

HRESULT CEntryStream::Commit(DWORD flags) {
    if (!m_spInner) return E_NOINTERFACE;
    return m_spInner->Commit(flags);
}

HRESULT CEntryStream::Revert() {
    if (!m_spInner) return E_NOINTERFACE;
    return m_spInner->Revert();
}

HRESULT CEntryStream::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) {
    if (!m_spInner) return E_NOINTERFACE;
    return m_spInner->LockRegion(offset, cb, type);
}

HRESULT CEntryStream::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) {
    if (!m_spInner) return E_NOINTERFACE;
    return m_spInner->UnlockRegion(offset, cb, type);
}

HRESULT CEntryStream::Stat(STATSTG* st, DWORD flag) {
    if (!m_spInner) return E_NOINTERFACE;
    if (!st) return E_POINTER;
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = m_cbData;
    st->mtime = m_ftModified;
    st->reserved = m_dwAttributes;
    if (flag != STATFLAG_DEFAULT) return S_OK;
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((m_cchName + 1) * sizeof(char16_t)));
    st->pwcsName = copy;
    if (!copy) return E_OUTOFMEMORY;
    // The stored name ends at its first zero unit, wherever that is.
    ULONG i = 0;
    for (; i < m_cchName && m_pszName[i] != 0; ++i) copy[i] = m_pszName[i];
    copy[i] = 0;
    return S_OK;
}

HRESULT CEntryStream::Clone(IStream** ppstm) {
    if (!m_spInner) return E_NOINTERFACE;
    if (!ppstm) return E_POINTER;
    *ppstm = nullptr;
    // The clone reads through an inner stream of its own, which starts where ours is: a reader
    // of the clone never moves ours, and cloning does not rewind us. The header is not read
    // again; it cannot have changed in a read-only file, so the clone takes our checked copy.
    IStream* inner = nullptr;
    HRESULT hr = m_spInner->Clone(&inner);
    if (FAILED(hr)) return hr;
    if (!inner) return E_FAIL;
    auto* clone = new (std::nothrow) CEntryStream();
    auto* name = new (std::nothrow) char16_t[m_cchName + 1];
    if (!clone || !name) {
        delete clone;
        delete[] name;
        inner->Release();
        return E_OUTOFMEMORY;
    }
    std::copy(m_pszName, m_pszName + m_cchName + 1, name);
    clone->m_ftModified = m_ftModified;
    clone->m_dwAttributes = m_dwAttributes;
    clone->m_cchName = m_cchName;
    clone->m_pszName = name;
    clone->m_cbData = m_cbData;
    clone->m_cbHeader = m_cbHeader;
    clone->m_spInner = inner;  // the reference Clone handed us
    return clone->QueryInterface(IID_IStream, reinterpret_cast<void**>(ppstm));
}
