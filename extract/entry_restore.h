// The restore of one entry into a folder, shared by the viewer, the paste and varnex-cli: the
// name rule, the question about an existing file, the same-name guard of a run, then the new file
// (new_file.h). Each program gives its own policy and turns the outcomes into its own words (or
// silence); everything on disk is written relative to open directories, so that no name from a
// backup leads outside the folder chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/name_rules.h"
#include "extract/new_file.h"
#include "extract/outcome.h"
#include "platform/unknown.h"

namespace restore {

class NameClaims;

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
    // confirmed replacement of such a file fails (Kind::ReadOnly), whoever runs us.
    bool replaceWithoutWritePermission = true;
    // Options of every file: times, cancel flag, the backup's identity.
    FileOptions file;
    // Bytes copied since the last call, for a progress display; called between copy steps.
    std::function<void(uint64_t)> progress;
    // The rest concerns the restore of folders (TreeRestore in folder_walk.h).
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
    // Threads that write files at once while the walk goes on (TreeRestore): new files in the
    // folders the run made, outside a dry run, Overwrite::Rename and a copy's observer. Every
    // outcome is still heard of on the walking thread, in the order of the elements; `progress`
    // is called there too. 1: the walking thread writes each file itself.
    unsigned threads = 1;
    // With a copy's observer (FileOptions::observe, a manifest's digests): the files the pool
    // writes are hashed (SHA-256) by the thread that writes them, their digests given in the
    // outcome (Facts::sha256), and only those the walking thread writes go through the observer.
    // Off, an observer keeps every file on the walking thread.
    bool digestOnPool = false;
};

// The threads a restore writes on unless told: one a processor the program may run on, and one
// more, since a write often waits in the file system (for its locks, its journal) and another
// thread takes the processor meanwhile.
unsigned DefaultThreads();

struct EntryOutcome {
    Kind kind = Kind::WriteFailed;
    std::string name;     // the file name used on disk, or the refused one (empty when the entry gave none)
    std::string message;  // what went wrong, in words (empty when done)
    std::string warning;  // restored, but not all of it as asked (its time)
    // The folder the entry was restored into; open only while the outcome is being reported.
    int dirfd = -1;
    // In the restore of a folder: the element as the program prints it, and what became of it
    // in one sentence ("\"a.txt\" not restored: ..."), for a program that prints it.
    std::string path;
    std::string text;
    // In the restore of a folder: the folder on disk the entry is (or was to be) in, or for a
    // folder the folder itself, relative to the top of the run, as it is named once complete (a
    // staged folder's hidden name is never shown).
    std::string folder;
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
        std::string disk;        // where it went, relative to the top folder (Done, Partial)
        uint64_t written = 0;    // the bytes of the file made (Done, Partial)
        bool timeRestored = false;
        bool renamed = false;    // written beside an existing file under another name (Overwrite::Rename)
        // The SHA-256 of the bytes written (Done, Partial), when the pool took it
        // (Policy::digestOnPool); empty otherwise.
        std::string sha256;
        bool digestLost = false;  // the pool was to take it and could not
    } facts;
};

// Restores one entry stream as a file inside `dirfd`. The engine holds its own reference to the
// entry throughout and reads through a clone of it, so the position that others share (the
// list, the clipboard) is neither used nor moved. `name` is the name to give the file (the
// entry's stored name in full); null takes it from the entry's statistics, ended at the first
// zero unit. `st`, when given, stands for the statistics (its pwcsName is not read).
EntryOutcome RestoreEntry(int dirfd, IStream* entry, const Policy& policy, const std::u16string* name = nullptr,
                          const STATSTG* st = nullptr);

// RestoreEntry for an entry whose name and statistics are known. `file` is the policy's file
// options as this folder needs them: `nameIsFree` for a folder this run made (what is in it, this
// run put there: nothing is asked about nor replaced), `inStagedFolder` for a staged one,
// `setTimes` off for an entry whose time is not to be trusted, `nameMax` and `nameChecked` for
// what the caller knows of the name. `claims`: what this run made, for the same-name guard.
EntryOutcome RestoreEntryIn(int dirfd, IStream* entry, const Policy& policy, const std::u16string& name, const STATSTG& st,
                            const FileOptions& file, const NameClaims* claims = nullptr);

// Opens (making it when missing) the folder `name` inside `dirfd`, after the name rule; an
// existing folder is merged into. -1 with `kind` and `message` set on failure.
int EnterFolder(int dirfd, const std::u16string& name, Kind& kind, std::string& message, bool* made = nullptr);

}  // namespace restore
