#include "cli/walk.h"

#include "storage/entry_stream.h"

namespace cli {

OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element) {
    OpenedEntry o;
    o.openResult = storage->OpenStream(element.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, o.stream.Put());
    if (FAILED(o.openResult)) {
        o.why = "cannot open: " + Describe(o.openResult);
        return o;
    }
    if (FAILED(CEntryStream::Open(o.stream.Get(), o.entry.Put()))) {
        CEntryStream::Diagnose(o.stream.Get(), &o.why);
        return o;
    }
    HRESULT hr = o.entry->Stat(&o.stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        o.entry.Reset();
        o.why = "cannot read the entry: " + Describe(hr);
        return o;
    }
    // Stat ends the name at its first zero unit, which would turn "..\0x" into ".." and "a\0b"
    // into a sound "a". What gets restored is judged on every stored unit.
    o.name = static_cast<const CEntryStream*>(o.entry.Get())->StoredName();
    return o;
}

}  // namespace cli
