// Runs the fuzz harness without the fuzzing engine: on the inputs kept in regressions/ when
// called without arguments, or on the files and folders named. Sanitizer reports and failed
// checks abort, so a clean exit means every input went through.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "regressions/cases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz_replay: cannot read %s\n", p.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", p.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write") {
        // Writes the kept inputs as files, for a fuzzing corpus.
        std::filesystem::create_directories(argv[2]);
        int i = 0;
        for (const fuzzcase::Case& c : fuzzcase::Cases()) {
            std::vector<uint8_t> bytes = c.build();
            std::ofstream out(std::filesystem::path(argv[2]) / ("regression-" + std::to_string(++i)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        return 0;
    }
    if (argc == 1) {
        for (const fuzzcase::Case& c : fuzzcase::Cases()) {
            std::vector<uint8_t> bytes = c.build();
            std::printf("%s (%zu bytes)\n", c.name, bytes.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        std::printf("%zu inputs replayed\n", fuzzcase::Cases().size());
        return 0;
    }
    int failed = 0;
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) failed |= RunFile(f), ++count;
        } else {
            failed |= RunFile(p);
            ++count;
        }
    }
    std::printf("%zu inputs replayed\n", count);
    return failed;
}
