#include "platform/memory.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> g_failAfter{-1};
}

void* CoTaskMemAlloc(std::size_t cb) {
    long n = g_failAfter.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    if (n > 0) g_failAfter.fetch_sub(1, std::memory_order_relaxed);
    return std::malloc(cb ? cb : 1);
}

void CoTaskMemFree(void* pv) { std::free(pv); }

namespace platform {
void SetTaskMemFailAfter(long count) { g_failAfter.store(count, std::memory_order_relaxed); }
}  // namespace platform
