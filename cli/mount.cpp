// `mount FILE DIR [--raw] [--salvage] [--orphans] [--background]`: the backup as a read-only
// folder on DIR through FUSE, until it is unmounted (fusermount3 -u DIR) or the program gets
// SIGINT, SIGTERM or SIGHUP.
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
#include "cli/mount_setup.h"
#include "cli/mount_tree.h"
#include "cli/util.h"

namespace cli {

namespace {

using Node = MountTree::Node;

// Handlers that answer from the tree fetch it through here, so the first such request also
// triggers MountRequestSeen, which does its work once and is a cheap check afterwards. The
// userdata is the pointer Mount put in MountServe, so the tree has to outlive the session.
MountTree& TreeOf(fuse_req_t req) {
    MountRequestSeen();
    return *static_cast<MountTree*>(fuse_req_userdata(req));
}

// An inode number is the address of its Node, apart from the root, whose number FUSE fixes.
// Nothing is looked up or checked here, so a Node must keep its address for as long as the kernel
// may send its number; no forget handler is registered to say when it stops.
Node* NodeOf(MountTree& tree, fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? tree.Root() : reinterpret_cast<Node*>(static_cast<uintptr_t>(ino));
}

// The inverse of NodeOf. The root has to go back to FUSE_ROOT_ID, or ".." in a top-level folder
// would give the root a second number.
fuse_ino_t InoOf(MountTree& tree, Node* node) {
    return node == tree.Root() ? FUSE_ROOT_ID : static_cast<fuse_ino_t>(reinterpret_cast<uintptr_t>(node));
}

// The kernel may keep both the name and the attributes for kMountForever, which holds only because
// the tree does not change while mounted.
fuse_entry_param EntryOf(MountTree& tree, Node* node) {
    fuse_entry_param e{};
    e.ino = InoOf(tree, node);
    e.attr_timeout = kMountForever;
    e.entry_timeout = kMountForever;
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
    fuse_reply_attr(req, &st, kMountForever);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    MountTree& tree = TreeOf(req);
    // Listing here lets a folder that cannot be listed fail at opendir rather than partway through
    // its entries.
    if (const int error = tree.List(NodeOf(tree, ino))) {
        fuse_reply_err(req, error);
        return;
    }
    ReplyOpenKept(req, fi, true);
}

// One listing's entries from `off` on, as many as fit in `size` bytes. "." and ".." come first.
void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    MountTree& tree = TreeOf(req);
    Node* folder = NodeOf(tree, ino);
    // No listing is carried over from OpenDir, so it is asked for again: folder->children is
    // relied on below.
    if (const int error = tree.List(folder)) {
        fuse_reply_err(req, error);
        return;
    }
    // With three children there are five entries: 0 is ".", 1 is "..", and 2 to 4 are children[0]
    // to children[2]. The root has no parent, so its ".." is the root itself.
    ReplyListing(req, size, off, folder->children.size() + 2, plus, [&](std::size_t i, const char*& name) {
        Node* node = i == 0 ? folder : i == 1 ? (folder->parent ? folder->parent : folder) : folder->children[i - 2];
        name = i == 0 ? "." : i == 1 ? ".." : node->name.c_str();
        return EntryOf(tree, node);
    });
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
    // A folder is refused before DataOf is asked. After a null return the request is already
    // answered, and the caller must not reply again.
    const int error = node->folder ? EISDIR : tree.DataOf(node, data);
    if (error) fuse_reply_err(req, error);
    return error ? nullptr : data;
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // O_TRUNC is tested by itself because it can come with O_RDONLY, which the access mode alone
    // would let by.
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // The data itself is not needed yet: finding it now makes a file that cannot be read fail at
    // open.
    if (!FileData(req, ino)) return;
    ReplyOpenKept(req, fi, false);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    // Nothing about the file is kept from Open, so its data is asked for by inode on each read.
    const MountTree::Data* data = FileData(req, ino);
    if (!data) return;
    MountTree& tree = TreeOf(req);
    // One buffer per thread, as the session loop answers requests on several at once. It grows to
    // the largest request seen and is not shrunk, so only the first `got` bytes belong to this
    // reply.
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    // A negative result is a negated errno, turned positive again for the reply. The offset is
    // tested before the cast, which would make -1 a huge position. Zero bytes go out as an empty
    // reply, which a reader takes as the end of the file.
    const long got = off < 0 ? -EINVAL : tree.Read(*data, static_cast<uint64_t>(off), size, buf.data());
    if (got < 0) fuse_reply_err(req, static_cast<int>(-got));
    else fuse_reply_buf(req, buf.data(), static_cast<std::size_t>(got));
}

// Block and file counts stay zero, so the mount reports no free space.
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

// Handlers not set here stay null, and libfuse deals with those requests itself. ServeMount adds
// init to its own copy of the table.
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
    // stat follows links, so a symbolic link to an empty folder is accepted.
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
    // Only a probe, closed again at once, so that the reason can be told in words before a mount
    // is tried.
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // ENODEV and ENXIO mean that the device node exists but no driver answers behind it.
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO)
        return "no /dev/fuse here: the kernel's FUSE is missing (modprobe fuse), or this container has no such device";
    if (errno == EACCES || errno == EPERM) return "no permission to use /dev/fuse";
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
}

}  // namespace

// The backup is opened and the folder and FUSE are checked before anything is mounted, so these
// failures leave nothing to undo. ServeMount then blocks until the mount ends.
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

    // `ops`, `tree` and `args` are handed over by pointer or reference. That holds because
    // ServeMount returns only once the session is gone.
    const fuse_lowlevel_ops ops = Operations();
    MountServe serve;
    serve.dir = args.dir;
    serve.subtype = "varnex";
    serve.source = args.file;
    serve.ops = &ops;
    serve.userdata = &tree;
    // Called once the mount is in place and before the first request is served.
    serve.ready = [&args] {
        std::string note = "mounted read-only on " + args.dir + "; ";
        note += args.raw ? "every stream as stored"
                         : "names that cannot be file names show as NNNNNN-NAME (the entry number first, refused characters as "
                           "\"_\"); streams that are not backup entries are left out (--raw shows them)";
        note += args.background ? "; unmount with fusermount3 -u" : "; Ctrl+C or fusermount3 -u unmounts";
        Error(args.file, note);
        // Going to the background comes after the note, since fuse_daemonize points standard error
        // at /dev/null, and before the loop starts its threads, since a fork carries over only the
        // calling one. Returning false makes ServeMount unmount and report Failed.
        return !args.background || fuse_daemonize(0) == 0;
    };
    std::string why;
    const Served served = ServeMount(serve, why);
    // `why` is filled in only for NotMounted; Failed shows in the exit code alone.
    if (served == Served::NotMounted) Error(args.dir, why);
    // Ended covers both an unmount and a stop by signal, so Ctrl+C exits with kOk.
    return served == Served::Ended ? kOk : kFailed;
}

}  // namespace cli
