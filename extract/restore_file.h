// Writing backup entries out as ordinary files: the name rules and the file itself, without any
// user interface. Everything is written relative to an open directory, so that no name from a
// backup can lead outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <sys/types.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/unknown.h"

namespace cfb {
struct FileExtent;
}

namespace restore {

// A source of entry data whose bytes lie in ranges of an open file, in order: the copy then moves
// them inside the kernel instead of through a buffer. Implemented beside IStream by sources that
// know where their bytes are; the entry streams of the storage are recognised without it.
class IFileRanges {
public:
    // The file and the ranges that hold all `size` bytes; false when the data is not laid out so.
    virtual bool FileRanges(uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) = 0;

protected:
    ~IFileRanges() = default;
};

// An open descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

// Why a name from a backup cannot name a file (or folder) directly inside a folder.
enum class NameFault { None, Empty, Dot, DotDot, Slash, Backslash, Colon, Nul };
NameFault CheckName(std::u16string_view name);
const char* DescribeFault(NameFault fault);

// Attribute bits of the entry header that matter here.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrArchive = 0x20;

enum class Overwrite { Never, Always };

// A file by device and inode number.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

// The backup being read. Through another mount (an overlay, a FUSE passthrough) the same file
// shows another device number; a file of the backup's size and modification time whose first and
// last 64 KiB are the backup's is taken to be the backup too.
struct BackupFile : FileIdentity {
    int fd = -1;  // open for reading (not owned); -1: only the identity is compared
    off_t size = -1;
    struct timespec mtime {};
};
// Fills `backup` from the open backup file `fd` (not owned, kept open by the caller).
void DescribeBackup(int fd, BackupFile& backup);

// Sees the bytes of a file as they are written, and lends the buffer they are read into, so
// that they are not copied again to be seen (the manifest hashes them there, on another thread).
class ICopyObserver {
public:
    // Where the next bytes of the file are read to: at least one byte, at most `most` (> 0).
    virtual std::span<uint8_t> Room(std::size_t most) = 0;
    // The first `n` bytes of the last room given were written; they are the file's next bytes.
    // A room whose bytes were not written (the read or the write failed) is simply given again.
    virtual void Wrote(std::size_t n) = 0;

protected:
    ~ICopyObserver() = default;
};

struct FileOptions {
    Overwrite overwrite = Overwrite::Never;
    bool setTimes = true;
    // Set from elsewhere (a signal handler, another thread) to stop: checked between copy steps,
    // none of which moves more than a few MiB.
    const std::atomic<bool>* cancel = nullptr;
    // The backup being read: it is never replaced nor written into, whatever its name.
    BackupFile source;
    // The caller knows that nothing has the name yet (it made the folder itself and keeps track
    // of what it put there), so the look before the copy is saved. The final link still never
    // replaces a file with Overwrite::Never.
    bool nameIsFree = false;
    // The folder is a staged one (StagedFolder below): nobody sees it until it is complete, so the
    // file is created straight under its name, exclusively, and removed again if it fails. The
    // overwrite rule and the look before the copy do not apply: what is in the folder is ours.
    bool inStagedFolder = false;
    // Write unnamed where the file system can; false: always under a hidden temporary name (the
    // way taken where it cannot, kept selectable so that both ways can be tried everywhere).
    bool unnamed = true;
    // Sees every byte of the file as it is written, in order (for a digest of what was written):
    // the copy then goes through the observer's buffer, never from file to file in the kernel.
    ICopyObserver* observe = nullptr;
    // Report the identity of the file made (Outcome::identity), for a caller that keeps track of
    // what it made; it costs a look at each file.
    bool identify = false;
};

enum class Result {
    Done,
    Exists,        // a file (or folder) of that name was there and may not be replaced
    IsSource,      // the name is that of the backup being read
    CannotCreate,  // the file could not be made
    ReadFailed,    // the backup could not be read
    WriteFailed,   // the file could not be written or named
    Cancelled,
};

struct Outcome {
    Result result = Result::WriteFailed;
    bool ok = false;
    FileIdentity identity;  // of the file made
    bool existed = false;  // failed because the file was already there
    std::string message;   // what went wrong, in words
    std::string warning;   // the file was restored, but not all of it as asked (its time)
};

// Writes the entry's data (read from its current start: the entry is sought to 0) as file
// `name` inside the directory `dirfd`, with the time and read-only bit of `st` (the entry's
// statistics). The file appears under its name only once it is complete: it is written unnamed
// (or under a hidden temporary name where the file system cannot do that) and linked at the end,
// so a failure, a cancel or a full disk leaves nothing behind. An existing file is never replaced
// with Overwrite::Never; with Always it is replaced only once the new file is complete, so a
// failure keeps the old one. A time that cannot be set leaves the file and says so in
// `warning`. `progress` receives the number of bytes written since its last call.
Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress = {});

// A new folder made under a hidden name in its parent and given its real name in one step once
// everything in it is written, so that it appears complete or not at all. Giving it its name
// never replaces nor merges into anything that took the name meanwhile.
class StagedFolder {
public:
    enum class Made { Yes, Unsupported, Failed };
    StagedFolder() = default;
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;
    // A folder neither named nor discarded (a path no caller should take) goes with everything in it.
    ~StagedFolder() { Discard(); }

    // Makes the hidden folder inside `parentfd` that is to become `name`, and opens it into `dir`.
    // Unsupported (nothing left behind, `error` empty): the file system cannot rename without
    // replacing, so the folder cannot be staged safely; Failed: `error` says why.
    Made Make(int parentfd, const std::string& name, Fd& dir, std::string& error);
    // Gives the folder its name: Done; Exists when something took the name meanwhile, or
    // WriteFailed with `error` set. On failure the hidden folder is removed with all in it.
    Result Publish(std::string& error);
    // Removes the hidden folder with all in it.
    void Discard();
    const std::string& HiddenName() const { return m_hidden; }

private:
    Fd m_parent;
    std::string m_hidden, m_name;
};

// The ways of naming a new file without replacing one: written unnamed (O_TMPFILE) and linked,
// written under a hidden name and renamed exclusively, or linked from the hidden name. Where a
// file system has none (FAT through FUSE), a file is created under its own name, exclusively, and
// removed again on any failure or cancel. For a test: turns ways off as such a file system would
// refuse them, and forgets what was learned of the file systems met so far.
enum Way : unsigned { kWayUnnamed = 1, kWayExclusiveRename = 2, kWayLink = 4 };
void SetWaysOff(unsigned ways);

// For a test: what flushes a new file's data to the disk before it replaces an existing file
// (fsync; null puts fsync back), to see when it is called and to make it fail.
void SetFlush(int (*flush)(int));

// Whether the file system of `dirfd` takes names that differ only in case for one file: a hidden
// file is made there, looked for under its name in upper case, and removed. False when nothing
// can be made there.
bool FoldsNames(int dirfd);
// For a test: 1 or 0 makes FoldsNames answer so whatever the file system does, -1 asks it again.
void SetFoldsNames(int forced);

// Removes `name` inside `dirfd` and, if it is a folder, everything below it, through open folders
// and without following a symbolic link. False if anything stays.
bool RemoveTree(int dirfd, const std::string& name);

// Opens (creating it when missing) the folder `name` inside `dirfd`; -1 with `error` set on
// failure. A symbolic link in its place is not followed. `made`, when given, says whether the
// folder was created by this call.
int OpenFolder(int dirfd, const std::string& name, std::string& error, bool* made = nullptr);

// Opens the directory `path`, creating it and its missing parents; -1 with `error` set on failure.
// `made`, when given, says whether `path` itself was created by this call.
int OpenOrMakeDirectory(const std::string& path, std::string& error, bool* made = nullptr);

}  // namespace restore
