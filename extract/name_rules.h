// How an element of a backup is named on disk: the one rule that the restore, the paste, the
// entries no folder lists and varnex-cli's verify all follow, so that what verify looks for is
// where extract put it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace restore {

// Why a name from a backup cannot name a file (or folder) directly inside a folder.
enum class NameFault { None, Empty, Dot, DotDot, Slash, Backslash, Colon, Nul };
NameFault CheckName(std::u16string_view name);
const char* DescribeFault(NameFault fault);

// What a name's zero units mean: the viewer ends a name at the first one, varnex-cli refuses it.
enum class ZeroUnits { EndName, Refuse };

// The name an element gets on disk, before the rules above judge it: `prefix`, then the stored
// name, ended at its first zero unit where `zeroUnits` says so. With a prefix and `max` (the
// longest name the folder takes, in bytes), the stored name is shortened as FitName does so that
// both fit: an entry that no folder lists is not refused for the number put before its name.
std::u16string DiskName(std::u16string_view stored, ZeroUnits zeroUnits, std::u16string_view prefix = {}, long max = 0);

// What goes before the name of an entry that no folder lists, restored in lost+found: its entry
// number, so that no two collide ("000012-").
std::u16string OrphanPrefix(uint32_t entry);
// How such an entry is shown: its number and its name as the program prints it.
std::string OrphanPath(uint32_t entry, const std::string& printedName);

// The name under which an element is still reached where every element must be (a backup
// mounted as a folder) when its own name cannot name a file (CheckName), is longer than `max`
// bytes, or comes out the same as another element's of its folder: its entry number before it,
// as lost+found names entries, each character CheckName refuses ("/", "\", ":", a zero unit)
// as "_", and the rest fitted to `max` as FitName does.
std::u16string ReachableName(std::u16string_view stored, uint32_t entry, long max);

// The longest name (in bytes) a file in `dirfd` may have; a generous bound when it cannot be had.
long NameMax(int dirfd);
// Why a name of `bytes` bytes is refused where names take at most `max`.
std::string TooLong(std::size_t bytes, long max);
// `name` shortened to at most `max` bytes on disk: cut at a character boundary, its extension
// kept (when it is short beside the limit). Unchanged when it fits.
std::u16string FitName(const std::u16string& name, long max);
// The name a file gets beside an existing one of `name` when neither is to be replaced: the
// number `n` in brackets before the extension ("report (1).txt", ".profile (2)").
std::string NumberedName(const std::string& name, unsigned n);

}  // namespace restore
