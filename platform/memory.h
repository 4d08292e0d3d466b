// Task memory: the allocator for names handed from the storage service and stream objects to
// their callers, who free them with CoTaskMemFree.
// Global memory: the blocks that data handed over on the clipboard travels in; whoever receives
// a block owns it and frees it with GlobalFree.
#pragma once

#include <cstddef>

#include "platform/types.h"

void* CoTaskMemAlloc(std::size_t cb);
void CoTaskMemFree(void* pv);

using HGLOBAL = void*;

// Flags of GlobalAlloc. Every block here is fixed: its handle is the address of its bytes, and
// moveable blocks are fixed ones too.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Null when there is no memory (or the test switch below says so). A 0-byte block is a block.
HGLOBAL GlobalAlloc(UINT uFlags, std::size_t dwBytes);
// Null on success, as on the platform; null is accepted and freed as nothing.
HGLOBAL GlobalFree(HGLOBAL hMem);
// The block's bytes (the handle itself); null for a null handle.
void* GlobalLock(HGLOBAL hMem);
// FALSE: a fixed block is never left locked.
BOOL GlobalUnlock(HGLOBAL hMem);
// The size asked for when the block was made; 0 for a null handle.
std::size_t GlobalSize(HGLOBAL hMem);

namespace platform {
// Makes CoTaskMemAlloc fail after the given number of further successful calls (negative: never).
// Lets tests reach the out-of-memory paths.
void SetTaskMemFailAfter(long count);
// The same for GlobalAlloc.
void SetGlobalMemFailAfter(long count);
// Global blocks made and not yet freed, so that tests can see who forgot one.
long GlobalBlocksOutstanding();
}  // namespace platform
