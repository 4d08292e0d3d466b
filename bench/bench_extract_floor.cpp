// varnex-bench-extract-floor: the file system's floor for the tree an extraction makes: the same
// folders and files, with the same bytes and modification times, made with nothing but mkdir,
// open, write, utimensat and close, the bytes read with pread from one file. What
// `varnex-cli extract` does beyond that (reading and checking the backup, its names, its
// progress) is the difference between the two. scripts/bench-extract.sh times each extraction
// against it.
//
//   varnex-bench-extract-floor pack TREE LIST
//       Once, before anything is timed: walks TREE (a finished extraction) and writes LIST, its
//       folders and files in order (path, mode, size, modification time, offset), and LIST.data, every
//       file's bytes one after the other.
//   varnex-bench-extract-floor [--threads N] LIST OUT
//       Makes the tree of LIST under OUT (an empty folder): the folders, then the files on N
//       threads (default 1), each taking the next one from a shared counter, then the folders'
//       times, last, as the files' writes move them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"

namespace {

struct Item {
    bool folder = false;
    std::string path;  // relative to the tree's top
    uint64_t size = 0;
    int64_t sec = 0, nsec = 0;
    uint64_t offset = 0;  // in LIST.data
    unsigned mode = 0644;  // the permission bits
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "varnex-bench-extract-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// pack: the walk, in the order nftw gives (a folder before what it holds).
std::vector<Item>* g_items;
std::size_t g_top;
int OnEntry(const char* path, const struct stat* st, int type, struct FTW*) {
    if (std::strlen(path) <= g_top) return 0;  // the top itself
    Item it;
    it.path = path + g_top + 1;
    it.sec = st->st_mtim.tv_sec;
    it.nsec = st->st_mtim.tv_nsec;
    it.mode = st->st_mode & 07777;
    if (type == FTW_D) {
        it.folder = true;
    } else if (type == FTW_F && S_ISREG(st->st_mode)) {
        it.size = static_cast<uint64_t>(st->st_size);
    } else {
        errno = EINVAL;
        Fail(std::string(path) + " (neither a folder nor a plain file)");
    }
    g_items->push_back(std::move(it));
    return 0;
}

int Pack(const std::string& tree, const std::string& list) {
    std::vector<Item> items;
    g_items = &items;
    g_top = tree.size();
    while (g_top > 1 && tree[g_top - 1] == '/') --g_top;
    if (::nftw(tree.c_str(), OnEntry, 64, FTW_PHYS) != 0) Fail(tree);
    const int data = ::open((list + ".data").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (data < 0) Fail(list + ".data");
    std::vector<char> buf(1 << 20);
    uint64_t offset = 0;
    for (Item& it : items) {
        if (it.folder) continue;
        it.offset = offset;
        const std::string path = tree.substr(0, g_top) + "/" + it.path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Fail(path);
        uint64_t left = it.size;
        while (left > 0) {
            const ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(left, buf.size()));
            if (r <= 0) Fail(path + " (shorter than it was)");
            if (!platform::WriteAll(data, buf.data(), static_cast<std::size_t>(r))) Fail(list + ".data");
            left -= static_cast<uint64_t>(r);
        }
        ::close(fd);
        offset += it.size;
    }
    if (::close(data) != 0) Fail(list + ".data");
    // One line per item: kind, mode, size, seconds, nanoseconds, offset, path (the rest of the line).
    FILE* out = std::fopen(list.c_str(), "w");
    if (!out) Fail(list);
    for (const Item& it : items) {
        if (it.path.find('\n') != std::string::npos) {
            errno = EINVAL;
            Fail(it.path + " (a line break in a name)");
        }
        std::fprintf(out, "%c %o %llu %lld %lld %llu %s\n", it.folder ? 'd' : 'f', it.mode,
                     static_cast<unsigned long long>(it.size), static_cast<long long>(it.sec),
                     static_cast<long long>(it.nsec), static_cast<unsigned long long>(it.offset),
                     it.path.c_str());
    }
    if (std::fclose(out) != 0) Fail(list);
    return 0;
}

std::vector<Item> ReadList(const std::string& list) {
    FILE* in = std::fopen(list.c_str(), "r");
    if (!in) Fail(list);
    std::vector<Item> items;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, in)) > 0) {
        if (line[n - 1] == '\n') line[--n] = 0;
        Item it;
        char kind = 0;
        unsigned mode = 0;
        unsigned long long size, offset;
        long long sec, nsec;
        int used = 0;
        if (std::sscanf(line, "%c %o %llu %lld %lld %llu %n", &kind, &mode, &size, &sec, &nsec, &offset, &used) < 6 ||
            used == 0 || used >= n) {
            errno = EINVAL;
            Fail(list + " (not a list this program wrote)");
        }
        it.folder = kind == 'd';
        it.size = size;
        it.sec = sec;
        it.nsec = nsec;
        it.offset = offset;
        it.mode = mode & 07777;
        it.path = line + used;
        items.push_back(std::move(it));
    }
    std::free(line);
    std::fclose(in);
    return items;
}

int Make(const std::string& list, const std::string& outDir, unsigned threads) {
    const std::vector<Item> items = ReadList(list);
    const int data = ::open((list + ".data").c_str(), O_RDONLY | O_CLOEXEC);
    if (data < 0) Fail(list + ".data");
    const int top = ::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) Fail(outDir);

    std::vector<const Item*> files, folders;
    for (const Item& it : items) (it.folder ? folders : files).push_back(&it);
    for (const Item* d : folders)
        if (::mkdirat(top, d->path.c_str(), d->mode | S_IRWXU) != 0) Fail(d->path);

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<char> buf(1 << 20);
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
            const Item& f = *files[i];
            const int fd = ::openat(top, f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode);
            if (fd < 0) Fail(f.path);
            uint64_t done = 0;
            while (done < f.size) {
                const ssize_t r = ::pread(data, buf.data(), std::min<uint64_t>(f.size - done, buf.size()),
                                          static_cast<off_t>(f.offset + done));
                if (r <= 0) Fail(list + ".data (shorter than the list says)");
                if (!platform::WriteAll(fd, buf.data(), static_cast<std::size_t>(r))) Fail(f.path);
                done += static_cast<uint64_t>(r);
            }
            const timespec times[2] = {{0, UTIME_OMIT}, {f.sec, f.nsec}};
            if (::futimens(fd, times) != 0) Fail(f.path);
            if (::close(fd) != 0) Fail(f.path);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    // Deepest first, so that setting a folder's time does not move its parent's again; a folder
    // the owner may not write to gets its mode with its time.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const timespec times[2] = {{0, UTIME_OMIT}, {(*it)->sec, (*it)->nsec}};
        if (::utimensat(top, (*it)->path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) Fail((*it)->path);
        if (((*it)->mode & S_IRWXU) != S_IRWXU && ::fchmodat(top, (*it)->path.c_str(), (*it)->mode, 0) != 0)
            Fail((*it)->path);
    }
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: varnex-bench-extract-floor pack TREE LIST\n"
                 "       varnex-bench-extract-floor [--threads N] LIST OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "pack") return Pack(args[1], args[2]);
    unsigned threads = 1;
    if (args.size() == 4 && args[0] == "--threads") {
        char* end = nullptr;
        const unsigned long n = std::strtoul(args[1].c_str(), &end, 10);
        if (*end != 0 || n < 1 || n > 1024) return Usage();
        threads = static_cast<unsigned>(n);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) return Usage();
    return Make(args[0], args[1], threads);
}
