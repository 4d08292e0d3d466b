/*
 * Turns names into JSON text one UTF-16 unit at a time, taking a surrogate pair as one character.
 * JsonLoses uses the same pair test as JsonString, so the two must change together.
 */
#include "cli/json.h"

#include <cstdio>

#include "platform/text.h"

namespace cli {

namespace {
void Escape(std::string& out, char16_t u) {
    // Six characters and the closing null take 7 of the 8 bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
    out += buf;
}
}  // namespace

std::string JsonString(std::u16string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u == u'"') out += "\\\"";
        else if (u == u'\\') out += "\\\\";
        else if (u < 0x20 || u == 0x7F) Escape(out, u);
        else if (platform::IsPairAt(s, i)) {
            // Both halves are converted in one call, since neither is a character alone, and the
            // second is then skipped.
            out += platform::ToNarrow(s.substr(i, 2));
            ++i;
        } else if (platform::IsSurrogate(u)) out += "\xEF\xBF\xBD";  // U+FFFD
        else out += platform::ToNarrow(s.substr(i, 1));
    }
    return out + "\"";
}

// Going through UTF-16 gives both overloads the same escaping.
std::string JsonString(std::string_view utf8) { return JsonString(platform::ToWide(utf8)); }

bool JsonLoses(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (platform::IsPairAt(s, i)) ++i;
        else if (platform::IsSurrogate(s[i])) return true;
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
