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
    // Stat ends the name at its first zero unit, which would turn "..\0x" into ".." and "a\0b"
    // into a sound "a". What gets restored must be judged on every stored unit, so read them
    // all again from the header when there are more than Stat gave.
    const auto* es = static_cast<const CEntryStream*>(o.entry.Get());
    const ULONG units = (es->HeaderSize() - CEntryStream::kFixedHeaderSize) / 2;
    if (units > o.name.size()) {
        std::u16string stored(units, u'\0');
        ULONG got = 0;
        if (SUCCEEDED(o.stream->Seek(MakeLarge(CEntryStream::kFixedHeaderSize), STREAM_SEEK_SET, nullptr)) &&
            SUCCEEDED(o.stream->Read(stored.data(), units * 2, &got)) && got == units * 2) {
            o.name = std::move(stored);
        }
        o.entry->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr);
    }
    return o;
}

}  // namespace cli
