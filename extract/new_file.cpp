#include "extract/new_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <unistd.h>
#include <utility>

#include "extract/name_rules.h"
#include "extract/naming_ways.h"
#include "platform/fd.h"
#include "platform/filetime.h"
#include "platform/types.h"

namespace restore {

namespace {

// The file being written: unnamed, or under a hidden temporary name in the same folder.
struct NewFile {
    int dirfd = -1;
    int fd = -1;
    std::string temp;  // empty while the file has no name
    ~NewFile() {
        if (fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlinkat(dirfd, temp.c_str(), 0);
    }
    // Takes the file's temporary name away from the clean-up once it has become the real one.
    void Named() { temp.clear(); }
};

enum class Made { Yes, NoUnnamed, Failed };

Made Create(NewFile& f, mode_t mode, bool unnamed) {
    if (unnamed && CanLinkUnnamed()) {
        f.fd = OpenUnnamed(f.dirfd, mode);
        if (f.fd >= 0) return Made::Yes;
        // Not every file system has unnamed files; the temporary name does the same job.
        if (Unsupported(errno)) return Made::NoUnnamed;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = TempName();
        f.fd = ::openat(f.dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd >= 0) {
            f.temp = std::move(temp);
            return Made::Yes;
        }
        if (errno != EEXIST) break;
    }
    return Made::Failed;
}

// A confirmed overwrite keeps the old file's permission bits (without write permission when the
// entry is read-only) and, where the process may set them, its owner and group.
void KeepWhatTheOldFileHad(int fd, const struct stat& old, bool readOnly) {
    mode_t bits = old.st_mode & 0777;
    if (readOnly) bits &= static_cast<mode_t>(~0222);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither may be set: the file stays ours.
    }
    // After the owner: a change of owner may clear bits.
    if (::fchmod(fd, bits) != 0) {
        // The bits the file was made with stay.
    }
}

// Gives an unnamed file the temporary name `temp`; false with errno set on failure.
bool LinkUnnamedAs(NewFile& f, const std::string& temp) { return LinkUnnamedByPath(f.fd, f.dirfd, temp.c_str()) == 0; }

// The times a restored file is given: the access time that of the restore, the modification time
// the entry's. Both are given as values: a file system through FUSE may take a time left out
// (UTIME_OMIT) as nothing to do for the whole call and still succeed.
void TimesOf(const STATSTG& st, struct timespec (&times)[2]) {
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1] = platform::FileTimeToTimespec(FileTimeToU64(st.mtime));
}

// Sets the file's times, and reads them back: a file system may also drop a time it said it set.
// `file` receives the file's statistics as read back.
void SetTime(int fd, const STATSTG& st, std::string& warning, struct stat& file) {
    struct timespec times[2];
    TimesOf(st, times);
    if (::futimens(fd, times) != 0) {
        warning = Errno("the file time cannot be set", errno);
        return;
    }
    if (::fstat(fd, &file) != 0) warning = Errno("the file time cannot be read back", errno);
    else if (!platform::KeptFileTime(file.st_mtim, FileTimeToU64(st.mtime))) warning = "the file system did not keep the file time";
}

// A file given its name by a rename may come out of it with the time of the rename on some file
// systems (FAT through FUSE): the time is looked at once more under the name, and set again if
// the name still leads to the same file.
void KeepTimeAfterRename(int dirfd, const std::string& name, const STATSTG& st, const struct stat& file, std::string& warning) {
    const uint64_t filetime = FileTimeToU64(st.mtime);
    struct stat named {};
    if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != file.st_dev || named.st_ino != file.st_ino)
        return;
    if (platform::KeptFileTime(named.st_mtim, filetime)) return;
    struct timespec times[2];
    TimesOf(st, times);
    if (::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !platform::KeptFileTime(named.st_mtim, filetime))
        warning = "the file system did not keep the file time";
}

// Overwrite::Newer: the file on disk is older than the entry, to the resolution the file system
// keeps (a file restored from this entry before is not).
bool OlderThanEntry(const struct stat& file, const STATSTG& st) {
    const uint64_t filetime = FileTimeToU64(st.mtime);
    const struct timespec entry = platform::FileTimeToTimespec(filetime);
    const bool before = file.st_mtim.tv_sec < entry.tv_sec || (file.st_mtim.tv_sec == entry.tv_sec && file.st_mtim.tv_nsec < entry.tv_nsec);
    return before && !platform::KeptFileTime(file.st_mtim, filetime);
}
constexpr const char* kNotOlder = "the file there is not older than the entry";
constexpr const char* kThere = "the file already exists";
// Overwrite::Rename: how many numbered names are tried before the entry fails.
constexpr unsigned kMostNumbers = 10000;

// What flushes a new file's data before it replaces an old one (fsync), and a file system for a
// batch of them (syncfs); a test watches them.
std::atomic<int (*)(int)> g_flush{&::fsync};
std::atomic<int (*)(int)> g_flushFileSystem{&::syncfs};

// How giving the finished file its name went.
struct Naming {
    enum State { Named, Retry, Failed, Waiting };
    State state = Named;
    Kind kind = Kind::Done;
    std::string message;
    bool renamed = false;  // named by a rename, which some file systems take for a change of time
    std::string temp;      // Waiting: the hidden name the finished file waits under, for its batch
};
Naming Named() { return Naming{}; }
Naming NamedByRename() { return Naming{Naming::Named, Kind::Done, {}, true, {}}; }
// The way is missing on this file system (and now known to be): the file goes round again, by
// the next way.
Naming Retry() { return Naming{Naming::Retry, Kind::Done, {}, false, {}}; }
Naming Failure(Kind kind, std::string message) { return Naming{Naming::Failed, kind, std::move(message), false, {}}; }

// Closes the finished file: a close that fails is a failed write (a network file system may say
// only there that the disk is full). errno is kept for the caller.
bool Close(NewFile& file) {
    if (file.fd < 0) return true;  // closed already, by a try under another name
    const int closed = ::close(file.fd);
    file.fd = -1;
    return closed == 0;
}

// A file created straight under its name: closing it is all that is left.
Naming NameDirect(NewFile& file) {
    if (!Close(file)) return Failure(Kind::WriteFailed, Errno("write failed", errno));
    file.Named();
    return Named();
}

// A confirmed overwrite: the new file is complete and on the disk, then renamed over the old one
// in one step, so that a failure keeps the old file.
// With `batch`, a file that replaces an old one waits, complete and closed under its hidden name,
// for the batch's flush and rename (Waiting).
Naming NameReplacing(NewFile& file, const std::string& name, struct stat existing, bool replacing, bool readOnly, const BackupFile& source,
                     int round, bool batch, const STATSTG* onlyOlderThan) {
    const int dirfd = file.dirfd;
    if (replacing) KeepWhatTheOldFileHad(file.fd, existing, readOnly);
    const bool waits = replacing && batch;
    // The data is on the disk before the name leads to it: after a power loss, the old file or
    // the new one, never an empty one.
    if (replacing && !waits && g_flush.load(std::memory_order_relaxed)(file.fd) != 0)
        return Failure(Kind::WriteFailed, Errno("write failed", errno));
    // Named first, then renamed over the old file in one step.
    if (file.temp.empty()) {
        std::string temp;
        bool linked = false;
        for (int attempt = 0; attempt < 8 && !linked; ++attempt) {
            temp = TempName();
            linked = LinkUnnamedAs(file, temp);
            if (!linked && errno != EEXIST) break;
        }
        if (!linked && Unsupported(errno) && round < 3) {
            Learn(dirfd, kWayLink);
            return Retry();
        }
        if (!linked) return Failure(Kind::WriteFailed, Errno("cannot name the file", errno));
        file.temp = temp;
    }
    if (!Close(file)) return Failure(Kind::WriteFailed, Errno("write failed", errno));
    // Only a file older than the entry gives way: one changed meanwhile stays.
    if (onlyOlderThan && ::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !OlderThanEntry(existing, *onlyOlderThan))
        return Failure(Kind::Kept, kNotOlder);
    if (waits) {
        Naming waiting{Naming::Waiting, Kind::Done, {}, true, std::move(file.temp)};
        file.Named();
        return waiting;
    }
    std::string why;
    if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && IsBackup(dirfd, name, existing, source, why))
        return Failure(Kind::IsSource, why);
    if (::renameat(dirfd, file.temp.c_str(), dirfd, name.c_str()) != 0)
        return Failure(Kind::WriteFailed, Errno("cannot replace the existing file", errno));
    file.Named();
    return NamedByRename();
}

// An unnamed file, linked under its name: a link never replaces a name, so a file that appeared
// meanwhile stays as it is.
Naming NameUnnamed(NewFile& file, const std::string& name, int round) {
    const int dirfd = file.dirfd;
    if (LinkUnnamed(file.fd, dirfd, name.c_str()) != 0) {
        if (errno == EEXIST) return Failure(Kind::Exists, kThere);
        if (Unsupported(errno) && round < 3) {
            Learn(dirfd, kWayLink);
            return Retry();
        }
        return Failure(Kind::WriteFailed, Errno("cannot name the file", errno));
    }
    if (!Close(file)) {
        const int err = errno;
        ::unlinkat(dirfd, name.c_str(), 0);
        return Failure(Kind::WriteFailed, Errno("write failed", err));
    }
    return Named();
}

// A file under a hidden name: renamed to its name exclusively, or, where the file system cannot,
// linked to it, which does not replace either.
Naming NameFromTemp(NewFile& file, const std::string& name, unsigned lacks, int round) {
    const int dirfd = file.dirfd;
    if (!Close(file)) return Failure(Kind::WriteFailed, Errno("write failed", errno));
    const bool canRename = !(lacks & kWayExclusiveRename);
    if (canRename && RenameNoReplace(dirfd, file.temp.c_str(), dirfd, name.c_str()) == 0) {
        file.Named();
        return NamedByRename();
    }
    if (canRename && errno == EEXIST) return Failure(Kind::Exists, kThere);
    if (canRename && Unsupported(errno)) Learn(dirfd, kWayExclusiveRename);
    if (Link(dirfd, file.temp.c_str(), dirfd, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return Failure(Kind::Exists, kThere);
        if (Unsupported(errno) && round < 3) {
            // Neither: the next round writes the file under its name.
            Learn(dirfd, kWayLink);
            return Retry();
        }
        return Failure(Kind::WriteFailed, Errno("cannot name the file", errno));
    }
    return Named();
}

}  // namespace

Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress) {
    Outcome result;
    auto fail = [&result](Kind k, std::string message) {
        result.result = k;
        result.existed = k == Kind::Exists || k == Kind::Kept;
        result.message = std::move(message);
        return result;
    };
    const bool readOnly = (st.reserved & kAttrReadOnly) != 0;
    const mode_t mode = EntryFileMode(st.reserved);
    const Overwrite rule = options.overwrite;
    bool replace = rule == Overwrite::Always;

    // Overwrite::Rename: the name being tried, and the number in it (0 for the entry's own name).
    std::string target = name;
    unsigned number = 0;
    long nameMax = 0;
    auto nextName = [&]() {
        if (nameMax == 0) nameMax = options.nameMax > 0 ? options.nameMax : NameMax(dirfd);
        if (number >= kMostNumbers) return false;
        target = NumberedName(name, ++number);
        return static_cast<long>(target.size()) <= nameMax;
    };
    auto noName = [&]() {
        return fail(Kind::CannotCreate, number >= kMostNumbers ? "no free name beside the existing file"
                                                               : "no free name beside the existing file: " + TooLong(target.size(), nameMax));
    };

    // Whether a file is in the way is settled before the copy, so that nothing is copied in vain;
    // the final link settles it again for a file that appeared meanwhile.
    struct stat existing {};
    bool replacing = false;  // a file of the name is there and is to be replaced
    std::string why;
    const bool look = !options.nameIsFree && !options.inStagedFolder;
    auto inTheWay = [&]() {
        if (look && ::fstatat(dirfd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return true;
        return rule == Overwrite::Rename && options.taken && options.taken(target);
    };
    if (look || options.taken) {
        while (inTheWay()) {
            // Neither touches what is there: not even the backup is in danger.
            if (rule == Overwrite::Skip) return fail(Kind::Kept, kThere);
            if (rule == Overwrite::Rename) {
                if (!nextName()) return noName();
                continue;
            }
            if (IsBackup(dirfd, target, existing, options.source, why)) return fail(Kind::IsSource, why);
            if (rule == Overwrite::Never) return fail(Kind::Exists, kThere);
            if (S_ISDIR(existing.st_mode)) return fail(Kind::Exists, "a folder of that name is in the way");
            if (rule == Overwrite::Newer && !OlderThanEntry(existing, st)) return fail(Kind::Kept, kNotOlder);
            replace = true;
            replacing = S_ISREG(existing.st_mode);
            break;
        }
    }
    if (options.dryRun) {
        result.result = Kind::Done;
        result.ok = true;
        result.name = target;
        return result;
    }
    // A name found taken when the file is named, where nothing was to be replaced.
    auto taken = [&](bool& again) {
        again = false;
        if (rule == Overwrite::Skip) return fail(Kind::Kept, kThere);
        if (rule != Overwrite::Rename) return fail(Kind::Exists, kThere);
        if (!nextName()) return noName();
        again = true;
        return result;
    };

    // The ways this file system lacks, learned on the first file that needed one; a way found
    // missing on the way sends the file round again, by the next way.
    bool copied = false;  // a round before wrote the whole file (and then could not name it)
    for (int round = 0;; ++round) {
        if (options.Cancelled()) return fail(Kind::Cancelled, "cancelled");
        const unsigned lacks = Lacking(dirfd);
        const bool canLink = !(lacks & kWayLink);
        // Straight under the name (created exclusively, removed again on failure): in a staged
        // folder, which nobody sees, and where neither an exclusive rename nor a link can name a
        // finished file without replacing one.
        const bool direct = options.inStagedFolder || (!replace && (lacks & kWayExclusiveRename) && !canLink);
        NewFile file;
        file.dirfd = dirfd;
        if (direct) {
            for (bool again = true; again;) {
                file.fd = ::openat(dirfd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                if (file.fd >= 0) break;
                if (errno != EEXIST) return fail(Kind::CannotCreate, Errno("cannot create the file", errno));
                Outcome t = taken(again);
                if (!again) return t;
            }
            file.temp = target;
        } else {
            const Made created = Create(file, mode, options.unnamed && canLink && !(lacks & kWayUnnamed));
            if (created == Made::NoUnnamed) {
                Learn(dirfd, kWayUnnamed);
                continue;
            }
            if (created == Made::Failed) return fail(Kind::CannotCreate, Errno("cannot create the file", errno));
        }

        // A file written again by the next way holds the same bytes: the observer has seen them
        // all once, in the round before, and must not see them twice (a digest would take them
        // twice). Nor is the progress told twice.
        CopyControl control = options;
        if (copied) control.observe = nullptr;
        const CopyFault fault = CopyEntryData(entry, st.cbSize.QuadPart, file.fd, control, copied ? std::function<void(uint64_t)>() : progress);
        if (fault.Failed()) return fail(fault.kind, fault.message);
        copied = true;
        struct stat made {};
        if (options.setTimes) SetTime(file.fd, st, result.warning, made);
        // The file's identity, for a later element that lands on it under another spelling of
        // its name. In a folder the caller made (or stages), whatever is there is its own and the
        // exclusive creation refuses a second file: the look is saved there.
        if (options.identify && !options.nameIsFree && !options.inStagedFolder) result.identity = IdentityOf(file.fd);

        Naming named;
        for (bool again = true; again;) {
            again = false;
            named = direct    ? NameDirect(file)
                    : replace ? NameReplacing(file, target, existing, replacing, readOnly, options.source, round,
                                              options.batch != nullptr, rule == Overwrite::Newer ? &st : nullptr)
                    : file.temp.empty() ? NameUnnamed(file, target, round)
                                        : NameFromTemp(file, target, lacks, round);
            if (named.state == Naming::Failed && named.kind == Kind::Exists && !direct && !replace) {
                Outcome t = taken(again);
                if (!again) return t;
            }
        }
        if (named.state == Naming::Retry) continue;
        if (named.state == Naming::Failed) return fail(named.kind, named.message);
        if (named.state == Naming::Waiting) {
            // Complete; named over the old file with the rest of its batch. Its time is looked at
            // again after that rename, as below.
            FileOptions waiting = options;
            waiting.setTimes = options.setTimes && result.warning.empty();
            options.batch->Add(dirfd, named.temp, target, st.cbSize.QuadPart, st, made, waiting);
            result.result = Kind::Done;
            result.ok = true;
            result.name = target;
            return result;
        }
        if (options.setTimes && result.warning.empty() && named.renamed) KeepTimeAfterRename(dirfd, target, st, made, result.warning);
        result.result = Kind::Done;
        result.ok = true;
        result.name = target;
        return result;
    }
}

struct ReplaceBatch::Folder {
    platform::Fd dir;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct ReplaceBatch::Waiting {
    std::size_t folder = 0;
    std::string temp, name;
    STATSTG st{};
    struct stat made {};
    bool fixTime = false;  // the time was set and kept: looked at again after the rename
    BackupFile source;
    std::function<void(Kind, const std::string&)> undone;
};

// The waiting file `w` in `dir`, once its file system was flushed (`flushError` 0) or not.
void ReplaceBatch::Complete(int dir, Waiting& w, int flushError) {
    auto undo = [&](Kind kind, const std::string& message) {
        ::unlinkat(dir, w.temp.c_str(), 0);
        if (w.undone) w.undone(kind, message);
    };
    if (flushError != 0) return undo(Kind::WriteFailed, Errno("write failed", flushError));
    struct stat existing {};
    std::string why;
    if (::fstatat(dir, w.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && IsBackup(dir, w.name, existing, w.source, why))
        return undo(Kind::IsSource, why);
    if (::renameat(dir, w.temp.c_str(), dir, w.name.c_str()) != 0)
        return undo(Kind::WriteFailed, Errno("cannot replace the existing file", errno));
    std::string warning;
    if (w.fixTime) KeepTimeAfterRename(dir, w.name, w.st, w.made, warning);
    if (!warning.empty() && w.undone) w.undone(Kind::Done, warning);
}

namespace {

int FlushFileSystem(int fd) { return g_flushFileSystem.load(std::memory_order_relaxed)(fd) == 0 ? 0 : errno; }

}  // namespace

ReplaceBatch::ReplaceBatch() = default;
ReplaceBatch::~ReplaceBatch() { Commit(); }
bool ReplaceBatch::Empty() const { return m_waiting.empty(); }

void ReplaceBatch::Add(int dirfd, std::string temp, std::string name, uint64_t bytes, const STATSTG& st, const struct stat& made,
                       const FileOptions& options) {
    Waiting w;
    w.temp = std::move(temp);
    w.name = std::move(name);
    w.st = st;
    w.st.pwcsName = nullptr;
    w.made = made;
    w.fixTime = options.setTimes;
    w.source = options.source;
    w.undone = options.undone;
    // The folder by its identity: many files of a batch lie in one folder, which is kept open once.
    struct stat at {};
    std::optional<std::size_t> folder;
    if (::fstat(dirfd, &at) == 0) {
        for (std::size_t i = m_folders.size(); i-- > 0 && !folder;)
            if (m_folders[i].dev == at.st_dev && m_folders[i].ino == at.st_ino) folder = i;
        if (!folder && m_folders.size() >= kMostFolders) Commit();
        if (!folder) {
            platform::Fd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
            if (dup.Get() < 0 && !m_waiting.empty()) {
                // No descriptor to spare: what waits goes first, which frees theirs.
                Commit();
                dup = platform::Fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
            }
            if (dup.Get() >= 0) {
                folder = m_folders.size();
                m_folders.push_back(Folder{std::move(dup), at.st_dev, at.st_ino});
            }
        }
    }
    if (!folder) {
        // Neither the folder's identity nor a descriptor of it: a batch of one, at once.
        Complete(dirfd, w, FlushFileSystem(dirfd));
        return;
    }
    w.folder = *folder;
    m_waiting.push_back(std::move(w));
    m_bytes += bytes;
    if (m_waiting.size() >= kMostFiles || m_bytes >= kMostBytes) Commit();
}

void ReplaceBatch::Commit() {
    if (m_waiting.empty()) return;
    std::vector<Waiting> waiting = std::exchange(m_waiting, {});
    std::vector<Folder> folders = std::exchange(m_folders, {});
    m_bytes = 0;
    // One flush for each file system the folders lie on, before any rename.
    std::vector<std::pair<dev_t, int>> flushed;
    for (const Folder& f : folders)
        if (std::find_if(flushed.begin(), flushed.end(), [&f](const auto& d) { return d.first == f.dev; }) == flushed.end())
            flushed.emplace_back(f.dev, FlushFileSystem(f.dir.Get()));
    for (Waiting& w : waiting) {
        const Folder& f = folders[w.folder];
        const auto d = std::find_if(flushed.begin(), flushed.end(), [&f](const auto& e) { return e.first == f.dev; });
        Complete(f.dir.Get(), w, d->second);
        if (m_between) m_between();
    }
}

void SetFlush(int (*flush)(int), int (*flushFileSystem)(int)) {
    g_flush.store(flush ? flush : &::fsync, std::memory_order_relaxed);
    g_flushFileSystem.store(flushFileSystem ? flushFileSystem : &::syncfs, std::memory_order_relaxed);
}

}  // namespace restore
