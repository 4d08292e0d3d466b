// varnex-gen: writes compound files with deterministic names, sizes and bytes.
//   tree:   many small streams in many folders (raw streams, no entry headers).
//   big:    one large stream.
//   backup: a backup: every stream a backup entry (entry header, then the file's bytes).
//   demo:   a small backup with realistic folders, names, times and readable text.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/filetime.h"
#include "tools/cfb_writer.h"

namespace {

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() { return SplitMix(m_state++); }
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
    // A standard normal draw (Box-Muller).
    double Normal() {
        const double u1 = Unit(), u2 = Unit();
        return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    uint64_t m_state;
};

// Bytes that depend on the element and the position only, made at most 64 KiB at a time. Only
// the words needed are made: most streams are far smaller than the buffer.
void PatternContent(uint32_t id, uint64_t size, tools::ByteSink& out) {
    std::vector<uint64_t> buf(8192);
    const uint64_t base = SplitMix(id) << 20;
    uint64_t word = 0;
    for (uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size() * 8));
        for (std::size_t k = 0; k < (n + 7) / 8; ++k) buf[k] = SplitMix(base + word++);
        out.Write(buf.data(), n);
        left -= n;
    }
}

// Stream sizes spread log-normally around `median`: with the default 2 KiB about three quarters
// fall under the 4 KiB cut-off into the mini stream, the rest reach into the hundreds of KiB; one
// in a hundred is empty.
uint64_t DrawSize(Rng& rng, uint64_t median) {
    if (rng.Next() % 100 == 0) return 0;
    const double v = static_cast<double>(median) * std::exp(rng.Normal());
    const double most = static_cast<double>(std::max<uint64_t>(median * 512, 1 << 20));
    return static_cast<uint64_t>(std::clamp(std::round(v), 1.0, most));
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// FILETIME of a civil date and time, taken as UTC.
uint64_t FileTime(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) { return platform::CivilToFileTime({y, m, d, hh, mm, ss, 0}); }

// Folders in two levels, about sqrt(folders) at the top and folder k below top folder k % top;
// returned in depth-first order. No folders: everything in the root.
std::vector<uint32_t> MakeFolders(tools::CfbWriter& w, uint32_t folders, const char* prefix) {
    const uint32_t top = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(std::sqrt(double(folders)))));
    const uint64_t mtime = FileTime(2020, 1, 1);
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < folders; ++k) {
        const uint32_t parent = k < top ? tools::CfbWriter::kRoot : ids[k % top];
        ids.push_back(w.AddStorage(parent, Wide(prefix + std::to_string(k)), mtime + uint64_t{k} * platform::kFileTimeTicksPerSecond));
    }
    std::vector<uint32_t> groups;
    for (uint32_t t = 0; t < top && t < folders; ++t)
        for (uint32_t k = t; k < folders; k += top) groups.push_back(ids[k]);
    if (groups.empty()) groups.push_back(tools::CfbWriter::kRoot);
    return groups;
}

// Which folder each of `count` streams goes to, in the order they are added: folder by folder in
// depth-first order, the way a backup program writes them while it walks a directory tree, so
// one folder's streams lie together in the file, though not in the order their names sort in.
// `scatter` deals the streams out to the folders in turn instead, so that reading one folder
// jumps all over the file. Returns (stream number, folder index) pairs.
std::vector<std::pair<uint32_t, uint32_t>> Deal(uint32_t count, std::size_t groups, bool scatter, Rng& rng) {
    const uint64_t n = groups;
    auto groupOf = [&](uint32_t j) { return static_cast<uint32_t>(scatter ? j % n : j * n / count); };
    std::vector<uint32_t> order(count);
    for (uint32_t j = 0; j < count; ++j) order[j] = j;
    if (!scatter)
        for (uint32_t begin = 0, end = 0; begin < count; begin = end) {
            while (end < count && groupOf(end) == groupOf(begin)) ++end;
            for (uint32_t i = end; i > begin + 1; --i) std::swap(order[i - 1], order[begin + rng.Next() % (i - begin)]);
        }
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(count);
    for (uint32_t j : order) out.emplace_back(j, groupOf(j));
    return out;
}

void BuildTree(tools::CfbWriter& w, uint32_t streams, uint32_t folders, uint64_t seed, bool scatter) {
    const std::vector<uint32_t> groups = MakeFolders(w, folders, "Folder ");
    Rng rng(seed);
    for (auto [j, g] : Deal(streams, groups.size(), scatter, rng))
        w.AddStream(groups[g], Wide("Entry " + std::to_string(j) + ".bin"), DrawSize(rng, 2048));
}

// What a backup entry's header says; the stream holds the header, then the data.
struct EntryInfo {
    std::u16string name;
    uint64_t mtime = 0;
    uint32_t attributes = 0x20;
    uint64_t dataSize = 0;
    std::optional<std::string> text;  // the data itself, when it is not the pattern
};

constexpr uint32_t kArchive = 0x20, kReadOnly = 0x01;

uint64_t HeaderSize(const EntryInfo& e) { return 16 + 2 * e.name.size(); }

void WriteHeader(const EntryInfo& e, tools::ByteSink& out) {
    uint8_t fixed[16];
    const uint32_t units = static_cast<uint32_t>(e.name.size());
    std::memcpy(fixed, &e.mtime, 8);
    std::memcpy(fixed + 8, &e.attributes, 4);
    std::memcpy(fixed + 12, &units, 4);
    out.Write(fixed, sizeof fixed);
    std::vector<uint8_t> name(2 * units);
    for (uint32_t i = 0; i < units; ++i) {
        name[2 * i] = static_cast<uint8_t>(e.name[i]);
        name[2 * i + 1] = static_cast<uint8_t>(e.name[i] >> 8);
    }
    out.Write(name.data(), name.size());
}

// Backup entries indexed by element id; ids that are no entry have none.
class Entries {
public:
    uint32_t Add(tools::CfbWriter& w, uint32_t parent, EntryInfo e) {
        const uint32_t id = w.AddStream(parent, e.name, HeaderSize(e) + e.dataSize);
        if (m_byId.size() <= id) m_byId.resize(id + 1);
        m_byId[id] = std::move(e);
        return id;
    }
    void Content(uint32_t id, uint64_t size, tools::ByteSink& out) const {
        if (id >= m_byId.size() || m_byId[id].name.empty()) return PatternContent(id, size, out);
        const EntryInfo& e = m_byId[id];
        WriteHeader(e, out);
        if (e.text) out.Write(e.text->data(), e.text->size());
        else PatternContent(id, e.dataSize, out);
    }

private:
    std::vector<EntryInfo> m_byId;
};

enum class SizeRule { Median, Total, Each };

// Entries spread over folders like `tree`, each with a name, a time between 2015 and 2024 and,
// one in a hundred, the read-only attribute. Sizes are the data sizes, without the header.
void BuildBackup(tools::CfbWriter& w, Entries& entries, uint32_t count, uint32_t folders, SizeRule rule, uint64_t size,
                 uint64_t seed, bool scatter) {
    static const char* const kExtensions[] = {".txt", ".jpg", ".pdf", ".docx", ".xlsx", ".png", ".mp3", ".zip"};
    const std::vector<uint32_t> groups = MakeFolders(w, folders, "Folder ");
    Rng rng(seed);
    const auto dealt = Deal(count, groups.size(), scatter, rng);

    std::vector<uint64_t> sizes(count);
    if (rule == SizeRule::Each) {
        std::fill(sizes.begin(), sizes.end(), size);
    } else if (rule == SizeRule::Median) {
        for (uint64_t& s : sizes) s = DrawSize(rng, size);
    } else {
        // Log-normal weights scaled to the total; the rounding is settled on the last entry.
        std::vector<double> weight(count);
        double sum = 0;
        for (double& x : weight) sum += x = std::exp(rng.Normal());
        uint64_t given = 0;
        for (uint32_t j = 0; j < count; ++j) {
            sizes[j] = j + 1 < count ? static_cast<uint64_t>(double(size) * weight[j] / sum) : size - std::min(given, size);
            given += sizes[j];
        }
    }

    const uint64_t from = FileTime(2015, 1, 1), span = FileTime(2024, 12, 31) - from;
    for (auto [j, g] : dealt) {
        EntryInfo e;
        e.name = Wide("File " + std::to_string(j) + kExtensions[SplitMix(seed + j) % std::size(kExtensions)]);
        // Whole seconds, the way most file systems keep them.
        e.mtime = from + SplitMix(seed ^ (uint64_t{j} << 32)) % (span / platform::kFileTimeTicksPerSecond) * platform::kFileTimeTicksPerSecond;
        e.attributes = j % 100 == 99 ? kArchive | kReadOnly : kArchive;
        e.dataSize = sizes[j];
        entries.Add(w, groups[g], std::move(e));
    }
}

// A small backup to look at: a few folders of a home directory with files a person would have.
void BuildDemo(tools::CfbWriter& w, Entries& entries) {
    using tools::CfbWriter;
    const uint32_t docs = w.AddStorage(CfbWriter::kRoot, u"Documents", FileTime(2024, 3, 2, 17, 40, 12));
    const uint32_t work = w.AddStorage(docs, u"Work", FileTime(2024, 2, 28, 9, 5, 41));
    const uint32_t pics = w.AddStorage(CfbWriter::kRoot, u"Pictures", FileTime(2023, 8, 20, 19, 2, 3));
    const uint32_t holiday = w.AddStorage(pics, u"Holiday", FileTime(2023, 8, 19, 21, 30, 55));
    const uint32_t music = w.AddStorage(CfbWriter::kRoot, u"Music", FileTime(2022, 11, 5, 12, 0, 0));

    auto text = [&](uint32_t parent, const char* name, uint64_t mtime, std::string body, uint32_t attrs = kArchive) {
        EntryInfo e{Wide(name), mtime, attrs, body.size(), std::move(body)};
        entries.Add(w, parent, std::move(e));
    };
    // Binary files: a recognisable signature, then the pattern.
    auto binary = [&](uint32_t parent, const char* name, uint64_t mtime, std::string signature, uint64_t size) {
        std::string body = std::move(signature);
        const uint32_t salt = static_cast<uint32_t>(size);
        for (uint64_t k = body.size(); k < size; ++k) body += static_cast<char>(SplitMix(salt + k) & 0xFF);
        EntryInfo e{Wide(name), mtime, kArchive, body.size(), std::move(body)};
        entries.Add(w, parent, std::move(e));
    };

    text(CfbWriter::kRoot, "Welcome.txt", FileTime(2024, 3, 4, 8, 15, 0),
         "Welcome to this demo backup.\n"
         "\n"
         "It holds a few folders of a home directory: Documents (with Work below it),\n"
         "Pictures (with Holiday) and Music. Open it, look around, and restore any entry\n"
         "to a folder of your choice. Nothing in the backup file is ever changed.\n");
    text(docs, "notes.txt", FileTime(2024, 3, 2, 17, 40, 12),
         "Shopping: bread, milk, apples, coffee beans.\n"
         "Call the garage about the winter tyres before Friday.\n"
         "Book club: finish chapters 7 to 9 for Thursday.\n"
         "Renew the library card (expires end of March).\n");
    text(docs, "readme.txt", FileTime(2021, 6, 1, 10, 0, 0),
         "These documents were copied from the old laptop in June 2021.\n"
         "This file is read-only so that it does not get changed by accident.\n",
         kArchive | kReadOnly);
    text(docs, "todo.txt", FileTime(2024, 1, 7, 22, 3, 19), "");
    binary(docs, "report.docx", FileTime(2024, 2, 27, 16, 48, 30), std::string("PK\x03\x04\x14\x00\x06\x00", 8), 18734);

    std::string minutes =
        "Minutes of the planning meeting, 27 February 2024\n"
        "\n"
        "Present: Ana, Ben, Chris, Dana.\n"
        "\n";
    for (int item = 1; item <= 40; ++item)
        minutes += std::to_string(item) +
                   ". The team went through the open points of the quarter, agreed on who takes each one, "
                   "and set a date to look at them again.\n";
    text(work, "meeting-minutes.txt", FileTime(2024, 2, 28, 9, 5, 41), std::move(minutes));  // over 4 KiB
    binary(work, "budget.xlsx", FileTime(2024, 2, 12, 11, 20, 7), std::string("PK\x03\x04\x14\x00\x06\x00", 8), 9216);

    binary(holiday, "beach.jpg", FileTime(2023, 8, 14, 15, 42, 10), "\xFF\xD8\xFF\xE0\x00\x10JFIF", 48213);
    binary(holiday, "sunset.jpg", FileTime(2023, 8, 16, 20, 11, 54), "\xFF\xD8\xFF\xE0\x00\x10JFIF", 35790);
    text(holiday, "itinerary.txt", FileTime(2023, 7, 30, 18, 25, 0),
         "Day 1: train to the coast, check in at the guest house by 4 pm.\n"
         "Day 2: boat trip to the islands; bring sun cream and water.\n"
         "Day 3: old town walk, lunch at the harbour, sunset from the lighthouse.\n"
         "Day 4: pack up, train home at 11:20.\n");
    binary(pics, "profile.png", FileTime(2023, 5, 3, 9, 12, 45), "\x89PNG\r\n\x1A\n", 3127);
    text(music, "playlist.m3u", FileTime(2022, 11, 5, 12, 0, 0),
         "#EXTM3U\n"
         "#EXTINF:215,Morning Walk\n"
         "Morning Walk.mp3\n"
         "#EXTINF:187,Rain on the Roof\n"
         "Rain on the Roof.mp3\n"
         "#EXTINF:242,Long Road Home\n"
         "Long Road Home.mp3\n");
}

bool ParseCount(const char* s, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    if (errno || end == s) return false;
    switch (*end) {
    case 'K': case 'k': out <<= 10; ++end; break;
    case 'M': case 'm': out <<= 20; ++end; break;
    case 'G': case 'g': out <<= 30; ++end; break;
    default: break;
    }
    return *end == 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: varnex-gen tree FILE [--streams N] [--folders N] [--seed N] [--scatter] [OPTIONS]\n"
                 "       varnex-gen big FILE [--size BYTES] [OPTIONS]\n"
                 "       varnex-gen backup FILE [--entries N] [--folders N] [--median BYTES | --total BYTES |\n"
                 "                              --each BYTES] [--seed N] [--scatter] [OPTIONS]\n"
                 "       varnex-gen demo FILE\n"
                 "tree:    --scatter       deal streams out to the folders in turn, so that a folder's\n"
                 "                         streams lie all over the file (default: together)\n"
                 "backup:  entries (default 80000) in folders (default 2000; 0: all in the root), data\n"
                 "         sizes log-normal around --median (default 2K), or log-normal adding up to\n"
                 "         --total, or all --each bytes; the entry header comes on top\n"
                 "options: --version 3|4   sector size 512 or 4096 (default 3)\n"
                 "         --chained       siblings as one long chain instead of a balanced tree\n"
                 "         --tables-first  the FAT, DIFAT, directory and mini FAT before the data, so that\n"
                 "                         cutting the file's end cuts data, not tables\n"
                 "sizes take K, M, G suffixes (powers of 1024)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1], path = argv[2];
    uint64_t streams = 80000, folders = 2000, seed = 1, size = uint64_t{1} << 30, version = 3, sizeArg = 2048;
    SizeRule rule = SizeRule::Median;
    tools::WriterOptions opts;
    bool scatter = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](uint64_t& v) { return i + 1 < argc && ParseCount(argv[++i], v); };
        auto sized = [&](SizeRule r) {
            rule = r;
            return value(sizeArg);
        };
        bool ok = true;
        if (a == "--streams" || a == "--entries") ok = value(streams);
        else if (a == "--folders") ok = value(folders);
        else if (a == "--seed") ok = value(seed);
        else if (a == "--size") ok = value(size);
        else if (a == "--median") ok = sized(SizeRule::Median);
        else if (a == "--total") ok = sized(SizeRule::Total);
        else if (a == "--each") ok = sized(SizeRule::Each);
        else if (a == "--version") ok = value(version) && (version == 3 || version == 4);
        else if (a == "--chained") opts.shape = tools::SiblingShape::Chained;
        else if (a == "--scatter") scatter = true;
        else if (a == "--tables-first")
            opts.order = {tools::Region::Fat, tools::Region::Difat, tools::Region::Directory, tools::Region::MiniFat,
                          tools::Region::MiniStream, tools::Region::Streams};
        else ok = false;
        if (!ok) return Usage();
    }
    opts.version = static_cast<int>(version);
    if (streams > 50'000'000 || folders > 50'000'000) return Usage();

    tools::CfbWriter w(opts);
    Entries entries;
    if (mode == "tree")
        BuildTree(w, static_cast<uint32_t>(streams), static_cast<uint32_t>(folders), seed, scatter);
    else if (mode == "big")
        w.AddStream(tools::CfbWriter::kRoot, u"Big", size);
    else if (mode == "backup")
        BuildBackup(w, entries, static_cast<uint32_t>(streams), static_cast<uint32_t>(folders), rule, sizeArg, seed, scatter);
    else if (mode == "demo")
        BuildDemo(w, entries);
    else
        return Usage();

    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    const auto content = [&](uint32_t id, uint64_t n, tools::ByteSink& out) { entries.Content(id, n, out); };
    if (!w.Write(path, content, why)) {
        std::fprintf(stderr, "varnex-gen: %s: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st {};
    ::stat(path.c_str(), &st);
    std::printf("%s: %zu elements, %llu bytes of streams, file %lld bytes, written in %.2f s\n", path.c_str(),
                w.ElementCount(), static_cast<unsigned long long>(w.StreamBytes()), static_cast<long long>(st.st_size),
                secs);
    return 0;
}
