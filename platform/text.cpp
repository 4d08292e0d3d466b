/*
 * Converts text between UTF-16 and UTF-8, replacing malformed input instead of failing. Both
 * narrowing functions walk the characters through one shared loop and encode each into a small
 * buffer; the fitted one ends that loop early when its output is full. Widening decodes by hand
 * and resumes one byte after a bad sequence starts.
 */
#include "platform/text.h"

namespace platform {

namespace {
// Writes the UTF-8 form of `cp` into `out`; returns its length (1 to 4).
std::size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Calls `fn` with each character of `wide`; half of a surrogate pair without its other half is
// "?". Stops early when `fn` returns false.
template <class Fn>
void ForEachCodePoint(std::u16string_view wide, Fn&& fn) {
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t u = wide[i];
        char32_t cp = u;
        if (IsPairAt(wide, i)) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of `i`
            // keeps the second half from being read again.
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (IsSurrogate(u)) {
            cp = U'?';
        }
        if (!fn(cp)) return;
    }
}
}  // namespace

std::string ToNarrow(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    ForEachCodePoint(wide, [&out](char32_t cp) {
        char buf[4];
        out.append(buf, EncodeUtf8(cp, buf));
        return true;
    });
    return out;
}

std::size_t ToNarrowFitted(std::u16string_view wide, char* out, std::size_t capacity) {
    // Without room for even the terminator nothing is written.
    if (capacity == 0) return 0;
    std::size_t used = 0;
    ForEachCodePoint(wide, [&](char32_t cp) {
        char buf[4];
        const std::size_t n = EncodeUtf8(cp, buf);
        // One byte is kept for the terminator, and a character goes in whole or not at all: with
        // capacity 4, "a" and a 3-byte character leave just "a".
        if (used + n > capacity - 1) return false;
        for (std::size_t k = 0; k < n; ++k) out[used + k] = buf[k];
        used += n;
        return true;
    });
    out[used] = 0;
    return used;
}

std::u16string ToWide(std::string_view s) {
    std::u16string out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else {
            std::size_t need = 0;
            char32_t min = 0;
            // `min` is the smallest value that needs this length; a stray continuation byte
            // matches no case and leaves `need` at 0.
            if ((b & 0xE0) == 0xC0) { need = 1; cp = b & 0x1F; min = 0x80; }
            else if ((b & 0xF0) == 0xE0) { need = 2; cp = b & 0x0F; min = 0x800; }
            else if ((b & 0xF8) == 0xF0) { need = 3; cp = b & 0x07; min = 0x10000; }
            bool ok = need > 0;
            if (ok) {
                for (std::size_t k = 1; k <= need; ++k) {
                    if (i + k >= s.size()) { ok = false; break; }
                    auto c = static_cast<unsigned char>(s[i + k]);
                    if ((c & 0xC0) != 0x80) { ok = false; break; }
                    cp = (cp << 6) | (c & 0x3F);
                }
            }
            // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0,
            // below 0x80, so each of its bytes becomes U+FFFD.
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp <= 0xFFFF && IsSurrogate(static_cast<char16_t>(cp)))) {
                len = need + 1;
            } else {
                cp = 0xFFFD;
                len = 1;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

// Counts UTF-16 units, not characters; `s` must be non-null and end in a zero unit.
std::size_t WideLength(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace platform
