#include "cli/json.h"

#include <cstdio>

#include "platform/text.h"

namespace cli {

namespace {
void Escape(std::string& out, char16_t u) {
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
        else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            out += platform::ToNarrow(s.substr(i, 2));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) Escape(out, u);
        else out += platform::ToNarrow(s.substr(i, 1));
    }
    return out + "\"";
}

std::string JsonString(std::string_view utf8) { return JsonString(platform::ToWide(utf8)); }

}  // namespace cli
