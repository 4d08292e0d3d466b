// A problem found in a file: damage that leaves the rest readable, with the element it concerns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cfb {

struct FileProblem {
    std::u16string path;  // element path, names joined by "/"; empty for the file as a whole
    // The same path name by name, each in full: a name may itself hold a "/" (the innermost
    // levels only, after "..." when there were more; see Directory::PathOf).
    std::vector<std::u16string> names;
    std::string what;
    bool sharedSectors = false;  // the element's chain runs into sectors of another
    uint32_t entry = 0xFFFFFFFF;  // the element's directory entry, when the problem is a stream's
};

}  // namespace cfb
