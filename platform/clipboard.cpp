/*
 * Keeps one process-wide list of format names, where a name's position gives its id. Names are
 * only appended, so an id stays valid once handed out. A mutex guards the list, and lookups return
 * a copy, so callers hold nothing that a later registration could move.
 */
#include "platform/clipboard.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr UINT kFirstRegistered = 0xC000;
constexpr UINT kLastRegistered = 0xFFFF;  // ids travel as 16-bit formats in a FORMATETC

// Not recursive: GetClipboardFormatNameA must call ClipboardFormatName without holding it.
std::mutex g_lock;
std::vector<std::string>& Names() {
    static std::vector<std::string> names;  // index + kFirstRegistered is the id
    return names;
}

// Folds A-Z by hand, so the result doesn't depend on the locale.
bool SameName(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

class ProcessTable final : public platform::ClipboardFormats {
public:
    UINT Register(const char* name) override { return RegisterClipboardFormatA(name); }
};

}  // namespace

UINT RegisterClipboardFormatA(const char* name) {
    if (!name || !*name) return 0;
    try {
        std::lock_guard guard(g_lock);
        auto& names = Names();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (SameName(names[i], name)) return kFirstRegistered + static_cast<UINT>(i);
        // With 0x4000 names the last id, 0xFFFF, is taken; names already listed were matched above
        // and still get their id.
        if (names.size() > kLastRegistered - kFirstRegistered) return 0;
        names.emplace_back(name);
        return kFirstRegistered + static_cast<UINT>(names.size() - 1);
    } catch (...) {
        return 0;  // no memory for the name: not registered
    }
}

int GetClipboardFormatNameA(UINT format, char* out, int cchMax) {
    if (!out || cchMax <= 0) return 0;
    std::string name;
    try {
        name = platform::ClipboardFormatName(format);
    } catch (...) {
        name.clear();
    }
    if (name.empty()) {
        out[0] = 0;
        return 0;
    }
    // Leaves room for the terminator: "Hello" with cchMax 5 gives "Hell" and returns 4.
    const std::size_t n = std::min(name.size(), static_cast<std::size_t>(cchMax - 1));
    std::memcpy(out, name.data(), n);
    out[n] = 0;
    return static_cast<int>(n);
}

namespace platform {

ClipboardFormats& ProcessClipboardFormats() {
    static ProcessTable table;
    return table;
}

std::string ClipboardFormatName(UINT format) {
    std::lock_guard guard(g_lock);
    const auto& names = Names();
    // The lower bound is tested first because the unsigned subtraction would wrap below 0xC000.
    if (format < kFirstRegistered || format - kFirstRegistered >= names.size()) return {};
    return names[format - kFirstRegistered];
}

}  // namespace platform
