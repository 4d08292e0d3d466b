// The restore shared by the viewer and varnex-cli: one entry into a folder, one folder of the
// backup into a directory, with the name rule, the question about an existing file and the
// bookkeeping of one run. Each program gives its own policy and turns the outcomes into its own
// words (or silence); everything on disk goes through restore_file.h, relative to open
// directories, so that no name from a backup leads outside the folder chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "extract/restore_file.h"
#include "extract/walk.h"
#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace restore {

// What became of one entry or folder.
enum class Kind {
    Done,
    NameRefused,                 // the name does not name a file directly inside the folder
    ExistsDeclined,              // a file of that name is there and stays (asked, or not allowed)
    CannotCreate,                // the file (or folder) could not be made
    CannotCreateAfterOverwrite,  // replacing was confirmed, yet the file could not be made
    StatFailed,                  // the entry's statistics or its position could not be had
    CopyFailed,                  // reading or writing failed, or fewer bytes than its size
    Cancelled,
};

// The answers to the question about an existing file. What "to all" remembers is the asking
// program's business: the engine only replaces (Yes), keeps (No) or stops (Cancel).
enum class Answer { Yes, No, YesToAll, NoToAll, Cancel };

// How a program wants an existing file handled.
struct Policy {
    // Asked before the copy starts when a file of the entry's name exists in the folder `dirfd`;
    // Yes or YesToAll replaces it, No or NoToAll keeps it. Cancel stops the entry (Kind::Cancelled,
    // nothing written); the program stops the run, through the cancel flag it gave in `file`.
    // Without it, FileOptions::overwrite decides.
    std::function<Answer(int dirfd, const std::string& name)> confirmOverwrite;
    // A file without write permission (the read-only attribute) is replaced too. Off, the
    // confirmed replacement of such a file fails (CannotCreateAfterOverwrite), whoever runs us.
    bool replaceWithoutWritePermission = true;
    // Options of every file: times, cancel flag, the backup's identity.
    FileOptions file;
    // Bytes copied since the last call, for a progress display; called between copy steps.
    std::function<void(uint64_t)> progress;
};

struct EntryOutcome {
    Kind kind = Kind::CopyFailed;
    std::string name;     // the file name used on disk, or the refused one (empty when the entry gave none)
    std::string message;  // what went wrong, in words (empty when done)
    std::string warning;  // restored, but not all of it as asked (its time)
    // The folder the entry was restored into; open only while the outcome is being reported.
    int dirfd = -1;
    // The more precise result of writing the file, for a program that tells these apart.
    Result result = Result::WriteFailed;
};

// Restores one entry stream as a file inside `dirfd`. The engine holds its own reference to the
// entry throughout and reads through a clone of it, so the position that others share (the
// list, the clipboard) is neither used nor moved. `name` is the name to give the file (the
// entry's stored name in full); null takes it from the entry's statistics, ended at the first
// zero unit. `st`, when given, stands for the statistics (its pwcsName is not read).
EntryOutcome RestoreEntry(int dirfd, IStream* entry, const Policy& policy, const std::u16string* name = nullptr,
                          const STATSTG* st = nullptr);

// Opens (making it when missing) the folder `name` inside `dirfd`, after the name rule; an
// existing folder is merged into. -1 with `kind` and `message` set on failure.
int EnterFolder(int dirfd, const std::u16string& name, Kind& kind, std::string& message, bool* made = nullptr);

// Who took a name on disk in one run, for a program that refuses two elements that come out
// under one name (two entries "file.txt" in one folder).
class NameClaims {
public:
    struct Claim {
        std::string path;  // the element, as the program shows it
        bool folder = false;
        bool made = false;  // a folder this run created
    };
    const Claim* Find(const std::string& disk) const;
    void Add(const std::string& disk, Claim claim) { m_claims.emplace(disk, std::move(claim)); }
    // Forgets everything below `disk` ("" forgets all): a folder left for good.
    void ForgetBelow(const std::string& disk);
    // Forgets `disk` itself and everything below it: a folder that is gone again.
    void Forget(const std::string& disk) {
        ForgetBelow(disk);
        m_claims.erase(disk);
    }
    static std::string Join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

private:
    std::map<std::string, Claim> m_claims;
};

// ---- A folder of the backup -----------------------------------------------------------------

// How much a restore of a folder will write: for a progress display's totals.
struct Totals {
    uint64_t entries = 0, bytes = 0;
};
// Counts the entries and their bytes below `storage` (its folders included).
Totals CountFolder(IStorage* storage);

// What the program hears while a folder is restored.
class IFolderObserver {
public:
    virtual ~IFolderObserver() = default;
    // A folder of the backup (the top one included) that could not be restored as a directory;
    // nothing below it is restored.
    virtual void FolderFailed(const std::u16string& name, Kind kind, const std::string& message) = 0;
    // One entry handled (also a stream that is no backup entry: kind StatFailed).
    virtual void EntryDone(const EntryOutcome& outcome, uint64_t size) = 0;
};

// Makes the folder `name` inside `dirfd` (merging into an existing one) and restores into it
// everything below `storage`, entries as files and folders as directories, with the walk of
// walk.h (depth first, a stack of its own, at most kMaxFolderDepth deep). Elements are opened a
// second time, so the tree and the list may hold theirs meanwhile. Stops at the next copy step
// once the cancel flag is set.
void RestoreFolder(int dirfd, IStorage* storage, const std::u16string& name, const Policy& policy, IFolderObserver& observer);

}  // namespace restore
