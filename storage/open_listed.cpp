#include "storage/open_listed.h"

#include "compound/compound.h"

namespace {
constexpr DWORD kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
}  // namespace

HRESULT OpenListedStorage(IStorage* parent, IEnumSTATSTG* elements, const std::u16string& name, ComPtr<IStorage>& out) {
    HRESULT hr = cfb::OpenLastListedStorage(elements, kChildMode, out.Put());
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

namespace storage {

HRESULT StoredName(IEnumSTATSTG* elements, std::u16string& name) { return cfb::GetStoredName(elements, name); }

}  // namespace storage
