// An in-memory IStream that remembers how it was called, so that tests can see exactly what an
// entry stream asks of the stream beneath it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unknown.h"

namespace varnex_test {

// Region lock types, by value: the system's <fcntl.h> claims the platform's plain names.
constexpr DWORD kLockTypeWrite = 1;
constexpr DWORD kLockTypeExclusive = 2;
constexpr DWORD kLockTypeOnlyOnce = 4;

class FakeStream final : public platform::OwnedObject<IStream, ISequentialStream> {
public:
    explicit FakeStream(std::vector<uint8_t> data) : OwnedObject(1), bytes(std::move(data)) {}

    // The test owns the object; the count (Refs) starts with the test's own reference and never
    // frees anything, so a count that does not come back to 1 shows up as a number, not a crash.

    struct SeekCall {
        int64_t move;
        DWORD origin;
    };
    struct RegionCall {
        uint64_t offset;
        uint64_t cb;
        DWORD type;
    };
    struct CopyCall {
        IStream* target;
        uint64_t cb;
        ULARGE_INTEGER* pcbRead;
        ULARGE_INTEGER* pcbWritten;
    };

    // Contents and position.
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;

    // What was asked, in order ("Seek", "Read", "Stat", ...), and the arguments that matter.
    std::vector<std::string> calls;
    std::vector<SeekCall> seeks;
    std::vector<ULONG> readSizes;
    std::vector<RegionCall> locks, unlocks;
    std::vector<CopyCall> copies;
    std::vector<DWORD> commits;
    std::vector<DWORD> statFlags;
    const void* lastWriteBuffer = nullptr;
    ULONG lastWriteSize = 0;
    ULONG* lastWriteCount = nullptr;

    // Behaviour. A failing Read still delivers its bytes and count, so that a caller which looks
    // only at the count is caught.
    HRESULT readSuccess = S_OK;            // code returned by a Read that works (S_FALSE allowed)
    std::optional<HRESULT> readFailure;    // every Read returns this
    std::optional<HRESULT> seekFailure;    // every Seek returns this, position untouched
    std::optional<HRESULT> statFailure;    // every Stat returns this
    std::optional<uint64_t> statSize;      // size Stat reports instead of the real one
    HRESULT passResult = S_OK;             // Write, CopyTo, Commit, Revert, Lock/UnlockRegion
    std::optional<HRESULT> cloneFailure;   // every Clone returns this

    // Streams handed out by Clone: the same bytes and starting position, a position and a log of
    // their own. They belong to this object, as this one belongs to the test.
    std::vector<std::unique_ptr<FakeStream>> clones;

    bool Called(const std::string& what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        calls.emplace_back("Read");
        readSizes.push_back(cb);
        const uint64_t avail = pos >= bytes.size() ? 0 : bytes.size() - pos;
        const auto n = static_cast<ULONG>(std::min<uint64_t>(cb, avail));
        if (n) std::memcpy(pv, bytes.data() + pos, n);
        pos += n;
        if (pcbRead) *pcbRead = n;
        return readFailure ? *readFailure : readSuccess;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        calls.emplace_back("Write");
        lastWriteBuffer = pv;
        lastWriteSize = cb;
        lastWriteCount = pcbWritten;
        if (FAILED(passResult)) return passResult;
        if (!pv || cb == 0) return passResult;
        if (pos + cb > bytes.size()) bytes.resize(pos + cb);
        std::memcpy(bytes.data() + pos, pv, cb);
        pos += cb;
        if (pcbWritten) *pcbWritten = cb;
        return passResult;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        calls.emplace_back("Seek");
        seeks.push_back({move.QuadPart, origin});
        if (seekFailure) return *seekFailure;
        int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(pos); break;
        case STREAM_SEEK_END: base = static_cast<int64_t>(bytes.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        int64_t target = 0;
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
        pos = static_cast<uint64_t>(target);
        if (newPos) newPos->QuadPart = pos;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override {
        calls.emplace_back("SetSize");
        return passResult;
    }
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
        calls.emplace_back("CopyTo");
        copies.push_back({target, cb.QuadPart, pcbRead, pcbWritten});
        return passResult;
    }
    HRESULT Commit(DWORD flags) override {
        calls.emplace_back("Commit");
        commits.push_back(flags);
        return passResult;
    }
    HRESULT Revert() override {
        calls.emplace_back("Revert");
        return passResult;
    }
    HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        calls.emplace_back("LockRegion");
        locks.push_back({offset.QuadPart, cb.QuadPart, type});
        return passResult;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        calls.emplace_back("UnlockRegion");
        unlocks.push_back({offset.QuadPart, cb.QuadPart, type});
        return passResult;
    }
    HRESULT Stat(STATSTG* st, DWORD flag) override {
        calls.emplace_back("Stat");
        statFlags.push_back(flag);
        if (statFailure) return *statFailure;
        *st = STATSTG{};
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = statSize ? *statSize : bytes.size();
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        calls.emplace_back("Clone");
        if (cloneFailure) return *cloneFailure;
        auto c = std::make_unique<FakeStream>(bytes);
        c->pos = pos;
        c->statSize = statSize;
        c->AddRef();
        *out = c.get();
        clones.push_back(std::move(c));
        return S_OK;
    }

    void ClearLog() {
        calls.clear();
        seeks.clear();
        readSizes.clear();
        locks.clear();
        unlocks.clear();
        copies.clear();
        commits.clear();
        statFlags.clear();
    }

};

}  // namespace varnex_test
