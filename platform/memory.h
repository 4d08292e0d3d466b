// Task memory: the allocator for names handed from the storage service and stream objects to
// their callers, who free them with CoTaskMemFree.
#pragma once

#include <cstddef>

void* CoTaskMemAlloc(std::size_t cb);
void CoTaskMemFree(void* pv);

namespace platform {
// Makes CoTaskMemAlloc fail after the given number of further successful calls (negative: never).
// Lets tests reach the out-of-memory paths.
void SetTaskMemFailAfter(long count);
}  // namespace platform
