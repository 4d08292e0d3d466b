// What the viewer's benchmarks share: running commands, their figures, the entries of the backups
// they write, and a page cache filled the same way for both sides of a comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/filetime.h"
#include "tools/cfb_writer.h"

namespace bench {

inline int Run(const std::string& command) { return std::system(command.c_str()); }

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
inline double Best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One entry as the benchmarks' backups hold it: the header (modified 2024-03-04 05:06:07, the
// archive bit, `name`) and `data` bytes of a fixed pattern. The stream is EntrySize() long.
inline uint64_t EntrySize(const std::u16string& name, uint64_t data) { return 16 + 2 * name.size() + data; }
inline void WriteEntry(tools::ByteSink& out, const std::u16string& name, uint64_t data) {
    static const uint64_t mtime = platform::CivilToFileTime({2024, 3, 4, 5, 6, 7, 0});
    static const std::vector<char> block = [] {
        std::vector<char> b(1 << 20);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + i / 4099);
        return b;
    }();
    const uint32_t attributes = 0x20, units = static_cast<uint32_t>(name.size());
    out.Write(&mtime, 8);
    out.Write(&attributes, 4);
    out.Write(&units, 4);
    for (char16_t c : name) out.Write(&c, 2);
    for (uint64_t left = data; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, block.size()));
        out.Write(block.data(), n);
        left -= n;
    }
}

// Puts files into the page cache the way reading them from disk does, for comparisons of two
// copies of the same bytes: a file just written stays cached in the pieces it was written in, and
// reading it can then cost half as much again as reading one that read-ahead brought in. Each
// regular file at or under `path` is written back, dropped from the cache and read again.
inline void Settle(const std::string& path) {
    ::sync();
    ::nftw(
        path.c_str(),
        [](const char* name, const struct stat* st, int type, struct FTW*) {
            if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
            const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 0;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            static std::vector<char> buf(1 << 20);
            while (::read(fd, buf.data(), buf.size()) > 0) {
            }
            ::close(fd);
            return 0;
        },
        64, FTW_PHYS);
}

}  // namespace bench
