#include "storage/opened_entry.h"

#include <algorithm>

#include "compound/compound.h"
#include "storage/entry_stream.h"
#include "storage/open_listed.h"

namespace storage {

namespace {

std::string Say(const Describer& describe, HRESULT hr) { return describe ? describe(hr) : std::string(StatusText(hr)); }

// Statistics and the name in full of an opened entry; false (with `why`) when they cannot be had.
bool DescribeEntry(IStream* entry, STATSTG& st, std::u16string& name, std::string& why, const Describer& describe) {
    HRESULT hr = entry->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) {
        why = "the entry's statistics cannot be read: " + Say(describe, hr);
        return false;
    }
    // Stat ends the name at its first zero unit, which would turn "..\0x" into ".." and "a\0b"
    // into a sound "a". What gets restored is judged on every stored unit.
    name = static_cast<const CEntryStream*>(entry)->StoredName();
    return true;
}

// Why the bytes where an entry header would be cannot be read (a file cut short while it is
// read, a failing disk), or S_OK when they can. A header that was never read is no proof that
// the stream is not a backup entry.
HRESULT HeaderReadFailure(IStream* stream) {
    STATSTG st{};
    HRESULT hr = stream->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    LARGE_INTEGER zero{};
    if (FAILED(hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return hr;
    uint64_t left = std::min<uint64_t>(st.cbSize.QuadPart, CEntryStream::kFixedHeaderSize + 2 * CEntryStream::kMaxNameLength);
    char buf[CEntryStream::kFixedHeaderSize + 2 * CEntryStream::kMaxNameLength];
    while (left > 0) {
        ULONG got = 0;
        if (FAILED(hr = stream->Read(buf, static_cast<ULONG>(left), &got))) return hr;
        if (got == 0) return STG_E_READFAULT;  // shorter than its size says
        left -= got;
    }
    return S_OK;
}

// The backup entry over a stream just opened (`o.stream`).
void OpenEntryOver(OpenedEntry& o, const Describer& describe) {
    if (FAILED(CEntryStream::Open(o.stream.Get(), o.entry.Put()))) {
        if (const HRESULT hr = HeaderReadFailure(o.stream.Get()); FAILED(hr)) {
            o.openResult = hr;
            o.why = "the stream cannot be read: " + Say(describe, hr);
            return;
        }
        CEntryStream::Diagnose(o.stream.Get(), &o.why);
        // Sound but for the time: worth saying that a salvage would restore it.
        if (SUCCEEDED(CEntryStream::OpenIgnoringTime(o.stream.Get(), o.timeless.Put()))) {
            std::string why;
            if (!DescribeEntry(o.timeless.Get(), o.stat, o.name, why, describe)) o.timeless.Reset();
        }
        return;
    }
    if (!DescribeEntry(o.entry.Get(), o.stat, o.name, o.why, describe)) o.entry.Reset();
}

// `from` and `entry`: the file and entry the stream was opened from, for the words of a refusal.
OpenedEntry OpenEntryWith(HRESULT openResult, ComPtr<IStream> stream, const Describer& describe, IUnknown* from, uint32_t entry) {
    OpenedEntry o;
    o.openResult = openResult;
    o.stream = std::move(stream);
    if (FAILED(o.openResult)) {
        const std::string damage = o.openResult == STG_E_DOCFILECORRUPT && from ? StreamDamage(from, entry) : std::string();
        o.why = "the stream cannot be opened: " + (damage.empty() ? Say(describe, o.openResult) : damage);
        return o;
    }
    OpenEntryOver(o, describe);
    return o;
}

// For a salvage: an entry over the bytes of a damaged stream that can be read. A stream refused
// for damage is opened again for a salvage; one that opened is taken as it is. Nothing changes
// when the stream reads whole, or when its entry header lies in what is lost.
void SalvageEntry(OpenedEntry& o, IUnknown* from, uint32_t entry, const Describer& describe) {
    if (!from) return;
    if (o.openResult == STG_E_DOCFILECORRUPT && !o.stream) {
        OpenedEntry s;
        if (FAILED(cfb::OpenSalvageStream(from, entry, STGM_READ | STGM_SHARE_EXCLUSIVE, s.stream.Put()))) return;
        cfb::StreamReach reach;
        if (FAILED(cfb::GetStreamReach(s.stream.Get(), reach)) || reach.readable < CEntryStream::kFixedHeaderSize) return;
        OpenEntryOver(s, describe);
        if (!s.entry && !s.timeless) return;
        o = std::move(s);
    }
    if (!o.stream || (!o.entry && !o.timeless)) return;
    cfb::StreamReach reach;
    if (FAILED(cfb::GetStreamReach(o.stream.Get(), reach)) || reach.Missing() == 0) return;
    // The entry's header was read whole, so every byte missing is one of its data.
    o.missing = std::min<uint64_t>(reach.Missing(), o.stat.cbSize.QuadPart);
    o.fileEnds = reach.fileEnds;
    o.missingWhy = reach.why;
}

}  // namespace

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element, const OpenFailure& failure, const Describer& describe,
                      bool salvage) {
    OpenedEntry o;
    o.openResult = OpenNamedStream(storage, element, o.stream);
    if (FAILED(o.openResult)) {
        o.why = failure ? failure(storage, element, false, o.openResult) : "the stream cannot be opened: " + Say(describe, o.openResult);
    } else {
        OpenEntryOver(o, describe);
    }
    uint32_t entry = 0;
    if (salvage && SUCCEEDED(cfb::FindChildEntry(storage, element, entry))) SalvageEntry(o, storage, entry, describe);
    return o;
}

OpenedEntry OpenEntry(const Element& e, const Describer& describe, bool salvage) {
    ComPtr<IStream> stream;
    const HRESULT hr = e.OpenStream(stream);
    // The entry is looked up only where a refusal is to be put in words, or a salvage made.
    uint32_t entry = 0;
    const bool known = (FAILED(hr) || salvage) && e.listedBy && SUCCEEDED(cfb::GetEntryIndex(e.listedBy, entry));
    OpenedEntry o = OpenEntryWith(hr, std::move(stream), describe, known ? e.listedBy : nullptr, entry);
    if (salvage) SalvageEntry(o, known ? e.listedBy : nullptr, entry, describe);
    return o;
}

OpenedEntry OpenEntry(IStorage* from, uint32_t entry, const Describer& describe, bool salvage) {
    ComPtr<IStream> stream;
    const HRESULT hr = cfb::OpenEntryStream(from, entry, STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Put());
    OpenedEntry o = OpenEntryWith(hr, std::move(stream), describe, from, entry);
    if (salvage) SalvageEntry(o, from, entry, describe);
    return o;
}

}  // namespace storage
