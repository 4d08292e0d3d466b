// The restore of folders of a backup, for every program that restores one: the viewer's Restore
// Folder, varnex-cli's extract and the clipboard's folders. One run walks the folders with the
// walk of storage/storage_walk.h and keeps what must hold across the run: no two elements come out under one name
// on disk (by path, and by the identity of what is on disk, for file systems that fold names), a
// new folder is written under a hidden name and named once complete where the file system allows,
// and the counts of what was restored, failed and passed over. The program supplies its policy
// (entry_restore.h) and hears of each outcome through an IFolderObserver. The entries the program
// hands over itself are in given_entries.cpp, the entries no folder lists in orphans.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "extract/entry_restore.h"
#include "extract/folders.h"
#include "extract/name_claims.h"
#include "platform/com_ptr.h"
#include "platform/in_order_pool.h"
#include "storage/opened_entry.h"
#include "storage/storage_walk.h"

namespace restore {

using storage::Element;
using storage::Frame;
using storage::OpenedEntry;

// What the program hears while a folder is restored.
class IFolderObserver {
public:
    virtual ~IFolderObserver() = default;
    // A folder of the backup (the top one included) that could not be restored as a directory,
    // or that was restored and removed again (its `text` says how many entries went with it, and
    // `facts.disk` where it was: every file restored below it is gone);
    // the entries below one that could not be made come as EntryDone with kind NoFolder.
    virtual void FolderFailed(const EntryOutcome& outcome) = 0;
    // A folder of the backup restored as a directory, complete under its name as the walk leaves
    // it (`path`, and `facts.disk` where it is), after everything below it.
    virtual void FolderDone(const EntryOutcome& outcome) { (void)outcome; }
    // One entry handled (also a stream that is no backup entry: kind NotEntry).
    virtual void EntryDone(const EntryOutcome& outcome, uint64_t size) = 0;
    // An entry heard of as restored whose file replaces an existing one and was named over it
    // later, with others (ReplaceBatch in new_file.h), after all did not come out so: a failure
    // (the old file kept, nothing of the new one; the counts say so now), or Done with a warning.
    virtual void EntryRevised(const EntryOutcome& outcome) { (void)outcome; }
    // A fault of the backup met on the way (a folder that cannot be listed or opened): `path`
    // as the program prints it.
    virtual void Problem(const std::string& path, const std::string& what) {
        (void)path;
        (void)what;
    }
};

// What one run restored, failed and passed over.
struct RestoreCounts {
    uint64_t restored = 0, failed = 0, skipped = 0, salvageable = 0, partial = 0;
    uint64_t kept = 0;  // existing files left as they are, as asked (Kind::Kept): not in `skipped`
};

// The walk's paths and status codes in the words of a run's policy.
struct PolicyNaming {
    const Policy* policy = nullptr;
    std::string Name(std::u16string_view name) const;
    std::string Path(const std::string& parent, std::u16string_view name) const {
        return parent.empty() ? Name(name) : parent + "/" + Name(name);
    }
    std::string Describe(HRESULT hr) const;
};

// An entry the program hands over itself rather than one met in a walk (the clipboard's files):
// its data through a stream of the program's own, with the name and statistics the program took
// from the entry.
struct GivenEntry {
    // The entry's data from its first byte, read through a clone (Clone gives a position of its
    // own); let go once the entry is handled. Null when the program could not reach it: `why`.
    ComPtr<IStream> data;
    std::u16string name;  // the entry's name, every stored unit
    STATSTG stat{};       // its size, time and attributes; pwcsName is not read
    std::string path;     // the entry as the program prints it
    std::string why;
    EntryOutcome outcome;  // what became of it; kind Cancelled for one the run stopped before
};

class TreeRestore {
public:
    struct Staging;
    struct Track;
    // Where a folder of the backup is restored.
    struct FolderCtx {
        FolderCtx();
        FolderCtx(FolderCtx&&) noexcept;
        FolderCtx& operator=(FolderCtx&&) noexcept;
        ~FolderCtx();
        Fd dir;
        std::string disk;  // where the folder is on disk, relative to the top ("" for the top)
        bool made = false;  // made by this run: what is in it, this run put there
        bool failed = false;  // could not be made: each entry below it counts as failed
        bool failedTop = false;  // the folder that could not be made, not one below it
        std::shared_ptr<uint64_t> lost;  // entries lost with the folder that could not be made
        long nameMax = 0;  // the longest name it takes, once asked
        std::unique_ptr<Staging> staging;  // this folder is the staged one
        Staging* within = nullptr;         // the staged folder this one is (or lies) in, if any
        std::shared_ptr<Track> track;      // for a folder made under its own name: removed on a stop
    };

    TreeRestore(const Policy& policy, IFolderObserver& observer);
    ~TreeRestore();
    TreeRestore(const TreeRestore&) = delete;
    TreeRestore& operator=(const TreeRestore&) = delete;

    // The folder everything goes into (a copy of `dirfd` is kept); `made`: this run made it.
    static FolderCtx Top(int dirfd, bool made);
    // Opens (staging when `walked` and it is new) the folder `name` inside `parent` as `child`.
    // False when it could not be made (said to the observer). `walked`: the folder is then walked
    // with Restore (it is left through the walk), so it may be staged.
    // `element`: the folder's storage, or the enumerator that has just listed it, by which it is
    // told apart from another folder of the same name.
    bool EnterFolder(FolderCtx& parent, const std::u16string& name, const std::string& path, FolderCtx& child, bool walked,
                     IUnknown* element = nullptr);
    // Restores everything below `storage` into `folder` (one entered with EnterFolder, or Top);
    // the files that replace existing ones are named by its return (Finish).
    void Restore(ComPtr<IStorage> storage, const std::string& path, FolderCtx folder);
    // The element `element` of `storage`, asked for by name (not met in a walk): an entry is
    // restored into `folder`, a missing one is a failure.
    void RestoreNamed(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path);
    // The entries of the file behind `root` that no folder lists (orphans), restored into a folder
    // "lost+found" inside `top` ("lost+found.1" and on when the backup holds that name at its top),
    // each named by its entry number and its name ("000012-NAME") so that none collide: a folder
    // with what it holds, a stream as an entry, through the same header check and name rules. One
    // whose name or chain is not sound (it leaves the file, loops or runs into another element's
    // sectors) is reported and counted as failed, not restored. Call it after the folders, so that
    // what they list keeps its sectors. Nothing is made when there are no orphans.
    void RestoreOrphans(IStorage* root, FolderCtx& top);
    // The entries the program hands over, restored into `folder` in their order, each heard of
    // through EntryDone and its outcome kept in the entry, until the run is stopped. With
    // `ownFolders`, each goes into a new folder of its own inside `folder`, named by its place in
    // the list ("0", "1", ...), so that two entries of one name both come out; the folder is made
    // once the name is judged and goes again when its entry is not restored.
    void RestoreGiven(std::vector<GivenEntry>& entries, FolderCtx& folder, bool ownFolders);
    // A failure of the program's own (a folder on the way that cannot be opened), counted.
    void Problem(const std::string& path, const std::string& what);

    // Several requests may lead into the same folder again: what was restored is remembered for
    // the whole run, not only while its folder is walked.
    void SetRevisits(bool r) { m_revisits = r; }
    // Names at the top that begin with `prefix` stay known for the whole run (NameClaims).
    void KeepTopNames(std::string prefix) { m_claims.KeepTopNames(std::move(prefix)); }
    // Hands back the files the pool is writing, then completes the replacements of existing files
    // that wait for their batch's flush (heard of through EntryRevised when one fails): before the
    // counts are read at the end of a run.
    void Finish();
    const RestoreCounts& GetCounts() const { return m_counts; }
    bool Stopped() const;
    const Policy& GetPolicy() const { return m_policy; }

    // The walk's visitor (storage/storage_walk.h).
    bool Storage(Frame<FolderCtx>& parent, const Element& e, FolderCtx& child);
    void Stream(Frame<FolderCtx>& parent, const Element& e);
    void Error(const std::string& path, const std::string& what) { Problem(path, what); }
    void Leave(Frame<FolderCtx>& frame);

private:
    struct Job;
    // What an outcome counts in: the folder's staging, tracking and lost entries, and where a
    // given entry's outcome is kept.
    struct Where {
        Staging* within = nullptr;
        std::shared_ptr<Track> track;
        std::shared_ptr<uint64_t> lost;
        EntryOutcome* keep = nullptr;
    };
    Where WhereOf(FolderCtx& folder) const { return Where{folder.within, folder.track, folder.lost, m_keep}; }
    // `listed`: the element as the walk listed it, opened through its entry; null: `element` of
    // `storage`, asked for by name.
    void RestoreEntry(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path, bool walking,
                      const Element* listed = nullptr);
    // The entry opened in `o`, restored into `folder` under `prefix` and its name.
    void RestoreOpened(OpenedEntry& o, FolderCtx& folder, const std::u16string& element, const std::string& path, bool walking,
                       const std::u16string& prefix);
    // The name of an entry on disk by the program's rules (`name`, shortened where the policy fits
    // names), judged before anything is made or written; false, said in `out`, when refused.
    bool JudgeName(std::u16string& name, FolderCtx& folder, EntryOutcome& out);
    // The entry `entry` opened in `o`, its name judged, restored into `folder` (`out` holds its
    // path and facts).
    void RestoreJudged(OpenedEntry& o, IStream* entry, bool timeless, FolderCtx& folder, const std::u16string& name, EntryOutcome& out);
    void FolderFailed(FolderCtx& child, const std::string& path, Kind kind, std::string text);
    // EnterFolder of a dry run (FileOptions::dryRun): the folder opened when it is there, made nowhere.
    bool LookInto(FolderCtx& parent, const std::string& narrow, const std::string& disk, const std::string& path, FolderCtx& child,
                  uint32_t entry);
    void Done(EntryOutcome& out, FolderCtx& folder, uint64_t size);
    // Counts the outcome and tells the observer, now: in turn.
    void Report(EntryOutcome& out, const Where& where, uint64_t size);
    // Calls `tell` (an observer's call) after what the pool still has to hand back.
    void InOrder(std::function<void()> tell);
    // Waits for everything the pool has under way and hands it back.
    void DeliverAll();
    // The bytes the pool wrote since the last call, to the program's progress display.
    void ReportPoolBytes(bool always);
    // Keeps the folder `dir` open until what is queued now is handed back (its files are on
    // their way), within a bound on the descriptors held so (m_mostKept); closed at once when
    // nothing waits.
    void KeepOpen(Fd dir);
    // The claim on `disk` (by its path, or folded), once it is known: a file the pool is still
    // writing under that name is waited for.
    const NameClaims::Claim* Claimed(FolderCtx& folder, const std::string& disk);
    // The file of a judged entry written (on a thread of the pool when `pooled`), then handed
    // back: claimed, counted and reported.
    void Write(Job& job, bool pooled);
    void Written(Job& job);
    // Gives a staged folder its name; false when it went again.
    bool Publish(FolderCtx& folder);
    void Withdraw(FolderCtx& folder);
    std::string Show(std::u16string_view name) const;
    std::string Taken(const std::string& narrow, const NameClaims::Claim& c) const;
    long NameMaxOf(FolderCtx& folder);
    const NameClaims::Claim* Folded(FolderCtx& folder, const std::string& disk);

    const Policy& m_policy;
    PolicyNaming m_naming;
    IFolderObserver& m_observer;
    RestoreCounts m_counts;
    bool m_revisits = false;
    bool m_foldingKnown = false;
    bool m_canStage = true;  // false once the target's file system refused an exclusive rename
    // Every file and folder this run has restored, by its path below the top and its identity on
    // disk: no later element may replace a file of this run or merge into a folder of another
    // element. (Without revisits, what lies in folders the walk has left is forgotten.)
    NameClaims m_claims;
    // Under Rename: the names on disk an entry was written under instead of the one it asked for,
    // by that one, so that the entry asked for again is known as the one already written.
    std::map<std::string, std::vector<std::string>> m_renamedTo;
    EntryOutcome* m_keep = nullptr;  // where the outcome of the entry under way is kept (RestoreGiven)
    // Files that replace existing ones, waiting for one flush of many before their renames.
    ReplaceBatch m_replacing;
    // The threads that write new files while the walk goes on (Policy::threads), and the
    // policy they write by: the program's, with the bytes they write counted for the walking
    // thread to report.
    Policy m_poolPolicy;
    std::atomic<uint64_t> m_poolBytes{0};
    std::size_t m_kept = 0, m_mostKept = 0;  // folders KeepOpen holds, and the most it may
    // In Restore's walk, or among given entries in folders of their own: files may go to the pool.
    bool m_walking = false;
    std::unique_ptr<platform::InOrderPool> m_pool;  // last: its threads end before the rest goes
    // One of them failed after all (or lost its time): `done` is its outcome as first heard,
    // `shown` its name as printed.
    void Revise(const EntryOutcome& done, const std::string& shown, Kind kind, const std::string& message);
};

// Makes the folder `name` inside `dirfd` (merging into an existing one, staging a new one) and
// restores into it everything below `storage`, entries as files and folders as directories, with
// TreeRestore below: the walk, the same-name guard and the counts of varnex-cli's
// extract. Elements are opened a second time, so the tree and the list may hold theirs
// meanwhile. Stops at the next copy step once the cancel flag is set.
void RestoreFolder(int dirfd, IStorage* storage, const std::u16string& name, const Policy& policy, IFolderObserver& observer);

}  // namespace restore
