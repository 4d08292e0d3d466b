// Narrow and wide text. Narrow text is UTF-8 here; names in storage files are UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Halves of a surrogate pair: a high one (first) is followed by a low one to make a character
// past U+FFFF.
constexpr bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }
// Whether a whole surrogate pair starts at `i`.
constexpr bool IsPairAt(std::u16string_view wide, std::size_t i) {
    return i + 1 < wide.size() && IsHighSurrogate(wide[i]) && IsLowSurrogate(wide[i + 1]);
}
// The bytes ToNarrow writes for the character at `i` (1 to 4; 1 for half of a pair alone, written
// "?"), with the units it takes in `units` (2 for a pair, else 1).
constexpr std::size_t Utf8WidthAt(std::u16string_view wide, std::size_t i, std::size_t* units) {
    const char16_t u = wide[i];
    *units = 1;
    if (IsPairAt(wide, i)) {
        *units = 2;
        return 4;
    }
    if (u < 0x80 || IsSurrogate(u)) return 1;
    return u < 0x800 ? 2 : 3;
}

// UTF-16 to UTF-8. A unit that is half of a surrogate pair without its other half becomes "?".
std::string ToNarrow(std::u16string_view wide);
// UTF-16 to UTF-8 into a fixed buffer of `capacity` bytes (at least 1), always zero-terminated:
// as many whole characters as fit before the terminator, never part of one. Returns the number
// of bytes written before the terminator.
std::size_t ToNarrowFitted(std::u16string_view wide, char* out, std::size_t capacity);
// UTF-8 to UTF-16. Bytes that do not form UTF-8 become U+FFFD.
std::u16string ToWide(std::string_view narrow);

// Length in units of a zero-terminated UTF-16 string.
std::size_t WideLength(const char16_t* s);

}  // namespace platform
