// Backups for the viewer's tests: compound files built in memory and written to a temporary
// file, entry streams with their header, and a storage of our own for what a file cannot easily
// hold (entries of several GiB, streams that refuse to open, counted references).
#pragma once

#include <QString>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/filetime.h"
#include "platform/memory.h"
#include "platform/stream_defaults.h"
#include "platform/unknown.h"
#include "tests/support/cfb_builder.h"

namespace viewertest {

inline uint64_t Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return platform::CivilToFileTime({y, mo, d, h, mi, s, 0});
}

inline void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An entry stream's bytes: time, attributes, name length, name, then the data.
inline std::vector<uint8_t> Entry(std::u16string_view name, uint64_t mtime, std::vector<uint8_t> data = {},
                                  uint32_t attributes = 0x20) {
    std::vector<uint8_t> out;
    PutLe(out, mtime, 8);
    PutLe(out, attributes, 4);
    PutLe(out, name.size(), 4);
    for (char16_t u : name) PutLe(out, u, 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<uint8_t> Bytes(std::size_t n) { return std::vector<uint8_t>(n, 0x5A); }

// A compound file on disk, built with the test writer.
struct BackupFile {
    cfbtest::CfbBuilder builder;
    std::unique_ptr<cfbtest::TempFile> file;

    uint32_t Folder(uint32_t parent, std::u16string name) { return builder.AddStorage(parent, std::move(name)); }
    uint32_t Stream(uint32_t parent, std::u16string name, std::vector<uint8_t> data, uint64_t mtime = 0) {
        const uint32_t id = builder.AddStream(parent, std::move(name), std::move(data));
        builder.At(id).mtime = mtime;
        return id;
    }
    // A backup entry whose header carries `name` (the element's own name by default).
    uint32_t EntryIn(uint32_t parent, std::u16string name, uint64_t mtime, std::size_t dataSize,
                     std::u16string headerName = {}) {
        const std::u16string stored = headerName.empty() ? name : headerName;
        return Stream(parent, std::move(name), Entry(stored, mtime, Bytes(dataSize)));
    }
    QString Write() { return Write(builder.Build()); }
    // An image built from `builder` and then changed by the test.
    QString Write(const cfbtest::CfbImage& image) {
        file = std::make_unique<cfbtest::TempFile>(image.bytes);
        return QString::fromStdString(file->Path());
    }
};

// ---- A storage of our own -------------------------------------------------------------------

// A stream whose first bytes are given and whose size is whatever it is told, so that an entry
// of several GiB needs no memory.
class FakeStream final : public platform::StreamDefaults<platform::OwnedObject<IStream, ISequentialStream>> {
public:
    FakeStream(std::vector<uint8_t> head, uint64_t size) : m_head(std::move(head)), m_size(size) {}
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        const uint64_t avail = m_pos < m_size ? m_size - m_pos : 0;
        const ULONG n = static_cast<ULONG>(std::min<uint64_t>(cb, avail));
        for (ULONG i = 0; i < n; ++i) {
            const uint64_t at = m_pos + i;
            static_cast<uint8_t*>(pv)[i] = at < m_head.size() ? m_head[at] : 0;
        }
        m_pos += n;
        if (read) *read = n;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        const int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(m_pos) : int64_t(m_size);
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<uint64_t>(base + move.QuadPart);
        if (pos) pos->QuadPart = m_pos;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT Stat(STATSTG* st, DWORD) override {
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = m_size;
        return S_OK;
    }

private:
    std::vector<uint8_t> m_head;
    uint64_t m_size;
    uint64_t m_pos = 0;
};

// One storage with a fixed list of streams and sub-storages, enumerated in the order they were
// added. An element marked `refuse` cannot be opened.
// The test owns it and reads the count back (OwnedObject).
class FakeStorage final : public platform::OwnedObject<IStorage> {
public:
    struct Item {
        std::u16string name;
        uint64_t mtime = 0;
        bool refuse = false;
        std::unique_ptr<FakeStream> stream;
        std::unique_ptr<FakeStorage> storage;  // set for a sub-storage, in place of `stream`
    };
    std::vector<Item> items;

    FakeStream& Add(std::u16string name, std::vector<uint8_t> head, uint64_t size, uint64_t mtime = 0, bool refuse = false) {
        items.push_back({std::move(name), mtime, refuse, std::make_unique<FakeStream>(std::move(head), size), nullptr});
        return *items.back().stream;
    }
    FakeStorage& AddFolder(std::u16string name, bool refuse = false) {
        items.push_back({std::move(name), 0, refuse, nullptr, std::make_unique<FakeStorage>()});
        return *items.back().storage;
    }

    HRESULT CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream**) override { return STG_E_ACCESSDENIED; }
    HRESULT OpenStream(LPCOLESTR name, void*, DWORD, DWORD, IStream** out) override {
        *out = nullptr;
        for (Item& item : items)
            if (item.stream && item.name == name) {
                if (item.refuse) return STG_E_ACCESSDENIED;
                item.stream->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr);
                item.stream->AddRef();
                *out = item.stream.get();
                return S_OK;
            }
        return STG_E_FILENOTFOUND;
    }
    HRESULT CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage**) override { return STG_E_ACCESSDENIED; }
    HRESULT OpenStorage(LPCOLESTR name, IStorage*, DWORD, SNB, DWORD, IStorage** out) override {
        *out = nullptr;
        for (Item& item : items)
            if (item.storage && item.name == name) {
                if (item.refuse) return STG_E_ACCESSDENIED;
                item.storage->AddRef();
                *out = item.storage.get();
                return S_OK;
            }
        return STG_E_FILENOTFOUND;
    }
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return E_NOTIMPL; }
    HRESULT MoveElementTo(LPCOLESTR, IStorage*, LPCOLESTR, DWORD) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** out) override;
    HRESULT DestroyElement(LPCOLESTR) override { return STG_E_ACCESSDENIED; }
    HRESULT RenameElement(LPCOLESTR, LPCOLESTR) override { return STG_E_ACCESSDENIED; }
    HRESULT SetElementTimes(LPCOLESTR, const FILETIME*, const FILETIME*, const FILETIME*) override { return STG_E_ACCESSDENIED; }
    HRESULT SetClass(REFCLSID) override { return STG_E_ACCESSDENIED; }
    HRESULT SetStateBits(DWORD, DWORD) override { return STG_E_ACCESSDENIED; }
    HRESULT Stat(STATSTG* st, DWORD) override {
        st->type = STGTY_STORAGE;
        return S_OK;
    }
};

// The enumerator frees itself: the list releases it when done.
class FakeEnum final : public platform::CountedObject<IEnumSTATSTG> {
public:
    // Made with the reference EnumElements hands out.
    explicit FakeEnum(FakeStorage& storage) : CountedObject(1), m_storage(storage) {}
    HRESULT Next(ULONG, STATSTG* st, ULONG* fetched) override {
        if (m_next >= m_storage.items.size()) {
            if (fetched) *fetched = 0;
            return S_FALSE;
        }
        const FakeStorage::Item& item = m_storage.items[m_next++];
        STATSTG rec{};
        const std::size_t bytes = (item.name.size() + 1) * sizeof(char16_t);
        rec.pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        std::memcpy(rec.pwcsName, item.name.c_str(), bytes);
        rec.type = item.storage ? STGTY_STORAGE : STGTY_STREAM;
        STATSTG size{};
        if (item.stream) item.stream->Stat(&size, STATFLAG_NONAME);
        rec.cbSize = size.cbSize;
        rec.mtime = U64ToFileTime(item.mtime);
        *st = rec;
        if (fetched) *fetched = 1;
        return S_OK;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumSTATSTG**) override { return E_NOTIMPL; }

private:
    ~FakeEnum() = default;
    FakeStorage& m_storage;
    std::size_t m_next = 0;
};

inline HRESULT FakeStorage::EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** out) {
    *out = new FakeEnum(*this);
    return S_OK;
}

}  // namespace viewertest
