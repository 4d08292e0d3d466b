#include "compound/source.h"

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

HRESULT FileSource::Open(const std::string& path, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Directories, devices and pipes are no storage files: they have no fixed size to check
        // the tables against.
        ::close(fd);
        why = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
        return S_ISDIR(st.st_mode) ? STG_E_ACCESSDENIED : STG_E_READFAULT;
    }
    m_fd = fd;
    m_size = static_cast<uint64_t>(st.st_size);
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
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;  // the file shrank under us
        done += static_cast<std::size_t>(r);
    }
    return static_cast<int64_t>(done);
}

}  // namespace cfb
