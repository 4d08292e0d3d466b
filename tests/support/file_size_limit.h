// Writes that fail part way: the process's file size limit, lowered for the length of a call.
#pragma once

#include <csignal>
#include <sys/resource.h>
#include <utility>

namespace varnex_test {

// Calls `fn` with the file size limit at `bytes` and SIGXFSZ ignored, so that a write past the
// limit fails (EFBIG) instead of ending the test; both are put back afterwards. Returns what `fn`
// returns.
template <class Fn>
decltype(auto) WithFileSizeLimit(rlim_t bytes, Fn&& fn) {
    struct Restore {
        struct rlimit old {};
        void (*handler)(int) = nullptr;
        Restore() {
            ::getrlimit(RLIMIT_FSIZE, &old);
            handler = ::signal(SIGXFSZ, SIG_IGN);
        }
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, handler);
        }
    } restore;
    struct rlimit limit = restore.old;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return std::forward<Fn>(fn)();
}

}  // namespace varnex_test
