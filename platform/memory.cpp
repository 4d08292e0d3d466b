/*
 * Implements task and global memory on top of malloc, each with its own failure countdown for
 * tests. A global block is one allocation with its size stored in front; callers hold the address
 * just past that prefix, so GlobalSize and GlobalFree step back to reach the start. Only global
 * blocks are counted as outstanding.
 */
#include "platform/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
std::atomic<long> g_failAfter{-1};
std::atomic<long> g_globalFailAfter{-1};
std::atomic<long> g_globalOutstanding{0};

// Counts down a test's failure switch; true when this call must fail.
bool FailNow(std::atomic<long>& counter) {
    long n = counter.load(std::memory_order_relaxed);
    // Zero is not reset, so after a setting of 2 two calls succeed and all later ones fail until
    // the switch is set again.
    if (n == 0) return true;
    if (n > 0) counter.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// A global block keeps its size in front of its bytes, at an offset that keeps the bytes as
// aligned as malloc's.
constexpr std::size_t kPrefix = alignof(std::max_align_t);
static_assert(kPrefix >= sizeof(std::size_t));

unsigned char* BlockStart(HGLOBAL h) { return static_cast<unsigned char*>(h) - kPrefix; }
}  // namespace

void* CoTaskMemAlloc(std::size_t cb) {
    if (FailNow(g_failAfter)) return nullptr;
    // malloc(0) may return null, which callers would take for lack of memory.
    return std::malloc(cb ? cb : 1);
}

void CoTaskMemFree(void* pv) { std::free(pv); }

HGLOBAL GlobalAlloc(UINT flags, std::size_t cb) {
    if (FailNow(g_globalFailAfter)) return nullptr;
    // Without this the sum below could wrap and yield a block smaller than asked for.
    if (cb > std::numeric_limits<std::size_t>::max() - kPrefix) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(kPrefix + cb));
    if (!p) return nullptr;
    std::memcpy(p, &cb, sizeof cb);
    if (flags & GMEM_ZEROINIT) std::memset(p + kPrefix, 0, cb);
    g_globalOutstanding.fetch_add(1, std::memory_order_relaxed);
    return p + kPrefix;
}

HGLOBAL GlobalFree(HGLOBAL h) {
    if (!h) return nullptr;
    // The handle points past the prefix; free needs the address malloc returned.
    std::free(BlockStart(h));
    g_globalOutstanding.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void* GlobalLock(HGLOBAL h) { return h; }

BOOL GlobalUnlock(HGLOBAL) { return 0; }

std::size_t GlobalSize(HGLOBAL h) {
    if (!h) return 0;
    std::size_t cb = 0;
    std::memcpy(&cb, BlockStart(h), sizeof cb);
    return cb;
}

namespace platform {
void SetTaskMemFailAfter(long count) { g_failAfter.store(count, std::memory_order_relaxed); }
void SetGlobalMemFailAfter(long count) { g_globalFailAfter.store(count, std::memory_order_relaxed); }
long GlobalBlocksOutstanding() { return g_globalOutstanding.load(std::memory_order_relaxed); }
}  // namespace platform
