#include "extract/folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/naming_ways.h"
#include "platform/text.h"

namespace restore {

std::string PolicyNaming::Name(std::u16string_view name) const {
    return policy && policy->printName ? policy->printName(name) : platform::ToNarrow(name);
}

std::string PolicyNaming::Describe(HRESULT hr) const {
    return policy && policy->describe ? policy->describe(hr) : std::string(StatusText(hr));
}

namespace {

// The directory entry of an element of ours (or the one an enumerator has just listed); none for
// another implementation's.
uint32_t EntryOf(IUnknown* element) {
    uint32_t entry = NameClaims::kNoEntry;
    if (!element || FAILED(cfb::GetEntryIndex(element, entry))) return NameClaims::kNoEntry;
    return entry;
}

}  // namespace

// A new folder written under a hidden name and named when the walk leaves it (also when it
// stops early), so that it appears complete: its files need not be written one by one unnamed.
struct TreeRestore::Staging {
    StagedFolder folder;
    std::string path;       // the backup folder, as printed
    std::string name;       // its name, as printed
    uint64_t restored = 0;  // entries restored in it and below it, gone again if it cannot be named
};

// A folder made under its own name (where the file system cannot stage one): removed again, with
// what this run put in it, when the run is stopped before it is complete.
struct TreeRestore::Track {
    int parentDir = -1;  // the parent's descriptor, open while this folder is walked
    std::string name;    // on disk
    std::string path;    // as printed
    uint64_t restored = 0;  // entries restored in it and in its tracked folders left so far
    std::shared_ptr<Track> up;
};

TreeRestore::FolderCtx::FolderCtx() = default;
TreeRestore::FolderCtx::FolderCtx(FolderCtx&&) noexcept = default;
TreeRestore::FolderCtx& TreeRestore::FolderCtx::operator=(FolderCtx&&) noexcept = default;
TreeRestore::FolderCtx::~FolderCtx() = default;

TreeRestore::TreeRestore(const Policy& policy, IFolderObserver& observer) : m_policy(policy), m_naming{&policy}, m_observer(observer) {
    // The renames of a batch of replaced files count as a copy step for the program's display.
    if (m_policy.progress) m_replacing.Between([this] { m_policy.progress(0); });
}
TreeRestore::~TreeRestore() { Finish(); }

TreeRestore::FolderCtx TreeRestore::Top(int dirfd, bool made) {
    FolderCtx top;
    top.dir = Fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    top.made = made;
    return top;
}

bool TreeRestore::Stopped() const { return m_policy.file.cancel && m_policy.file.cancel->load(std::memory_order_relaxed); }

std::string TreeRestore::Show(std::u16string_view name) const {
    return m_policy.printName ? m_policy.printName(name) : platform::ToNarrow(name);
}

std::string TreeRestore::Taken(const std::string& narrow, const NameClaims::Claim& c) const {
    return std::string("it has the same name on disk, \"") + narrow + "\", as the " + (c.folder ? "folder" : "entry") + " \"" + c.path +
           "\", restored in this run";
}

long TreeRestore::NameMaxOf(FolderCtx& folder) {
    if (folder.nameMax == 0) folder.nameMax = NameMax(folder.dir.Get());
    return folder.nameMax;
}

const NameClaims::Claim* TreeRestore::Folded(FolderCtx& folder, const std::string& disk) {
    // Whether names fold is asked once a run, where the first element goes.
    if (!m_foldingKnown && folder.dir.Get() >= 0) {
        m_foldingKnown = true;
        m_claims.SetFolding(FoldsNames(folder.dir.Get()));
    }
    return m_claims.FindFolded(disk);
}

void TreeRestore::Problem(const std::string& path, const std::string& what) {
    ++m_counts.failed;
    m_observer.Problem(path, what);
}

void TreeRestore::FolderFailed(FolderCtx& child, const std::string& path, Kind kind, std::string text) {
    // The folder counts as one failure until an entry below it is found to be lost with it
    // (Leave); then its entries count, one by one.
    ++m_counts.failed;
    child.failed = true;
    child.failedTop = true;
    child.lost = std::make_shared<uint64_t>(0);
    EntryOutcome out;
    out.kind = kind;
    out.path = path;
    out.message = text;
    out.text = std::move(text);
    out.folder = child.disk;
    m_observer.FolderFailed(out);
}

bool TreeRestore::EnterFolder(FolderCtx& parent, const std::u16string& name, const std::string& path, FolderCtx& child, bool walked,
                              IUnknown* element) {
    const uint32_t entry = EntryOf(element);
    if (parent.failed) {
        child.failed = true;
        child.lost = parent.lost;
        return false;
    }
    // Where it goes on disk, also for the words of a failure.
    child.disk = NameClaims::Join(parent.disk, platform::ToNarrow(name));
    const NameFault fault = CheckName(name);
    if (fault != NameFault::None) {
        FolderFailed(child, path, Kind::NameRefused, "folder \"" + Show(name) + "\" refused: " + DescribeFault(fault));
        return false;
    }
    const std::string narrow = platform::ToNarrow(name);
    if (static_cast<long>(narrow.size()) > NameMaxOf(parent)) {
        FolderFailed(child, path, Kind::NameRefused,
                     "folder \"" + Show(name) + "\" refused: " + TooLong(narrow.size(), NameMaxOf(parent)));
        return false;
    }
    const std::string disk = NameClaims::Join(parent.disk, narrow);
    // The same folder again (named by two requests) is merged into; another folder whose name
    // comes out the same on disk is not.
    const NameClaims::Claim* c = m_claims.Find(disk);
    if (!c) c = Folded(parent, disk);
    if (c && (c->path != path || !c->folder || c->entry != entry)) {
        FolderFailed(child, path, Kind::SameName, "folder \"" + Show(name) + "\" not restored: " + Taken(narrow, *c));
        return false;
    }
    if (m_policy.file.dryRun) return LookInto(parent, narrow, disk, path, child, entry);
    std::string why;
    // A folder that is not there yet, outside any staged one, is staged; one that exists is
    // merged into, file by file.
    struct stat st {};
    if (walked && !c && !parent.within && m_canStage && ::fstatat(parent.dir.Get(), narrow.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        auto staging = std::make_unique<Staging>();
        Fd dir;
        switch (staging->folder.Make(parent.dir.Get(), narrow, dir, why)) {
        case StagedFolder::Made::Yes: {
            staging->path = path;
            staging->name = Show(name);
            const FileIdentity id = IdentityOf(dir.Get());
            child.dir = std::move(dir);
            child.disk = disk;
            child.made = true;
            child.within = staging.get();
            child.staging = std::move(staging);
            m_claims.Add(disk, NameClaims::Claim{path, true, true, id, entry});
            return true;
        }
        case StagedFolder::Made::Failed:
            FolderFailed(child, path, Kind::CannotCreate, "cannot restore the folder: " + why);
            return false;
        case StagedFolder::Made::Unsupported:
            // No exclusive rename here: made under its name, its files one by one, and the
            // folders that follow are not tried again.
            m_canStage = false;
            break;
        }
    }
    bool made = false;
    const int fd = OpenFolder(parent.dir.Get(), narrow, why, &made);
    if (fd < 0) {
        FolderFailed(child, path, Kind::CannotCreate, "cannot restore the folder: " + why);
        return false;
    }
    child.dir = Fd(fd);
    const FileIdentity id = IdentityOf(fd);
    // Where the file system folds names, the folder opened may be one this run made for another
    // element: never merged into.
    if (!made) {
        const NameClaims::Claim* same = m_claims.FindIdentity(id);
        if (same && (same->path != path || !same->folder || same->entry != entry)) {
            child.dir = Fd();
            FolderFailed(child, path, Kind::SameName, "folder \"" + Show(name) + "\" not restored: " + Taken(narrow, *same));
            return false;
        }
    }
    child.disk = disk;
    child.made = made || (c && c->made);
    child.within = parent.within;
    if (made && walked && !parent.within) {
        child.track = std::make_shared<Track>();
        child.track->parentDir = parent.dir.Get();
        child.track->name = narrow;
        child.track->path = path;
        child.track->up = parent.track;
    }
    m_claims.Add(disk, NameClaims::Claim{path, true, child.made, id, entry});
    return true;
}

bool TreeRestore::LookInto(FolderCtx& parent, const std::string& narrow, const std::string& disk, const std::string& path,
                           FolderCtx& child, uint32_t entry) {
    // Nothing is made: a folder that is there is looked into, one that is not would be new (and
    // so would everything below it).
    int fd = -1;
    if (parent.dir.Get() >= 0) {
        fd = ::openat(parent.dir.Get(), narrow.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            // In the words the run would have (OpenFolder's).
            const std::string why =
                errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way" : Errno("cannot open the folder", errno);
            FolderFailed(child, path, Kind::CannotCreate, "cannot restore the folder: " + why);
            return false;
        }
    }
    child.dir = Fd(fd);
    child.disk = disk;
    child.made = fd < 0;
    m_claims.Add(disk, NameClaims::Claim{path, true, child.made, {}, entry});
    return true;
}

bool TreeRestore::Storage(Frame<FolderCtx>& parent, const Element& e, FolderCtx& child) {
    if (parent.ctx.failed) {
        child.failed = true;
        child.lost = parent.ctx.lost;
        return true;  // walked all the same, to count what is lost with it
    }
    // The walk opens the folder through its entry, but the name is the program's to judge:
    // refused, or ended at its first zero unit as an entry's name is.
    if (m_policy.zeroUnits == ZeroUnits::Refuse && e.name.find(u'\0') != std::u16string::npos) {
        child.disk = NameClaims::Join(parent.ctx.disk, Show(e.name));
        FolderFailed(child, e.path, Kind::NameRefused, "folder \"" + Show(e.name) + "\" refused: " + DescribeFault(NameFault::Nul));
        return true;  // walked all the same, so that each entry lost with it is heard of
    }
    EnterFolder(parent.ctx, DiskName(e.name, m_policy.zeroUnits), e.path, child, true, e.listedBy);
    return true;
}

void TreeRestore::Stream(Frame<FolderCtx>& parent, const Element& e) {
    RestoreEntry(parent.storage.Get(), parent.ctx, e.name, e.path, true, &e);
}

void TreeRestore::Leave(Frame<FolderCtx>& frame) {
    FolderCtx& ctx = frame.ctx;
    // A folder of the backup that is on disk under its name when the walk leaves it (not DIR
    // itself, not one that could not be made or went again).
    bool kept = !ctx.failed && !ctx.disk.empty();
    if (ctx.staging) {
        kept = Publish(ctx) && kept;
    } else if (ctx.track) {
        if (Stopped()) {
            Withdraw(ctx);
            kept = false;
        } else if (ctx.track->up) {
            ctx.track->up->restored += ctx.track->restored;
        }
    }
    if (kept && !Stopped()) {
        EntryOutcome out;
        out.kind = Kind::Done;
        out.path = frame.path;
        out.facts.disk = ctx.disk;
        m_observer.FolderDone(out);
    }
    // A folder that could not be made counts by the entries lost with it, if it held any.
    if (ctx.failedTop && *ctx.lost > 0) --m_counts.failed;
    // Without revisits, a folder once left is never entered again: what it holds need not be
    // remembered, which keeps memory in proportion to the depth, not to the whole backup.
    if (!m_revisits && !ctx.failed) m_claims.ForgetBelow(ctx.disk);
}

void TreeRestore::Restore(ComPtr<IStorage> storage, const std::string& path, FolderCtx folder) {
    storage::Walk(std::move(storage), path, std::move(folder), *this, m_naming);
    // A walk's replaced files are named by its end, so that what it says is what is on disk.
    Finish();
}

void TreeRestore::RestoreNamed(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path) {
    RestoreEntry(storage, folder, element, path, false);
}

void TreeRestore::Done(EntryOutcome& out, FolderCtx& folder, uint64_t size) {
    out.folder = folder.disk;
    switch (out.kind) {
    case Kind::Done:
        ++m_counts.restored;
        if (folder.within) ++folder.within->restored;
        if (folder.track) ++folder.track->restored;
        break;
    case Kind::Partial: ++m_counts.partial; break;
    case Kind::NotEntry:
        ++m_counts.skipped;
        if (out.salvageable) ++m_counts.salvageable;
        break;
    case Kind::Kept: ++m_counts.kept; break;
    case Kind::NoFolder:
        ++m_counts.failed;
        if (folder.lost) ++*folder.lost;
        break;
    case Kind::Cancelled:
    case Kind::Repeated: break;
    default: ++m_counts.failed; break;
    }
    m_observer.EntryDone(out, size);
    if (m_keep) *m_keep = out;
}

void TreeRestore::RestoreEntry(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path,
                               bool walking, const Element* listed) {
    if (Stopped()) return;
    // Opened also when its folder could not be made, so that what is known of it is reported.
    OpenedEntry o = listed ? storage::OpenEntry(*listed, m_policy.describe, m_policy.salvage)
                           : storage::OpenEntry(storage, element, m_policy.openFailure, m_policy.describe, m_policy.salvage);
    RestoreOpened(o, folder, element, path, walking, std::u16string());
}

void TreeRestore::RestoreOpened(OpenedEntry& o, FolderCtx& folder, const std::u16string& element, const std::string& path, bool walking,
                                const std::u16string& prefix) {
    EntryOutcome out;
    out.path = path;
    IStream* entry = o.entry.Get();
    bool timeless = false;
    if (!entry && o.timeless && m_policy.salvage) {
        entry = o.timeless.Get();
        timeless = true;
    }
    out.facts.element = element;
    if (entry) {
        out.facts.isEntry = true;
        out.facts.name = o.name;
        out.facts.size = o.stat.cbSize.QuadPart;
        out.facts.filetime = (static_cast<uint64_t>(o.stat.mtime.dwHighDateTime) << 32) | o.stat.mtime.dwLowDateTime;
        out.facts.attributes = o.stat.reserved;
    } else if (o.stream) {
        STATSTG st{};
        if (SUCCEEDED(o.stream->Stat(&st, STATFLAG_NONAME))) out.facts.size = st.cbSize.QuadPart;
    }
    if (folder.failed) {
        // Lost with its folder: said once, for the folder.
        out.kind = Kind::NoFolder;
        out.message = "its folder could not be made";
        out.text = "not restored: " + out.message;
        Done(out, folder, 0);
        return;
    }
    if (!entry) {
        out.kind = Kind::StatFailed;
        out.message = o.why;
        if (walking && SUCCEEDED(o.openResult)) {
            out.kind = Kind::NotEntry;
            out.salvageable = static_cast<bool>(o.timeless);
            out.message = "not a backup entry";
            out.text = "skipped, not a backup entry: " + o.why;
        } else if (!walking && o.openResult == STG_E_FILENOTFOUND) {
            out.text = "no such folder or entry in the backup";
        } else {
            out.text = o.why + (o.timeless ? " (--salvage restores it without its time)" : "");
        }
        Done(out, folder, 0);
        return;
    }
    std::u16string name = DiskName(o.name, m_policy.zeroUnits, prefix, prefix.empty() ? 0 : NameMaxOf(folder));
    const uint64_t size = o.stat.cbSize.QuadPart;
    if (!JudgeName(name, folder, out)) {
        Done(out, folder, size);
        return;
    }
    RestoreJudged(o, entry, timeless, folder, name, out);
}

bool TreeRestore::JudgeName(std::u16string& name, FolderCtx& folder, EntryOutcome& out) {
    const NameFault fault = CheckName(name);
    std::string why;
    if (fault != NameFault::None) {
        why = DescribeFault(fault);
        // The refused name, for a program that shows it.
        out.name = platform::ToNarrow(name);
    } else {
        const long max = NameMaxOf(folder);
        if (m_policy.fitNames) name = FitName(name, max);
        std::string narrow = platform::ToNarrow(name);
        if (static_cast<long>(narrow.size()) <= max) return true;
        why = TooLong(narrow.size(), max);
        // The name the file system refuses and where, for a program that shows them.
        out.name = std::move(narrow);
        out.dirfd = folder.dir.Get();
    }
    out.kind = Kind::NameRefused;
    out.message = std::move(why);
    out.text = "entry name \"" + Show(name) + "\" refused: " + out.message;
    return false;
}

void TreeRestore::RestoreJudged(OpenedEntry& o, IStream* entry, bool timeless, FolderCtx& folder, const std::u16string& name,
                                EntryOutcome& out) {
    const std::string& path = out.path;
    const uint64_t size = o.stat.cbSize.QuadPart;
    const std::string narrow = platform::ToNarrow(name);
    std::string disk = NameClaims::Join(folder.disk, narrow);
    const NameClaims::Claim* claim = m_claims.Find(disk);
    if (!claim) claim = Folded(folder, disk);
    const uint32_t entryNo = EntryOf(o.stream.Get());
    // Only an element of the backup can be asked for twice; entries the program hands over are
    // each their own.
    auto sameElement = [&](const NameClaims::Claim* c) { return c && c->path == path && !c->folder && c->entry == entryNo; };
    bool repeated = o.stream && sameElement(claim);
    if (o.stream && !repeated)
        if (const auto renamed = m_renamedTo.find(disk); renamed != m_renamedTo.end())
            for (const std::string& d : renamed->second) repeated = repeated || sameElement(m_claims.Find(d));
    if (repeated) {
        // Asked for twice: restored once.
        out.kind = Kind::Repeated;
        out.name = narrow;
        Done(out, folder, size);
        return;
    }
    // Under Rename the entry is written beside what this run made, as beside any other file.
    if (claim && m_policy.file.overwrite != Overwrite::Rename) {
        out.kind = Kind::SameName;
        out.name = narrow;
        out.message = Taken(narrow, *claim);
        out.text = "\"" + Show(name) + "\" not restored: " + out.message;
        Done(out, folder, size);
        return;
    }
    FileOptions file = m_policy.file;
    // A dry run writes nothing, so what it would have written is known from the claims alone.
    if (file.dryRun && file.overwrite == Overwrite::Rename)
        file.taken = [this, &folder](const std::string& n) {
            const std::string d = NameClaims::Join(folder.disk, n);
            return m_claims.Find(d) != nullptr || Folded(folder, d) != nullptr;
        };
    // Everything in a folder this run made was put there by this run.
    file.nameIsFree = folder.made;
    file.inStagedFolder = folder.made && folder.within != nullptr;
    file.nameMax = NameMaxOf(folder);
    file.nameChecked = true;
    // An entry whose time is not to be trusted keeps the time the file system gives it.
    if (timeless) file.setTimes = false;
    // A file that replaces an existing one (only in a folder that was there before) is named over
    // it with a batch of others, after one flush for all of them: what to say if that fails.
    std::shared_ptr<EntryOutcome> done;
    if (!folder.made && (file.overwrite == Overwrite::Always || m_policy.confirmOverwrite)) {
        done = std::make_shared<EntryOutcome>();
        done->kind = Kind::Done;
        done->path = path;
        done->name = narrow;
        done->folder = folder.disk;
        done->facts = out.facts;
        done->facts.disk = disk;
        file.batch = &m_replacing;
        file.undone = [this, done, shown = Show(name)](Kind kind, const std::string& message) { Revise(*done, shown, kind, message); };
    }
    // An entry cut short is restored with the bytes that exist (a salvage only: o.missing is 0
    // otherwise), and is partial, not done.
    STATSTG st = o.stat;
    st.cbSize.QuadPart = size - o.missing;
    EntryOutcome written = RestoreEntryIn(folder.dir.Get(), entry, m_policy, name, st, file, &m_claims);
    if (written.kind == Kind::Done && o.missing > 0) {
        written.kind = Kind::Partial;
        written.message = PartialText(size - o.missing, size, o.fileEnds, o.missingWhy);
    }
    if (done) {
        // What a late failure takes back: counted as partial or as restored.
        done->kind = written.kind;
        done->facts.written = st.cbSize.QuadPart;
    }
    written.path = path;
    written.facts = std::move(out.facts);
    const bool made = written.kind == Kind::Done || written.kind == Kind::Partial;
    if (made) {
        // The name it got (another beside an existing file under Rename).
        written.facts.renamed = written.name != narrow;
        if (written.facts.renamed) {
            const std::string asked = disk;
            disk = NameClaims::Join(folder.disk, written.name);
            m_renamedTo[asked].push_back(disk);
        }
        written.facts.disk = disk;
        written.facts.timeRestored = m_policy.file.setTimes && !timeless && written.warning.empty();
        written.facts.written = st.cbSize.QuadPart;
        m_claims.Add(disk, NameClaims::Claim{path, false, false, written.identity, entryNo});
        if (timeless) written.warnings.push_back("\"" + Show(name) + "\" restored without its time: " + o.why);
        if (!written.warning.empty()) written.warnings.push_back("\"" + Show(name) + "\" restored, but " + written.warning);
    }
    if (written.kind == Kind::Partial) {
        written.text = "\"" + Show(name) + "\" restored in part: " + written.message;
    } else if (!made && written.kind != Kind::Cancelled) {
        written.text = (written.kind == Kind::NameRefused ? "entry name \"" + Show(name) + "\" refused: "
                                                          : "\"" + Show(name) + "\" not restored: ") +
                       written.message;
    }
    Done(written, folder, size);
}

void TreeRestore::Revise(const EntryOutcome& done, const std::string& shown, Kind kind, const std::string& message) {
    EntryOutcome out = done;
    if (kind == Kind::Done) {
        out.facts.timeRestored = false;
        out.warnings.push_back("\"" + shown + "\" restored, but " + message);
    } else {
        --(done.kind == Kind::Partial ? m_counts.partial : m_counts.restored);
        ++m_counts.failed;
        out.kind = kind;
        out.message = message;
        out.text = "\"" + shown + "\" not restored: " + message;
    }
    m_observer.EntryRevised(out);
}

// Gives the staged folder its name. If something took the name meanwhile, nothing is replaced or
// merged: the folder goes, and what was restored in it counts as failed.
bool TreeRestore::Publish(FolderCtx& folder) {
    Staging& s = *folder.staging;
    folder.dir = Fd();
    std::string why;
    const Kind published = s.folder.Publish(why);
    if (published == Kind::Done) return true;
    m_counts.restored -= s.restored;
    m_counts.failed += s.restored + 1;
    std::string removed;
    if (s.restored == 1) removed = "; the entry restored in it was removed";
    if (s.restored > 1) removed = "; the " + std::to_string(s.restored) + " entries restored in it were removed";
    EntryOutcome out;
    out.kind = published == Kind::Exists ? Kind::SameName : Kind::CannotCreate;
    out.path = s.path;
    out.message = why;
    out.text = "folder \"" + s.name + "\" not restored: " + why + removed;
    // Where it would have been: what was restored below it is gone with it.
    out.facts.disk = folder.disk;
    out.folder = folder.disk;
    m_observer.FolderFailed(out);
    m_claims.Forget(folder.disk);
    return false;
}

// The run stopped inside a folder it made under its own name: the folder goes with what this run
// put in it, and what was restored in it no longer counts.
void TreeRestore::Withdraw(FolderCtx& folder) {
    Track& t = *folder.track;
    folder.dir = Fd();
    if (!RemoveTree(t.parentDir, t.name)) return;
    m_counts.restored -= t.restored;
    EntryOutcome out;
    out.kind = Kind::Cancelled;
    out.path = t.path;
    out.message = "the run was stopped before the folder was complete";
    out.text = "folder \"" + t.name + "\" removed: " + out.message;
    out.facts.disk = folder.disk;
    out.folder = folder.disk;
    m_observer.FolderFailed(out);
    m_claims.Forget(folder.disk);
}

void RestoreFolder(int dirfd, IStorage* top, const std::u16string& topName, const Policy& policy, IFolderObserver& observer) {
    TreeRestore run(policy, observer);
    TreeRestore::FolderCtx base = TreeRestore::Top(dirfd, false);
    TreeRestore::FolderCtx folder;
    const std::string path = policy.printName ? policy.printName(topName) : platform::ToNarrow(topName);
    run.EnterFolder(base, topName, path, folder, true, top);
    // Walked also when it could not be made, so that each entry lost with it is heard of.
    run.Restore(ComPtr<IStorage>::Share(top), path, std::move(folder));
}

}  // namespace restore
