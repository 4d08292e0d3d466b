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
    HRESULT hr = o.entry->Stat(&o.stat, STATFLAG_DEFAULT);
    if (FAILED(hr)) {
        o.entry.Reset();
        o.why = "cannot read the entry: " + Describe(hr);
        return o;
    }
    o.name = o.stat.pwcsName;
    CoTaskMemFree(o.stat.pwcsName);
    o.stat.pwcsName = nullptr;
    return o;
}

}  // namespace cli
