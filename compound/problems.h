// Problems found in a file: damage that leaves the rest readable, kept with the element it
// concerns so that a check can list them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cfb {

// A problem found in the file, with the element it concerns (empty for the file as a whole).
struct Problem {
    std::u16string path;
    // The same path name by name, each in full: a name may itself hold a "/" (the innermost
    // levels only, after "..." when there were more; see Directory::PathOf).
    std::vector<std::u16string> names;
    std::string what;
    bool sharedSectors = false;  // the element's chain runs into sectors of another
    uint32_t entry = 0xFFFFFFFF;  // the element's directory entry, when the problem is a stream's
};

// A damaged file can have a problem in every element; beyond this many, one line says how many
// more there were.
constexpr std::size_t kMaxProblems = 1000;
inline void AddProblem(std::vector<Problem>& list, Problem p) {
    if (list.size() < kMaxProblems) {
        list.push_back(std::move(p));
    } else if (list.size() == kMaxProblems) {
        list.push_back({u"", {}, "more problems are not listed"});
    }
}

inline std::string Num(uint64_t v) { return std::to_string(v); }
inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace cfb
