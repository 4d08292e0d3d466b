/*
 * Decides whether a file is the backup being read, in two stages. IdentifyBackup or DescribeBackup
 * first fills a BackupFile with what can be learned; IsBackup then compares a candidate against
 * it, cheapest test first: device and inode, then size and time, and only then file contents. A
 * descriptor of -1 ends the comparison after the first stage.
 */
#include "extract/backup_identity.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/copy.h"
#include "platform/fd.h"

namespace restore {

FileIdentity IdentityOf(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino, true}; }

FileIdentity IdentityOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? IdentityOf(st) : FileIdentity{};
}

namespace {

// An unfilled identity holds device 0 and inode 0, so `known` must be set before the numbers
// count.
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
            // A short read, as when a file shrinks meanwhile, counts as a difference.
            if (ra != static_cast<ssize_t>(n) || rb != static_cast<ssize_t>(n)) return false;
            if (std::memcmp(buf.data(), buf.data() + half, n) != 0) return false;
            at += static_cast<off_t>(n);
            count -= static_cast<off_t>(n);
        }
        return true;
    };
    const off_t head = std::min(size, kEnd);
    // Starting no earlier than `head` avoids comparing bytes twice: at 100 KiB the tail is 64 to
    // 100 KiB, and at 64 KiB or less it is empty.
    const off_t tail = std::max(head, size - kEnd);
    return same(0, head) && same(tail, size - tail);
}

}  // namespace

bool IsBackup(int dirfd, const std::string& name, const struct stat& existing, const BackupFile& source, std::string& why) {
    if (SameFile(existing, source)) {
        why = "that is the backup file being read";
        return true;
    }
    if (source.fd < 0 || !S_ISREG(existing.st_mode) || existing.st_size != source.size || existing.st_mtim.tv_sec != source.mtime.tv_sec ||
        existing.st_mtim.tv_nsec != source.mtime.tv_nsec)
        return false;
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since `existing` was
    // taken.
    platform::Fd other(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (other.Get() < 0) return false;
    if (!SameEnds(other.Get(), source.fd, source.size)) return false;
    why = "it has the size, modification time and first and last 64 KiB of the backup file being read, so it is taken to be "
          "that file reached through another path";
    return true;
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

void IdentifyBackup(IUnknown* from, BackupFile& backup) {
    if (!from) return;
    // Kept even if no descriptor follows; otherwise DescribeBackup overwrites it with what fstat
    // reports.
    if (SUCCEEDED(cfb::GetFileIdentity(from, backup.dev, backup.ino))) backup.known = true;
    int fd = -1;
    if (SUCCEEDED(cfb::GetFileDescriptor(from, fd))) DescribeBackup(fd, backup);
}

}  // namespace restore
