/*
 * Turns UTF-16 names into JSON text. JsonString writes the quoted literal, JsonLoses tells a
 * caller when that literal has dropped half a surrogate pair, and JsonUnits then carries the name
 * exactly, as numbers.
 */
#include "cli/json.h"

#include <cstdio>

#include "platform/text.h"

namespace cli {

namespace {
void Escape(std::string& out, char16_t u) {
    // Backslash, "u", four digits and the final zero take 7 of the 8 bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
    out += buf;
}

bool High(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool Low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

std::string JsonString(std::u16string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u == u'"') out += "\\\"";
        else if (u == u'\\') out += "\\\\";
        else if (u < 0x20 || u == 0x7F) Escape(out, u);
        else if (High(u) && i + 1 < s.size() && Low(s[i + 1])) {
            // Both halves are converted together, D83D DE00 into one character; without the skip,
            // the low half would add a U+FFFD.
            out += platform::ToNarrow(s.substr(i, 2));
            ++i;
        } else if (High(u) || Low(u)) out += "\xEF\xBF\xBD";  // U+FFFD
        else out += platform::ToNarrow(s.substr(i, 1));
    }
    return out + "\"";
}

std::string JsonString(std::string_view utf8) { return JsonString(platform::ToWide(utf8)); }

bool JsonLoses(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Pairs halves exactly as JsonString does; the two must change together.
        if (High(s[i]) && i + 1 < s.size() && Low(s[i + 1])) ++i;
        else if (High(s[i]) || Low(s[i])) return true;
    }
    return false;
}

std::string JsonUnits(std::u16string_view s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned>(s[i]));
    }
    return out + "]";
}

}  // namespace cli
