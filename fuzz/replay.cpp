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

// The sparse input form of fuzz_open_sparse (see InputFile::FillSparse): the header, then the
// sectors that are not all zeros, each after its 16-bit number. The last sector always goes in,
// so that the file keeps its length. Empty when the file cannot be put in that form within
// the fuzzer's input limit.
std::vector<uint8_t> ToSparse(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 512)));
    for (std::size_t at = 512; at < file.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, file.size() - at);
        const bool last = at + n == file.size();
        if (!last && std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at),
                                 file.begin() + static_cast<std::ptrdiff_t>(at + n), [](uint8_t b) { return b == 0; }))
            continue;
        const std::size_t sector = at / 512 - 1;
        if (sector > 0xFFFF) return {};
        out.push_back(static_cast<uint8_t>(sector));
        out.push_back(static_cast<uint8_t>(sector >> 8));
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (out.size() > 262144) return {};
    }
    return out;
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Files given on the command line, folders taken whole.
std::vector<std::filesystem::path> Expand(int argc, char** argv, int from) {
    std::vector<std::filesystem::path> files;
    for (int i = from; i < argc; ++i) {
        const std::filesystem::path p(argv[i]);
        if (!std::filesystem::is_directory(p)) {
            files.push_back(p);
            continue;
        }
        std::vector<std::filesystem::path> inDir;
        for (const auto& e : std::filesystem::recursive_directory_iterator(p))
            if (e.is_regular_file()) inDir.push_back(e.path());
        std::sort(inDir.begin(), inDir.end());
        files.insert(files.end(), inDir.begin(), inDir.end());
    }
    return files;
}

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
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "--write" || mode == "--write-sparse") && argc >= 3) {
        // Writes the kept inputs as files for a fuzzing corpus; in the sparse form also the files
        // named after the folder, those that fit.
        const bool sparse = mode == "--write-sparse";
        const std::filesystem::path dir(argv[2]);
        std::filesystem::create_directories(dir);
        int i = 0;
        for (const fuzzcase::Case& c : fuzzcase::Cases()) {
            std::vector<uint8_t> bytes = c.build();
            if (sparse) bytes = ToSparse(bytes);
            if (!bytes.empty()) WriteAll(dir / ("regression-" + std::to_string(++i)), bytes);
        }
        if (sparse) {
            for (const auto& f : Expand(argc, argv, 3)) {
                std::vector<uint8_t> bytes = ToSparse(ReadAll(f));
                if (!bytes.empty()) WriteAll(dir / ("sparse-" + std::to_string(++i) + "-" + f.filename().string()), bytes);
            }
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
    const std::vector<std::filesystem::path> files = Expand(argc, argv, 1);
    for (const auto& f : files) failed |= RunFile(f);
    std::printf("%zu inputs replayed\n", files.size());
    return failed;
}
