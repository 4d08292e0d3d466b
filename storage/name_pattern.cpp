/*
 * Matches names through the C library's fnmatch and parses size filters such as "+10M" by hand,
 * refusing text with anything left over.
 */
#include "storage/name_pattern.h"

#include <fnmatch.h>

namespace storage {

bool IsPattern(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

bool MatchesName(const std::string& pattern, const std::string& name, bool caseless) {
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE | (caseless ? FNM_CASEFOLD : 0)) == 0;
}

bool ParseSize(const std::string& text, int& sign, uint64_t& bytes) {
    std::size_t i = 0;
    sign = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '+' ? 1 : -1;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    bytes = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before multiplying, so that ten times the value plus a digit of up to 9 cannot
        // wrap.
        if (bytes > (UINT64_MAX - 9) / 10) return false;
        bytes = bytes * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i < text.size()) {
        const std::string unit = text.substr(i);
        const int shift = unit == "k" || unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
        // An unknown unit (-1) must be ruled out before shifting by it; "2k" gives 2 << 10 = 2048.
        if (shift < 0 || bytes > (UINT64_MAX >> shift)) return false;
        bytes <<= shift;
    }
    return true;
}

}  // namespace storage
