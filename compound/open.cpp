/*
 * Opens a compound file for reading and answers questions about its elements that the storage and
 * stream interfaces have no call for. An open runs from StgOpenStorage through OpenStorageFile to
 * OpenRoot, which has Document::Open load the file and wraps entry 0 in a CStorage. The other
 * functions take an interface pointer, cast it back to one of our own classes to reach the shared
 * Document and an entry number, and refuse objects of another implementation. An enumerator stands
 * for the element it listed last, so calls that need that element fail until Next has handed one
 * out.
 */
#include <memory>

#include "compound/compound.h"
#include "compound/format.h"
#include "compound/no_throw.h"
#include "compound/objects.h"
#include "platform/text.h"

namespace cfb {

namespace {
HRESULT OpenRoot(const std::string& path, DWORD grfMode, IStorage** out, std::string& why) {
    // The access bits hold 0, 1 or 2; 3 is no mode at all. It is tested first because the next
    // test would catch it too and report denied access instead of a bad flag.
    if ((grfMode & 3) == 3) {
        why = "invalid access mode";
        return STG_E_INVALIDFLAG;
    }
    if ((grfMode & 3) != STGM_READ || (grfMode & (STGM_CREATE | STGM_CONVERT | STGM_DELETEONRELEASE))) {
        why = "storage files are opened for reading only";
        return STG_E_ACCESSDENIED;
    }
    // The sharing mode is one value in these three bits, not a set of flags, so it is compared
    // whole. Zero, meaning none was given, passes.
    const DWORD share = grfMode & 0x70;
    if (share != 0 && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE && share != STGM_SHARE_DENY_READ &&
        share != STGM_SHARE_DENY_NONE) {
        why = "invalid sharing mode";
        return STG_E_INVALIDFLAG;
    }
    std::shared_ptr<Document> doc;
    HRESULT hr = Document::Open(path, doc, why);
    if (FAILED(hr)) return hr;
    auto* root = new CStorage(doc, 0, grfMode, platform::ToWide(path));
    return root->QueryInterface(IID_IStorage, reinterpret_cast<void**>(out));
}
}  // namespace

std::string OpenFailureText(HRESULT hr, const std::string& why) {
    // For these three codes `why` already says everything and stands alone. Any other code puts a
    // general text in front, so STG_E_FILEALREADYEXISTS with "bad header" reads "not a compound
    // file: bad header".
    if (hr == STG_E_FILENOTFOUND || hr == STG_E_ACCESSDENIED || hr == STG_E_READFAULT) return why.empty() ? StatusText(hr) : why;
    return std::string(hr == STG_E_FILEALREADYEXISTS ? "not a compound file" : StatusText(hr)) + (why.empty() ? "" : ": " + why);
}

HRESULT OpenStorageFile(const std::string& path, DWORD grfMode, IStorage** out, std::string* why) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::string ignored;
    std::string& w = why ? *why : ignored;
    const HRESULT hr = NoThrow([&] { return OpenRoot(path, grfMode, out, w); });
    // Storing this text may need memory too, so it runs under NoThrow as well. Its result is
    // dropped, and the caller still gets the code of the open.
    if (hr == E_OUTOFMEMORY) NoThrow([&] { w = "out of memory"; return S_OK; });
    return hr;
}

HRESULT CheckStorageFile(IStorage* root, std::vector<FileProblem>& problems, bool readStreams) {
    // Any storage of the file will do, since only its Document is used. A null pointer casts to
    // null and is refused like a foreign object.
    auto* ours = dynamic_cast<CStorage*>(root);
    if (!ours) return E_INVALIDARG;
    return NoThrow([&]() -> HRESULT {
        // Problems are added after those already in the list, which is not cleared first.
        for (FileProblem& p : ours->Doc()->Check(readStreams)) problems.push_back(std::move(p));
        return S_OK;
    });
}

HRESULT ListOrphans(IStorage* root, std::vector<OrphanEntry>& orphans) {
    auto* ours = dynamic_cast<CStorage*>(root);
    if (!ours) return E_INVALIDARG;
    return NoThrow([&]() -> HRESULT {
        const Document& doc = *ours->Doc();
        for (Document::Orphan& o : doc.Orphans()) {
            const DirEntry& e = doc.Entry(o.id);
            // Whatever is not a stream is listed as a storage, with size 0 in place of the entry's
            // size field.
            const bool storage = e.type != kTypeStream;
            orphans.push_back({o.id, std::u16string(doc.StoredName(e)), storage, storage ? 0 : e.size, std::move(o.problem)});
        }
        return S_OK;
    });
}

HRESULT GetStreamExtents(IStream* stream, uint64_t pos, uint64_t count, int* fd, std::vector<FileExtent>& extents,
                         bool small) {
    auto* ours = dynamic_cast<CStream*>(stream);
    if (!ours || !fd) return E_NOINTERFACE;
    const StreamState& s = ours->State();
    const bool mini = s.doc->IsMini(s.doc->Entry(s.id));
    if (mini && !small) return E_NOINTERFACE;
    const uint64_t size = ours->Size();
    // The range is cut to the stream before `pos + count` is formed, so the sum cannot overflow.
    // With size 1000, pos 900 and count 500 leave 100 bytes; pos 2000 becomes 1000 with count 0,
    // which succeeds with no data to place.
    if (pos > size) pos = size;
    if (count > size - pos) count = size - pos;
    if (pos + count > s.own) return STG_E_DOCFILECORRUPT;  // runs into sectors of another element
    return NoThrow([&]() -> HRESULT {
        // Extents are gathered in a local list first, so a failure in the mini stream leaves the
        // caller's list and `fd` as they were.
        std::vector<Document::Extent> ext;
        if (!mini) s.doc->FileExtents(s.chain, pos, count, ext);
        else if (!s.doc->MiniFileExtents(s.chain, pos, count, ext)) return STG_E_DOCFILECORRUPT;
        for (const auto& e : ext) extents.push_back({e.fileOffset, e.length});
        *fd = s.doc->Source().Fd();
        return S_OK;
    });
}

namespace {
// The document and entry behind one of our objects; null when it is not ours.
const std::shared_ptr<Document>* SharedDocumentOf(IUnknown* element, uint32_t* id) {
    // The result points at the shared_ptr inside the element, so it is good only while the element
    // lives. `id` is written only when a document is found.
    if (!element) return nullptr;
    if (auto* s = dynamic_cast<CStorage*>(element)) {
        *id = s->Id();
        return &s->Doc();
    }
    if (auto* s = dynamic_cast<CStream*>(element)) {
        *id = s->State().id;
        return &s->State().doc;
    }
    if (auto* e = dynamic_cast<CEnumElements*>(element)) {
        *id = e->LastListed();
        return &e->Doc();
    }
    return nullptr;
}
const Document* DocumentOf(IUnknown* element, uint32_t* id) {
    const std::shared_ptr<Document>* doc = SharedDocumentOf(element, id);
    return doc ? doc->get() : nullptr;
}
}  // namespace

HRESULT GetEntryIndex(IUnknown* element, uint32_t& entry) {
    uint32_t id = 0;
    const Document* doc = DocumentOf(element, &id);
    if (!doc) return E_NOINTERFACE;
    // An enumerator with nothing listed yields NOSTREAM, which this range test turns away.
    if (id >= doc->EntryCount()) return STG_E_INVALIDFUNCTION;
    entry = id;
    return S_OK;
}

HRESULT GetStreamPlace(IUnknown* from, uint32_t entry, uint64_t& place) {
    uint32_t ignored = 0;
    const Document* doc = DocumentOf(from, &ignored);
    if (!doc) return E_NOINTERFACE;
    if (entry >= doc->EntryCount() || doc->Entry(entry).type != kTypeStream) return STG_E_FILENOTFOUND;
    const DirEntry& e = doc->Entry(entry);
    // Mini sectors and ordinary sectors are numbered separately, so bit 32 keeps them apart: start
    // sector 5 gives 5 for a mini stream and 0x100000005 for an ordinary one.
    place = (doc->IsMini(e) ? 0 : uint64_t{1} << 32) | e.startSector;
    return S_OK;
}

HRESULT ClaimEntryStream(IUnknown* from, uint32_t entry, uint64_t& place) {
    return NoThrow([&]() -> HRESULT {
        uint32_t ignored = 0;
        const Document* doc = DocumentOf(from, &ignored);
        if (!doc) return E_NOINTERFACE;
        if (entry >= doc->EntryCount() || doc->Entry(entry).type != kTypeStream) return STG_E_FILENOTFOUND;
        // The chain and its byte count are dropped; only the claim matters here. `place` is set
        // only once the claim has succeeded.
        Chain chain;
        uint64_t own = 0;
        const HRESULT hr = ClaimStreamChain(*doc, entry, chain, own);
        if (FAILED(hr)) return hr;
        return GetStreamPlace(from, entry, place);
    });
}

namespace {

// An element of the file behind `from`, opened by its entry number with `open` (OpenStorageEntry
// or OpenStreamEntry).
template <typename Element, typename Open>
HRESULT OpenByEntry(IUnknown* from, uint32_t entry, DWORD grfMode, Element** out, Open open) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    uint32_t ignored = 0;
    const std::shared_ptr<Document>* doc = SharedDocumentOf(from, &ignored);
    if (!doc) return E_NOINTERFACE;
    // The shared_ptr itself is passed on, so that the new object can keep the Document alive after
    // `from` is released.
    return open(*doc, entry, grfMode, out);
}

// The element `elements` returned last, opened through its entry.
template <typename Element, typename Open>
HRESULT OpenListed(IEnumSTATSTG* elements, DWORD grfMode, Element** out, Open open) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    uint32_t entry = 0;
    HRESULT hr = GetEntryIndex(elements, entry);
    if (FAILED(hr)) return hr;
    // Going by number involves no name lookup, so elements with equal names stay distinct.
    return OpenByEntry(elements, entry, grfMode, out, open);
}

}  // namespace

HRESULT OpenEntryStorage(IUnknown* from, uint32_t entry, DWORD grfMode, IStorage** out) {
    return OpenByEntry(from, entry, grfMode, out, OpenStorageEntry);
}

HRESULT OpenEntryStream(IUnknown* from, uint32_t entry, DWORD grfMode, IStream** out) {
    return OpenByEntry(from, entry, grfMode, out, OpenStreamEntry);
}

HRESULT OpenSalvageStream(IUnknown* from, uint32_t entry, DWORD grfMode, IStream** out) {
    return OpenByEntry(from, entry, grfMode, out, OpenSalvageStreamEntry);
}

HRESULT GetStreamReach(IStream* stream, StreamReach& reach) {
    auto* ours = dynamic_cast<CStream*>(stream);
    if (!ours) return E_NOINTERFACE;
    return NoThrow([&]() -> HRESULT {
        const StreamState& s = ours->State();
        // A salvaged stream carries its reach from the open, and its `own` already means readable
        // bytes, so ReachOf is asked only for the others.
        const Document::Reach r = s.salvage ? s.reach : s.doc->ReachOf(s.id, s.chain, s.own);
        reach.size = ours->Size();
        reach.readable = r.readable;
        reach.fileEnds = r.fileEnds;
        reach.why = r.why;
        return S_OK;
    });
}

HRESULT GetStreamFault(IUnknown* from, uint32_t entry, std::string& why) {
    uint32_t ignored = 0;
    const Document* doc = DocumentOf(from, &ignored);
    if (!doc) return E_NOINTERFACE;
    if (entry >= doc->EntryCount() || doc->Entry(entry).type != kTypeStream) return STG_E_FILENOTFOUND;
    return NoThrow([&]() -> HRESULT {
        // S_OK says only that the entry is a stream and was examined; the finding itself is in
        // `why`.
        why = doc->StreamFault(entry);
        return S_OK;
    });
}

HRESULT OpenLastListedStorage(IEnumSTATSTG* elements, DWORD grfMode, IStorage** out) {
    return OpenListed(elements, grfMode, out, OpenStorageEntry);
}

HRESULT OpenLastListedStream(IEnumSTATSTG* elements, DWORD grfMode, IStream** out) {
    return OpenListed(elements, grfMode, out, OpenStreamEntry);
}

HRESULT FindChildEntry(IStorage* storage, std::u16string_view name, uint32_t& entry) {
    return NoThrow([&]() -> HRESULT {
        auto* s = dynamic_cast<CStorage*>(storage);
        if (!s) return E_NOINTERFACE;
        // A name of exactly kMaxNameUnits still passes.
        if (name.size() > kMaxNameUnits) return STG_E_INVALIDNAME;
        const uint32_t id = s->Doc()->FindStoredChild(s->Id(), name);
        if (id == NOSTREAM) return STG_E_FILENOTFOUND;
        entry = id;
        return S_OK;
    });
}

HRESULT GetStoredName(IUnknown* element, std::u16string& name) {
    uint32_t id = 0;
    const Document* doc = DocumentOf(element, &id);
    if (!doc) return E_NOINTERFACE;
    if (id >= doc->EntryCount()) return STG_E_INVALIDFUNCTION;
    return NoThrow([&]() -> HRESULT {
        name = doc->StoredName(doc->Entry(id));
        return S_OK;
    });
}

HRESULT GetFileIdentity(IUnknown* element, dev_t& dev, ino_t& ino) {
    uint32_t id = 0;
    const Document* doc = DocumentOf(element, &id);
    if (!doc) return E_NOINTERFACE;
    // Both numbers were taken from the open descriptor, so they hold even if the path has since
    // come to name another file. The entry number plays no part, and an enumerator that has listed
    // nothing works too.
    dev = doc->Source().Device();
    ino = doc->Source().Inode();
    return S_OK;
}

HRESULT GetFileDescriptor(IUnknown* element, int& fd) {
    uint32_t id = 0;
    const Document* doc = DocumentOf(element, &id);
    if (!doc) return E_NOINTERFACE;
    // The descriptor is lent: FileSource closes it when destroyed, so the caller must not, and
    // must keep an object of the file open while using it. Its file position is not to be relied
    // on, since DataBytes moves it with lseek; ReadAt uses pread for its own offsets.
    fd = doc->Source().Fd();
    return S_OK;
}

}  // namespace cfb

HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                       IStorage** ppstgOpen) {
    (void)pstgPriority;
    (void)snbExclude;
    if (!ppstgOpen) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (!pwcsName) return STG_E_INVALIDNAME;
    if (reserved) return STG_E_INVALIDPARAMETER;
    // The path is converted before OpenStorageFile is entered, outside that function's own
    // NoThrow, hence the second one here.
    return cfb::NoThrow([&] { return cfb::OpenStorageFile(platform::ToNarrow(pwcsName), grfMode, ppstgOpen, nullptr); });
}
