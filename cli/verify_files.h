// What verify shares between its comparison with the backup (verify.cpp) and with a manifest
// (verify_manifest.cpp): the restored tree's files opened without following a link, the time and
// read-only bit compared as extract writes them, and the report of each element.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/util.h"
#include "extract/new_file.h"
#include "platform/fd.h"
#include "platform/filetime.h"

namespace cli::verify {

inline constexpr std::size_t kBlock = 256 << 10;

// Two buffers for the life of the run.
inline std::vector<uint8_t>& DiskBuffer() {
    static std::vector<uint8_t> buf(kBlock);
    return buf;
}
inline std::vector<uint8_t>& EntryBuffer() {
    static std::vector<uint8_t> buf(kBlock);
    return buf;
}

struct VerifyCounts {
    uint64_t match = 0, differ = 0, failed = 0, skipped = 0, partial = 0;
};

// Reads up to `n` bytes, short only at the end of the file; -1 on an error.
inline ssize_t ReadFull(int fd, uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Whether the file's time is the entry's as the file system keeps it.
inline bool SameTime(const struct stat& st, uint64_t filetime) { return platform::KeptFileTime(st.st_mtim, filetime); }

inline bool ReadOnlyOnDisk(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// One file of the restored tree, opened without following a link.
struct DiskFile {
    platform::Fd fd;
    struct stat st {};
};

enum class Open { Ok, Missing, NotAFile, Failed };

inline Open OpenFile(int dirfd, const std::string& name, DiskFile& f, std::string& error) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Open::Missing;
        error = std::string("cannot look at the file: ") + std::strerror(errno);
        return Open::Failed;
    }
    // Nothing but a regular file is opened: a FIFO would block, a device might act.
    if (!S_ISREG(st.st_mode)) return Open::NotAFile;
    f.fd = platform::Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd.Get() < 0) {
        if (errno == ENOENT) return Open::Missing;
        if (errno == ELOOP) return Open::NotAFile;
        error = std::string("cannot open the file: ") + std::strerror(errno);
        return Open::Failed;
    }
    if (::fstat(f.fd.Get(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) return Open::NotAFile;
    return Open::Ok;
}

// Opens the folder `name` of `dirfd` without following a link.
inline Open OpenDir(int dirfd, const std::string& name, platform::Fd& out, std::string& error) {
    out = platform::Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.Get() >= 0) return Open::Ok;
    if (errno == ENOENT) return Open::Missing;
    if (errno == ENOTDIR || errno == ELOOP) return Open::NotAFile;
    error = std::string("cannot open the folder: ") + std::strerror(errno);
    return Open::Failed;
}

// Prints the differences of one element and counts it.
class Report {
public:
    explicit Report(std::string file) : m_file(std::move(file)) {}
    void Difference(const std::string& path, const std::string& what) {
        std::printf("%s: %s\n", path.c_str(), what.c_str());
        m_any = true;
    }
    // The element could not be compared.
    void Failure(const std::string& path, const std::string& what) {
        Error(m_file, path + ": " + what);
        ++m_counts.failed;
    }
    void Skipped(const std::string& path, const std::string& what) {
        Error(m_file, path + ": " + what);
        ++m_counts.skipped;
    }
    void Extra(const std::string& path) { std::printf("%s: extra\n", path.c_str()); }
    // The file holds only the part of the entry that could be restored (`what`: how much, why):
    // said, and counted as partial when it matches that part.
    void Partial(const std::string& path, const std::string& what) {
        Error(m_file, path + ": partial" + (what.empty() ? "" : ": " + what));
        m_partial = true;
    }
    // Ends one element: it matched unless a difference was printed for it.
    void Done() {
        ++(m_any ? m_counts.differ : m_partial ? m_counts.partial : m_counts.match);
        m_any = m_partial = false;
    }
    // The summary line, and the exit status it makes: 0 only when every element matched.
    int Summary() const {
        const VerifyCounts& c = m_counts;
        const std::string partial = c.partial ? std::to_string(c.partial) + " partial, " : std::string();
        std::printf("%" PRIu64 " match, %s%" PRIu64 " differ, %" PRIu64 " failed, %" PRIu64 " skipped\n", c.match, partial.c_str(),
                    c.differ, c.failed, c.skipped);
        return c.differ || c.failed || c.skipped || c.partial ? 1 : 0;
    }
    const VerifyCounts& GetCounts() const { return m_counts; }

private:
    std::string m_file;
    VerifyCounts m_counts;
    bool m_any = false;
    bool m_partial = false;
};

// The time and read-only bit of an opened file against what the entry says.
inline void CompareAttributes(Report& r, const std::string& path, const struct stat& st, bool checkTime, uint64_t filetime,
                       uint32_t attributes) {
    if (checkTime && !SameTime(st, filetime)) r.Difference(path, "time");
    if (ReadOnlyOnDisk(st) != ((attributes & restore::kAttrReadOnly) != 0)) r.Difference(path, "read-only");
}

}  // namespace cli::verify

namespace cli {
// verify --manifest (verify_manifest.cpp).
int VerifyManifest(const VerifyArgs& args);
}  // namespace cli
