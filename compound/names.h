// Element names: how they are stored in a directory entry and how the format orders them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfb {

// The stored name of a directory entry: every unit that the 64-byte name field's length (in
// bytes, terminator included) covers, before the terminator, zero units inside included. A length
// over 64 is taken as 64. Written to `out`, which has room for kMaxStoredNameUnits; returns how
// many units were written.
constexpr std::size_t kMaxStoredNameUnits = 31;
std::size_t DecodeStoredName(const uint8_t* field, uint16_t lengthBytes, char16_t* out);

// How much of a stored name callers see: the units before its first zero unit.
std::size_t VisibleLength(std::u16string_view stored);

// The format's order of sibling names: shorter names first, then unit by unit after folding to
// upper case. Returns <0, 0 or >0.
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace cfb
