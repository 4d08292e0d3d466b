// Element names: how they are stored in a directory entry and how the format orders them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfb {

// The name of a directory entry: the 64-byte name field and its length in bytes, terminator
// included. A length over 64 is taken as 64; the name ends at its first zero unit.
std::u16string DecodeEntryName(const uint8_t* field, uint16_t lengthBytes);

// The format's order of sibling names: shorter names first, then unit by unit after folding to
// upper case. Returns <0, 0 or >0.
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace cfb
