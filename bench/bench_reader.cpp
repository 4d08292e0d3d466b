// varnex-bench-reader: how fast the reader lists and reads a compound file, through the public
// storage interfaces only, with the file already in the page cache.
//   walk: open the file and enumerate every element, opening every storage.
//   read: the same, opening every stream too and reading it to the end in 1024-byte blocks.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "compound/compound.h"
#include "platform/com_ptr.h"
#include "platform/memory.h"

namespace {

// Structured storage wants exclusive sharing for elements opened inside a storage; only the root
// file is opened with a deny-write mode.
constexpr DWORD kSubMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

struct Totals {
    uint64_t storages = 0;
    uint64_t streams = 0;
    uint64_t bytes = 0;  // stream bytes read (read pass) or listed (walk pass)
    // Stays at this starting value unless --digest is given and a read pass runs.
    uint64_t digest = 14695981039346656037ull;  // FNV-1a of every byte read, in walk order
    uint64_t Elements() const { return storages + streams; }
};

struct Options {
    std::string file;
    bool walk = true, read = true, warm = true, porcelain = false, digest = false;
    int repeat = 3;
    ULONG batch = 1;
    ULONG block = 1024;
};

// The text lives in one static buffer, so the pointer is good only until the next call: use it at
// most once per message.
const char* Fail(HRESULT hr) {
    static char text[64];
    std::snprintf(text, sizeof text, "%s (0x%08X)", StatusText(hr), static_cast<unsigned>(hr));
    return text;
}

// Reads one stream to its end and compares the length with `expected`, the size the enumeration
// gave. `buf` must hold at least o.block bytes; it is shared by all streams of a pass, so no
// allocation is timed per stream.
bool ReadStream(IStorage* parent, const OLECHAR* name, uint64_t expected, const Options& o, std::vector<uint8_t>& buf,
                Totals& t) {
    const ULONG block = o.block;
    ComPtr<IStream> s;
    HRESULT hr = parent->OpenStream(name, nullptr, kSubMode, 0, s.Put());
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot open a stream: %s\n", Fail(hr));
        return false;
    }
    uint64_t total = 0;
    for (;;) {
        ULONG got = 0;
        hr = s->Read(buf.data(), block, &got);
        if (FAILED(hr)) {
            std::fprintf(stderr, "read error after %llu bytes: %s\n", static_cast<unsigned long long>(total), Fail(hr));
            return false;
        }
        total += got;
        // This runs inside the timed pass, so read times taken with --digest include the hashing
        // and do not compare with those taken without it.
        if (o.digest)
            for (ULONG i = 0; i < got; ++i) t.digest = (t.digest ^ buf[i]) * 1099511628211ull;
        // A short block marks the end. With 1024-byte blocks, 2500 bytes come as 1024, 1024 and
        // 452; 2048 bytes need a third read that returns 0.
        if (got < block) break;
    }
    if (total != expected) {
        std::fprintf(stderr, "stream gave %llu bytes of %llu\n", static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(expected));
        return false;
    }
    // Counted only once the length has matched, so a stream that failed adds nothing.
    t.bytes += total;
    return true;
}

// One pass over the whole file: open, enumerate depth first (an explicit stack, since nesting
// depth comes from the file), and read every stream if asked to.
bool Pass(const Options& o, bool readStreams, Totals& t) {
    ComPtr<IStorage> root;
    std::string why;
    HRESULT hr = cfb::OpenStorageFile(o.file, STGM_READ | STGM_SHARE_DENY_WRITE, root.Put(), &why);
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s: %s (%s)\n", o.file.c_str(), why.c_str(), Fail(hr));
        return false;
    }
    // One open storage on the path from the root. `got` is the batch last fetched and `next` the
    // first element in it not yet visited; the names from `next` on still have to be freed.
    struct Level {
        ComPtr<IStorage> storage;
        ComPtr<IEnumSTATSTG> elements;
        std::vector<STATSTG> got;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    std::vector<uint8_t> buf(o.block);
    // Starts the listing of a storage and makes it the new top level. On failure the stack is left
    // as it was.
    auto push = [&](ComPtr<IStorage> s) {
        Level l{std::move(s), nullptr, {}, 0};
        HRESULT h = l.storage->EnumElements(0, nullptr, 0, l.elements.Put());
        if (FAILED(h)) {
            std::fprintf(stderr, "cannot list a storage: %s\n", Fail(h));
            return false;
        }
        l.got.reserve(o.batch);
        stack.push_back(std::move(l));
        return true;
    };
    if (!push(root)) return false;
    bool ok = true;
    while (ok && !stack.empty()) {
        Level& top = stack.back();
        // The batch is used up, or the level is new and has none yet: fetch the next. A storage's
        // remaining elements wait here while the levels above it are worked through.
        if (top.next == top.got.size()) {
            top.got.resize(o.batch);
            ULONG fetched = 0;
            hr = top.elements->Next(o.batch, top.got.data(), &fetched);
            // Cut to what really arrived, so that a short batch is not read past its end. With a
            // batch of 4, six elements come as 4, 2 and 0; only the 0 ends the level, since a
            // short batch returns a success code.
            top.got.resize(fetched);
            top.next = 0;
            if (FAILED(hr)) {
                std::fprintf(stderr, "listing failed: %s\n", Fail(hr));
                ok = false;
            } else if (fetched == 0) {
                stack.pop_back();
            }
            continue;
        }
        // `next` moves on before the element is handled: from here its name is freed by the branch
        // below, and the clean-up after the loop must not free it again.
        STATSTG& st = top.got[top.next++];
        if (st.type == STGTY_STORAGE) {
            ++t.storages;
            ComPtr<IStorage> sub;
            hr = top.storage->OpenStorage(st.pwcsName, nullptr, kSubMode, nullptr, 0, sub.Put());
            // Freed before the result is looked at, so the failure path does not leak it.
            CoTaskMemFree(st.pwcsName);
            if (FAILED(hr)) {
                std::fprintf(stderr, "cannot open a storage: %s\n", Fail(hr));
                ok = false;
                continue;
            }
            // The push can reallocate the stack and move its levels, which leaves both `top` and
            // `st` dangling; the loop takes a new reference on its next turn.
            ok = push(std::move(sub));  // `top` is stale from here on
        } else {
            ++t.streams;
            if (readStreams)
                ok = ReadStream(top.storage.Get(), st.pwcsName, st.cbSize.QuadPart, o, buf, t);
            else
                t.bytes += st.cbSize.QuadPart;
            // ReadStream borrows the name, so it can go only after that call; this also runs when
            // the read failed.
            CoTaskMemFree(st.pwcsName);
        }
    }
    // Names of elements fetched but not visited after a failure.
    for (Level& l : stack)
        for (std::size_t i = l.next; i < l.got.size(); ++i) CoTaskMemFree(l.got[i].pwcsName);
    return ok;
}

// Reads the file once so that every pass finds it in the page cache.
uint64_t WarmCache(const std::string& file) {
    // Returns the bytes read. A file that cannot be opened gives 0 without a message; the first
    // pass then reports its own error.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
    return total;
}

double CpuSeconds() {
    // The clock counts the whole process, all threads together, so only the difference of two
    // calls is of use.
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall time is what the targets are about; processor time (user and system) is printed beside
// it because it suffers less when other work shares the machine.
struct Timing {
    double best = 0, mean = 0, bestCpu = 0;
};

// Runs o.repeat passes and times each as a whole, with the opening of the file and the release of
// its objects. A failing pass ends the measurement at once, and the mean is then not set.
bool Measure(const Options& o, bool readStreams, Totals& t, Timing& time) {
    double sum = 0;
    for (int i = 0; i < o.repeat; ++i) {
        // Fresh totals for each pass: `t` ends up with the counts of the last pass, not a sum over
        // the repeats.
        Totals run;
        const double c0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (!Pass(o, readStreams, run)) return false;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double c = CpuSeconds() - c0;
        // The first pass sets the minimum; compared with the initial 0, no time could ever be
        // smaller.
        time.best = i == 0 ? s : std::min(time.best, s);
        time.bestCpu = i == 0 ? c : std::min(time.bestCpu, c);
        sum += s;
        t = run;
    }
    // The option parser accepts no repeat count below 1, so this does not divide by zero.
    time.mean = sum / o.repeat;
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: varnex-bench-reader FILE [--walk | --read] [--repeat N] [--batch N] [--block N]\n"
                 "                           [--no-warm] [--digest] [--porcelain]\n"
                 "  --walk       only open and enumerate every element (default: walk, then read)\n"
                 "  --read       only open, enumerate and read every stream\n"
                 "  --repeat N   passes of each kind; the best is reported (default 3)\n"
                 "  --batch N    elements asked of IEnumSTATSTG::Next at a time (default 1)\n"
                 "  --block N    bytes asked of IStream::Read at a time (default 1024)\n"
                 "  --no-warm    do not read the file into the page cache first\n"
                 "  --digest     print a digest of every byte read, to compare reader versions\n"
                 "  --porcelain  'key value' lines for scripts\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as a whole decimal number within [lo, hi]. When it is missing or
        // does not fit, the option's branch is not taken, and as the option starts with a dash it
        // falls through to the usage text. An empty argument parses as 0, which the lower limit of
        // 1 refuses.
        auto number = [&](long lo, long hi, long& v) {
            if (i + 1 >= argc) return false;
            char* end = nullptr;
            v = std::strtol(argv[++i], &end, 10);
            return *end == 0 && v >= lo && v <= hi;
        };
        long v = 0;
        // Each of these two switches the other pass off, so the last one given wins.
        if (a == "--walk") {
            o.walk = true;
            o.read = false;
        } else if (a == "--read") {
            o.walk = false;
            o.read = true;
        } else if (a == "--repeat" && number(1, 1000, v)) {
            o.repeat = static_cast<int>(v);
        } else if (a == "--batch" && number(1, 1 << 16, v)) {
            o.batch = static_cast<ULONG>(v);
        } else if (a == "--block" && number(1, 1 << 26, v)) {
            o.block = static_cast<ULONG>(v);
        } else if (a == "--no-warm") {
            o.warm = false;
        } else if (a == "--digest") {
            o.digest = true;
        } else if (a == "--porcelain") {
            o.porcelain = true;
        } else if (o.file.empty() && !(a.size() > 1 && a[0] == '-')) {
            // A single "-" counts as a file name; a second name ends in the usage text because
            // `file` is already set.
            o.file = a;
        } else {
            return Usage();
        }
    }
    if (o.file.empty()) return Usage();

    // 0 also stands for "not warmed", and the report then leaves the size out.
    const uint64_t fileBytes = o.warm ? WarmCache(o.file) : 0;
    Totals walked, read;
    Timing walkTime, readTime;
    // The passes finish before anything goes to standard output, so a failure leaves no partial
    // report there.
    if (o.walk && !Measure(o, false, walked, walkTime)) return 1;
    if (o.read && !Measure(o, true, read, readTime)) return 1;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB. It is the peak of the whole process, so it covers both kinds
    // of pass and the warming buffer.
    const double rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    const double MiB = 1024.0 * 1024.0;

    if (o.porcelain) {
        if (o.walk)
            std::printf("elements %llu\nwalk_s %.6f\nwalk_mean_s %.6f\nwalk_cpu_s %.6f\nwalk_elements_per_s %.0f\n",
                        static_cast<unsigned long long>(walked.Elements()), walkTime.best, walkTime.mean, walkTime.bestCpu,
                        static_cast<double>(walked.Elements()) / walkTime.best);
        if (o.read)
            std::printf("streams %llu\nstream_bytes %llu\nread_s %.6f\nread_mean_s %.6f\nread_cpu_s %.6f\n"
                        "read_mib_per_s %.1f\n",
                        static_cast<unsigned long long>(read.streams), static_cast<unsigned long long>(read.bytes),
                        readTime.best, readTime.mean, readTime.bestCpu, static_cast<double>(read.bytes) / MiB / readTime.best);
        // Only a read pass feeds the digest, so nothing is printed for a walk alone.
        if (o.read && o.digest) std::printf("digest %016llx\n", static_cast<unsigned long long>(read.digest));
        std::printf("peak_rss_mib %.1f\n", rssMiB);
        return 0;
    }
    std::printf("%s", o.file.c_str());
    if (fileBytes) std::printf(" (%.1f MiB, read once into the page cache)", static_cast<double>(fileBytes) / MiB);
    std::printf("\n");
    if (o.walk)
        std::printf("walk: %llu elements (%llu storages, %llu streams) in %.4f s (best of %d, mean %.4f s, "
                    "cpu %.4f s): %.0f elements/s\n",
                    static_cast<unsigned long long>(walked.Elements()), static_cast<unsigned long long>(walked.storages),
                    static_cast<unsigned long long>(walked.streams), walkTime.best, o.repeat, walkTime.mean,
                    walkTime.bestCpu,
                    static_cast<double>(walked.Elements()) / walkTime.best);
    if (o.read)
        std::printf("read: %llu streams, %.1f MiB in %u-byte blocks in %.4f s (best of %d, mean %.4f s, cpu %.4f s): "
                    "%.1f MiB/s\n",
                    static_cast<unsigned long long>(read.streams), static_cast<double>(read.bytes) / MiB, o.block,
                    readTime.best, o.repeat, readTime.mean, readTime.bestCpu, static_cast<double>(read.bytes) / MiB / readTime.best);
    if (o.read && o.digest)
        std::printf("digest: %016llx\n", static_cast<unsigned long long>(read.digest));
    std::printf("peak RSS: %.1f MiB\n", rssMiB);
    return 0;
}
