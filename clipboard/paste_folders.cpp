#include "clipboard/paste_folders.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace clipboard {

namespace {

constexpr char kPrefix[] = "varnex-";
constexpr char kLockName[] = "lock";

struct ProcessDir {
    std::string path;
    int lock = -1;
    // A program ended through exit() from elsewhere (Qt ends it so when the connection to the
    // display breaks, as at the end of a session) still takes its copies of the entries with it.
    ~ProcessDir() { Remove(); }
    void Remove() {
        if (!path.empty()) RemovePath(path);
        if (lock >= 0) ::close(lock);
        path.clear();
        lock = -1;
    }
};

ProcessDir& Process() {
    static ProcessDir dir;
    return dir;
}

}  // namespace

void RemovePath(const std::string& path) {
    // Removes links as links: nothing outside the folder is followed or touched.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

const std::string& ProcessPath() {
    ProcessDir& p = Process();
    if (!p.path.empty()) return p.path;
    // varnex-<pid>-XXXXXX: the id tells a later viewer whose it is, the lock whether it still runs.
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/" + kPrefix + QByteArray::number(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(templ.data())) return p.path;
    const std::string path(templ.constData());
    const int lock = ::open((path + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (lock >= 0) ::close(lock);
        RemovePath(path);
        return p.path;
    }
    p.path = path;
    p.lock = lock;
    return p.path;
}

QString ProcessFolder() { return QString::fromStdString(ProcessPath()); }

void RemoveProcessFolder() { Process().Remove(); }

void RemoveStaleCopies() {
    const QByteArray tmp = QFile::encodeName(QDir::tempPath());
    platform::Fd dir(::open(tmp.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return;
    DIR* listing = ::fdopendir(::dup(dir.Get()));
    if (!listing) return;
    std::vector<std::pair<std::string, pid_t>> candidates;
    while (const dirent* e = ::readdir(listing)) {
        // varnex-<pid>-XXXXXX
        const std::string name = e->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::size_t dash = name.find('-', sizeof kPrefix - 1);
        if (dash == std::string::npos || dash == sizeof kPrefix - 1 || name.size() - dash != 7) continue;
        const std::string digits = name.substr(sizeof kPrefix - 1, dash - (sizeof kPrefix - 1));
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        candidates.emplace_back(name, static_cast<pid_t>(std::stol(digits)));
    }
    ::closedir(listing);
    for (const auto& [name, pid] : candidates) {
        if (pid == ::getpid() && tmp + "/" + name.c_str() == QByteArray(Process().path.c_str())) continue;
        struct stat st {};
        // Ours only, and a real folder: nothing of another user, nothing through a link.
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        platform::Fd folder(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.Get() < 0) continue;
        const int lock = ::openat(folder.Get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        bool ended = false;
        if (lock >= 0) {
            // The lock goes with its process, however that ended.
            ended = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        } else if (errno == ENOENT) {
            // Made, but ended before it could take its lock: judged by its process id.
            ended = ::kill(pid, 0) != 0 && errno == ESRCH;
        }
        if (ended) RemovePath(std::string(tmp.constData()) + "/" + name);
        if (lock >= 0) ::close(lock);
    }
}

}  // namespace clipboard
