// Patterns over printed paths, for the PATH arguments of extract, verify and ls and for their
// --include and --exclude: "*", "?" and "[...]" as the shell has them, matched against paths as
// the tool prints them (so "\x00", "\/" and the other escapes are matched as they are written; a
// backslash stands for itself, and a literal "*" is written "[*]").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/unknown.h"
#include "storage/name_pattern.h"

namespace cli {

using storage::IsPattern;
using storage::MatchesName;
// `pattern` matches the whole printed `path`, a "*" or "?" never standing for a "/".
bool MatchesPath(const std::string& pattern, const std::string& path);

// --include and --exclude. A pattern without "/" is matched against each element's printed name
// at any depth, one with it against the whole printed path; one ending in "/" matches folders
// only. What is excluded is left out with everything below it; with includes, only what one of
// them matches is kept, with everything below it.
struct Filters {
    Filters() = default;
    Filters(std::vector<std::string> in, std::vector<std::string> ex) : include(std::move(in)), exclude(std::move(ex)) {}
    std::vector<std::string> include, exclude;
    bool Any() const { return !include.empty() || !exclude.empty(); }
    // Both note which pattern matched, so that one that matches nothing can be named.
    bool Excluded(const std::string& path, const std::string& name, bool folder) const;
    bool Included(const std::string& path, const std::string& name, bool folder) const;
    mutable std::vector<bool> includeMatched, excludeMatched;
};

// The elements a command's PATH arguments name, as printed paths FollowPath takes: a PATH that
// names an element is taken as it is (also when it holds a pattern's characters), a pattern
// gives each element it matches (a folder with all below it), and the filters then narrow each
// to what they keep (a folder whole where nothing below it is left out). A pattern that matches
// nothing is said on standard error, naming it (`unmatched` set), and gives nothing; so is an
// --include or --exclude that matches nothing. Folders
// that cannot be listed on the way are kept, for the command to report as it meets them.
struct Selection {
    std::vector<std::string> paths;
    // The folders (printed paths, "" the top) of which the filters kept some but not all: a
    // command that looks for what is not the backup's looks in these too, as in those it is given
    // whole, and takes what the filters left out there for the backup's.
    std::vector<std::string> narrowed;
    bool unmatched = false;
    // Everything given was a pattern that matched nothing, or all was filtered out.
    bool Nothing() const { return paths.empty(); }
};
Selection Resolve(const std::string& file, const ComPtr<IStorage>& root, const std::vector<std::string>& args, const Filters& filters);

}  // namespace cli
