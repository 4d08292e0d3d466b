// The floor of a mount: what FUSE costs when the file system does the least work there is, with
// the same settings as `varnex-cli mount` (read-only, names and attributes kept by the kernel for
// good, listings and pages kept between opens, the same loop). scripts/bench-mount.sh times each
// of its rows against it.
//
//   varnex-bench-mount-floor file PATH DIR
//       DIR holds one file, "data": the bytes of PATH, read with pread for each request.
//   varnex-bench-mount-floor tree FILES FOLDERS SIZE DIR
//       DIR holds FOLDERS folders "dNNNNNN" with FILES files "fNNNNNNN" of SIZE zero bytes between
//       them (file i in folder i % FOLDERS; no folders: all in DIR), listed from memory.
//
// It stays in the foreground until `fusermount3 -u DIR` or SIGINT/SIGTERM.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/mount_setup.h"

namespace {

struct Floor {
    // file: one file, ino 2, with the bytes of `fd`.
    int fd = -1;
    uint64_t fileSize = 0;
    // tree: folders are ino 2 .. folders+1, files after them.
    bool tree = false;
    uint64_t files = 0, folders = 0, size = 0;

    uint64_t FirstFile() const { return tree ? 2 + folders : 2; }
    bool IsFolder(fuse_ino_t ino) const { return ino == FUSE_ROOT_ID || (tree && ino >= 2 && ino < FirstFile()); }
    bool Exists(fuse_ino_t ino) const { return ino >= 1 && ino < FirstFile() + (tree ? files : 1); }
    // The folder a file is in.
    fuse_ino_t FolderOf(uint64_t file) const { return folders ? 2 + file % folders : FUSE_ROOT_ID; }

    void Attr(fuse_ino_t ino, struct stat& st) const {
        st = {};
        st.st_ino = ino;
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        if (IsFolder(ino)) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(tree ? size : fileSize);
        }
    }
    fuse_entry_param Entry(fuse_ino_t ino) const {
        fuse_entry_param e{};
        e.ino = ino;
        e.attr_timeout = cli::kMountForever;
        e.entry_timeout = cli::kMountForever;
        Attr(ino, e.attr);
        return e;
    }
    // The children of folder `ino`, in order: the names and inodes, made on the fly.
    uint64_t ChildCount(fuse_ino_t ino) const {
        if (!tree) return 1;
        if (ino == FUSE_ROOT_ID) return folders ? folders : files;
        const uint64_t k = ino - 2;
        return files / folders + (k < files % folders ? 1 : 0);
    }
    fuse_ino_t Child(fuse_ino_t ino, uint64_t i, char* name) const {
        if (!tree) {
            std::snprintf(name, 32, "data");
            return 2;
        }
        if (ino == FUSE_ROOT_ID && folders) {
            std::snprintf(name, 32, "d%06llu", static_cast<unsigned long long>(i));
            return 2 + i;
        }
        const uint64_t file = folders ? i * folders + (ino - 2) : i;
        std::snprintf(name, 32, "f%07llu", static_cast<unsigned long long>(file));
        return FirstFile() + file;
    }
};

Floor& Of(fuse_req_t req) {
    cli::MountRequestSeen();
    return *static_cast<Floor*>(fuse_req_userdata(req));
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Floor& f = Of(req);
    fuse_ino_t ino = 0;
    char* end = nullptr;
    if (!f.tree) {
        if (parent == FUSE_ROOT_ID && std::strcmp(name, "data") == 0) ino = 2;
    } else if (name[0] == 'd' && parent == FUSE_ROOT_ID && f.folders) {
        const unsigned long long k = std::strtoull(name + 1, &end, 10);
        if (*end == 0 && k < f.folders) ino = 2 + k;
    } else if (name[0] == 'f') {
        const unsigned long long k = std::strtoull(name + 1, &end, 10);
        if (*end == 0 && k < f.files && f.FolderOf(k) == parent) ino = f.FirstFile() + k;
    }
    if (!ino) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const fuse_entry_param e = f.Entry(ino);
    fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st {};
    Of(req).Attr(ino, st);
    fuse_reply_attr(req, &st, cli::kMountForever);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!Of(req).IsFolder(ino)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    cli::ReplyOpenKept(req, fi, true);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    Floor& f = Of(req);
    thread_local char text[32];
    cli::ReplyListing(req, size, off, f.ChildCount(ino) + 2, plus, [&](std::size_t i, const char*& name) {
        fuse_ino_t child = ino;
        if (i == 0) std::strcpy(text, ".");
        else if (i == 1) std::strcpy(text, "..");
        else child = f.Child(ino, i - 2, text);
        name = text;
        return f.Entry(child);
    });
}
void ReadDirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { ReadDir(req, ino, size, off, false); }
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) { ReadDir(req, ino, size, off, true); }

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (Of(req).IsFolder(ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    cli::ReplyOpenKept(req, fi, false);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    Floor& f = Of(req);
    const uint64_t total = f.tree ? f.size : f.fileSize;
    const uint64_t pos = static_cast<uint64_t>(off);
    const std::size_t n = pos >= total ? 0 : static_cast<std::size_t>(std::min<uint64_t>(size, total - pos));
    thread_local std::vector<char> buf;
    if (buf.size() < n) buf.resize(n);
    if (f.tree) {
        std::memset(buf.data(), 0, n);
    } else {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(f.fd, buf.data() + got, n - got, static_cast<off_t>(pos + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                fuse_reply_err(req, EIO);
                return;
            }
            got += static_cast<std::size_t>(r);
        }
    }
    fuse_reply_buf(req, buf.data(), n);
}

int Usage() {
    std::fprintf(stderr, "usage: varnex-bench-mount-floor file PATH DIR\n"
                         "       varnex-bench-mount-floor tree FILES FOLDERS SIZE DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Floor floor;
    std::string dir;
    if (argc == 4 && std::strcmp(argv[1], "file") == 0) {
        floor.fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (floor.fd < 0 || ::fstat(floor.fd, &st) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        floor.fileSize = static_cast<uint64_t>(st.st_size);
        dir = argv[3];
    } else if (argc == 6 && std::strcmp(argv[1], "tree") == 0) {
        floor.tree = true;
        floor.files = std::strtoull(argv[2], nullptr, 10);
        floor.folders = std::strtoull(argv[3], nullptr, 10);
        floor.size = std::strtoull(argv[4], nullptr, 10);
        dir = argv[5];
    } else {
        return Usage();
    }
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = GetAttr;
    ops.opendir = OpenDir;
    ops.readdir = ReadDirPlain;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    cli::MountServe serve;
    serve.dir = dir;
    serve.subtype = "varnex-floor";
    serve.source = "floor";
    serve.ops = &ops;
    serve.userdata = &floor;
    std::string why;
    const cli::Served served = cli::ServeMount(serve, why);
    if (served == cli::Served::NotMounted) std::fprintf(stderr, "varnex-bench-mount-floor: %s: %s\n", dir.c_str(), why.c_str());
    return served == cli::Served::Ended ? 0 : 1;
}
