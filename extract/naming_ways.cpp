#include "extract/naming_ways.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace restore {

namespace {

std::mutex g_lackMutex;
struct Lack {
    dev_t dev;
    unsigned ways;
};
Lack g_lacking[16];  // the last one is reused when more file systems than that lack a way
std::size_t g_lackCount = 0;
std::atomic<bool> g_anyLacking{false};
std::atomic<unsigned> g_waysOff{0};  // turned off for a test

std::atomic<int> g_foldsForced{-1};

}  // namespace

// A hidden name of our own: ".part" for a file in progress, nothing for a staged folder.
// One generator a thread: a paste is written by a worker while a restore may run on the window's
// thread.
std::string TempName(const char* suffix) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s = ".varnex-";
    for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
    return s + suffix;
}

// The ways of naming a file a file system lacks, by its device: learned on the first file that
// needed one, so that the files after it go the way that works at once. Few file systems lack
// any, so the list is short and seldom looked at.
unsigned Lacking(int dirfd) {
    unsigned lacks = g_waysOff.load(std::memory_order_relaxed);
    if (!g_anyLacking.load(std::memory_order_acquire)) return lacks;
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return lacks;
    std::lock_guard<std::mutex> lock(g_lackMutex);
    for (std::size_t i = 0; i < g_lackCount; ++i)
        if (g_lacking[i].dev == st.st_dev) lacks |= g_lacking[i].ways;
    return lacks;
}

void Learn(int dirfd, unsigned way) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(g_lackMutex);
    for (std::size_t i = 0; i < g_lackCount; ++i)
        if (g_lacking[i].dev == st.st_dev) {
            g_lacking[i].ways |= way;
            return;
        }
    if (g_lackCount < std::size(g_lacking)) ++g_lackCount;
    g_lacking[g_lackCount - 1] = Lack{st.st_dev, way};
    g_anyLacking.store(true, std::memory_order_release);
}

int OpenUnnamed(int dirfd, mode_t mode) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayUnnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int RenameNoReplace(int from, const char* fromName, int to, const char* toName) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayExclusiveRename) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(from, fromName, to, toName, RENAME_NOREPLACE);
}

int Link(int from, const char* fromName, int to, const char* toName, int flags) {
    if (g_waysOff.load(std::memory_order_relaxed) & kWayLink) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(from, fromName, to, toName, flags);
}

// An unnamed file can be given a name only through /proc (or with a privilege we do not ask
// for); without /proc, files are written under a temporary name instead.
bool CanLinkUnnamed() {
    static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
    return ok;
}


// Gives the unnamed file `fd` the name `name` in `dirfd`, never replacing one. Straight from the
// descriptor where the process may (it needs CAP_DAC_READ_SEARCH), else through /proc, which
// costs a path walk per file.
int LinkUnnamed(int fd, int dirfd, const char* name) {
    static std::atomic<bool> direct{true};
    if (direct.load(std::memory_order_relaxed)) {
        if (Link(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
        direct.store(false, std::memory_order_relaxed);
    }
    return LinkUnnamedByPath(fd, dirfd, name);
}

int LinkUnnamedByPath(int fd, int dirfd, const char* name) {
    return Link(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), dirfd, name, AT_SYMLINK_FOLLOW);
}

bool Unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL || err == ENOSYS || err == EISDIR; }

void SetWaysOff(unsigned ways) {
    g_waysOff.store(ways, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_lackMutex);
    g_lackCount = 0;
    g_anyLacking.store(false, std::memory_order_release);
}


void SetFoldsNames(int forced) { g_foldsForced.store(forced, std::memory_order_relaxed); }

bool FoldsNames(int dirfd) {
    const int forced = g_foldsForced.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    const std::string lower = TempName(".probe");
    const int fd = ::openat(dirfd, lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct stat st {};
    const bool folds = ::fstatat(dirfd, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::unlinkat(dirfd, lower.c_str(), 0);
    return folds;
}

}  // namespace restore
