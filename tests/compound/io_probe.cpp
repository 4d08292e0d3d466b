// Stands between the reader and the system's pread, so that tests can give it what a real system
// gives now and then: interrupted calls, short counts and I/O errors.
// The checked (fortified) headers make pread an inline wrapper of their own, which a definition
// of it here would clash with; this file defines the real symbol and checks nothing itself.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

#include "tests/compound/helpers.h"

namespace {
// Process-wide, since the replaced pread has no other way to learn the settings. With all of them
// at zero or false, calls pass through unchanged.
std::atomic<int> g_interruptEvery{0};
std::atomic<std::size_t> g_maxBytes{0};
std::atomic<bool> g_fail{false};
std::atomic<std::size_t> g_calls{0}, g_interrupted{0};

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

ssize_t Faulty(PreadFn real, int fd, void* buf, size_t n, off_t off) {
    // Counts from 1 and includes failed calls, so with interruptEvery 3 the calls 3 and 6 are
    // interrupted and the retry of call 3 is call 4. A value of 1 would interrupt every retry as
    // well.
    const std::size_t call = g_calls.fetch_add(1) + 1;
    if (g_fail.load()) {
        errno = EIO;
        return -1;
    }
    const int every = g_interruptEvery.load();
    if (every > 0 && call % static_cast<std::size_t>(every) == 0) {
        g_interrupted.fetch_add(1);
        errno = EINTR;
        return -1;
    }
    const std::size_t most = g_maxBytes.load();
    if (most > 0 && n > most) n = most;
    return real(fd, buf, n, off);
}
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    // RTLD_NEXT finds the definition after this one; calling pread by name here would recurse.
    static const auto real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread"));
    return Faulty(real, fd, buf, n, off);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    static const auto real = reinterpret_cast<PreadFn>(dlsym(RTLD_NEXT, "pread64"));
    return Faulty(real, fd, buf, n, off);
}

namespace cfbtest {

ReadFaults::ReadFaults(int interruptEvery, std::size_t maxBytes, bool fail) {
    g_calls = 0;
    g_interrupted = 0;
    g_interruptEvery = interruptEvery;
    g_maxBytes = maxBytes;
    g_fail = fail;
}

// Clears the settings and does not restore earlier ones, so two of these must not overlap.
ReadFaults::~ReadFaults() {
    g_interruptEvery = 0;
    g_maxBytes = 0;
    g_fail = false;
}

std::size_t ReadFaults::Interrupted() const { return g_interrupted.load(); }

}  // namespace cfbtest
