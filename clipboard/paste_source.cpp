#include "clipboard/paste_source.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compound/compound.h"
#include "extract/copy.h"
#include "platform/memory.h"
#include "platform/stream_defaults.h"
#include "storage/entry_stream.h"

namespace clipboard {

namespace {

// The bytes of one entry for the worker thread, through nothing that the list, the tree or the
// clipboard's data object also uses: a descriptor of its own on the backup file and the places of
// the entry's data in it, or the data itself, read beforehand. Read, Seek and Clone (a position of
// its own over the same bytes) are all it offers, and where its bytes lie in the file.
class CPasteSource final : public platform::StreamDefaults<platform::CountedObject<IStream, ISequentialStream>>, public restore::IFileRanges {
    // What every position over the entry shares.
    struct Data {
        // The paste's descriptor on the backup (shared with the other entries of the file), read
        // with pread only, so that no position is shared; -1 for data read beforehand.
        std::shared_ptr<const int> file;
        int fd = -1;
        std::vector<cfb::FileExtent> extents;
        std::vector<uint8_t> bytes;
        uint64_t size = 0;
    };

public:
    static ComPtr<IStream> FromExtents(std::shared_ptr<const int> file, std::vector<cfb::FileExtent> extents, uint64_t size) {
        auto data = std::shared_ptr<Data>(new (std::nothrow) Data());
        if (!data) return {};
        data->fd = *file;
        data->file = std::move(file);
        data->extents = std::move(extents);
        data->size = size;
        return Over(std::move(data));
    }
    static ComPtr<IStream> FromBytes(std::vector<uint8_t> bytes) {
        auto data = std::shared_ptr<Data>(new (std::nothrow) Data());
        if (!data) return {};
        data->size = bytes.size();
        data->bytes = std::move(bytes);
        return Over(std::move(data));
    }

    // Where the bytes lie, for the copy to move them inside the kernel: entries read in advance
    // lie nowhere.
    bool FileRanges(uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) override {
        if (m_data->fd < 0 || size != m_data->size) return false;
        fd = m_data->fd;
        ranges = m_data->extents;
        return true;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return E_POINTER;
        const Data& d = *m_data;
        // At most a piece per call, however big the caller's buffer: the copy then writes pieces
        // that stay in the processor's cache, several times faster than a megabyte at a time
        // (the README's table has the figures).
        cb = std::min<ULONG>(cb, kReadPiece);
        auto* out = static_cast<uint8_t*>(pv);
        ULONG got = 0;
        while (got < cb && m_pos < d.size) {
            const uint64_t want = std::min<uint64_t>(cb - got, d.size - m_pos);
            if (d.fd < 0) {
                std::memcpy(out + got, d.bytes.data() + m_pos, static_cast<std::size_t>(want));
                got += static_cast<ULONG>(want);
                m_pos += want;
                continue;
            }
            // The extent that holds m_pos.
            uint64_t start = 0;
            std::size_t i = 0;
            while (i < d.extents.size() && start + d.extents[i].length <= m_pos) start += d.extents[i++].length;
            if (i == d.extents.size()) break;
            const uint64_t in = m_pos - start;
            const uint64_t n = std::min(want, d.extents[i].length - in);
            const ssize_t r = ::pread(d.fd, out + got, static_cast<std::size_t>(n), static_cast<off_t>(d.extents[i].offset + in));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (pcbRead) *pcbRead = got;
                return STG_E_READFAULT;
            }
            got += static_cast<ULONG>(r);
            m_pos += static_cast<uint64_t>(r);
        }
        if (pcbRead) *pcbRead = got;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        if (origin != STREAM_SEEK_SET || move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        m_pos = static_cast<uint64_t>(move.QuadPart);
        if (newPos) newPos->QuadPart = m_pos;
        return S_OK;
    }
    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return E_POINTER;
        *st = STATSTG{};
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = m_data->size;
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (!out) return E_POINTER;
        ComPtr<IStream> clone = Over(m_data);
        if (!clone) return E_OUTOFMEMORY;
        static_cast<CPasteSource*>(clone.Get())->m_pos = m_pos;
        *out = clone.Get();
        (*out)->AddRef();
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }

private:
    CPasteSource() = default;
    ~CPasteSource() override = default;
    static ComPtr<IStream> Over(std::shared_ptr<const Data> data) {
        auto* s = new (std::nothrow) CPasteSource();
        if (!s) return {};
        s->m_data = std::move(data);
        ComPtr<IStream> p;
        s->QueryInterface(IID_IStream, reinterpret_cast<void**>(p.Put()));
        return p;
    }
    static constexpr ULONG kReadPiece = 256u << 10;
    std::shared_ptr<const Data> m_data;
    uint64_t m_pos = 0;
};

}  // namespace

std::shared_ptr<const int> PasteDescriptors::For(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    for (const Own& o : m_own)
        if (o.dev == st.st_dev && o.ino == st.st_ino) return o.fd;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return {};
    std::shared_ptr<const int> held;
    try {
        held = std::shared_ptr<const int>(new int(own), [](const int* p) {
            ::close(*p);
            delete p;
        });
        m_own.push_back(Own{st.st_dev, st.st_ino, held});
    } catch (...) {
        if (!held) ::close(own);
        return {};
    }
    return held;
}

ComPtr<IStream> PasteSourceOf(IStream* listed, uint64_t size, PasteDescriptors& fds, std::string& why) {
    auto* es = dynamic_cast<CEntryStream*>(listed);
    if (es && es->Inner()) {
        int fd = -1;
        std::vector<cfb::FileExtent> extents;
        if (SUCCEEDED(cfb::GetStreamExtents(es->Inner(), es->HeaderSize(), size, &fd, extents))) {
            uint64_t total = 0;
            for (const auto& e : extents) total += e.length;
            // The paste's own descriptor: the worker reads with pread only, never through the
            // reader's objects.
            std::shared_ptr<const int> own = total == size ? fds.For(fd) : nullptr;
            if (own) return CPasteSource::FromExtents(std::move(own), std::move(extents), size);
        }
    }
    if (size > kMaxReadAhead) {
        why = "the entry's data cannot be reached";
        return {};
    }
    // Small entries (those kept in the small-stream area among them): read now, through a
    // position of our own.
    ComPtr<IStream> own;
    if (FAILED(listed->Clone(own.Put())) || !own || FAILED(own->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
        why = "the entry cannot be read";
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ULONG n = 0;
        const ULONG want = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - got, 1u << 20));
        if (FAILED(own->Read(bytes.data() + got, want, &n)) || n == 0) {
            why = "the entry cannot be read";
            return {};
        }
        got += n;
    }
    return CPasteSource::FromBytes(std::move(bytes));
}

}  // namespace clipboard
