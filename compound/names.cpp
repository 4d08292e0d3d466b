#include "compound/names.h"

#include "compound/compound.h"

#include <cstring>

namespace cfb {

std::size_t DecodeStoredName(const uint8_t* field, uint16_t lengthBytes, char16_t* out) {
    const std::size_t bytes = lengthBytes > 64 ? 64 : lengthBytes;
    const std::size_t units = bytes >= 2 ? (bytes - 2) / 2 : 0;
    // The units are little-endian, as the host's are (document.cpp asserts it): copied as bytes.
    std::memcpy(out, field, units * sizeof(char16_t));
    return units;
}

std::size_t VisibleLength(std::u16string_view stored) {
    // A length that runs past a zero unit would hand out a name whose tail no caller sees (they
    // read it up to the first zero) and which could then not be opened by what they saw.
    const std::size_t end = stored.find(u'\0');
    return end == std::u16string_view::npos ? stored.size() : end;
}

namespace {
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    // Latin-1 small letters, but not the division sign and y with diaeresis (whose capital lies
    // elsewhere).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    return c;
}
}  // namespace

int CompareNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Sibling names share long stretches as they are ("File 1234..."): those are passed over four
    // units at a time, and folding is done only where they differ, which keeps the searches, sorts
    // and order checks over large folders fast.
    std::size_t i = 0;
    for (; i + 4 <= a.size(); i += 4) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) break;
    }
    for (; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool ListedTogether(std::u16string_view a, std::u16string_view b) {
    return CompareNames(a.substr(0, VisibleLength(a)), b.substr(0, VisibleLength(b))) == 0;
}

}  // namespace cfb
