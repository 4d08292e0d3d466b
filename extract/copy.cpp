#include "extract/copy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "compound/compound.h"
#include "platform/fd.h"
#include "storage/entry_stream.h"

namespace restore {

// One buffer for the life of the thread: most entries are small, and a fresh megabyte for each
// would cost more than the entry itself. It is left unset, so that a page of it is only paid for
// once a copy reaches it.
std::span<uint8_t> CopyBuffer() {
    constexpr std::size_t kBytes = 1 << 20;
    thread_local const std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kBytes);
    return {buf.get(), kBytes};
}

namespace {

CopyFault Fault(Kind k, std::string message) { return CopyFault{k, std::move(message)}; }

// Big entries are moved inside the kernel. Where the source and target offsets lie at the same
// place in a page, copy_file_range does it (as `cp` does). Entry data rarely lies so, since it
// starts after the entry header; then the data goes through a pipe of the thread's own: splice
// hands the backup's cached pages to the pipe by reference, and the second splice copies them once,
// into the target's pages. Read into a buffer and written from it, each byte would be copied twice
// (the README's table has the figures).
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
        fault = Fault(Kind::ReadFailed, Errno("the backup file cannot be read", errno));
        pipe.Drop();
        return Step::Failed;
    }
    if (in == 0) {
        fault = Fault(Kind::ReadFailed, "the backup file ends inside the entry's data");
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
                    fault = Fault(Kind::ReadFailed, Errno("the backup file cannot be read", r < 0 ? errno : EIO));
                    pipe.Drop();
                    return Step::Failed;
                }
                if (!platform::WriteAll(out, buf.data(), static_cast<std::size_t>(r))) {
                    fault = Fault(Kind::WriteFailed, Errno("write failed", errno));
                    pipe.Drop();
                    return Step::Failed;
                }
                inPipe -= static_cast<std::size_t>(r);
                moved += static_cast<uint64_t>(r);
            }
            return Step::Refused;
        }
        fault = Fault(Kind::WriteFailed, Errno("write failed", err));
        pipe.Drop();
        return Step::Failed;
    }
    return Step::Moved;
}

// Where the data of `entry` lies in a file, when it all does: a small stream's too, in the
// pieces of the mini stream, so that it is read with pread like any other (not through the
// reader's cache of blocks, which the threads of a restore would take turns at).
bool RangesOf(IStream* entry, uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) {
    if (auto* own = dynamic_cast<IFileRanges*>(entry)) return own->FileRanges(size, fd, ranges);
    auto* es = dynamic_cast<CEntryStream*>(entry);
    return es && es->Inner() && SUCCEEDED(cfb::GetStreamExtents(es->Inner(), es->HeaderSize(), size, &fd, ranges, true));
}

// Reads up to `n` bytes of the backup `src` at `at` into `into` (an interrupted read is tried
// again): the bytes read, or 0 with `fault` saying why none could be.
std::size_t ReadBackup(int src, uint8_t* into, std::size_t n, uint64_t at, CopyFault& fault) {
    for (;;) {
        const ssize_t r = ::pread(src, into, n, static_cast<off_t>(at));
        if (r > 0) return static_cast<std::size_t>(r);
        if (r < 0 && errno == EINTR) continue;
        fault = r < 0 ? Fault(Kind::ReadFailed, Errno("the backup file cannot be read", errno))
                      : Fault(Kind::ReadFailed, "the backup file ends inside the entry's data");
        return 0;
    }
}

// Reads the `extents` of `src` one after the other into `room` (which holds them all), and
// writes them with one write: a small entry in many short pieces costs a read a piece and one
// write. False with `fault` set when a read or the write failed.
bool GatherExtents(int src, const std::vector<cfb::FileExtent>& extents, std::span<uint8_t> room, int out, CopyFault& fault) {
    std::size_t at = 0;
    for (const auto& e : extents) {
        for (uint64_t done = 0; done < e.length;) {
            const std::size_t r = ReadBackup(src, room.data() + at, static_cast<std::size_t>(e.length - done), e.offset + done, fault);
            if (r == 0) return false;
            done += r;
            at += r;
        }
    }
    if (!platform::WriteAll(out, room.data(), at)) {
        fault = Fault(Kind::WriteFailed, Errno("write failed", errno));
        return false;
    }
    return true;
}

// Copies the data of an entry that lies in ranges of a file from file to file, without going
// through the storage objects. Returns false (having written nothing) when the entry is not of
// that kind, so the caller falls back to reading.
bool CopyByExtents(IStream* entry, uint64_t size, int out, uint64_t& written, CopyFault& fault, const CopyControl& options,
                   const std::function<void(uint64_t)>& progress) {
    int src = -1;
    std::vector<cfb::FileExtent> extents;
    if (!RangesOf(entry, size, src, extents) || src < 0) return false;
    uint64_t total = 0;
    for (const auto& e : extents) total += e.length;
    if (total != size) return false;
    // A small entry in several pieces (a small stream's) is gathered and written at once.
    if (size > 0 && size <= kCopyPiece && extents.size() > 1) {
        if (options.Cancelled()) {
            fault = Fault(Kind::Cancelled, "cancelled");
            return true;
        }
        const std::size_t n = static_cast<std::size_t>(size);
        const std::span<uint8_t> room = options.observe ? options.observe->Room(n) : CopyBuffer().first(n);
        if (room.size() == n) {
            if (!GatherExtents(src, extents, room, out, fault)) return true;
            if (options.observe) options.observe->Wrote(n);
            written = size;
            if (progress) progress(size);
            return true;
        }
    }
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
            if (options.Cancelled()) {
                fault = Fault(Kind::Cancelled, "cancelled");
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
                const std::size_t r = ReadBackup(src, room.data(), room.size(), static_cast<uint64_t>(off), fault);
                if (r == 0) return true;
                if (!platform::WriteAll(out, room.data(), r)) {
                    fault = Fault(Kind::WriteFailed, Errno("write failed", errno));
                    return true;
                }
                if (options.observe) options.observe->Wrote(r);
                off += static_cast<loff_t>(r);
                n = static_cast<uint64_t>(r);
            }
            left -= n;
            written += n;
            if (progress && n) progress(n);
        }
    }
    return true;
}

// Reads no further than `size`: an entry restored in part ends before its stream does.
void CopyByReading(IStream* entry, uint64_t size, int out, uint64_t& written, CopyFault& fault, const CopyControl& options,
                   const std::function<void(uint64_t)>& progress) {
    if (FAILED(entry->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
        fault = Fault(Kind::ReadFailed, "the entry cannot be read");
        return;
    }
    const std::span<uint8_t> buf = CopyBuffer();
    while (written < size) {
        if (options.Cancelled()) {
            fault = Fault(Kind::Cancelled, "cancelled");
            return;
        }
        const std::size_t most = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), size - written));
        const std::span<uint8_t> room = options.observe ? options.observe->Room(most) : buf.first(most);
        ULONG got = 0;
        HRESULT hr = entry->Read(room.data(), static_cast<ULONG>(room.size()), &got);
        if (FAILED(hr)) {
            fault = Fault(Kind::ReadFailed, std::string("the entry cannot be read: ") + StatusText(hr));
            return;
        }
        if (got == 0) return;
        if (!platform::WriteAll(out, room.data(), got)) {
            fault = Fault(Kind::WriteFailed, Errno("write failed", errno));
            return;
        }
        if (options.observe) options.observe->Wrote(got);
        written += got;
        if (progress) progress(got);
    }
}


}  // namespace

CopyFault CopyEntryData(IStream* entry, uint64_t size, int out, const CopyControl& control, const std::function<void(uint64_t)>& progress) {
    uint64_t written = 0;
    CopyFault fault;
    if (!CopyByExtents(entry, size, out, written, fault, control, progress))
        CopyByReading(entry, size, out, written, fault, control, progress);
    if (!fault.Failed() && written != size)
        fault = Fault(Kind::ReadFailed, "the entry holds " + std::to_string(written) + " of its " + std::to_string(size) + " bytes");
    return fault;
}

}  // namespace restore
