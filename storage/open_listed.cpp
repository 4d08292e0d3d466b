/*
 * Opens the children of a folder through their directory entries where the compound reader can,
 * and by name otherwise. E_NOINTERFACE from a cfb call is taken to mean that the object belongs to
 * another implementation. The listed pair then falls back to the name, while the named pair turns
 * to entries only for a name with a zero unit inside.
 */
#include "storage/open_listed.h"

#include "compound/compound.h"

namespace {
constexpr DWORD kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
}  // namespace

HRESULT OpenListedStorage(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, ComPtr<IStorage>& out) {
    HRESULT hr = cfb::OpenLastListedStorage(elements, kChildMode, out.Put());
    // Any other failure is final: a retry by name could open another element that shares it.
    // `parent` is needed only for the fallback.
    if (hr != E_NOINTERFACE) return hr;
    if (!parent) return E_POINTER;
    return parent->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, out.Put());
}

HRESULT OpenListedStream(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, ComPtr<IStream>& out) {
    HRESULT hr = cfb::OpenLastListedStream(elements, kChildMode, out.Put());
    if (hr != E_NOINTERFACE) return hr;
    if (!parent) return E_POINTER;
    return parent->OpenStream(name.c_str(), nullptr, kChildMode, 0, out.Put());
}

namespace {
// The entry of the element `name` of `parent` when the name holds a zero unit; S_FALSE when a
// lookup by name finds it.
HRESULT EntryForName(IStorage* parent, const std::u16string& name, uint32_t& entry) {
    if (!parent) return E_POINTER;
    if (name.find(u'\0') == std::u16string::npos) return S_FALSE;
    const HRESULT hr = cfb::FindChildEntry(parent, name, entry);
    // No fallback here, since c_str() would cut "a\0b" to "a" and open the wrong element.
    return hr == E_NOINTERFACE ? STG_E_INVALIDNAME : hr;
}
}  // namespace

HRESULT OpenNamedStorage(IStorage* parent, const std::u16string& name, ComPtr<IStorage>& out) {
    uint32_t entry = 0;
    const HRESULT hr = EntryForName(parent, name, entry);
    if (hr == S_FALSE) return parent->OpenStorage(name.c_str(), nullptr, kChildMode, nullptr, 0, out.Put());
    if (FAILED(hr)) return hr;
    return cfb::OpenEntryStorage(parent, entry, kChildMode, out.Put());
}

HRESULT OpenNamedStream(IStorage* parent, const std::u16string& name, ComPtr<IStream>& out) {
    uint32_t entry = 0;
    const HRESULT hr = EntryForName(parent, name, entry);
    // S_FALSE is a success code, so it is tested before FAILED; otherwise entry 0, never looked
    // up, would be opened.
    if (hr == S_FALSE) return parent->OpenStream(name.c_str(), nullptr, kChildMode, 0, out.Put());
    if (FAILED(hr)) return hr;
    return cfb::OpenEntryStream(parent, entry, kChildMode, out.Put());
}

namespace storage {

HRESULT StoredName(IEnumSTATSTG* elements, std::u16string& name) { return cfb::GetStoredName(elements, name); }

}  // namespace storage

std::string StreamDamage(IUnknown* from, uint32_t entry) {
    std::string why;
    // Cleared on failure, so that an empty text reliably means no reason is known.
    if (FAILED(cfb::GetStreamFault(from, entry, why))) why.clear();
    return why;
}

std::string StreamDamage(IStorage* parent, const std::u16string& name) {
    uint32_t entry = 0;
    if (FAILED(cfb::FindChildEntry(parent, name, entry))) return {};
    return StreamDamage(parent, entry);
}
