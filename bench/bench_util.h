// Puts files into the page cache the way reading them from disk does, for benchmarks that compare
// two copies of the same bytes: a file just written stays cached in the pieces it was written in,
// and reading it can then cost half as much again as reading one that read-ahead brought in.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bench {

// Each regular file at or under `path` is written back, dropped from the cache and read again.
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
