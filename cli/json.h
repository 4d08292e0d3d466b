#pragma once

#include <string>
#include <string_view>

namespace cli {

// A JSON string literal for a UTF-16 name. Control characters are written as \u escapes; half of
// a surrogate pair standing alone has no place in valid JSON text and becomes U+FFFD, so such a
// name also needs its units (JsonUnits) to be told apart.
std::string JsonString(std::u16string_view s);
std::string JsonString(std::string_view utf8);

// True when JsonString(s) does not give back `s` (half of a surrogate pair in it).
bool JsonLoses(std::u16string_view s);
// The units of `s` as a JSON array of numbers.
std::string JsonUnits(std::u16string_view s);

}  // namespace cli
