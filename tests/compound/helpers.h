// What the compound reader tests share: opening built images, listing, reading and walking.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "tests/support/cfb_builder.h"

namespace cfbtest {

constexpr DWORD kRootMode = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr DWORD kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Writes the bytes to a temporary file and opens it; the file is gone again when this returns,
// the open storage keeps its descriptor.
HRESULT OpenBytes(const std::vector<uint8_t>& bytes, ComPtr<IStorage>& root, std::string* why = nullptr);

struct Listed {
    std::u16string name;
    DWORD type = 0;
    uint64_t size = 0;
    uint64_t ctime = 0, mtime = 0;
};
// Every element the enumerator gives, one Next(1) at a time; `end` is the result that ended it.
std::vector<Listed> List(IStorage* storage, HRESULT* end = nullptr);

// Reads the stream from its current position to the end in blocks of `block` bytes.
std::vector<uint8_t> ReadAll(IStream* stream, HRESULT* hr = nullptr, ULONG block = 64 * 1024);

// Opens a stream (or a storage) given as names from `root`, e.g. {u"a", u"b"}.
HRESULT OpenStreamAt(IStorage* root, const std::vector<std::u16string>& path, ComPtr<IStream>& out);
HRESULT OpenStorageAt(IStorage* root, const std::vector<std::u16string>& path, ComPtr<IStorage>& out);

// Checks the tree under `storage` against the model element `id`: names in the format's order,
// types, sizes, times, class ids and every stream's bytes. Elements on `skip` paths are left out
// (their damage is checked elsewhere).
void ExpectTree(IStorage* storage, const CfbBuilder& model, uint32_t id = 0,
                const std::vector<std::vector<std::u16string>>& skip = {}, std::vector<std::u16string> at = {});

// Walks the whole tree without recursion, opening every storage and reading every stream.
// Counts what it met; failures are counted, never fatal.
struct WalkResult {
    std::size_t storages = 0, streams = 0, bytes = 0;
    std::size_t failedOpens = 0, failedReads = 0, failedLists = 0;
};
WalkResult Walk(IStorage* root);

// Makes CoTaskMemAlloc fail after `n` more successes while in scope.
class TaskMemFailAfter {
public:
    explicit TaskMemFailAfter(long n);
    ~TaskMemFailAfter();
    TaskMemFailAfter(const TaskMemFailAfter&) = delete;
    TaskMemFailAfter& operator=(const TaskMemFailAfter&) = delete;
};

// The largest single operator new request since the last ResetLargestAllocation.
void ResetLargestAllocation();
std::size_t LargestAllocation();

// Makes the operator new request after the next `n` throw std::bad_alloc, once (negative: none).
// False where allocations cannot be made to fail (under the address sanitizer).
bool FailAllocationAfter(long n);
// Whether the request armed by FailAllocationAfter has failed yet.
bool AllocationFailed();

// While in scope, the reader's pread calls are interrupted (EINTR) every `interruptEvery`-th call,
// deliver at most `maxBytes` each (0: no limit), or all fail with EIO.
class ReadFaults {
public:
    ReadFaults(int interruptEvery, std::size_t maxBytes, bool fail);
    ~ReadFaults();
    ReadFaults(const ReadFaults&) = delete;
    ReadFaults& operator=(const ReadFaults&) = delete;
    std::size_t Interrupted() const;  // calls interrupted so far
};

std::string Hex(HRESULT hr);

inline void PrintTo(TreeShape shape, std::ostream* os) {
    *os << (shape == TreeShape::RightChain ? "chain" : shape == TreeShape::Balanced ? "balanced" : "as_added");
}

}  // namespace cfbtest
