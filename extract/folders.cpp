#include "extract/folders.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "extract/naming_ways.h"
#include "storage/storage_walk.h"

namespace restore {

bool RemoveTree(int dirfd, const std::string& name) {
    // Folders below are entered through open descriptors, never by path, and a link is removed,
    // not followed. The depth is bounded: the tree is one we made, and a deeper one is not ours.
    struct Level {
        int parent;  // the folder holding this one (dirfd for the first)
        std::string name;
        DIR* dir;
    };
    std::vector<Level> stack;
    auto enter = [&stack](int parent, const std::string& n) {
        if (::unlinkat(parent, n.c_str(), 0) == 0) return true;
        if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
        // An empty folder goes without being opened: where no descriptor is left (the very
        // failure that may have brought us here), it is still removed.
        if (::unlinkat(parent, n.c_str(), AT_REMOVEDIR) == 0) return true;
        // A folder that is not empty: ENOTEMPTY or EEXIST, and EPERM from FAT through FUSE, which
        // says so for every folder that holds something. Where EPERM means what it says, the
        // folder is emptied as far as it can be and its own removal below fails all the same.
        if (errno != ENOTEMPTY && errno != EEXIST && errno != EPERM) return errno == ENOENT;
        if (stack.size() > storage::kMaxFolderDepth + 8) return false;
        int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        stack.push_back(Level{parent, n, d});
        return true;
    };
    bool all = enter(dirfd, name);
    while (!stack.empty()) {
        Level& top = stack.back();
        errno = 0;
        const dirent* e = ::readdir(top.dir);
        if (e) {
            const std::string child = e->d_name;
            if (child != "." && child != "..") all = enter(::dirfd(top.dir), child) && all;
            continue;
        }
        const Level done = top;
        stack.pop_back();
        ::closedir(done.dir);
        if (::unlinkat(done.parent, done.name.c_str(), AT_REMOVEDIR) != 0) all = false;
    }
    return all;
}

StagedFolder::Made StagedFolder::Make(int parentfd, const std::string& name, Fd& dir, std::string& error) {
    Discard();
    error.clear();
    // Both names are hidden and random; the folder is made under the first and renamed to the
    // second, exclusively, before anything is written into it: a file system that cannot rename
    // without replacing says so here, while the folder is still empty.
    std::string first, second;
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        first = TempName("");
        err = ::mkdirat(parentfd, first.c_str(), 0777) == 0 ? 0 : errno;
    }
    if (err != 0) {
        error = Errno("cannot create the folder", err);
        return Made::Failed;
    }
    err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        second = TempName("");
        err = RenameNoReplace(parentfd, first.c_str(), parentfd, second.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) {
        ::unlinkat(parentfd, first.c_str(), AT_REMOVEDIR);
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return Made::Unsupported;
        error = Errno("cannot create the folder", err);
        return Made::Failed;
    }
    Fd parent(::fcntl(parentfd, F_DUPFD_CLOEXEC, 0));
    Fd opened(::openat(parentfd, second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (parent.Get() < 0 || opened.Get() < 0) {
        error = Errno("cannot open the folder", errno);
        RemoveTree(parentfd, second);
        return Made::Failed;
    }
    m_parent = std::move(parent);
    m_hidden = std::move(second);
    m_name = name;
    dir = std::move(opened);
    return Made::Yes;
}

Kind StagedFolder::Publish(std::string& error) {
    if (m_hidden.empty()) {
        error = "the folder was not made";
        return Kind::WriteFailed;
    }
    if (RenameNoReplace(m_parent.Get(), m_hidden.c_str(), m_parent.Get(), m_name.c_str()) == 0) {
        m_hidden.clear();
        m_parent = Fd();
        return Kind::Done;
    }
    const int err = errno;
    Discard();
    if (err == EEXIST) {
        error = "something of that name appeared while the folder was written";
        return Kind::Exists;
    }
    error = Errno("cannot name the folder", err);
    return Kind::WriteFailed;
}

void StagedFolder::Discard() {
    if (m_hidden.empty()) return;
    RemoveTree(m_parent.Get(), m_hidden);
    m_hidden.clear();
    m_parent = Fd();
}

int OpenFolder(int dirfd, const std::string& name, std::string& error, bool* made) {
    const bool created = ::mkdirat(dirfd, name.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
        error = Errno("cannot create the folder", errno);
        return -1;
    }
    if (made) *made = created;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error = errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way" : Errno("cannot open the folder", errno);
    return fd;
}

int OpenOrMakeDirectory(const std::string& path, std::string& error, bool* made) {
    if (made) *made = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        if (fd < 0) error = Errno("cannot open the target folder", errno);
        return fd;
    }
    // Parents first; one that exists already (or is made by someone else meanwhile) is fine.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
            error = Errno(("cannot create the folder \"" + parent + "\"").c_str(), errno);
            return -1;
        }
    }
    const bool created = ::mkdir(path.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
        error = Errno("cannot create the target folder", errno);
        return -1;
    }
    if (made) *made = created;
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = Errno("cannot open the target folder", errno);
    return fd;
}


}  // namespace restore
