// Writing one backup entry out as a new file inside an open folder: the file appears under its
// name only once it is complete, never replaces a file it may not, and never the backup itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "extract/backup_identity.h"
#include "extract/copy.h"
#include "extract/outcome.h"
#include "platform/unknown.h"

namespace restore {

// Attribute bits of the entry header that matter here.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrArchive = 0x20;

// The permission bits (before the umask) of the file an entry with these attributes becomes:
// a read-only entry gets no write permission.
inline unsigned EntryFileMode(uint32_t attributes) { return (attributes & kAttrReadOnly) ? 0444 : 0666; }

// What becomes of a file that has the entry's name already. Never: the entry fails (Exists).
// Skip: the file stays and the entry is passed over (Kept). Rename: the file stays and the entry
// is written beside it as "name (1).ext", "name (2).ext", ..., the first number free when the
// finished file is named. Newer: the file is replaced only when it is older than the entry, and
// otherwise stays (Kept). Always: replaced. A replacement happens only once the new file is
// complete and on the disk, and never of the backup being read.
enum class Overwrite { Never, Skip, Rename, Newer, Always };

class ReplaceBatch;

// How a file is written, and what the caller knows of the folder it goes into. The cancel flag
// and the observer of the bytes are the copy's (CopyControl).
struct FileOptions : CopyControl {
    Overwrite overwrite = Overwrite::Never;
    // The file gets the entry's modification time; off, it keeps the time the file system gives it.
    bool setTimes = true;
    // The backup being read: it is never replaced nor written into, whatever its name.
    BackupFile source;
    // The caller knows that nothing has the name yet (this run made the folder itself and keeps
    // track of what it put there), so the look before the copy is saved. The final link still
    // never replaces a file with Overwrite::Never.
    bool nameIsFree = false;
    // The folder is a staged one (StagedFolder in folders.h): nobody sees it until it is complete,
    // so the file is created straight under its name, exclusively, and removed again if it fails.
    // The overwrite rule and the look before the copy do not apply: what is in the folder is ours.
    bool inStagedFolder = false;
    // Write unnamed where the file system can; false: always under a hidden temporary name (the
    // way taken where it cannot, kept selectable so that both ways can be tried everywhere).
    bool unnamed = true;
    // Report the identity of the file made (Outcome::identity), for a caller that keeps track of
    // what it made; it costs a look at each file.
    bool identify = false;
    // The longest name (in bytes) the folder takes, when the caller asked it once for many files
    // (NameMax in name_rules.h); 0: asked for each file.
    long nameMax = 0;
    // The name rule (CheckName in name_rules.h) was applied already.
    bool nameChecked = false;
    // Where a finished file that is to replace an existing one waits for one flush of many before
    // its rename (null: it is flushed and renamed at once). The outcome is Done once it waits;
    // `undone` hears if the batch could not complete it after all.
    ReplaceBatch* batch = nullptr;
    std::function<void(Kind kind, const std::string& message)> undone;
    // Nothing is written: every look and rule before the copy is applied, and the outcome is the
    // one the file would have, under the name it would get as far as the folder shows now.
    bool dryRun = false;
    // Overwrite::Rename in a dry run: a name taken by a file the run would have written.
    std::function<bool(const std::string&)> taken;
};

struct Outcome {
    Kind result = Kind::WriteFailed;  // Done, Exists, IsSource, CannotCreate, ReadFailed, WriteFailed or Cancelled
    bool ok = false;
    FileIdentity identity;  // of the file made
    bool existed = false;  // failed because the file was already there
    std::string name;      // the name the file was given (another than asked with Overwrite::Rename)
    std::string message;   // what went wrong, in words
    std::string warning;   // the file was restored, but not all of it as asked (its time)
};

// Writes the entry's data (read from its current start: the entry is sought to 0) as file
// `name` inside the directory `dirfd`, with the time and read-only bit of `st` (the entry's
// statistics). The file appears under its name only once it is complete: it is written unnamed
// (or under a hidden temporary name where the file system cannot do that) and linked at the end,
// so a failure, a cancel or a full disk leaves nothing behind. An existing file is never replaced
// with Overwrite::Never; with Always it is replaced only once the new file is complete, so a
// failure keeps the old one; Skip, Rename and Newer as Overwrite says. A time that cannot be set leaves the file and says so in
// `warning`. `progress` receives the number of bytes written since its last call.
Outcome WriteEntryFile(int dirfd, const std::string& name, IStream* entry, const STATSTG& st, const FileOptions& options,
                       const std::function<void(uint64_t)>& progress = {});

// Finished files that are to replace existing ones, each under a hidden temporary name beside its
// old file, waiting for one flush of their file system before their renames: replacing thousands
// of files costs one flush a batch instead of one a file, and an old file is still replaced only
// by new content that is on the disk (after a power loss its name holds the old file or the new
// one, never an empty one). The batch is committed when it holds many files, many bytes or many
// folders (it keeps one descriptor a folder), and by its owner when the run ends.
class ReplaceBatch {
public:
    ReplaceBatch();
    // Commits what waits.
    ~ReplaceBatch();
    ReplaceBatch(const ReplaceBatch&) = delete;
    ReplaceBatch& operator=(const ReplaceBatch&) = delete;

    // Flushes the file systems of the waiting files, then renames each over its old file. One
    // that cannot be completed (the flush or its rename failed, or its name now leads to the
    // backup) is removed, its old file kept, and its `undone` told why; Kind::Done there means
    // it was replaced but its time was not kept (the message says so).
    void Commit();
    bool Empty() const;
    // Called between the renames of a commit, which may take a while: a program's window keeps
    // handling its events there.
    void Between(std::function<void()> between) { m_between = std::move(between); }
    // The most that wait at once.
    static constexpr std::size_t kMostFiles = 4096;
    static constexpr uint64_t kMostBytes = 256ull << 20;
    static constexpr std::size_t kMostFolders = 64;

private:
    friend Outcome WriteEntryFile(int, const std::string&, IStream*, const STATSTG&, const FileOptions&,
                                  const std::function<void(uint64_t)>&);
    struct Waiting;
    struct Folder;
    static void Complete(int dir, Waiting& w, int flushError);
    // The finished file `temp` in `dirfd`, to replace `name`; commits once the batch is full.
    void Add(int dirfd, std::string temp, std::string name, uint64_t bytes, const STATSTG& st, const struct stat& made,
             const FileOptions& options);
    std::vector<Waiting> m_waiting;
    std::vector<Folder> m_folders;
    uint64_t m_bytes = 0;
    std::function<void()> m_between;
};

// For a test: what flushes a new file's data to the disk before it replaces an existing file
// (fsync), and what flushes a file system for a batch (syncfs); null puts them back. To see when
// they are called and to make them fail.
void SetFlush(int (*flush)(int), int (*flushFileSystem)(int) = nullptr);

}  // namespace restore
