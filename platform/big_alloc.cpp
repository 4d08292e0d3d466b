#include "platform/big_alloc.h"

#include <sys/mman.h>

namespace platform {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kThreshold = std::size_t{512} << 10;

std::size_t Rounded(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }
}  // namespace

void* BigAllocate(std::size_t bytes) {
    if (bytes < kThreshold) return ::operator new(bytes);
    // Whole huge pages on a huge-page boundary, so that the kernel can back them with huge pages.
    void* p = ::operator new(Rounded(bytes), std::align_val_t{kHuge});
    ::madvise(p, Rounded(bytes), MADV_HUGEPAGE);
    return p;
}

void BigFree(void* p, std::size_t bytes) noexcept {
    if (bytes < kThreshold) ::operator delete(p);
    else ::operator delete(p, std::align_val_t{kHuge});
}

}  // namespace platform
