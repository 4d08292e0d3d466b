// The storage file on disk, opened read-only; reads by offset, never moves a shared file position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/types.h"

namespace cfb {

class FileSource {
public:
    FileSource() = default;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    // Opens the file for reading, without waiting: anything but a regular file (a folder, a named
    // pipe, a device, a socket) is refused at once with STG_E_ACCESSDENIED. The status code tells
    // missing files from other failures and `why` says it in words.
    HRESULT Open(const std::string& path, std::string& why);

    uint64_t Size() const { return m_size; }
    // True when the file holds fewer bytes on disk than its size: a sparse file, whose holes read
    // as zeros but cost nothing, so that it can claim tables far larger than it holds.
    bool Sparse() const { return m_sparse; }
    // How many of the n bytes at offset lie in the file's data rather than in its holes (all of
    // them where the file system cannot say). One or two calls per stretch of data or hole; it
    // moves the descriptor's position, which no read here or by a caller (pread only) goes by.
    uint64_t DataBytes(uint64_t offset, uint64_t n) const;
    int Fd() const { return m_fd; }
    // The file's identity as it was when opened.
    dev_t Device() const { return m_dev; }
    ino_t Inode() const { return m_ino; }

    // Reads up to n bytes at offset, asking again after short reads and interruptions; returns
    // the count delivered (short only at the end of the file) or -1 on an I/O error.
    int64_t ReadAt(uint64_t offset, void* buf, std::size_t n) const;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_sparse = false;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

}  // namespace cfb
