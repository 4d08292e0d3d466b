#include "extract/restore_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compound/compound.h"
#include "extract/walk.h"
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

// Why a copy stopped: which side failed matters to the user (a damaged backup or a full disk).
struct CopyFault {
    Result result = Result::Done;
    std::string message;
    bool Failed() const { return result != Result::Done; }
};

CopyFault Fault(Result r, std::string message) { return CopyFault{r, std::move(message)}; }

bool Cancelled(const FileOptions& o) { return o.cancel && o.cancel->load(std::memory_order_relaxed); }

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
// would cost more than the entry itself. It is left unset, so that a page of it is only paid for
// once a copy reaches it.
std::span<uint8_t> CopyBuffer() {
    constexpr std::size_t kBytes = 1 << 20;
    thread_local const std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kBytes);
    return {buf.get(), kBytes};
}

// Big entries are moved inside the kernel. Where the source and target offsets lie at the same
// place in a page, copy_file_range does it (as `cp` does). Entry data rarely lies so, since it
// starts after the entry header; then the data goes through a pipe of the thread's own: splice
// hands the backup's cached pages to the pipe by reference, and the second splice copies them once,
// into the target's pages. Read into a buffer and written from it, each byte is copied twice:
// eight entries of 128 MiB took about 1.15 times the processor time of `cp` that way, against
// about 1.05 through the pipe (perf stat, ext4, page cache warm).
constexpr uint64_t kPageSize = 4096;
// Pieces of the buffer copy, the fallback: they stay in the processor's cache.
constexpr std::size_t kCopyPiece = 256 << 10;
constexpr std::size_t kObservedPiece = 1 << 20;
// The most one copy_file_range call moves: a cancel is seen between calls, so a call must not
// take long even on a slow disk.
constexpr uint64_t kKernelStep = 4u << 20;
// Ranges shorter than this go through the buffer: two system calls either way, and no pipe.
constexpr uint64_t kSpliceFrom = 64 << 10;

// The thread's pipe for splice, made when first needed, as large as the system lets a pipe be
// (up to 1 MiB), and dropped after any failure, so that it is always empty when taken.
class SplicePipe {
public:
    ~SplicePipe() { Drop(); }
    bool Ready() {
        if (m_read >= 0) return true;
        if (m_failed) return false;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_failed = true;
            return false;
        }
        m_read = fds[0];
        m_write = fds[1];
        ::fcntl(m_write, F_SETPIPE_SZ, 1 << 20);
        const int size = ::fcntl(m_write, F_GETPIPE_SZ);
        m_capacity = size > 0 ? static_cast<std::size_t>(size) : 64 << 10;
        return true;
    }
    void Drop() {
        if (m_read >= 0) ::close(m_read);
        if (m_write >= 0) ::close(m_write);
        m_read = m_write = -1;
    }
    int ReadEnd() const { return m_read; }
    int WriteEnd() const { return m_write; }
    std::size_t Capacity() const { return m_capacity; }

private:
    int m_read = -1, m_write = -1;
    std::size_t m_capacity = 0;
    bool m_failed = false;  // the process may have no descriptors to spare: not asked again
};

SplicePipe& ThreadPipe() {
    thread_local SplicePipe pipe;
    return pipe;
}

// How one piece of a range went.
enum class Step { Moved, Refused, Failed };

// Moves up to `want` bytes at `off` of `src` to the end of `out` through the thread's pipe.
// Refused (nothing moved, the pipe left empty) when either file cannot be spliced, so that the
// caller copies the piece itself; a failure says which side failed.
Step SplicePiece(int src, loff_t& off, int out, uint64_t want, uint64_t& moved, CopyFault& fault) {
    SplicePipe& pipe = ThreadPipe();
    if (!pipe.Ready()) return Step::Refused;
    moved = 0;
    const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(want, pipe.Capacity()));
    ssize_t in;
    do in = ::splice(src, &off, pipe.WriteEnd(), nullptr, ask, SPLICE_F_MOVE);
    while (in < 0 && errno == EINTR);
    if (in < 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return Step::Refused;
        fault = Fault(Result::ReadFailed, Errno("the backup file cannot be read", errno));
        pipe.Drop();
        return Step::Failed;
    }
    if (in == 0) {
        fault = Fault(Result::ReadFailed, "the backup file ends inside the entry's data");
        return Step::Failed;
    }
    std::size_t inPipe = static_cast<std::size_t>(in);
    while (inPipe > 0) {
        const ssize_t n = ::splice(pipe.ReadEnd(), nullptr, out, nullptr, inPipe, SPLICE_F_MOVE);
        if (n > 0) {
            inPipe -= static_cast<std::size_t>(n);
            moved += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : EIO;
        if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
            // The target takes no splice: what is in the pipe is written the ordinary way.
            const std::span<uint8_t> buf = CopyBuffer();
            while (inPipe > 0) {
                const ssize_t r = ::read(pipe.ReadEnd(), buf.data(), std::min(inPipe, buf.size()));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    fault = Fault(Result::ReadFailed, Errno("the backup file cannot be read", r < 0 ? errno : EIO));
                    pipe.Drop();
                    return Step::Failed;
                }
                if (!WriteAll(out, buf.data(), static_cast<std::size_t>(r))) {
                    fault = Fault(Result::WriteFailed, Errno("write failed", errno));
                    pipe.Drop();
                    return Step::Failed;
                }
                inPipe -= static_cast<std::size_t>(r);
                moved += static_cast<uint64_t>(r);
            }
            return Step::Refused;
        }
        fault = Fault(Result::WriteFailed, Errno("write failed", err));
        pipe.Drop();
        return Step::Failed;
    }
    return Step::Moved;
}

// Where the data of `entry` lies in a file, when it all does.
bool RangesOf(IStream* entry, uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) {
    if (auto* own = dynamic_cast<IFileRanges*>(entry)) return own->FileRanges(size, fd, ranges);
    auto* es = dynamic_cast<CEntryStream*>(entry);
    return es && es->Inner() && SUCCEEDED(cfb::GetStreamExtents(es->Inner(), es->HeaderSize(), size, &fd, ranges));
}

// Copies the data of an entry that lies in ranges of a file from file to file, without going
// through the storage objects. Returns false (having written nothing) when the entry is not of
// that kind, so the caller falls back to reading.
bool CopyByExtents(IStream* entry, uint64_t size, int out, uint64_t& written, CopyFault& fault, const FileOptions& options,
                   const std::function<void(uint64_t)>& progress) {
    int src = -1;
    std::vector<cfb::FileExtent> extents;
    if (!RangesOf(entry, size, src, extents) || src < 0) return false;
    uint64_t total = 0;
    for (const auto& e : extents) total += e.length;
    if (total != size) return false;
    enum class Way { Kernel, Splice, Buffer };
    for (const auto& e : extents) {
        loff_t off = static_cast<loff_t>(e.offset);
        uint64_t left = e.length;
        // The observer sees every byte, so they are read into its buffer.
        Way way = options.observe           ? Way::Buffer
                  : (e.offset - written) % kPageSize == 0 ? Way::Kernel
                  : e.length >= kSpliceFrom ? Way::Splice
                                            : Way::Buffer;
        while (left > 0) {
            if (Cancelled(options)) {
                fault = Fault(Result::Cancelled, "cancelled");
                return true;
            }
            uint64_t n = 0;
            if (way == Way::Kernel) {
                const ssize_t k = ::copy_file_range(src, &off, out, nullptr, static_cast<std::size_t>(std::min(left, kKernelStep)), 0);
                if (k < 0 && errno == EINTR) continue;
                // Refused, or failed on one side or the other: the buffer copy below goes on, and
                // if something is wrong, it says whether reading or writing failed.
                if (k <= 0) way = Way::Buffer;
                else n = static_cast<uint64_t>(k);
            } else if (way == Way::Splice) {
                const Step step = SplicePiece(src, off, out, left, n, fault);
                if (step == Step::Failed) return true;
                // Either file refused splice: the rest goes through the buffer (after what the
                // pipe already held, which is counted).
                if (step == Step::Refused) way = Way::Buffer;
            }
            if (way == Way::Buffer && n == 0) {
                // An observer's buffer is the size of the kernel's pieces: the bytes are read and
                // written once each either way, in a quarter of the calls.
                const std::size_t chunk =
                    static_cast<std::size_t>(std::min<uint64_t>(left, options.observe ? kObservedPiece : kCopyPiece));
                const std::span<uint8_t> room = options.observe ? options.observe->Room(chunk) : CopyBuffer().first(chunk);
                const ssize_t r = ::pread(src, room.data(), room.size(), off);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    fault = Fault(Result::ReadFailed, Errno("the backup file cannot be read", errno));
                    return true;
                }
                if (r == 0) {
                    fault = Fault(Result::ReadFailed, "the backup file ends inside the entry's data");
                    return true;
                }
                if (!WriteAll(out, room.data(), static_cast<std::size_t>(r))) {
                    fault = Fault(Result::WriteFailed, Errno("write failed", errno));
                    return true;
                }
                if (options.observe) options.observe->Wrote(static_cast<std::size_t>(r));
                off += r;
                n = static_cast<uint64_t>(r);
            }
            left -= n;
            written += n;
            if (progress && n) progress(n);
        }
    }
    return true;
}

void CopyByReading(IStream* entry, int out, uint64_t& written, CopyFault& fault, const FileOptions& options,
                   const std::function<void(uint64_t)>& progress) {
    if (FAILED(entry->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
        fault = Fault(Result::ReadFailed, "the entry cannot be read");
        return;
    }
    const std::span<uint8_t> buf = CopyBuffer();
    for (;;) {
        if (Cancelled(options)) {
            fault = Fault(Result::Cancelled, "cancelled");
            return;
        }
        const std::span<uint8_t> room = options.observe ? options.observe->Room(buf.size()) : buf;
        ULONG got = 0;
        HRESULT hr = entry->Read(room.data(), static_cast<ULONG>(room.size()), &got);
        if (FAILED(hr)) {
            fault = Fault(Result::ReadFailed, std::string("the entry cannot be read: ") + StatusText(hr));
            return;
        }
        if (got == 0) return;
        if (!WriteAll(out, room.data(), got)) {
            fault = Fault(Result::WriteFailed, Errno("write failed", errno));
            return;
        }
        if (options.observe) options.observe->Wrote(got);
        written += got;
        if (progress) progress(got);
    }
}

// A hidden name of our own: ".part" for a file in progress, nothing for a staged folder.
// One generator a thread: a paste is written by a worker while a restore may run on the window's
// thread.
std::string TempName(const char* suffix = ".part") {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = ".varnex-";
    for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
    return s + suffix;
}

// The ways of naming a file a file system lacks, by its device: learned on the first file that
// needed one, so that the files after it go the way that works at once. Few file systems lack
// any, so the list is short and seldom looked at.
std::mutex g_lackMutex;
struct Lack {
    dev_t dev;
    unsigned ways;
};
Lack g_lacking[16];  // the last one is reused when more file systems than that lack a way
std::size_t g_lackCount = 0;
std::atomic<bool> g_anyLacking{false};
std::atomic<unsigned> g_waysOff{0};  // turned off for a test

unsigned Lacking(int dirfd) {
    unsigned lacks = g_waysOff.load(std::memory_order_relaxed);
    if (!g_anyLacking.load(std::memory_order_acquire)) return lacks;
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return lacks;
    std::lock_guard<std::mutex> lock(g_lackMutex);
    for (std::size_t i = 0; i < g_lackCount; ++i)
        if (g_lacking[i].dev == st.st_dev) lacks |= g_lacking[i].ways;
    return lacks;
}

void Learn(int dirfd, unsigned way) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(g_lackMutex);
    for (std::size_t i = 0; i < g_lackCount; ++i)
        if (g_lacking[i].dev == st.st_dev) {
            g_lacking[i].ways |= way;
            return;
        }
    if (g_lackCount < std::size(g_lacking)) ++g_lackCount;
    g_lacking[g_lackCount - 1] = Lack{st.st_dev, way};
    g_anyLacking.store(true, std::memory_order_release);
}

// The calls behind the ways, failing as a file system without them fails when a test turns
// them off.
int OpenUnnamed(int dirfd, mode_t mode) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayUnnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int RenameNoReplace(int from, const char* fromName, int to, const char* toName) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayExclusiveRename) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(from, fromName, to, toName, RENAME_NOREPLACE);
}

int Link(int from, const char* fromName, int to, const char* toName, int flags) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayLink) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(from, fromName, to, toName, flags);
}

// An unnamed file can be given a name only through /proc (or with a privilege we do not ask
// for); without /proc, files are written under a temporary name instead.
bool CanLinkUnnamed() {
    static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
    return ok;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file `fd` the name `name` in `dirfd`, never replacing one. Straight from the
// descriptor where the process may (it needs CAP_DAC_READ_SEARCH), else through /proc, which
// costs a path walk per file.
int LinkUnnamed(int fd, int dirfd, const char* name) {
    static std::atomic<bool> direct{true};
    if (direct.load(std::memory_order_relaxed)) {
        if (Link(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
        direct.store(false, std::memory_order_relaxed);
    }
    return Link(AT_FDCWD, FdPath(fd).c_str(), dirfd, name, AT_SYMLINK_FOLLOW);
}

// The file being written: unnamed, or under a hidden temporary name in the same folder.
struct NewFile {
    int dirfd = -1;
    int fd = -1;
    std::string temp;  // empty while the file has no name
    ~NewFile() {
        if (fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlinkat(dirfd, temp.c_str(), 0);
    }
    // Takes the file's temporary name away from the clean-up once it has become the real one.
    void Named() { temp.clear(); }
};

enum class Made { Yes, NoUnnamed, Failed };

// The file system refuses the call as such, not for this file: the way is missing there.
bool Unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL || err == ENOSYS || err == EISDIR; }

Made Create(NewFile& f, mode_t mode, bool unnamed) {
    if (unnamed && CanLinkUnnamed()) {
        f.fd = OpenUnnamed(f.dirfd, mode);
        if (f.fd >= 0) return Made::Yes;
        // Not every file system has unnamed files; the temporary name does the same job.
        if (Unsupported(errno)) return Made::NoUnnamed;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = TempName();
        f.fd = ::openat(f.dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd >= 0) {
            f.temp = std::move(temp);
            return Made::Yes;
        }
        if (errno != EEXIST) break;
    }
    return Made::Failed;
}

// A confirmed overwrite keeps the old file's permission bits (without write permission when the
// entry is read-only) and, where the process may set them, its owner and group.
void KeepWhatTheOldFileHad(int fd, const struct stat& old, bool readOnly) {
    mode_t bits = old.st_mode & 0777;
    if (readOnly) bits &= static_cast<mode_t>(~0222);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither may be set: the file stays ours.
    }
    // After the owner: a change of owner may clear bits.
    if (::fchmod(fd, bits) != 0) {
        // The bits the file was made with stay.
    }
}

// Gives an unnamed file the temporary name `temp`; false with errno set on failure.
bool LinkUnnamed(NewFile& f, const std::string& temp) {
    return Link(AT_FDCWD, FdPath(f.fd).c_str(), f.dirfd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool SameFile(const struct stat& st, const FileIdentity& id) { return id.known && st.st_dev == id.dev && st.st_ino == id.ino; }

// The first and last 64 KiB of two files are equal.
bool SameEnds(int a, int b, off_t size) {
    constexpr off_t kEnd = 64 << 10;
    const std::span<uint8_t> buf = CopyBuffer();
    const std::size_t half = buf.size() / 2;
    auto same = [&](off_t at, off_t count) {
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<off_t>(count, static_cast<off_t>(half)));
            ssize_t ra = ::pread(a, buf.data(), n, at), rb = ::pread(b, buf.data() + half, n, at);
            if (ra != static_cast<ssize_t>(n) || rb != static_cast<ssize_t>(n)) return false;
            if (std::memcmp(buf.data(), buf.data() + half, n) != 0) return false;
            at += static_cast<off_t>(n);
            count -= static_cast<off_t>(n);
        }
        return true;
    };
    const off_t head = std::min(size, kEnd);
    const off_t tail = std::max(head, size - kEnd);
    return same(0, head) && same(tail, size - tail);
}

// Whether the file `existing` (`name` in `dirfd`) is the backup being read: the same device and
// inode, or, reached through another mount, the backup's size, time and first and last 64 KiB.
bool IsBackup(int dirfd, const std::string& name, const struct stat& existing, const BackupFile& source, std::string& why) {
    if (SameFile(existing, source)) {
        why = "that is the backup file being read";
        return true;
    }
    if (source.fd < 0 || !S_ISREG(existing.st_mode) || existing.st_size != source.size || existing.st_mtim.tv_sec != source.mtime.tv_sec ||
        existing.st_mtim.tv_nsec != source.mtime.tv_nsec)
        return false;
    Fd other(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other.Get() < 0) return false;
    if (!SameEnds(other.Get(), source.fd, source.size)) return false;
    why = "it has the size, modification time and first and last 64 KiB of the backup file being read, so it is taken to be "
          "that file reached through another path";
    return true;
}

void SetTime(int fd, const STATSTG& st, std::string& warning) {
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
    if (::futimens(fd, times) != 0) warning = Errno("the file time cannot be set", errno);
}

}  // namespace

// What flushes a new file's data before it replaces an old one (fsync; a test watches it).
std::atomic<int (*)(int)> g_flush{&::fsync};

Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress) {
    Outcome result;
    auto fail = [&result](Result r, std::string message) {
        result.result = r;
        result.existed = r == Result::Exists;
        result.message = std::move(message);
        return result;
    };
    const bool readOnly = (st.reserved & kAttrReadOnly) != 0;
    const mode_t mode = readOnly ? 0444 : 0666;
    const bool replace = options.overwrite == Overwrite::Always;

    // Whether a file is in the way is settled before the copy, so that nothing is copied in vain;
    // the final link settles it again for a file that appeared meanwhile.
    struct stat existing {};
    bool replacing = false;  // a file of the name is there and is to be replaced
    std::string why;
    if (!options.nameIsFree && !options.inStagedFolder && ::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (IsBackup(dirfd, name, existing, options.source, why)) return fail(Result::IsSource, why);
        if (!replace) return fail(Result::Exists, "the file already exists");
        if (S_ISDIR(existing.st_mode)) return fail(Result::Exists, "a folder of that name is in the way");
        replacing = S_ISREG(existing.st_mode);
    }

    // The ways this file system lacks, learned on the first file that needed one; a way found
    // missing on the way sends the file round again, by the next way.
    for (int round = 0;; ++round) {
        if (Cancelled(options)) return fail(Result::Cancelled, "cancelled");
        const unsigned lacks = Lacking(dirfd);
        const bool canLink = !(lacks & kWayLink);
        // Straight under the name (created exclusively, removed again on failure): in a staged
        // folder, which nobody sees, and where neither an exclusive rename nor a link can name a
        // finished file without replacing one.
        const bool direct = options.inStagedFolder || (!replace && (lacks & kWayExclusiveRename) && !canLink);
        NewFile file;
        file.dirfd = dirfd;
        if (direct) {
            file.fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (file.fd < 0)
                return errno == EEXIST ? fail(Result::Exists, "the file already exists") : fail(Result::CannotCreate, Errno("cannot create the file", errno));
            file.temp = name;
        } else {
            const Made created = Create(file, mode, options.unnamed && canLink && !(lacks & kWayUnnamed));
            if (created == Made::NoUnnamed) {
                Learn(dirfd, kWayUnnamed);
                continue;
            }
            if (created == Made::Failed) return fail(Result::CannotCreate, Errno("cannot create the file", errno));
        }

        const uint64_t size = st.cbSize.QuadPart;
        uint64_t written = 0;
        CopyFault fault;
        if (!CopyByExtents(entry, size, file.fd, written, fault, options, progress))
            CopyByReading(entry, file.fd, written, fault, options, progress);
        if (!fault.Failed() && written != size)
            fault = Fault(Result::ReadFailed, "the entry holds " + std::to_string(written) + " of its " + std::to_string(size) + " bytes");
        if (fault.Failed()) return fail(fault.result, fault.message);
        if (options.setTimes) SetTime(file.fd, st, result.warning);
        // The file's identity, for a later element that lands on it under another spelling of
        // its name. In a folder the caller made (or stages), whatever is there is its own and the
        // exclusive creation refuses a second file: the look is saved there.
        struct stat own {};
        if (options.identify && !options.nameIsFree && !options.inStagedFolder && ::fstat(file.fd, &own) == 0)
            result.identity = FileIdentity{own.st_dev, own.st_ino, true};

        if (direct) {
            if (::close(file.fd) != 0) {
                file.fd = -1;
                return fail(Result::WriteFailed, Errno("write failed", errno));
            }
            file.fd = -1;
            file.Named();
        } else if (replace) {
            if (replacing) KeepWhatTheOldFileHad(file.fd, existing, readOnly);
            // The data is on the disk before the name leads to it: after a power loss, the old
            // file or the new one, never an empty one.
            if (replacing && g_flush.load(std::memory_order_relaxed)(file.fd) != 0)
                return fail(Result::WriteFailed, Errno("write failed", errno));
            // Named first, then renamed over the old file in one step.
            if (file.temp.empty()) {
                std::string temp;
                bool linked = false;
                for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
                    temp = TempName();
                    linked = LinkUnnamed(file, temp);
                    if (!linked && errno != EEXIST) break;
                }
                if (!linked && Unsupported(errno) && round < 3) {
                    Learn(dirfd, kWayLink);
                    continue;
                }
                if (!linked) return fail(Result::WriteFailed, Errno("cannot name the file", errno));
                file.temp = temp;
            }
            if (::close(file.fd) != 0) {
                file.fd = -1;
                return fail(Result::WriteFailed, Errno("write failed", errno));
            }
            file.fd = -1;
            if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && IsBackup(dirfd, name, existing, options.source, why))
                return fail(Result::IsSource, why);
            if (::renameat(dirfd, file.temp.c_str(), dirfd, name.c_str()) != 0)
                return fail(Result::WriteFailed, Errno("cannot replace the existing file", errno));
            file.Named();
        } else if (file.temp.empty()) {
            // A link never replaces a name: a file that appeared meanwhile stays as it is.
            if (LinkUnnamed(file.fd, dirfd, name.c_str()) != 0) {
                if (errno == EEXIST) return fail(Result::Exists, "the file already exists");
                if (Unsupported(errno) && round < 3) {
                    Learn(dirfd, kWayLink);
                    continue;
                }
                return fail(Result::WriteFailed, Errno("cannot name the file", errno));
            }
            if (::close(file.fd) != 0) {
                file.fd = -1;
                ::unlinkat(dirfd, name.c_str(), 0);
                return fail(Result::WriteFailed, Errno("write failed", errno));
            }
            file.fd = -1;
        } else {
            if (::close(file.fd) != 0) {
                file.fd = -1;
                return fail(Result::WriteFailed, Errno("write failed", errno));
            }
            file.fd = -1;
            if (!(lacks & kWayExclusiveRename) && RenameNoReplace(dirfd, file.temp.c_str(), dirfd, name.c_str()) == 0) {
                file.Named();
            } else if (!(lacks & kWayExclusiveRename) && errno == EEXIST) {
                return fail(Result::Exists, "the file already exists");
            } else {
                if (!(lacks & kWayExclusiveRename) && Unsupported(errno)) Learn(dirfd, kWayExclusiveRename);
                // File systems without an exclusive rename: a hard link does not replace either.
                if (Link(dirfd, file.temp.c_str(), dirfd, name.c_str(), 0) != 0) {
                    if (errno == EEXIST) return fail(Result::Exists, "the file already exists");
                    if (Unsupported(errno) && round < 3) {
                        // Neither: the next round writes the file under its name.
                        Learn(dirfd, kWayLink);
                        continue;
                    }
                    return fail(Result::WriteFailed, Errno("cannot name the file", errno));
                }
            }
        }
        result.result = Result::Done;
        result.ok = true;
        return result;
    }
}

void SetFlush(int (*flush)(int)) { g_flush.store(flush ? flush : &::fsync, std::memory_order_relaxed); }

void SetWaysOff(unsigned ways) {
    g_waysOff.store(ways, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_lackMutex);
    g_lackCount = 0;
    g_anyLacking.store(false, std::memory_order_release);
}

std::atomic<int> g_foldsForced{-1};

void SetFoldsNames(int forced) { g_foldsForced.store(forced, std::memory_order_relaxed); }

bool FoldsNames(int dirfd) {
    const int forced = g_foldsForced.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    const std::string lower = TempName(".probe");
    const int fd = ::openat(dirfd, lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct stat st {};
    const bool folds = ::fstatat(dirfd, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::unlinkat(dirfd, lower.c_str(), 0);
    return folds;
}

void DescribeBackup(int fd, BackupFile& backup) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    backup.fd = fd;
    backup.dev = st.st_dev;
    backup.ino = st.st_ino;
    backup.known = true;
    backup.size = st.st_size;
    backup.mtime = st.st_mtim;
}

bool RemoveTree(int dirfd, const std::string& name) {
    // Folders below are entered through open descriptors, never by path, and a link is removed,
    // not followed. The depth is bounded: the tree is one we made, and a deeper one is not ours.
    struct Level {
        int parent;  // the folder holding this one (dirfd for the first)
        std::string name;
        DIR* dir;
    };
    std::vector<Level> stack;
    auto enter = [&stack](int parent, const std::string& n) {
        if (::unlinkat(parent, n.c_str(), 0) == 0) return true;
        if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
        if (stack.size() > kMaxFolderDepth + 8) return false;
        int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        stack.push_back(Level{parent, n, d});
        return true;
    };
    bool all = enter(dirfd, name);
    while (!stack.empty()) {
        Level& top = stack.back();
        errno = 0;
        const dirent* e = ::readdir(top.dir);
        if (e) {
            const std::string child = e->d_name;
            if (child != "." && child != "..") all = enter(::dirfd(top.dir), child) && all;
            continue;
        }
        const Level done = top;
        stack.pop_back();
        ::closedir(done.dir);
        if (::unlinkat(done.parent, done.name.c_str(), AT_REMOVEDIR) != 0) all = false;
    }
    return all;
}

StagedFolder::Made StagedFolder::Make(int parentfd, const std::string& name, Fd& dir, std::string& error) {
    Discard();
    error.clear();
    // Both names are hidden and random; the folder is made under the first and renamed to the
    // second, exclusively, before anything is written into it: a file system that cannot rename
    // without replacing says so here, while the folder is still empty.
    std::string first, second;
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        first = TempName("");
        err = ::mkdirat(parentfd, first.c_str(), 0777) == 0 ? 0 : errno;
    }
    if (err != 0) {
        error = Errno("cannot create the folder", err);
        return Made::Failed;
    }
    err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        second = TempName("");
        err = RenameNoReplace(parentfd, first.c_str(), parentfd, second.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) {
        ::unlinkat(parentfd, first.c_str(), AT_REMOVEDIR);
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return Made::Unsupported;
        error = Errno("cannot create the folder", err);
        return Made::Failed;
    }
    Fd parent(::fcntl(parentfd, F_DUPFD_CLOEXEC, 0));
    Fd opened(::openat(parentfd, second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.Get() < 0 || opened.Get() < 0) {
        error = Errno("cannot open the folder", errno);
        RemoveTree(parentfd, second);
        return Made::Failed;
    }
    m_parent = std::move(parent);
    m_hidden = std::move(second);
    m_name = name;
    dir = std::move(opened);
    return Made::Yes;
}

Result StagedFolder::Publish(std::string& error) {
    if (m_hidden.empty()) {
        error = "the folder was not made";
        return Result::WriteFailed;
    }
    if (RenameNoReplace(m_parent.Get(), m_hidden.c_str(), m_parent.Get(), m_name.c_str()) == 0) {
        m_hidden.clear();
        m_parent = Fd();
        return Result::Done;
    }
    const int err = errno;
    Discard();
    if (err == EEXIST) {
        error = "something of that name appeared while the folder was written";
        return Result::Exists;
    }
    error = Errno("cannot name the folder", err);
    return Result::WriteFailed;
}

void StagedFolder::Discard() {
    if (m_hidden.empty()) return;
    RemoveTree(m_parent.Get(), m_hidden);
    m_hidden.clear();
    m_parent = Fd();
}

int OpenFolder(int dirfd, const std::string& name, std::string& error, bool* made) {
    const bool created = ::mkdirat(dirfd, name.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
        error = Errno("cannot create the folder", errno);
        return -1;
    }
    if (made) *made = created;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error = errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way" : Errno("cannot open the folder", errno);
    return fd;
}

int OpenOrMakeDirectory(const std::string& path, std::string& error, bool* made) {
    if (made) *made = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        if (fd < 0) error = Errno("cannot open the target folder", errno);
        return fd;
    }
    // Parents first; one that exists already (or is made by someone else meanwhile) is fine.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
            error = Errno(("cannot create the folder \"" + parent + "\"").c_str(), errno);
            return -1;
        }
    }
    const bool created = ::mkdir(path.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
        error = Errno("cannot create the target folder", errno);
        return -1;
    }
    if (made) *made = created;
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = Errno("cannot open the target folder", errno);
    return fd;
}

}  // namespace restore
