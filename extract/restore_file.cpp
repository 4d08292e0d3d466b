#include "extract/restore_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compound/compound.h"
#include "storage/entry_stream.h"

namespace restore {

NameFault CheckName(std::u16string_view name) {
    if (name.empty()) return NameFault::Empty;
    if (name == u".") return NameFault::Dot;
    if (name == u"..") return NameFault::DotDot;
    for (char16_t c : name) {
        if (c == u'/') return NameFault::Slash;
        if (c == u'\\') return NameFault::Backslash;
        if (c == u':') return NameFault::Colon;
        if (c == 0) return NameFault::Nul;
    }
    return NameFault::None;
}

const char* DescribeFault(NameFault fault) {
    switch (fault) {
    case NameFault::None: return "a sound name";
    case NameFault::Empty: return "the name is empty";
    case NameFault::Dot: return "the name \".\" stands for the folder itself";
    case NameFault::DotDot: return "the name \"..\" leads out of the folder";
    case NameFault::Slash: return "the name holds a \"/\"";
    case NameFault::Backslash: return "the name holds a \"\\\"";
    case NameFault::Colon: return "the name holds a \":\"";
    case NameFault::Nul: return "the name holds a zero character";
    }
    return "a bad name";
}

namespace {

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool WriteAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One buffer for the life of the thread: most entries are small, and a fresh megabyte for each
// would cost more than the entry itself.
std::vector<uint8_t>& CopyBuffer() {
    thread_local std::vector<uint8_t> buf(1 << 20);
    return buf;
}

// The kernel copies from file to file fastest when the source and target offsets lie at the same
// place in a page. Entry data rarely does, since it starts after the entry header, and then
// reading through a buffer beats copy_file_range (measured on ext4: eight 128 MiB entries
// restored in about 265 ms against 330 ms). The pieces stay at 256 KiB: on a virtual machine that
// hands freed memory back to its host, writes of 1 MiB made the page cache take fresh memory
// slowly (the same 1 GiB in 1.9 s once the machine had been idle for a few seconds).
constexpr uint64_t kPageSize = 4096;
constexpr std::size_t kCopyPiece = 256 << 10;

// Copies the data of an entry that lies in regular sectors of the storage file from file to file,
// without going through the storage objects. Returns false (having written nothing) when the
// entry is not of that kind, so the caller falls back to reading.
bool CopyByExtents(IStream* entry, uint64_t size, int out, uint64_t& written, std::string& error,
                   const std::function<void(uint64_t)>& progress, bool& tried) {
    tried = false;
    auto* es = dynamic_cast<CEntryStream*>(entry);
    if (!es || !es->Inner()) return false;
    int src = -1;
    std::vector<cfb::FileExtent> extents;
    if (FAILED(cfb::GetStreamExtents(es->Inner(), es->HeaderSize(), size, &src, extents))) return false;
    uint64_t total = 0;
    for (const auto& e : extents) total += e.length;
    if (total != size) return false;
    tried = true;
    for (const auto& e : extents) {
        loff_t off = static_cast<loff_t>(e.offset);
        uint64_t left = e.length;
        bool kernel = (e.offset - written) % kPageSize == 0;
        while (left > 0) {
            ssize_t n = 0;
            if (kernel) {
                n = ::copy_file_range(src, &off, out, nullptr, static_cast<std::size_t>(std::min<uint64_t>(left, 1u << 30)), 0);
                if (n < 0 && errno == EINTR) continue;
                // Some file systems refuse; copy the rest through the buffer instead.
                if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                    error = Errno("write failed", errno);
                    return true;
                }
                if (n <= 0) kernel = false;
            }
            if (!kernel) {
                std::vector<uint8_t>& buf = CopyBuffer();
                const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(left, kCopyPiece));
                n = ::pread(src, buf.data(), chunk, off);
                if (n <= 0) {
                    error = "the backup file cannot be read";
                    return true;
                }
                if (!WriteAll(out, buf.data(), static_cast<std::size_t>(n))) {
                    error = Errno("write failed", errno);
                    return true;
                }
                off += n;
            }
            left -= static_cast<uint64_t>(n);
            written += static_cast<uint64_t>(n);
            if (progress) progress(static_cast<uint64_t>(n));
        }
    }
    return true;
}

bool CopyByReading(IStream* entry, int out, uint64_t& written, std::string& error,
                   const std::function<void(uint64_t)>& progress) {
    if (FAILED(entry->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
        error = "the entry cannot be read";
        return false;
    }
    std::vector<uint8_t>& buf = CopyBuffer();
    for (;;) {
        ULONG got = 0;
        HRESULT hr = entry->Read(buf.data(), static_cast<ULONG>(buf.size()), &got);
        if (FAILED(hr)) {
            error = std::string("the entry cannot be read: ") + StatusText(hr);
            return false;
        }
        if (got == 0) return true;
        if (!WriteAll(out, buf.data(), got)) {
            error = Errno("write failed", errno);
            return false;
        }
        written += got;
        if (progress) progress(got);
    }
}

std::string TempName() {
    static std::mt19937_64 rng{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = ".varnex-";
    for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
    return s + ".part";
}

}  // namespace

Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress) {
    Outcome result;
    const bool readOnly = (st.reserved & kAttrReadOnly) != 0;
    const mode_t mode = readOnly ? 0444 : 0666;

    // Where the bytes go first: the file itself, or a temporary beside it when an existing file
    // may be replaced, so that the old one survives any failure.
    std::string target = name;
    if (options.overwrite == Overwrite::Always) {
        struct stat existing {};
        if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
            result.existed = true;
            result.message = "a folder of that name is in the way";
            return result;
        }
        target = TempName();
    }
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::openat(dirfd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || options.overwrite != Overwrite::Always) break;
        target = TempName();
    }
    if (fd < 0) {
        result.existed = errno == EEXIST;
        result.message = result.existed ? "the file already exists" : Errno("cannot create the file", errno);
        return result;
    }

    const uint64_t size = st.cbSize.QuadPart;
    uint64_t written = 0;
    std::string error;
    bool tried = false;
    bool copied = CopyByExtents(entry, size, fd, written, error, progress, tried);
    if (!tried) copied = CopyByReading(entry, fd, written, error, progress);
    if (copied && error.empty() && written != size)
        error = "the entry holds " + std::to_string(written) + " of its " + std::to_string(size) + " bytes";
    if (error.empty() && options.setTimes) {
        const uint64_t ft = FileTimeToU64(st.mtime);
        // FILETIME counts 100 ns from 1601; the file system counts from 1970.
        constexpr int64_t kEpochDiff = 116444736000000000LL;
        const int64_t since1970 = static_cast<int64_t>(ft) - kEpochDiff;
        int64_t secs = since1970 / 10000000, rem = since1970 % 10000000;
        if (rem < 0) {
            rem += 10000000;
            --secs;
        }
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(secs);
        times[1].tv_nsec = static_cast<long>(rem * 100);
        if (::futimens(fd, times) != 0) error = Errno("cannot set the file time", errno);
    }
    if (::close(fd) != 0 && error.empty()) error = Errno("write failed", errno);
    if (error.empty() && target != name && ::renameat(dirfd, target.c_str(), dirfd, name.c_str()) != 0)
        error = Errno("cannot replace the existing file", errno);
    if (!error.empty()) {
        // Only what this call created is removed: the partial file or the temporary.
        ::unlinkat(dirfd, target.c_str(), 0);
        result.message = error;
        return result;
    }
    result.ok = true;
    return result;
}

int OpenFolder(int dirfd, const std::string& name, std::string& error) {
    if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = Errno("cannot create the folder", errno);
        return -1;
    }
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error = errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way" : Errno("cannot open the folder", errno);
    return fd;
}

}  // namespace restore
