/*
 * Builds and judges the names that backup elements get on disk. DiskName joins the prefix and the
 * stored name but refuses nothing, so its result still has to go through CheckName. Names are held
 * as UTF-16 while limits count bytes of the narrow form, which is why lengths are measured after
 * ToNarrow. No state is kept between calls, and only NameMax asks the file system anything.
 */
#include "extract/name_rules.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <unistd.h>

#include "platform/text.h"

namespace restore {

NameFault CheckName(std::u16string_view name) {
    if (name.empty()) return NameFault::Empty;
    if (name == u".") return NameFault::Dot;
    if (name == u"..") return NameFault::DotDot;
    for (char16_t c : name) {
        if (c == u'/') return NameFault::Slash;
        if (c == u'\\') return NameFault::Backslash;
        if (c == u':') return NameFault::Colon;
        if (c == 0) return NameFault::Nul;
    }
    return NameFault::None;
}

const char* DescribeFault(NameFault fault) {
    switch (fault) {
    case NameFault::None: return "a sound name";
    case NameFault::Empty: return "the name is empty";
    case NameFault::Dot: return "the name \".\" stands for the folder itself";
    case NameFault::DotDot: return "the name \"..\" leads out of the folder";
    case NameFault::Slash: return "the name holds a \"/\"";
    case NameFault::Backslash: return "the name holds a \"\\\"";
    case NameFault::Colon: return "the name holds a \":\"";
    case NameFault::Nul: return "the name holds a zero character";
    }
    return "a bad name";
}

std::u16string DiskName(std::u16string_view stored, ZeroUnits zeroUnits, std::u16string_view prefix, long max) {
    // With Refuse, a zero unit stays in the name for CheckName to report as Nul; npos makes the
    // substr calls below take the whole name.
    const std::size_t zero = zeroUnits == ZeroUnits::EndName ? stored.find(u'\0') : std::u16string_view::npos;
    // Most names are taken as they are: one string made, nothing measured.
    if (prefix.empty()) return std::u16string(stored.substr(0, zero));
    std::u16string name(prefix);
    // The prefix is never cut: "000012-" takes 7 bytes, so a limit of 255 leaves 248 for the
    // stored name. A `max` of 0 means no limit was given, and nothing is shortened.
    const long room = max - static_cast<long>(platform::ToNarrow(prefix).size());
    if (max > 0 && room > 0) name += FitName(std::u16string(stored.substr(0, zero)), room);
    else name += stored.substr(0, zero);
    return name;
}

std::u16string OrphanPrefix(uint32_t entry) {
    char number[16];
    // Six digits is a minimum width, not a cut: 1234567 keeps all seven, so different entries get
    // different prefixes. The longest number has ten digits, which fits with the dash and the end.
    std::snprintf(number, sizeof number, "%06u-", entry);
    return platform::ToWide(number);
}

std::u16string ReachableName(std::u16string_view stored, uint32_t entry, long max) {
    std::u16string name(stored);
    for (char16_t& c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c == 0) c = u'_';
    // The prefix also cures an empty name, "." and "..", since "000012-.." is an ordinary name.
    return DiskName(name, ZeroUnits::Refuse, OrphanPrefix(entry), max);
}

std::string OrphanPath(uint32_t entry, const std::string& printedName) { return "#" + std::to_string(entry) + " \"" + printedName + "\""; }

long NameMax(int dirfd) {
    errno = 0;
    const long max = ::fpathconf(dirfd, _PC_NAME_MAX);
    // No limit known: the file system says so when the file is created, still before any byte.
    return max > 0 ? max : std::numeric_limits<long>::max();
}

std::string TooLong(std::size_t bytes, long max) {
    return "the name is " + std::to_string(bytes) + " bytes long, and the file system takes at most " + std::to_string(max);
}

std::string NumberedName(const std::string& name, unsigned n) {
    // The extension is what follows the last ".", unless the name begins there (a hidden file).
    const std::size_t dot = name.rfind('.');
    // Only the last extension counts: "a.tar.gz" with 1 becomes "a.tar (1).gz".
    const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
}

std::u16string FitName(const std::u16string& name, long max) {
    if (max <= 0 || static_cast<long>(platform::ToNarrow(name).size()) <= max) return name;
    std::size_t end = name.size();
    std::u16string ext;
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0) {
        const std::size_t extBytes = platform::ToNarrow(std::u16string_view(name).substr(dot)).size();
        // An extension over half the limit is cut like the rest of the name, so a kept one always
        // leaves room for the stem.
        if (extBytes <= static_cast<std::size_t>(max) / 2) {
            ext = name.substr(dot);
            end = dot;
            max -= static_cast<long>(extBytes);
        }
    }
    std::size_t i = 0, used = 0;
    while (i < end) {
        std::size_t units = 1;
        // A half of a pair without its other half takes one byte, written "?".
        const std::size_t b = platform::Utf8WidthAt(name, i, &units);
        // Stops before a character that would not fit whole. With a limit of 10, "ééééé.txt" (14
        // bytes) sets 4 aside for ".txt", and three "é" of 2 bytes fill the other 6: "ééé.txt".
        if (used + b > static_cast<std::size_t>(max)) break;
        used += b;
        i += units;
    }
    return name.substr(0, i) + ext;
}

}  // namespace restore
