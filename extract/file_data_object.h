// The selected backup entries offered on the clipboard as virtual files: a group descriptor that
// names and sizes them, each file's contents as a stream, and the preferred drop effect. Nothing
// is read when the object is made; every format is rendered when a receiver asks for it, from
// the entry list's selection at that moment.
//
// No window system here: the list is reached through IEntrySelection and formats are registered
// through platform::ClipboardFormats, so that the viewer puts this object on its clipboard
// through an adapter and tests drive it directly.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "extract/entry_selection.h"
#include "platform/clipboard.h"
#include "platform/com_ptr.h"
#include "platform/data_object.h"

class CFileDataObject final : public platform::CountedObject<IDataObject> {
public:
    static constexpr const char* kGroupDescriptorName = "FileGroupDescriptor";
    static constexpr const char* kContentsName = "FileContents";
    static constexpr const char* kDropEffectName = "Preferred DropEffect";
    static constexpr ULONG kFormatCount = 3;
    // Receivers are told "move" (2), as they always have been; nothing leaves the backup, which
    // is only ever read.
    static constexpr DWORD kDropEffect = DROPEFFECT_MOVE;

    // Whether Copy has anything to offer: true when some selected item carries an entry stream.
    static bool SelectionHasEntry(IEntrySelection& list);

    // Makes an object with reference count 0 and its three formats registered through
    // `formats`, in the order "FileGroupDescriptor", "FileContents", "Preferred DropEffect".
    // The caller takes the first reference with QueryInterface. E_OUTOFMEMORY, or E_FAIL when a
    // format cannot be registered (id 0); *ppObject is null on failure. E_POINTER for null.
    static HRESULT Create(platform::ClipboardFormats& formats, CFileDataObject** ppObject);

    // The entry list whose selection the group descriptor describes; set once, by Copy. The
    // object holds it weakly: once the list is gone it has no selection, and a group descriptor
    // request fails.
    void SetList(std::weak_ptr<IEntrySelection> list) { m_hwndList = std::move(list); }

    UINT GroupDescriptorFormat() const { return m_cfGroupDescriptor; }
    UINT ContentsFormat() const { return m_cfContents; }
    UINT DropEffectFormat() const { return m_cfDropEffect; }
    // Entry streams described by the last group descriptor, in record order; "FileContents"
    // index i is stream i.
    std::size_t HeldStreamCount() const { return m_streams.size(); }

    HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    HRESULT QueryGetData(FORMATETC* pformatetc) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
    HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
    HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
    HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
    HRESULT DUnadvise(DWORD dwConnection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

    CFileDataObject(const CFileDataObject&) = delete;
    CFileDataObject& operator=(const CFileDataObject&) = delete;

private:
    CFileDataObject() = default;
    ~CFileDataObject() = default;  // reached through Release only; m_streams gives back its references

    bool GroupDescriptorRequestValid(const FORMATETC& request) const;
    bool ContentsRequestValid(const FORMATETC& request) const;
    HRESULT GetGroupDescriptor(STGMEDIUM& medium);
    HRESULT GetContents(const FORMATETC& request, STGMEDIUM& medium);
    HRESULT GetDropEffect(STGMEDIUM& medium);

    UINT m_cfGroupDescriptor = 0;
    UINT m_cfContents = 0;
    UINT m_cfDropEffect = 0;
    FORMATETC m_formats[kFormatCount]{};
    // The entry list, standing where a window handle would: it expires with the list.
    std::weak_ptr<IEntrySelection> m_hwndList;
    std::vector<ComPtr<IStream>> m_streams;
};
