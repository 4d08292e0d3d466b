#pragma once

#include <string>
#include <string_view>

namespace cli {

// A JSON string literal for a UTF-16 name. Control characters and a half of a surrogate pair
// standing alone are written as \u escapes, so no name is lost or changed on the way.
std::string JsonString(std::u16string_view s);
std::string JsonString(std::string_view utf8);

}  // namespace cli
