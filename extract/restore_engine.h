// The restore shared by the viewer and varnex-cli: one entry into a folder, one folder of the
// backup into a directory, with the name rule, the question about an existing file and the
// bookkeeping of one run. Each program gives its own policy and turns the outcomes into its own
// words (or silence); everything on disk goes through restore_file.h, relative to open
// directories, so that no name from a backup leads outside the folder chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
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
    SameName,   // the name on disk is that of a file or folder this run made for another element
    NotEntry,   // a stream of a folder that is no backup entry (passed over, not a failure)
    NoFolder,   // not restored because its folder (or one above it) could not be made
    Repeated,   // the same element asked for twice in one run: restored once
};

// The answers to the question about an existing file. What "to all" remembers is the asking
// program's business: the engine only replaces (Yes), keeps (No) or stops (Cancel).
enum class Answer { Yes, No, YesToAll, NoToAll, Cancel };

// What a name's zero units mean: the viewer ends a name at the first one, varnex-cli refuses it.
enum class ZeroUnits { EndName, Refuse };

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
    // The longest name (in bytes) the target folder takes, when the program asked once for many
    // entries into one folder (NameMax); 0: asked for each entry.
    long nameMax = 0;

    // The rest concerns the restore of folders (TreeRestore in tree_restore.h).
    // How a name is made of the stored one.
    ZeroUnits zeroUnits = ZeroUnits::EndName;
    // An element's name and a status code as the program prints them (plain text without them).
    std::function<std::string(std::u16string_view)> printName;
    std::function<std::string(HRESULT)> describe;
    // Why the element `name` of `parent` (a folder when `folder`) could not be opened, in words.
    std::function<std::string(IStorage* parent, const std::u16string& name, bool folder, HRESULT hr)> openFailure;
    // An entry whose header is sound but for its time is restored without its time.
    bool salvage = false;
    // A name longer than the target folder takes is shortened (FitName) instead of refused.
    bool fitNames = false;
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
    // In the restore of a folder: the element as the program prints it, and what became of it
    // in one sentence ("\"a.txt\" not restored: ..."), for a program that prints it.
    std::string path;
    std::string text;
    std::vector<std::string> warnings;  // restored, but: each in one sentence
    bool salvageable = false;           // NotEntry: --salvage would restore it without its time
    FileIdentity identity;              // of the file made (Done)
    // In the restore of a folder: what the element was, for a program that keeps a record of
    // each one (a manifest).
    struct Facts {
        std::u16string element;  // its stored name
        std::u16string name;     // the entry's name from its header (empty: no sound header)
        bool isEntry = false;    // a sound entry header: the time and attributes mean something
        uint64_t size = 0;       // the entry's data size (a stream's size when it is no entry)
        uint64_t filetime = 0;
        uint32_t attributes = 0;
        std::string disk;        // where it went, relative to the top folder (Done)
        bool timeRestored = false;
    } facts;
};

// Restores one entry stream as a file inside `dirfd`. The engine holds its own reference to the
// entry throughout and reads through a clone of it, so the position that others share (the
// list, the clipboard) is neither used nor moved. `name` is the name to give the file (the
// entry's stored name in full); null takes it from the entry's statistics, ended at the first
// zero unit. `st`, when given, stands for the statistics (its pwcsName is not read).
EntryOutcome RestoreEntry(int dirfd, IStream* entry, const Policy& policy, const std::u16string* name = nullptr,
                          const STATSTG* st = nullptr);

// What the restore of a folder knows about the folder an entry goes into.
struct Placement {
    bool ours = false;    // this run made the folder: what is in it, this run put there, and is never replaced
    bool staged = false;  // the folder is a staged one (FileOptions::inStagedFolder)
    long nameMax = 0;     // the longest name the folder takes, in bytes; 0: ask the file system
    bool nameChecked = false;  // the name rule was applied already
    bool noTimes = false;      // the entry's time is not to be trusted: the file keeps the file system's
    const class NameClaims* claims = nullptr;  // what this run made, for the same-name guard
};
// RestoreEntry for an entry whose name and statistics are known, in the folder `where` says.
EntryOutcome RestoreEntryIn(int dirfd, IStream* entry, const Policy& policy, const std::u16string& name, const STATSTG& st,
                            const Placement& where);

// The longest name (in bytes) a file in `dirfd` may have; a generous bound when it cannot be had.
long NameMax(int dirfd);
// Why a name of `bytes` bytes is refused where names take at most `max`.
std::string TooLong(std::size_t bytes, long max);
// `name` shortened to at most `max` bytes on disk: cut at a character boundary, its extension
// kept (when it is short beside the limit). Unchanged when it fits.
std::u16string FitName(const std::u16string& name, long max);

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
        FileIdentity identity;  // the file or folder on disk, when known
        // The element's directory entry, when known: two elements of one folder may share a
        // name, and so a printed path, yet are never one element asked for twice.
        uint32_t entry = kNoEntry;
    };
    static constexpr uint32_t kNoEntry = 0xFFFFFFFF;
    const Claim* Find(const std::string& disk) const;
    // The claim on the file or folder `id`: a file system that folds names (case, Unicode
    // normalisation) gives two different names one file, which their paths do not show.
    const Claim* FindIdentity(const FileIdentity& id) const;
    void Add(const std::string& disk, Claim claim);
    // Forgets everything below `disk` ("" forgets all): a folder left for good.
    void ForgetBelow(const std::string& disk);
    // Forgets `disk` itself and everything below it: a folder that is gone again.
    void Forget(const std::string& disk);
    // Where the file system folds names ("A.txt" and "a.txt" are one file there) and its inode
    // numbers need not show it (through FUSE, each spelling may get a number of its own), paths
    // are also compared folded: the claim on another path that folds to the same, if any.
    void SetFolding(bool on) { m_folding = on; }
    const Claim* FindFolded(const std::string& disk) const;
    // `disk` in lower case, character by character.
    static std::string Fold(const std::string& disk);
    static std::string Join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }
    // Names directly in the top folder that begin with `prefix` are kept for the whole run, also
    // once forgotten as claims: a name the run is about to choose there must not be one it used.
    void KeepTopNames(std::string prefix) { m_keepPrefix = std::move(prefix); }
    bool UsedAtTop(const std::string& name) const { return m_keptTop.count(name) != 0; }

private:
    std::map<std::string, Claim> m_claims;
    std::map<std::pair<dev_t, ino_t>, std::string> m_identities;  // to the path in m_claims
    bool m_folding = false;
    std::map<std::string, std::string> m_folded;  // folded path to the path in m_claims
    std::string m_keepPrefix;
    std::set<std::string> m_keptTop;
    void Erased(const std::string& disk, const Claim& claim);
};

// ---- A folder of the backup -----------------------------------------------------------------

// How much a restore of a folder will write: for a progress display's totals.
struct Totals {
    uint64_t entries = 0, bytes = 0;
};
// Counts the entries and their bytes below `storage` (its folders included).
Totals CountFolder(IStorage* storage);

// The visitor of walk.h that counts what a walk will meet, for a progress display.
struct Tally {
    uint64_t bytes = 0, entries = 0;
    bool Storage(Frame<int>&, const Element&, int&) { return true; }
    void Stream(Frame<int>&, const Element& e) {
        bytes += e.stat.cbSize.QuadPart;
        ++entries;
    }
    void Error(const std::string&, const std::string&) {}
    void Leave(Frame<int>&) {}
};

// What the program hears while a folder is restored.
class IFolderObserver {
public:
    virtual ~IFolderObserver() = default;
    // A folder of the backup (the top one included) that could not be restored as a directory,
    // or that was restored and removed again (its `text` says how many entries went with it);
    // the entries below one that could not be made come as EntryDone with kind NoFolder.
    virtual void FolderFailed(const EntryOutcome& outcome) = 0;
    // One entry handled (also a stream that is no backup entry: kind NotEntry).
    virtual void EntryDone(const EntryOutcome& outcome, uint64_t size) = 0;
    // A fault of the backup met on the way (a folder that cannot be listed or opened): `path`
    // as the program prints it.
    virtual void Problem(const std::string& path, const std::string& what) {
        (void)path;
        (void)what;
    }
};

// Makes the folder `name` inside `dirfd` (merging into an existing one, staging a new one) and
// restores into it everything below `storage`, entries as files and folders as directories, with
// TreeRestore (tree_restore.h): the walk, the same-name guard and the counts of varnex-cli's
// extract. Elements are opened a second time, so the tree and the list may hold theirs
// meanwhile. Stops at the next copy step once the cancel flag is set.
void RestoreFolder(int dirfd, IStorage* storage, const std::u16string& name, const Policy& policy, IFolderObserver& observer);

}  // namespace restore
