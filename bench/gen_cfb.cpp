// varnex-gen: writes compound files for the benchmarks, with deterministic names, sizes and bytes.
//   tree: many small streams in many folders, the shape of a large backup.
//   big:  one large stream.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "bench/cfb_writer.h"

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

private:
    uint64_t m_state;
};

// Bytes that depend on the element and the position only, made 64 KiB at a time.
void PatternContent(uint32_t id, uint64_t size, bench::ByteSink& out) {
    std::vector<uint64_t> buf(8192);
    const uint64_t base = SplitMix(id) << 20;
    uint64_t word = 0;
    for (uint64_t left = size; left > 0;) {
        for (uint64_t& w : buf) w = SplitMix(base + word++);
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size() * 8));
        out.Write(buf.data(), n);
        left -= n;
    }
}

// Stream sizes spread log-normally around 2 KiB: about three quarters fall under the 4 KiB
// cut-off into the mini stream, the rest reach into the hundreds of KiB; one in a hundred is empty.
uint64_t DrawSize(Rng& rng) {
    if (rng.Next() % 100 == 0) return 0;
    const double u1 = rng.Unit(), u2 = rng.Unit();
    const double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
    const double v = 2048.0 * std::exp(z);
    return static_cast<uint64_t>(std::clamp(std::llround(v), 1LL, 1LL << 20));
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Storages first, then the streams folder by folder in depth-first order, the way a backup
// program writes them while it walks a directory tree: one folder's streams lie together in the
// file, though not in the order their names sort in. `scatter` deals the streams out to the
// folders in turn instead, so that reading one folder jumps all over the file.
void BuildTree(bench::CfbWriter& w, uint32_t streams, uint32_t folders, uint64_t seed, bool scatter) {
    // Two levels: about sqrt(folders) at the top, folder k below top folder k % top.
    const uint32_t top = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(std::sqrt(double(folders)))));
    const uint64_t mtime = 132223104000000000ull;  // 2020-01-01
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < folders; ++k) {
        const uint32_t parent = k < top ? bench::CfbWriter::kRoot : ids[k % top];
        ids.push_back(w.AddStorage(parent, Wide("Folder " + std::to_string(k)), mtime + uint64_t{k} * 10000000));
    }
    std::vector<uint32_t> groups;  // storages in depth-first order
    for (uint32_t t = 0; t < top && t < folders; ++t)
        for (uint32_t k = t; k < folders; k += top) groups.push_back(ids[k]);
    if (groups.empty()) groups.push_back(bench::CfbWriter::kRoot);

    const uint64_t n = groups.size();
    auto groupOf = [&](uint32_t j) { return scatter ? j % n : j * n / streams; };
    std::vector<uint32_t> order(streams);
    for (uint32_t j = 0; j < streams; ++j) order[j] = j;
    Rng rng(seed);
    if (!scatter)
        for (uint32_t begin = 0, end = 0; begin < streams; begin = end) {
            while (end < streams && groupOf(end) == groupOf(begin)) ++end;
            for (uint32_t i = end; i > begin + 1; --i) std::swap(order[i - 1], order[begin + rng.Next() % (i - begin)]);
        }
    for (uint32_t j : order) w.AddStream(groups[groupOf(j)], Wide("Entry " + std::to_string(j) + ".bin"), DrawSize(rng));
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
                 "tree:    --scatter       deal streams out to the folders in turn, so that a folder's\n"
                 "                         streams lie all over the file (default: together)\n"
                 "options: --version 3|4   sector size 512 or 4096 (default 3)\n"
                 "         --chained       siblings as one long chain instead of a balanced tree\n"
                 "sizes take K, M, G suffixes (powers of 1024)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1], path = argv[2];
    uint64_t streams = 80000, folders = 2000, seed = 1, size = uint64_t{1} << 30, version = 3;
    bench::WriterOptions opts;
    bool scatter = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](uint64_t& v) { return i + 1 < argc && ParseCount(argv[++i], v); };
        bool ok = true;
        if (a == "--streams") ok = value(streams);
        else if (a == "--folders") ok = value(folders);
        else if (a == "--seed") ok = value(seed);
        else if (a == "--size") ok = value(size);
        else if (a == "--version") ok = value(version) && (version == 3 || version == 4);
        else if (a == "--chained") opts.shape = bench::SiblingShape::Chained;
        else if (a == "--scatter") scatter = true;
        else ok = false;
        if (!ok) return Usage();
    }
    opts.version = static_cast<int>(version);
    if (streams > 50'000'000 || folders > 50'000'000) return Usage();

    bench::CfbWriter w(opts);
    if (mode == "tree")
        BuildTree(w, static_cast<uint32_t>(streams), static_cast<uint32_t>(folders), seed, scatter);
    else if (mode == "big") w.AddStream(bench::CfbWriter::kRoot, u"Big", size);
    else return Usage();

    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    if (!w.Write(path, PatternContent, why)) {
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
