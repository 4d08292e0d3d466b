#include "compound/objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "compound/format.h"
#include "compound/no_throw.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace cfb {

namespace {

bool WantsWrite(DWORD mode) {
    return (mode & 3) != STGM_READ || (mode & (STGM_CREATE | STGM_CONVERT | STGM_DELETEONRELEASE)) != 0;
}

void FillElementStat(const Document& doc, const DirEntry& e, STATSTG& st) {
    const EntryExtra& extra = doc.Extra(e);
    st.type = e.type == kTypeStream ? STGTY_STREAM : STGTY_STORAGE;
    st.cbSize.QuadPart = e.type == kTypeStream ? e.size : 0;
    st.mtime = U64ToFileTime(e.mtime);
    st.ctime = U64ToFileTime(extra.ctime);
    st.clsid = extra.clsid;
    st.grfStateBits = extra.stateBits;
}

}  // namespace

OLECHAR* TaskMemName(std::u16string_view name) {
    auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (!p) return nullptr;
    std::copy(name.begin(), name.end(), p);
    p[name.size()] = 0;
    return p;
}

// ---- CStorage ----

CStorage::CStorage(std::shared_ptr<Document> doc, uint32_t id, DWORD mode, std::u16string rootName)
    : m_doc(std::move(doc)), m_id(id), m_mode(mode), m_rootName(std::move(rootName)) {}

HRESULT CStorage::CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream** ppstm) {
    if (ppstm) *ppstm = nullptr;
    return STG_E_ACCESSDENIED;
}
HRESULT CStorage::CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage** ppstg) {
    if (ppstg) *ppstg = nullptr;
    return STG_E_ACCESSDENIED;
}
HRESULT CStorage::CopyTo(DWORD, const IID*, SNB, IStorage*) { return E_NOTIMPL; }
HRESULT CStorage::MoveElementTo(LPCOLESTR, IStorage*, LPCOLESTR, DWORD) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::Commit(DWORD) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::Revert() { return E_NOTIMPL; }
HRESULT CStorage::DestroyElement(LPCOLESTR) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::RenameElement(LPCOLESTR, LPCOLESTR) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::SetElementTimes(LPCOLESTR, const FILETIME*, const FILETIME*, const FILETIME*) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::SetClass(REFCLSID) { return STG_E_ACCESSDENIED; }
HRESULT CStorage::SetStateBits(DWORD, DWORD) { return STG_E_ACCESSDENIED; }

namespace {
HRESULT CheckChildMode(DWORD grfMode) {
    if (WantsWrite(grfMode)) return STG_E_ACCESSDENIED;
    // Elements inside a file opened directly are asked for with exclusive use, as the platform's
    // service wants them. Nothing here writes, so nothing can conflict: an element already open
    // opens again, as an object of its own with its own position, and a list never loses an
    // entry because a copy of it is still held elsewhere.
    if ((grfMode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
    return S_OK;
}
}  // namespace

HRESULT OpenStorageEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStorage** out) {
    return NoThrow([&]() -> HRESULT {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        HRESULT hr = CheckChildMode(grfMode);
        if (FAILED(hr)) return hr;
        if (id >= doc->EntryCount() || doc->Entry(id).type != kTypeStorage) return STG_E_FILENOTFOUND;
        auto* s = new CStorage(doc, id, grfMode, {});
        return s->QueryInterface(IID_IStorage, reinterpret_cast<void**>(out));
    });
}

namespace {
// Opens entry `id` as a stream whose chain `chain` gives (STG_E_DOCFILECORRUPT and the like when
// it refuses it): what an open and a salvage share.
template <typename ChainOf>
HRESULT OpenStreamWith(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStream** out, ChainOf chain) {
    return NoThrow([&]() -> HRESULT {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        HRESULT hr = CheckChildMode(grfMode);
        if (FAILED(hr)) return hr;
        if (id >= doc->EntryCount() || doc->Entry(id).type != kTypeStream) return STG_E_FILENOTFOUND;
        auto state = std::make_shared<StreamState>();
        state->doc = doc;
        state->id = id;
        state->mode = grfMode;
        if (FAILED(hr = chain(*state))) return hr;
        auto* s = new CStream(std::move(state));
        return s->QueryInterface(IID_IStream, reinterpret_cast<void**>(out));
    });
}
}  // namespace

HRESULT ClaimStreamChain(const Document& doc, uint32_t id, Chain& chain, uint64_t& own) {
    std::string why;
    HRESULT hr = doc.StreamChain(id, chain, why);
    if (FAILED(hr)) return hr;
    // A sector read through another element in this open of the file would hand out that
    // element's data as this one's: the stream is read up to where its chain runs into sectors
    // that are not its own, and one that has none of its own does not open.
    uint32_t shared = 0;
    hr = doc.ClaimChain(id, chain, own, shared);
    return FAILED(hr) && own == 0 ? hr : S_OK;
}

HRESULT OpenStreamEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStream** out) {
    return OpenStreamWith(doc, id, grfMode, out, [&](StreamState& state) {
        HRESULT hr = ClaimStreamChain(*doc, id, state.chain, state.own);
        if (FAILED(hr)) return hr;
        const DirEntry& e = doc->Entry(id);
        state.onePiece = doc->OnePieceAt(e, state.chain, std::min(state.own, e.size));
        return S_OK;
    });
}

HRESULT OpenSalvageStreamEntry(const std::shared_ptr<Document>& doc, uint32_t id, DWORD grfMode, IStream** out) {
    return OpenStreamWith(doc, id, grfMode, out, [&](StreamState& state) {
        state.salvage = true;
        uint64_t own = 0;
        doc->SalvageChain(id, state.chain, own, state.reach);
        state.own = state.reach.readable;
        return S_OK;
    });
}

HRESULT CStorage::OpenChild(LPCOLESTR name, DWORD grfMode, uint8_t type, uint32_t& id) {
    if (!name) return STG_E_INVALIDNAME;
    if (HRESULT hr = CheckChildMode(grfMode); FAILED(hr)) return hr;
    const std::size_t len = platform::WideLength(name);
    if (len > kMaxNameUnits) return STG_E_INVALIDNAME;
    std::size_t hint = m_lookupHint.load(std::memory_order_relaxed);
    id = m_doc->FindChild(m_id, std::u16string_view(name, len), hint);
    m_lookupHint.store(hint, std::memory_order_relaxed);
    if (id == NOSTREAM || m_doc->Entry(id).type != type) return STG_E_FILENOTFOUND;
    return S_OK;
}

HRESULT CStorage::OpenStream(LPCOLESTR pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2, IStream** ppstm) {
    return NoThrow([&]() -> HRESULT {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        uint32_t id = 0;
        HRESULT hr = OpenChild(pwcsName, grfMode, kTypeStream, id);
        if (FAILED(hr)) return hr;
        return OpenStreamEntry(m_doc, id, grfMode, ppstm);
    });
}

HRESULT CStorage::OpenStorage(LPCOLESTR pwcsName, IStorage*, DWORD grfMode, SNB, DWORD reserved, IStorage** ppstg) {
    return NoThrow([&]() -> HRESULT {
        if (!ppstg) return STG_E_INVALIDPOINTER;
        *ppstg = nullptr;
        if (reserved) return STG_E_INVALIDPARAMETER;
        uint32_t id = 0;
        HRESULT hr = OpenChild(pwcsName, grfMode, kTypeStorage, id);
        if (FAILED(hr)) return hr;
        return OpenStorageEntry(m_doc, id, grfMode, ppstg);
    });
}

HRESULT CStorage::EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** ppenum) {
    return NoThrow([&]() -> HRESULT {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        *ppenum = nullptr;
        auto* e = new CEnumElements(m_doc, m_id, 0);
        return e->QueryInterface(IID_IEnumSTATSTG, reinterpret_cast<void**>(ppenum));
    });
}

HRESULT CStorage::Stat(STATSTG* st, DWORD flag) {
    if (!st) return STG_E_INVALIDPOINTER;
    if (flag > STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::memset(st, 0, sizeof *st);
    FillElementStat(*m_doc, m_doc->Entry(m_id), *st);
    st->type = STGTY_STORAGE;
    st->grfMode = m_mode;
    if (flag == STATFLAG_DEFAULT) {
        // The root is known by the path it was opened with, as the platform's service does.
        st->pwcsName = TaskMemName(m_id == 0 ? std::u16string_view(m_rootName) : m_doc->Name(m_id));
        if (!st->pwcsName) return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---- CEnumElements ----

HRESULT CEnumElements::Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt) return STG_E_INVALIDPOINTER;
    if (!pceltFetched && celt != 1) return STG_E_INVALIDPARAMETER;
    const auto kids = m_doc->Children(m_storage);
    ULONG fetched = 0;
    while (fetched < celt && m_pos < kids.size()) {
        // Children are listed in name order, which is seldom the order of the directory: without
        // a look ahead, every element costs a wait on memory for its entry, its name and the
        // first link of its chain. The entry two ahead is fetched now, and for the next one, whose
        // entry the last call fetched, its name and where its chain starts.
        if (m_pos + 2 < kids.size()) __builtin_prefetch(&m_doc->Entry(kids[m_pos + 2]));
        if (m_pos + 1 < kids.size()) m_doc->Prefetch(kids[m_pos + 1]);
        const DirEntry& e = m_doc->Entry(kids[m_pos]);
        STATSTG& st = rgelt[fetched];
        std::memset(&st, 0, sizeof st);
        FillElementStat(*m_doc, e, st);
        st.pwcsName = TaskMemName(m_doc->Name(e));
        if (!st.pwcsName) {
            for (ULONG i = 0; i < fetched; ++i) {
                CoTaskMemFree(rgelt[i].pwcsName);
                rgelt[i].pwcsName = nullptr;
            }
            m_pos -= fetched;
            return E_OUTOFMEMORY;
        }
        ++fetched;
        ++m_pos;
    }
    if (fetched > 0) m_last = kids[m_pos - 1];
    if (pceltFetched) *pceltFetched = fetched;
    if (fetched == celt) return S_OK;
    // The sound elements of a damaged list have all been given; say so instead of a quiet end.
    if (fetched == 0 && m_doc->TreeDamaged(m_storage)) return STG_E_DOCFILECORRUPT;
    return S_FALSE;
}

HRESULT CEnumElements::Skip(ULONG celt) {
    const std::size_t total = m_doc->Children(m_storage).size();
    const std::size_t left = total - std::min(m_pos, total);
    m_pos += std::min<std::size_t>(celt, left);
    m_last = NOSTREAM;
    return celt <= left ? S_OK : S_FALSE;
}

HRESULT CEnumElements::Reset() {
    m_pos = 0;
    m_last = NOSTREAM;
    return S_OK;
}

HRESULT CEnumElements::Clone(IEnumSTATSTG** ppenum) {
    return NoThrow([&]() -> HRESULT {
        if (!ppenum) return STG_E_INVALIDPOINTER;
        *ppenum = nullptr;
        auto* e = new CEnumElements(m_doc, m_storage, m_pos);
        e->m_last = m_last;
        return e->QueryInterface(IID_IEnumSTATSTG, reinterpret_cast<void**>(ppenum));
    });
}

// ---- CStream ----

HRESULT CStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    // The common case of a large stream read in small pieces: the read-ahead holds the bytes, and
    // more after them, so the read ends inside the stream and what it owns, and nothing else needs
    // a look.
    const uint64_t into = m_pos - m_aheadPos;  // past m_aheadLen (wrapped) when m_pos is before it
    if (pv && into < m_aheadLen && m_aheadLen - into > cb) {
        std::memcpy(pv, m_ahead.get() + into, cb);
        m_pos += cb;
        m_inOrder += cb;
        if (pcbRead) *pcbRead = cb;
        return S_OK;
    }
    return NoThrow([&]() -> HRESULT {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        const uint64_t size = Size();
        const ULONG n = m_pos >= size ? 0 : static_cast<ULONG>(std::min<uint64_t>(cb, size - m_pos));
        if (n > 0) {
            const StreamState& s = *m_state;
            if (m_pos + n > s.own) return STG_E_DOCFILECORRUPT;
            HRESULT hr = S_FALSE;
            // A small stream in one piece of the file is read from there; a large one goes by
            // its read-ahead.
            if (s.onePiece != Document::kNotInOnePiece && size < kAheadMinSize) hr = s.doc->ReadFile(s.onePiece + m_pos, pv, n);
            else hr = ReadAhead(pv, n);
            if (hr == S_FALSE) hr = s.doc->ReadStream(s.doc->Entry(s.id), s.chain, m_pos, pv, n, m_hint, &m_miniHint);
            if (FAILED(hr)) return hr;
            m_pos += n;
            m_inOrder += n;
            if (m_pos >= size) {
                m_ahead.reset();
                m_aheadLen = 0;
            }
        }
        if (pcbRead) *pcbRead = n;
        return S_OK;
    });
}

// S_OK when the n bytes at the position came from the read-ahead; S_FALSE when this read is not
// one for it (or the file gave less than asked), and goes the common way, which also tells the
// errors apart.
HRESULT CStream::ReadAhead(void* pv, ULONG n) {
    if (m_aheadLen != 0 && m_pos >= m_aheadPos && m_pos - m_aheadPos + n <= m_aheadLen) {
        std::memcpy(pv, m_ahead.get() + (m_pos - m_aheadPos), n);
        return S_OK;
    }
    const StreamState& s = *m_state;
    const uint64_t size = Size();
    if (m_inOrder < kAheadAfter || n >= kAheadBytes / 4 || size < kAheadMinSize || s.doc->IsMini(s.doc->Entry(s.id)))
        return S_FALSE;
    if (!m_ahead) {
        m_ahead.reset(new (std::nothrow) uint8_t[kAheadBytes]);
        if (!m_ahead) return S_FALSE;
    }
    m_aheadLen = 0;
    // A short run (a fragmented chain) is left to the block cache, which reads around it.
    const auto room = static_cast<std::size_t>(std::min<uint64_t>({kAheadBytes, s.own - m_pos, size - m_pos}));
    const int64_t got = s.doc->ReadRun(s.chain, m_pos, m_ahead.get(), room, std::min(room, kAheadBytes / 4), m_hint);
    if (got < static_cast<int64_t>(n)) return S_FALSE;
    m_aheadPos = m_pos;
    m_aheadLen = static_cast<std::size_t>(got);
    std::memcpy(pv, m_ahead.get(), n);
    return S_OK;
}

HRESULT CStream::Write(const void*, ULONG, ULONG* pcbWritten) {
    if (pcbWritten) *pcbWritten = 0;
    return STG_E_ACCESSDENIED;
}

HRESULT CStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) {
    int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<int64_t>(m_pos); break;
    case STREAM_SEEK_END: base = static_cast<int64_t>(Size()); break;
    default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    if (static_cast<uint64_t>(target) != m_pos) m_inOrder = 0;
    m_pos = static_cast<uint64_t>(target);
    if (newPos) newPos->QuadPart = m_pos;
    return S_OK;
}

HRESULT CStream::SetSize(ULARGE_INTEGER) { return STG_E_ACCESSDENIED; }

HRESULT CStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
    return NoThrow([&]() -> HRESULT {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!target) return STG_E_INVALIDPOINTER;
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t left = cb.QuadPart, readTotal = 0, writtenTotal = 0;
        HRESULT hr = S_OK;
        while (left > 0) {
            ULONG got = 0;
            hr = Read(buf.data(), static_cast<ULONG>(std::min<uint64_t>(left, buf.size())), &got);
            if (FAILED(hr) || got == 0) break;
            readTotal += got;
            ULONG put = 0;
            hr = target->Write(buf.data(), got, &put);
            writtenTotal += put;
            if (FAILED(hr)) break;
            if (put < got) {
                hr = STG_E_WRITEFAULT;  // a target that takes less than it is given cannot go on
                break;
            }
            left -= got;
        }
        if (pcbRead) pcbRead->QuadPart = readTotal;
        if (pcbWritten) pcbWritten->QuadPart = writtenTotal;
        return FAILED(hr) ? hr : S_OK;
    });
}

HRESULT CStream::Commit(DWORD) { return STG_E_ACCESSDENIED; }
HRESULT CStream::Revert() { return S_OK; }
HRESULT CStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }
HRESULT CStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT CStream::Stat(STATSTG* st, DWORD flag) {
    if (!st) return STG_E_INVALIDPOINTER;
    if (flag > STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::memset(st, 0, sizeof *st);
    const DirEntry& e = m_state->doc->Entry(m_state->id);
    FillElementStat(*m_state->doc, e, *st);
    st->clsid = CLSID{};
    st->grfMode = m_state->mode;
    if (flag == STATFLAG_DEFAULT) {
        st->pwcsName = TaskMemName(m_state->doc->Name(e));
        if (!st->pwcsName) return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CStream::Clone(IStream** ppstm) {
    return NoThrow([&]() -> HRESULT {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        auto* c = new CStream(m_state);
        c->m_pos = m_pos;
        return c->QueryInterface(IID_IStream, reinterpret_cast<void**>(ppstm));
    });
}

}  // namespace cfb
