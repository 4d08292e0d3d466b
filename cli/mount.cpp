// `mount FILE DIR [--raw] [--salvage] [--orphans] [--background]`: the backup as a read-only
// folder on DIR through FUSE, until it is unmounted (fusermount3 -u DIR) or the program gets
// SIGINT, SIGTERM or SIGHUP.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/mount_tree.h"
#include "cli/util.h"

namespace cli {

namespace {

// The backup never changes while it is mounted (one that does gives read errors): the kernel may
// keep names and attributes for as long as it likes.
constexpr double kForever = 365.0 * 24 * 3600;

using Node = MountTree::Node;

// The kernel reads ahead of a reader in pieces of 128 KiB by default, each a request that crosses
// to this process and back: a mount's own read-ahead (its bdi, made for it and gone with it) of
// 1 MiB lets a big entry come in fewer trips. Only root may set it; elsewhere it stays. The
// kernel sets it when the mount starts to answer, so it is set at the first request after that
// (SetReadAhead). The mount is found in /proc/self/mountinfo, not by a look at DIR, which would
// wait for the very process that is to answer it.
std::string ReadAheadFile(const std::string& dir) {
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
    char line[8192];
    std::string device;
    while (std::fgets(line, sizeof line, info)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ... - TYPE SOURCE ...
        char id[32], parent[32], dev[64], root[4096], point[4096];
        if (std::sscanf(line, "%31s %31s %63s %4095s %4095s", id, parent, dev, root, point) == 5 && want == point &&
            std::strstr(line, " - fuse.varnex "))
            device = dev;  // the last mount there is ours
    }
    std::fclose(info);
    return device.empty() ? std::string() : "/sys/class/bdi/" + device + "/read_ahead_kb";
}

std::string g_readAheadFile;
std::once_flag g_readAheadSet;

void SetReadAhead() {
    std::call_once(g_readAheadSet, [] {
        if (g_readAheadFile.empty()) return;
        const int fd = ::open(g_readAheadFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t written = ::write(fd, "1024", 4);
        (void)written;
        ::close(fd);
    });
}

MountTree& TreeOf(fuse_req_t req) {
    SetReadAhead();
    return *static_cast<MountTree*>(fuse_req_userdata(req));
}

Node* NodeOf(MountTree& tree, fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? tree.Root() : reinterpret_cast<Node*>(static_cast<uintptr_t>(ino));
}

fuse_ino_t InoOf(MountTree& tree, Node* node) {
    return node == tree.Root() ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(reinterpret_cast<uintptr_t>(node));
}

fuse_entry_param EntryOf(MountTree& tree, Node* node) {
    fuse_entry_param e{};
    e.ino = InoOf(tree, node);
    e.attr_timeout = kForever;
    e.entry_timeout = kForever;
    tree.Attributes(node, e.attr);
    return e;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    MountTree& tree = TreeOf(req);
    Node* found = nullptr;
    if (const int error = tree.Lookup(NodeOf(tree, parent), name, found)) {
        fuse_reply_err(req, error);
        return;
    }
    const fuse_entry_param e = EntryOf(tree, found);
    fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    MountTree& tree = TreeOf(req);
    struct stat st {};
    tree.Attributes(NodeOf(tree, ino), st);
    fuse_reply_attr(req, &st, kForever);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    MountTree& tree = TreeOf(req);
    if (const int error = tree.List(NodeOf(tree, ino))) {
        fuse_reply_err(req, error);
        return;
    }
    // A listing never changes: the kernel keeps it between opens.
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// One listing's entries from `off` on, as many as fit in `size` bytes. "." and ".." come first.
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    MountTree& tree = TreeOf(req);
    Node* folder = NodeOf(tree, ino);
    if (const int error = tree.List(folder)) {
        fuse_reply_err(req, error);
        return;
    }
    std::vector<char> buf(size);
    std::size_t used = 0;
    const std::size_t count = folder->children.size() + 2;
    for (std::size_t i = static_cast<std::size_t>(off); i < count; ++i) {
        Node* node = i == 0 ? folder : i == 1 ? (folder->parent ? folder->parent : folder) : folder->children[i - 2];
        const char* name = i == 0 ? "." : i == 1 ? ".." : node->name.c_str();
        fuse_entry_param e = EntryOf(tree, node);
        const auto next = static_cast<off_t>(i + 1);
        const std::size_t n = plus ? fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next)
                                   : fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, next);
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { ReadDir(req, ino, size, off, false); }
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { ReadDir(req, ino, size, off, true); }

// A file's data is found when it is first opened; the kernel keeps what it read of it in its page
// cache from one open to the next (the backup does not change while mounted). Opening for a
// change is refused: the mount is read-only, whatever the kernel lets by.
// The data of file `ino`, or null when the request was answered with why not.
const MountTree::Data* FileData(fuse_req_t req, fuse_ino_t ino) {
    MountTree& tree = TreeOf(req);
    Node* node = NodeOf(tree, ino);
    const MountTree::Data* data = nullptr;
    const int error = node->folder ? EISDIR : tree.DataOf(node, data);
    if (error) fuse_reply_err(req, error);
    return error ? nullptr : data;
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        fuse_reply_err(req, EROFS);
        return;
    }
    if (!FileData(req, ino)) return;
    fi->keep_cache = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    const MountTree::Data* data = FileData(req, ino);
    if (!data) return;
    MountTree& tree = TreeOf(req);
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    const long got = off < 0 ? -EINVAL : tree.Read(*data, static_cast<uint64_t>(off), size, buf.data());
    if (got < 0) fuse_reply_err(req, static_cast<int>(-got));
    else fuse_reply_buf(req, buf.data(), static_cast<std::size_t>(got));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// Every call that would change something: the mount is read-only, whatever the kernel lets by.
void SetAttr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void MkNod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EROFS); }
void MkDir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EROFS); }
void Unlink(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void SymLink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void Rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) { fuse_reply_err(req, EROFS); }
void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void Write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void Create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void SetXattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, EROFS); }
void RemoveXattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void Fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.opendir = OpenDir;
    ops.readdir = ReadDirPlain;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.statfs = StatFs;
    ops.setattr = SetAttr;
    ops.mknod = MkNod;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = Unlink;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.write = Write;
    ops.create = Create;
    ops.setxattr = SetXattr;
    ops.removexattr = RemoveXattr;
    ops.fallocate = Fallocate;
    return ops;
}

// Why DIR cannot take the mount, in words; empty when it can.
std::string UnfitFolder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? "no such folder: make it first" : std::string("cannot be looked at: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::string("cannot be listed: ") + std::strerror(errno);
    bool empty = true;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty ? std::string() : "is not empty: a backup is mounted on an empty folder only";
}

// Why FUSE cannot be used here, in words; empty when it can.
std::string NoFuse() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
        return "no /dev/fuse here: the kernel's FUSE is missing (modprobe fuse), or this container has no such device";
    if (errno == EACCES || errno == EPERM) return "no permission to use /dev/fuse";
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
}

// A mount option's value with its commas and backslashes escaped, as libfuse reads them.
std::string OptionValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int Mount(const MountArgs& args) {
    MountShow show;
    show.raw = args.raw;
    show.salvage = args.salvage;
    show.orphans = args.orphans;
    MountTree tree;
    if (!tree.Open(args.file, show)) return kNotOpened;
    if (const std::string why = UnfitFolder(args.dir); !why.empty()) {
        Error(args.dir, why);
        return kFailed;
    }
    if (const std::string why = NoFuse(); !why.empty()) {
        Error(args.dir, "cannot mount: " + why);
        return kFailed;
    }

    const std::string options = "-oro,default_permissions,subtype=varnex,fsname=" + OptionValue(args.file);
    std::vector<std::string> argvText = {"varnex-cli", options};
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = Operations();
    fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, &tree);
    fuse_opt_free_args(&fargs);
    if (!se) {
        Error(args.dir, "cannot mount: the FUSE session cannot be made");
        return kFailed;
    }
    if (fuse_session_mount(se, args.dir.c_str()) != 0) {
        fuse_session_destroy(se);
        Error(args.dir, "cannot mount there (the line above, from FUSE, says why)");
        return kFailed;
    }
    g_readAheadFile = ReadAheadFile(args.dir);
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        Error(args.dir, "cannot mount: the signals that end the mount cannot be caught");
        return kFailed;
    }
    std::string note = "mounted read-only on " + args.dir + "; ";
    note += args.raw ? "every stream as stored"
                     : "names that cannot be file names show as NNNNNN-NAME (the entry number first, refused characters as "
                       "\"_\"); streams that are not backup entries are left out (--raw shows them)";
    note += args.background ? "; unmount with fusermount3 -u" : "; Ctrl+C or fusermount3 -u unmounts";
    Error(args.file, note);
    int status = kOk;
    if (args.background && fuse_daemonize(0) != 0) status = kFailed;
    if (status == kOk) {
        fuse_loop_config* config = fuse_loop_cfg_create();
        if (!config) {
            status = kFailed;
        } else {
            fuse_loop_cfg_set_clone_fd(config, 0);
            fuse_loop_cfg_set_max_threads(config, 16);
            // A signal number when SIGINT, SIGTERM or SIGHUP ended it: the way to stop, not a failure.
            if (fuse_session_loop_mt(se, config) < 0) status = kFailed;
            fuse_loop_cfg_destroy(config);
        }
    }
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return status;
}

}  // namespace cli
