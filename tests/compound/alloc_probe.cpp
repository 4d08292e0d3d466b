// Remembers the largest single allocation this test program makes, so that tests can show a
// hostile size never turns into a huge allocation. (Memory is handed out lazily here, so a huge
// allocation would otherwise pass unseen.) It can also make one allocation fail, so that tests
// reach the paths where memory runs out.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/compound/helpers.h"

namespace {
std::atomic<std::size_t> g_largest{0};
std::atomic<long> g_failAfter{-1};
std::atomic<bool> g_failed{false};

// True when this allocation is the one armed to fail.
[[maybe_unused]] bool FailNow() {
    long n = g_failAfter.load(std::memory_order_relaxed);
    if (n < 0) return false;
    if (n > 0) {
        g_failAfter.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    g_failAfter.store(-1, std::memory_order_relaxed);
    g_failed.store(true, std::memory_order_relaxed);
    return true;
}

void Note(std::size_t n) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}
}  // namespace

namespace cfbtest {
void ResetLargestAllocation() { g_largest.store(0); }
std::size_t LargestAllocation() { return g_largest.load(); }
bool AllocationFailed() { return g_failed.load(); }
}  // namespace cfbtest

// GCC says AddressSanitizer is on with __SANITIZE_ADDRESS__, clang (14) only through
// __has_feature. ThreadSanitizer owns the allocation functions too, with the same hooks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNEX_ASAN 1
#endif
#endif

#ifdef VARNEX_ASAN
// The sanitizer owns the allocation functions; it tells us of every allocation through a hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t n) { Note(n); },
                                                               [](const volatile void*) {});
}
namespace cfbtest {
bool FailAllocationAfter(long) { return false; }  // the sanitizer's allocator cannot be made to fail here
}  // namespace cfbtest
#else
namespace cfbtest {
bool FailAllocationAfter(long n) {
    g_failed.store(false);
    g_failAfter.store(n);
    return true;
}
}  // namespace cfbtest
namespace {
void* Allocate(std::size_t n) {
    Note(n);
    if (FailNow()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The reader asks for its large tables aligned to huge pages.
void* operator new(std::size_t n, std::align_val_t a) {
    Note(n);
    if (FailNow()) throw std::bad_alloc();
    const std::size_t align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
