// The one rule by which a backup's elements are found by name and size, for varnex-cli's
// patterns and find and for the viewer's Find in Backup: "*", "?" and "[...]" as the shell has
// them, over the name as the program shows it (a backslash stands for itself, a literal "*" is
// written "[*]"); sizes as "N" bytes with an optional k, M or G (times 1024).
#pragma once

#include <cstdint>
#include <string>

namespace storage {

// True when `text` holds "*", "?" or "[".
bool IsPattern(const std::string& text);
// `pattern` matches the whole of `name`; `caseless`: without regard to case.
bool MatchesName(const std::string& pattern, const std::string& name, bool caseless = false);
// "+N", "-N" or "N" bytes, N with an optional k, M or G; `sign` is +1, -1 or 0. False for any
// other text and for a size past 64 bits.
bool ParseSize(const std::string& text, int& sign, uint64_t& bytes);

}  // namespace storage
