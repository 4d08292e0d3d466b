// The counted-object interfaces, with their operations in the platform's slot order.
#pragma once

#include <atomic>
#include <type_traits>

#include "platform/types.h"

// Abstract interfaces through which storages, streams and enumerators are passed around without
// the caller knowing the class behind them. Calls go through the virtual table, so declaration
// order is the contract: a derived interface continues after its base's slots, and reordering or
// inserting an operation breaks code built against the old order. Lifetime runs through AddRef and
// Release. The destructors are protected and not virtual, which keeps them out of the table and
// stops a delete through an interface pointer.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct ISequentialStream : IUnknown {
    // Success alone does not mean cb bytes arrived; compare *pcbRead with the request, as
    // CEntryStream does for its header.
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

protected:
    ~ISequentialStream() = default;
};

// Counting from 0, IUnknown takes slots 0 to 2 and ISequentialStream 3 and 4, so Seek is slot 5
// and Clone slot 13.
struct IStream : ISequentialStream {
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                           ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    // With STATFLAG_DEFAULT the name comes back in task memory that the caller must free;
    // STATFLAG_NONAME avoids that allocation.
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT Clone(IStream** ppstm) = 0;

protected:
    ~IStream() = default;
};

struct IEnumSTATSTG : IUnknown {
    virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;

protected:
    ~IEnumSTATSTG() = default;
};

// Derives straight from IUnknown, so CreateStream is slot 3 and Stat slot 17.
struct IStorage : IUnknown {
    virtual HRESULT CreateStream(LPCOLESTR pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                 IStream** ppstm) = 0;
    virtual HRESULT OpenStream(LPCOLESTR pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                               IStream** ppstm) = 0;
    virtual HRESULT CreateStorage(LPCOLESTR pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                  IStorage** ppstg) = 0;
    virtual HRESULT OpenStorage(LPCOLESTR pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                DWORD reserved, IStorage** ppstg) = 0;
    virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
    virtual HRESULT MoveElementTo(LPCOLESTR pwcsName, IStorage* pstgDest, LPCOLESTR pwcsNewName,
                                  DWORD grfFlags) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
    virtual HRESULT DestroyElement(LPCOLESTR pwcsName) = 0;
    virtual HRESULT RenameElement(LPCOLESTR pwcsOldName, LPCOLESTR pwcsNewName) = 0;
    virtual HRESULT SetElementTimes(LPCOLESTR pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                    const FILETIME* pmtime) = 0;
    virtual HRESULT SetClass(REFCLSID clsid) = 0;
    virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;

protected:
    ~IStorage() = default;
};

namespace platform {

// The interface id each interface answers to in QueryInterface.
template <class I>
struct InterfaceId;
template <> struct InterfaceId<IUnknown> { static constexpr IID value = IID_IUnknown; };
template <> struct InterfaceId<ISequentialStream> { static constexpr IID value = IID_ISequentialStream; };
template <> struct InterfaceId<IStream> { static constexpr IID value = IID_IStream; };
template <> struct InterfaceId<IEnumSTATSTG> { static constexpr IID value = IID_IEnumSTATSTG; };
template <> struct InterfaceId<IStorage> { static constexpr IID value = IID_IStorage; };

// QueryInterface of an object that implements `Primary` (and with it the interfaces it derives
// from): IUnknown, `Primary` and each of `Also` (bases of `Primary`) hand out the object as a
// `Primary` with a reference added; anything else is E_NOINTERFACE, with *ppv null.
template <class Primary, class... Also>
HRESULT AnswerQuery(Primary* self, REFIID riid, void** ppv) {
    static_assert((std::is_base_of_v<Also, Primary> && ...), "an object answers only for interfaces it implements");
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == InterfaceId<Primary>::value || ((riid == InterfaceId<Also>::value) || ...)) {
        *ppv = self;
        self->AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The base of the program's counted objects. The count is shared between threads and starts at
// 0: whoever makes the object takes the first reference (through QueryInterface or AddRef), and
// the last Release deletes it, so it lives on the heap and its destructor is reached through
// Release only.
template <class Primary, class... Also>
class CountedObject : public Primary {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return AnswerQuery<Primary, Also...>(this, riid, ppv); }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) delete this;
        return n;
    }

protected:
    CountedObject() = default;
    explicit CountedObject(ULONG initialRefs) : m_refs(initialRefs) {}
    virtual ~CountedObject() = default;

private:
    std::atomic<ULONG> m_refs{0};
};

// A counted object that belongs to whoever made it (one on the stack, or held by its maker): the
// count goes up and down and can be read back, and Release never deletes it.
template <class Primary, class... Also>
class OwnedObject : public Primary {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return AnswerQuery<Primary, Also...>(this, riid, ppv); }
    ULONG AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG Release() override { return static_cast<ULONG>(--m_refs); }
    int32_t Refs() const { return m_refs.load(); }

protected:
    OwnedObject() = default;
    explicit OwnedObject(int32_t initialRefs) : m_refs(initialRefs) {}
    ~OwnedObject() = default;

private:
    std::atomic<int32_t> m_refs{0};
};

}  // namespace platform
