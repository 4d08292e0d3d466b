// Problems found in a file: damage that leaves the rest readable, kept with the element it
// concerns so that a check can list them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compound/file_problem.h"

namespace cfb {

// A damaged file can have a problem in every element; beyond this many, one line says how many
// more there were.
constexpr std::size_t kMaxProblems = 1000;
inline void AddProblem(std::vector<FileProblem>& list, FileProblem p) {
    if (list.size() < kMaxProblems) {
        list.push_back(std::move(p));
    } else if (list.size() == kMaxProblems) {
        list.push_back({u"", {}, "more problems are not listed"});
    }
}

inline std::string Num(uint64_t v) { return std::to_string(v); }
inline uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace cfb
