// Narrow and wide text. Narrow text is UTF-8 here; names in storage files are UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform {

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
