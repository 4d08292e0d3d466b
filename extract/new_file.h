// Writing one backup entry out as a new file inside an open folder: the file appears under its
// name only once it is complete, never replaces a file it may not, and never the backup itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

enum class Overwrite { Never, Always };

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
};

struct Outcome {
    Kind result = Kind::WriteFailed;  // Done, Exists, IsSource, CannotCreate, ReadFailed, WriteFailed or Cancelled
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

// For a test: what flushes a new file's data to the disk before it replaces an existing file
// (fsync; null puts fsync back), to see when it is called and to make it fail.
void SetFlush(int (*flush)(int));

}  // namespace restore
