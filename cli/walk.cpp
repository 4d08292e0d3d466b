#include "cli/walk.h"

#include "compound/compound.h"
#include "storage/entry_stream.h"

namespace cli {


namespace {
// Statistics and the name in full of an opened entry; false (with `why`) when they cannot be had.
bool Describe(IStream* entry, STATSTG& st, std::u16string& name, std::string& why) {
    HRESULT hr = entry->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) {
        why = "the entry's statistics cannot be read: " + cli::Describe(hr);
        return false;
    }
    // Stat ends the name at its first zero unit, which would turn "..\0x" into ".." and "a\0b"
    // into a sound "a". What gets restored is judged on every stored unit.
    name = static_cast<const CEntryStream*>(entry)->StoredName();
    return true;
}

// The backup entry over a stream just opened (`o.stream`).
void OpenEntryOver(OpenedEntry& o) {
    if (FAILED(CEntryStream::Open(o.stream.Get(), o.entry.Put()))) {
        CEntryStream::Diagnose(o.stream.Get(), &o.why);
        // Sound but for the time: worth saying that --salvage would restore it.
        if (SUCCEEDED(CEntryStream::OpenIgnoringTime(o.stream.Get(), o.timeless.Put()))) {
            std::string why;
            if (!Describe(o.timeless.Get(), o.stat, o.name, why)) o.timeless.Reset();
        }
        return;
    }
    if (!Describe(o.entry.Get(), o.stat, o.name, o.why)) o.entry.Reset();
}
}  // namespace

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element) {
    OpenedEntry o;
    o.openResult = OpenChildStream(storage, element, o.stream);
    if (FAILED(o.openResult)) {
        o.why = OpenFailure(storage, element, false, o.openResult);
        return o;
    }
    OpenEntryOver(o);
    return o;
}

namespace {
OpenedEntry OpenEntryWith(HRESULT openResult, ComPtr<IStream> stream) {
    OpenedEntry o;
    o.openResult = openResult;
    o.stream = std::move(stream);
    if (FAILED(o.openResult)) {
        o.why = "the stream cannot be opened: " + cli::Describe(o.openResult);
        return o;
    }
    OpenEntryOver(o);
    return o;
}
}  // namespace

OpenedEntry OpenEntry(const Element& e) {
    ComPtr<IStream> stream;
    const HRESULT hr = e.OpenStream(stream);
    return OpenEntryWith(hr, std::move(stream));
}

OpenedEntry OpenEntry(IStorage* from, uint32_t entry) {
    ComPtr<IStream> stream;
    const HRESULT hr = cfb::OpenEntryStream(from, entry, STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Put());
    return OpenEntryWith(hr, std::move(stream));
}

}  // namespace cli
