#include "extract/file_data_object.h"

#include <bit>
#include <cstring>
#include <new>

#include "extract/format_enum.h"
#include "platform/file_descriptor.h"
#include "platform/memory.h"
#include "platform/text.h"

// Receivers in other programs read the blocks as little-endian records, which is what the
// records are in memory here.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::size_t kGroupHeaderSize = offsetof(FILEGROUPDESCRIPTORA, fgd);
constexpr DWORD kRecordFlags = FD_ATTRIBUTES | FD_WRITESTIME | FD_FILESIZE;
static_assert(kRecordFlags == 0x64);

FORMATETC Row(UINT format, DWORD tymed) {
    return FORMATETC{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, tymed};
}

// One record from an entry's statistics. The name is cut to whole characters that fit the
// record with its terminator; a record never holds a broken character or reaches past its end.
FILEDESCRIPTORA Record(const STATSTG& st) {
    FILEDESCRIPTORA r{};
    r.dwFlags = kRecordFlags;
    r.dwFileAttributes = st.reserved;
    r.ftLastWriteTime = st.mtime;
    r.nFileSizeHigh = static_cast<DWORD>(st.cbSize.QuadPart >> 32);
    r.nFileSizeLow = static_cast<DWORD>(st.cbSize.QuadPart);
    const std::u16string_view name = st.pwcsName ? std::u16string_view(st.pwcsName) : std::u16string_view();
    platform::ToNarrowFitted(name, r.cFileName, sizeof r.cFileName);
    return r;
}

}  // namespace

bool CFileDataObject::SelectionHasEntry(IEntrySelection& list) {
    // Bounded by the count, in case the list answers with the same item over and over.
    const int n = list.SelectedCount();
    int index = -1;
    for (int step = 0; step < n; ++step) {
        index = list.NextSelected(index);
        if (index < 0) return false;
        if (list.ItemEntry(index)) return true;
    }
    return false;
}

HRESULT CFileDataObject::Create(platform::ClipboardFormats& formats, CFileDataObject** ppObject) {
    if (!ppObject) return E_POINTER;
    *ppObject = nullptr;
    auto* object = new (std::nothrow) CFileDataObject();
    if (!object) return E_OUTOFMEMORY;
    object->m_cfGroupDescriptor = formats.Register(kGroupDescriptorName);
    object->m_cfContents = formats.Register(kContentsName);
    object->m_cfDropEffect = formats.Register(kDropEffectName);
    // Every id must be real: a format left at 0 would answer requests for format 0. Ids that do
    // not fit a request's 16 bits could never be asked for.
    for (UINT id : {object->m_cfGroupDescriptor, object->m_cfContents, object->m_cfDropEffect}) {
        if (id == 0 || id > 0xFFFF) {
            delete object;
            return E_FAIL;
        }
    }
    object->m_formats[0] = Row(object->m_cfContents, TYMED_HGLOBAL | TYMED_ISTREAM | TYMED_ISTORAGE);
    object->m_formats[1] = Row(object->m_cfGroupDescriptor, TYMED_HGLOBAL);
    object->m_formats[2] = Row(object->m_cfDropEffect, TYMED_HGLOBAL);
    *ppObject = object;
    return S_OK;
}

bool CFileDataObject::GroupDescriptorRequestValid(const FORMATETC& f) const {
    return !f.ptd && (f.dwAspect & DVASPECT_CONTENT) && f.lindex == -1 && (f.tymed & TYMED_HGLOBAL);
}

// The index is not part of this test: QueryGetData answers for "FileContents" whatever the index.
bool CFileDataObject::ContentsRequestValid(const FORMATETC& f) const {
    return !f.ptd && (f.dwAspect & DVASPECT_CONTENT) && (f.tymed & TYMED_ISTREAM);
}

HRESULT CFileDataObject::QueryGetData(FORMATETC* f) {
    if (!f) return E_POINTER;
    const UINT format = f->cfFormat;
    if (format == m_cfDropEffect) return S_OK;
    if (format == m_cfContents) return ContentsRequestValid(*f) ? S_OK : E_INVALIDARG;
    if (format == m_cfGroupDescriptor) return GroupDescriptorRequestValid(*f) ? S_OK : E_INVALIDARG;
    return E_NOTIMPL;
}

HRESULT CFileDataObject::GetData(FORMATETC* f, STGMEDIUM* medium) {
    if (!f || !medium) return E_POINTER;
    const UINT format = f->cfFormat;
    if (format == m_cfDropEffect) {
        if (!(f->tymed & TYMED_HGLOBAL)) return E_INVALIDARG;
        return GetDropEffect(*medium);
    }
    if (format == m_cfGroupDescriptor) {
        if (!GroupDescriptorRequestValid(*f)) return E_INVALIDARG;
        return GetGroupDescriptor(*medium);
    }
    if (format == m_cfContents) {
        if (!ContentsRequestValid(*f) || f->lindex < 0 || static_cast<std::size_t>(f->lindex) >= m_streams.size())
            return E_INVALIDARG;
        return GetContents(*f, *medium);
    }
    return E_NOTIMPL;
}

HRESULT CFileDataObject::GetDropEffect(STGMEDIUM& medium) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, sizeof(DWORD));
    if (!block) return E_FAIL;
    const DWORD effect = kDropEffect;
    std::memcpy(GlobalLock(block), &effect, sizeof effect);
    GlobalUnlock(block);
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT CFileDataObject::GetGroupDescriptor(STGMEDIUM& medium) {
    const std::shared_ptr<IEntrySelection> list = m_hwndList.lock();
    if (!list) return E_FAIL;
    const int selected = list->SelectedCount();
    if (selected < 1) return E_FAIL;
    const auto n = static_cast<std::size_t>(selected);

    // One block, sized for every selected item, before anything is read. Zeroed: the fields a
    // record does not fill, and the room left by items that yield no record, carry nothing of
    // this process's memory to the receiver.
    HGLOBAL block = GlobalAlloc(GPTR, kGroupHeaderSize + sizeof(FILEDESCRIPTORA) * n);
    if (!block) return E_FAIL;
    std::vector<ComPtr<IStream>> described;
    try {
        described.reserve(n);
    } catch (...) {
        GlobalFree(block);
        return E_FAIL;
    }
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));

    UINT k = 0;
    try {
        int index = -1;
        for (std::size_t step = 0; step < n; ++step) {
            index = list->NextSelected(index);
            if (index < 0) break;
            IStream* entry = list->ItemEntry(index);
            if (!entry) continue;
            ComPtr<IStream> held = ComPtr<IStream>::Share(entry);
            STATSTG st{};
            const HRESULT hr = held->Stat(&st, STATFLAG_DEFAULT);
            if (FAILED(hr)) {
                CoTaskMemFree(st.pwcsName);
                continue;  // no record; `held` gives its reference back
            }
            const FILEDESCRIPTORA record = Record(st);
            CoTaskMemFree(st.pwcsName);
            std::memcpy(bytes + kGroupHeaderSize + sizeof(FILEDESCRIPTORA) * k, &record, sizeof record);
            described.push_back(std::move(held));  // room was reserved: no allocation, no throw
            ++k;
        }
    } catch (...) {
        // A list that throws must not take the block with it, nor leave half a descriptor held.
        GlobalUnlock(block);
        GlobalFree(block);
        return E_FAIL;
    }

    // Record i and held stream i describe the same entry from here on; the streams of the last
    // descriptor are given back as `described` goes.
    m_streams.swap(described);
    if (k == 0) {
        GlobalUnlock(block);
        GlobalFree(block);
        return E_FAIL;
    }
    std::memcpy(bytes, &k, sizeof k);
    GlobalUnlock(block);
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT CFileDataObject::GetContents(const FORMATETC& f, STGMEDIUM& medium) {
    // The entry stream itself, shared with the list and every other receiver of this index, so
    // each request starts it again at the first byte of the data.
    IStream* stream = m_streams[static_cast<std::size_t>(f.lindex)].Get();
    const HRESULT hr = stream->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    stream->AddRef();
    medium.tymed = TYMED_ISTREAM;
    medium.pstm = stream;
    medium.pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT CFileDataObject::EnumFormatEtc(DWORD, IEnumFORMATETC** out) {
    // The direction is not looked at: both get this list, as they always have, and SetData
    // refuses every format anyway.
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* formats = new (std::nothrow) CFormatEnum(m_formats, kFormatCount, static_cast<IDataObject*>(this));
    if (!formats) return E_OUTOFMEMORY;
    const HRESULT hr = formats->QueryInterface(IID_IEnumFORMATETC, reinterpret_cast<void**>(out));
    if (FAILED(hr)) delete formats;
    return hr;
}

HRESULT CFileDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT CFileDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT CFileDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT CFileDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return E_NOTIMPL; }
HRESULT CFileDataObject::DUnadvise(DWORD) { return E_NOTIMPL; }
HRESULT CFileDataObject::EnumDAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }
