// Bitmaps of sectors, one bit each, read and marked a word at a time: chains are mostly long runs
// of consecutive sectors.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace cfb {

// The bits of the word that holds bit `at`, from `at` up to `hi` - 1 (within that word).
inline uint64_t WordMask(uint64_t at, uint64_t hi) {
    const uint64_t n = hi - at;
    return (n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << (at & 63);
}

// The first set bit in [lo, hi), or hi when there is none.
inline uint64_t FirstSetBit(const std::vector<uint64_t>& bits, uint64_t lo, uint64_t hi) {
    for (uint64_t at = lo; at < hi;) {
        const uint64_t end = std::min(hi, (at | 63) + 1);
        if (const uint64_t w = bits[at >> 6] & WordMask(at, end); w != 0)
            return (at & ~uint64_t{63}) + static_cast<uint64_t>(std::countr_zero(w));
        at = end;
    }
    return hi;
}

inline void SetBits(std::vector<uint64_t>& bits, uint64_t lo, uint64_t hi) {
    for (uint64_t at = lo; at < hi;) {
        const uint64_t end = std::min(hi, (at | 63) + 1);
        bits[at >> 6] |= WordMask(at, end);
        at = end;
    }
}

inline void ClearBits(std::vector<uint64_t>& bits, uint64_t lo, uint64_t hi) {
    for (uint64_t at = lo; at < hi;) {
        const uint64_t end = std::min(hi, (at | 63) + 1);
        bits[at >> 6] &= ~WordMask(at, end);
        at = end;
    }
}

}  // namespace cfb
