// Inputs the fuzzer found faults with, kept as code that rebuilds them.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzzcase {

struct Case {
    const char* name;  // what the input does to the reader
    std::vector<uint8_t> (*build)();
};

const std::vector<Case>& Cases();

}  // namespace fuzzcase
