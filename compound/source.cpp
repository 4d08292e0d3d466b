#include "compound/source.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cfb {

FileSource::~FileSource() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {
// What a name that is no regular file names, in words.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder, not a file";
    if (S_ISFIFO(mode)) return "a named pipe, not a file";
    if (S_ISSOCK(mode)) return "a socket, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
    return "not a regular file";
}
}  // namespace

HRESULT FileSource::Open(const std::string& path, std::string& why) {
    // Without blocking: opening a named pipe for reading would otherwise wait, forever if need be,
    // for a writer to appear, before anything could tell that it is no storage file.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // Sockets and devices without a driver cannot be opened at all; they are named as what
        // they are rather than by the system's word for the failure.
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            why = KindOf(st.st_mode);
            return STG_E_ACCESSDENIED;
        }
        why = std::strerror(err);
        // Messages here run on after a colon, in lower case.
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        switch (err) {
        case ENOENT:
        case ENOTDIR: return STG_E_FILENOTFOUND;
        case EACCES:
        case EPERM: return STG_E_ACCESSDENIED;
        default: return STG_E_READFAULT;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "cannot look at the file: " + std::string(std::strerror(errno));
        ::close(fd);
        return STG_E_READFAULT;
    }
    if (!S_ISREG(st.st_mode)) {
        // Folders, devices, pipes and sockets are no storage files: they have no fixed size to
        // check the tables against, and reading some of them waits or never ends.
        ::close(fd);
        why = KindOf(st.st_mode);
        return STG_E_ACCESSDENIED;
    }
    // Reads of a regular file never block; the flag goes all the same, so that nothing later
    // sees EAGAIN from a descriptor handed out through GetStreamExtents.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_size = static_cast<uint64_t>(st.st_size);
    // A file system that reports no blocks at all (some network and FUSE ones) says nothing of
    // holes: such a file is taken as holding all its bytes.
    m_sparse = st.st_blocks > 0 && static_cast<uint64_t>(st.st_blocks) * 512 < m_size;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return S_OK;
}

int64_t FileSource::ReadAt(uint64_t offset, void* buf, std::size_t n) const {
    if (offset >= m_size) return 0;
    if (n > m_size - offset) n = static_cast<std::size_t>(m_size - offset);
    auto* out = static_cast<uint8_t*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(m_fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;  // a signal came before any byte: ask again
            return -1;
        }
        if (r == 0) break;  // the file shrank under us
        done += static_cast<std::size_t>(r);
    }
    return static_cast<int64_t>(done);
}

uint64_t FileSource::DataBytes(uint64_t offset, uint64_t n) const {
    if (offset >= m_size) return 0;
    const uint64_t end = std::min<uint64_t>(m_size, offset + std::min<uint64_t>(n, m_size - offset));
    if (!m_sparse) return end - offset;
    uint64_t held = 0;
    for (uint64_t at = offset; at < end;) {
        const off_t data = ::lseek(m_fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole from here to the end of the file
            return held + (end - at);   // holes cannot be asked for here
        }
        if (static_cast<uint64_t>(data) >= end) break;
        off_t hole = ::lseek(m_fd, data, SEEK_HOLE);
        if (hole < 0) return held + (end - static_cast<uint64_t>(data));
        const uint64_t stop = std::min<uint64_t>(end, static_cast<uint64_t>(hole));
        held += stop - static_cast<uint64_t>(data);
        at = stop;
    }
    return held;
}

}  // namespace cfb
