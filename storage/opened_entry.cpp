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

OpenedEntry OpenEntryWith(HRESULT openResult, ComPtr<IStream> stream, const Describer& describe) {
    OpenedEntry o;
    o.openResult = openResult;
    o.stream = std::move(stream);
    if (FAILED(o.openResult)) {
        o.why = "the stream cannot be opened: " + Say(describe, o.openResult);
        return o;
    }
    OpenEntryOver(o, describe);
    return o;
}

}  // namespace

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element, const OpenFailure& failure, const Describer& describe) {
    OpenedEntry o;
    o.openResult = OpenNamedStream(storage, element, o.stream);
    if (FAILED(o.openResult)) {
        o.why = failure ? failure(storage, element, false, o.openResult) : "the stream cannot be opened: " + Say(describe, o.openResult);
        return o;
    }
    OpenEntryOver(o, describe);
    return o;
}

OpenedEntry OpenEntry(const Element& e, const Describer& describe) {
    ComPtr<IStream> stream;
    const HRESULT hr = e.OpenStream(stream);
    return OpenEntryWith(hr, std::move(stream), describe);
}

OpenedEntry OpenEntry(IStorage* from, uint32_t entry, const Describer& describe) {
    ComPtr<IStream> stream;
    const HRESULT hr = cfb::OpenEntryStream(from, entry, STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Put());
    return OpenEntryWith(hr, std::move(stream), describe);
}

}  // namespace storage
