// Fuzz target for the manifest's reader (cli/manifest_reader): the input is a manifest's bytes,
// cut into lines as verify --manifest cuts them and each line parsed into a record. Besides the
// sanitizers, it checks that the lines do not depend on how the bytes arrive, that the bound on
// a line's length holds, that a record is one verify can use, and that every word meant for the
// terminal is free of control characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/manifest_reader.h"

namespace {

[[noreturn]] void Fail(const char* what, int line) {
    std::fprintf(stderr, "fuzz_manifest: check failed at line %d: %s\n", line, what);
    std::abort();
}
#define CHECK(cond)                          \
    do {                                     \
        if (!(cond)) Fail(#cond, __LINE__);  \
    } while (0)

struct Line {
    uint64_t number;
    std::string bytes;
    bool tooLong;
    bool operator==(const Line&) const = default;
};

// The lines of `data` fed in pieces of the sizes in `pieces` (cycled; empty: all at once).
std::vector<Line> Cut(std::string_view data, const std::vector<std::size_t>& pieces, std::size_t most) {
    std::vector<Line> lines;
    cli::ManifestLines splitter(
        [&](uint64_t number, std::string_view line, bool tooLong) {
            CHECK(line.size() <= most);
            CHECK(!tooLong || line.empty());
            CHECK(number == lines.size() + 1);
            lines.push_back({number, std::string(line), tooLong});
            return true;
        },
        most);
    std::size_t k = 0;
    while (!data.empty()) {
        const std::size_t n = pieces.empty() ? data.size() : std::min(data.size(), pieces[k++ % pieces.size()]);
        CHECK(splitter.Feed(data.substr(0, n)));
        data.remove_prefix(n);
    }
    CHECK(splitter.Finish());
    CHECK(splitter.Lines() == lines.size());
    return lines;
}

// Printable: no C0 control, no DEL, no C1 control in UTF-8.
void CheckPrintable(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        CHECK(b >= 0x20 && b != 0x7F);
        if (b == 0xC2 && i + 1 < s.size()) CHECK(static_cast<unsigned char>(s[i + 1]) >= 0xA0);
    }
}

void CheckRecord(const cli::ManifestRecord& r) {
    CheckPrintable(cli::PrintableText(r.path));
    CheckPrintable(cli::PrintableText(r.message));
    CheckPrintable(cli::PrintableText(r.file));
    if (r.outcome == "restored") {
        CHECK(!r.file.empty());
        CHECK(r.sha256.size() == 64);
        for (char c : r.sha256) CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (cli::CheckManifestFile(r.file) != cli::FileFault::None) return;
    // Taken as a path below DIR: plain names only, and no deeper than extract goes.
    CHECK(!r.file.empty() && r.file.front() != '/' && r.file.back() != '/');
    std::size_t parts = 0;
    for (std::size_t start = 0; start <= r.file.size();) {
        std::size_t slash = r.file.find('/', start);
        if (slash == std::string::npos) slash = r.file.size();
        const std::string_view part(r.file.data() + start, slash - start);
        CHECK(!part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos);
        ++parts;
        start = slash + 1;
    }
    CHECK(parts <= cli::kManifestFoldersMost + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The same lines whatever the pieces the reads hand over.
    const std::vector<Line> whole = Cut(bytes, {}, cli::kManifestLineMost);
    CHECK(Cut(bytes, {1, 7, 61, 4093, 2}, cli::kManifestLineMost) == whole);
    // With a small bound, the same lines but those longer than it, which are told as too long.
    constexpr std::size_t kSmall = 48;
    const std::vector<Line> bounded = Cut(bytes, {5, 64, 3}, kSmall);
    CHECK(bounded.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // The byte-order mark is dropped after the bound is applied.
        const std::size_t raw = whole[i].bytes.size() + (i == 0 && bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        if (whole[i].tooLong) CHECK(bounded[i].tooLong);
        else if (raw <= kSmall) CHECK(bounded[i] == whole[i]);
        else CHECK(bounded[i].tooLong && bounded[i].number == whole[i].number);
    }
    for (const Line& line : whole) {
        const cli::ParsedLine p = cli::ParseManifestLine(line.bytes);
        CheckPrintable(p.reason);
        CHECK(p.record.has_value() == (p.fault == cli::LineFault::None));
        CHECK(p.record.has_value() == p.reason.empty());
        if (p.record) CheckRecord(*p.record);
    }
    CheckPrintable(cli::PrintableText(bytes));
    return 0;
}
