// How a mount is served through FUSE: its options, what it asks of the kernel when it starts, and
// the loop that answers it. `mount` serves the backup this way, and the benchmarks' floor
// (bench/bench_mount_floor.cpp) serves its bytes the same way, so that the two differ only in
// what they do for each request.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <functional>
#include <string>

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

// To be called at the top of every request: the first after the kernel took the mount's start
// sets its read-ahead (see mount_setup.cpp).
void MountRequestSeen();

}  // namespace cli
