#include "cli/mount_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

// Enough threads that the readers of many files, and the kernel's read-ahead for each, are
// answered at once; the loop makes them as requests wait.
constexpr unsigned kThreads = 16;
// The most the kernel reads ahead of a reader. Its requests are as big (libfuse asks for max_pages
// of 1 MiB, and max_read is left unbounded).
constexpr unsigned kBigRead = 1024 * 1024;

// A mount option's value with its commas and backslashes escaped, as libfuse reads them.
std::string OptionValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The kernel reads ahead of a reader in pieces of 128 KiB by default, each a request that crosses
// to this process and back: a mount's own read-ahead (its bdi, made for it and gone with it) of
// 1 MiB lets a big file come in fewer trips. Only root may set it; elsewhere it stays. The kernel
// sets it when it takes the mount's start (the answer to init), so it is set at the first request
// after that. The mount is found in /proc/self/mountinfo, not by a look at DIR, which would wait
// for the very process that is to answer it.
std::string ReadAheadFile(const std::string& dir, const std::string& subtype) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return {};
    std::string want;
    for (const char* c = real; *c; ++c) {
        // mountinfo writes these four as octal escapes.
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(*c));
            want += esc;
        } else {
            want += *c;
        }
    }
    std::free(real);
    std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
    if (!info) return {};
    const std::string type = " - fuse." + subtype + " ";
    char line[8192];
    std::string device;
    while (std::fgets(line, sizeof line, info)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ... - TYPE SOURCE ...
        char id[32], parent[32], dev[64], root[4096], point[4096];
        if (std::sscanf(line, "%31s %31s %63s %4095s %4095s", id, parent, dev, root, point) == 5 && want == point &&
            std::strstr(line, type.c_str()))
            device = dev;  // the last mount there is ours
    }
    std::fclose(info);
    return device.empty() ? std::string() : "/sys/class/bdi/" + device + "/read_ahead_kb";
}

std::string g_readAheadFile;
std::once_flag g_readAheadSet;

// Listings go as libfuse asks by default: with each name's attributes (readdirplus) where the
// kernel judges it pays. Without them `find` takes half the time, but `ls -l` and `cp -r` send
// a lookup for every name and take two to six times as long.
void Init(void*, fuse_conn_info* conn) {
    // Big reads in few requests: as much read ahead as the kernel will take.
    conn->max_readahead = kBigRead;
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;  // nothing changes under the kernel's pages
}

}  // namespace

void MountRequestSeen() {
    std::call_once(g_readAheadSet, [] {
        if (g_readAheadFile.empty()) return;
        const int fd = ::open(g_readAheadFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string kb = std::to_string(kBigRead / 1024);
        const ssize_t written = ::write(fd, kb.data(), kb.size());
        (void)written;
        ::close(fd);
    });
}

Served ServeMount(const MountServe& serve, std::string& why) {
    const std::string options = "-oro,default_permissions,subtype=" + serve.subtype + ",fsname=" + OptionValue(serve.source);
    std::vector<std::string> argvText = {"varnex-cli", options};
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_lowlevel_ops ops = *serve.ops;
    ops.init = Init;
    fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, serve.userdata);
    fuse_opt_free_args(&fargs);
    if (!se) {
        why = "cannot mount: the FUSE session cannot be made";
        return Served::NotMounted;
    }
    if (fuse_session_mount(se, serve.dir.c_str()) != 0) {
        fuse_session_destroy(se);
        why = "cannot mount there (the line above, from FUSE, says why)";
        return Served::NotMounted;
    }
    g_readAheadFile = ReadAheadFile(serve.dir, serve.subtype);
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        why = "cannot mount: the signals that end the mount cannot be caught";
        return Served::NotMounted;
    }
    Served served = Served::Ended;
    if (serve.ready && !serve.ready()) served = Served::Failed;
    if (served == Served::Ended) {
        fuse_loop_config* config = fuse_loop_cfg_create();
        if (!config) {
            served = Served::Failed;
        } else {
            fuse_loop_cfg_set_clone_fd(config, 0);
            fuse_loop_cfg_set_max_threads(config, kThreads);
            fuse_loop_cfg_set_idle_threads(config, kThreads);
            // A signal number when SIGINT, SIGTERM or SIGHUP ended it: the way to stop, not a failure.
            if (fuse_session_loop_mt(se, config) < 0) served = Served::Failed;
            fuse_loop_cfg_destroy(config);
        }
    }
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return served;
}

}  // namespace cli
