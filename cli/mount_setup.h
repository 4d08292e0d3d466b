// How a mount is served through FUSE: its options, what it asks of the kernel when it starts, and
// the loop that answers it. `mount` serves the backup this way, and the benchmarks' floor
// (bench/bench_mount_floor.cpp) serves its bytes the same way, so that the two differ only in
// what they do for each request.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace cli {

// What is mounted never changes while it is (a backup that does gives read errors): the kernel
// may keep names and attributes for as long as it likes, in seconds.
constexpr double kMountForever = 365.0 * 24 * 3600;

struct MountServe {
    std::string dir;
    std::string subtype;  // the file system's type is fuse.SUBTYPE
    std::string source;   // what mount(8) shows as the mounted device
    const fuse_lowlevel_ops* ops = nullptr;  // its init is the session's own
    void* userdata = nullptr;
    // Once mounted and the stopping signals caught, before the loop: false ends it at once.
    std::function<bool()> ready;
};

enum class Served {
    Ended,       // unmounted, or stopped by SIGINT, SIGTERM or SIGHUP
    Failed,      // mounted, but the loop failed (or `ready` said no)
    NotMounted,  // `why` says why
};
Served ServeMount(const MountServe& serve, std::string& why);

// Answers an open of a folder or a file: what it shows never changes while mounted, so the kernel
// keeps its listing or its pages from one open to the next.
inline void ReplyOpenKept(fuse_req_t req, fuse_file_info* fi, bool folder) {
    if (folder) fi->cache_readdir = 1;
    else fi->noflush = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// Answers a listing request with its entries from `off` on, as many as fit in `size` bytes, with
// their attributes when `plus`. `at(i, name)` gives entry i of `count` ("." and ".." first) and
// points `name` at its name.
template <typename At>
void ReplyListing(fuse_req_t req, std::size_t size, off_t off, std::size_t count, bool plus, At at) {
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(off); i < count; ++i) {
        const char* name = nullptr;
        const fuse_entry_param e = at(i, name);
        const auto next = static_cast<off_t>(i + 1);
        const std::size_t n = plus ? fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next)
                                   : fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, next);
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// To be called at the top of every request: the first after the kernel took the mount's start
// sets its read-ahead (see mount_setup.cpp).
void MountRequestSeen();

}  // namespace cli
