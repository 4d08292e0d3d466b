// An open file descriptor, closed when it goes: the one owner of a descriptor everywhere in the
// program.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>
#include <utility>

namespace platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// Writes all `n` bytes at `p`, again after an interrupted or short write; false when a write fails
// (errno says why).
inline bool WriteAll(int fd, const void* p, std::size_t n) {
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, at, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace platform
