#include "extract/folder_walk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "compound/compound.h"
#include "extract/naming_ways.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace restore {

std::string PolicyNaming::Name(std::u16string_view name) const {
    return policy && policy->printName ? policy->printName(name) : platform::ToNarrow(name);
}

std::string PolicyNaming::Describe(HRESULT hr) const {
    return policy && policy->describe ? policy->describe(hr) : std::string(StatusText(hr));
}

namespace {

// Descriptors left to the walk and the program beside the pool's (open folders down the walk's
// depth, the backup, standard streams, a manifest), and the most folders kept open for files
// still on their way.
constexpr std::size_t kOwnDescriptors = 16;
constexpr std::size_t kMostKept = 128;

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

// An entry judged and on its way to a file: written by the walking thread, or by one of the
// pool's while the walk goes on, then handed back on the walking thread in turn.
struct TreeRestore::Job {
    TreeRestore* run = nullptr;
    OpenedEntry opened;  // holds the entry and its stream until it is handed back
    IStream* entry = nullptr;
    bool timeless = false;
    bool pooled = false;
    bool digest = false;   // hashed as it is written (Policy::digestOnPool)
    bool dropped = false;  // the run stopped before a thread took it: nothing written, nothing said
    int dir = -1;          // the folder, open until the job is handed back
    std::u16string name;
    std::string narrow, disk, folderDisk;
    uint32_t entryNo = NameClaims::kNoEntry;
    uint64_t size = 0;
    STATSTG st{};
    FileOptions file;
    std::shared_ptr<EntryOutcome> done;  // for a replacement named later, with a batch
    EntryOutcome out;      // the element's path and facts
    EntryOutcome written;  // what the write gave
    std::string sha256;    // of the bytes written, when `digest`
    Where where;
};

namespace {

// Hashes the bytes of one file as the copy writes them, through the writing thread's buffer.
class Digest final : public ICopyObserver {
public:
    std::span<uint8_t> Room(std::size_t most) override {
        const std::span<uint8_t> buffer = CopyBuffer();
        m_room = buffer.first(std::min({most, buffer.size(), kPiece}));
        return m_room;
    }
    void Wrote(std::size_t n) override { m_sha.Update(m_room.data(), n); }
    std::string Hex() { return m_sha.HexDigest(); }

private:
    // Pieces that stay in the processor's cache between the read, the write and the digest.
    static constexpr std::size_t kPiece = 128 << 10;
    platform::Sha256 m_sha;
    std::span<uint8_t> m_room;
};

}  // namespace

TreeRestore::TreeRestore(const Policy& policy, IFolderObserver& observer) : m_policy(policy), m_naming{&policy}, m_observer(observer) {
    // The renames of a batch of replaced files count as a copy step for the program's display.
    if (m_policy.progress) m_replacing.Between([this] { m_policy.progress(0); });
    const FileOptions& f = m_policy.file;
    // Files go to a pool where the name each gets is settled before it is written: not where it
    // is chosen as the file is named (Rename), nor where nothing is written; where a copy's
    // observer sees the bytes, only when the pool's files may be hashed on their threads.
    if (m_policy.threads < 2 || f.dryRun || f.overwrite == Overwrite::Rename || (f.observe && !m_policy.digestOnPool)) return;
    // Each thread holds a file and a pipe open, and the files on their way hold their folders:
    // within what the limit on descriptors leaves, with room for the walk's own.
    const std::size_t spare = platform::SpareDescriptors();
    const std::size_t room = spare > kOwnDescriptors ? spare - kOwnDescriptors : 0;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(m_policy.threads, room / 8));
    if (threads < 2) return;
    m_mostKept = std::min<std::size_t>(kMostKept, room / 4);
    m_poolPolicy = m_policy;
    m_poolPolicy.confirmOverwrite = nullptr;
    m_poolPolicy.progress = [this](uint64_t n) { m_poolBytes.fetch_add(n, std::memory_order_relaxed); };
    m_pool = std::make_unique<platform::InOrderPool>(threads);
    if (m_pool->Threads() == 0) m_pool.reset();
    if (m_pool) m_pool->SetTick([this] { ReportPoolBytes(true); });
}
TreeRestore::~TreeRestore() { Finish(); }

void TreeRestore::Finish() {
    DeliverAll();
    m_replacing.Commit();
}

void TreeRestore::DeliverAll() {
    if (!m_pool) return;
    m_pool->DeliverAll();
    ReportPoolBytes(false);
}

void TreeRestore::ReportPoolBytes(bool always) {
    if (!m_policy.progress) return;
    const uint64_t n = m_poolBytes.exchange(0, std::memory_order_relaxed);
    if (n || always) m_policy.progress(n);
}

void TreeRestore::KeepOpen(Fd dir) {
    if (!m_pool || dir.Get() < 0) return;
    while (m_kept >= m_mostKept && !m_pool->Idle()) m_pool->DeliverUpTo(m_pool->Delivered() + 1);
    if (m_pool->Idle()) return;
    ++m_kept;
    InOrder([this, held = std::make_shared<Fd>(std::move(dir))] {
        (void)held;
        --m_kept;
    });
}

void TreeRestore::InOrder(std::function<void()> tell) {
    if (m_pool) m_pool->Add(nullptr, std::move(tell));
    else tell();
}

const NameClaims::Claim* TreeRestore::Claimed(FolderCtx& folder, const std::string& disk) {
    for (;;) {
        const NameClaims::Claim* c = m_claims.Find(disk);
        if (!c) c = Folded(folder, disk);
        if (!c || !c->pending || !m_pool || c->pending <= m_pool->Delivered()) return c;
        // A file of this name on its way: whether it takes the name is known once it is back.
        m_pool->DeliverUpTo(c->pending);
    }
}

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
    // A failure is heard of at once, after what came before it: a program that stops the run on
    // hearing of it stops it there.
    DeliverAll();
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
    DeliverAll();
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
    const NameClaims::Claim* c = Claimed(parent, disk);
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
    // A folder named (or removed) now holds every file it is to hold: those on their way first.
    if (ctx.staging || ctx.track) DeliverAll();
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
        InOrder([this, out = std::move(out)] { m_observer.FolderDone(out); });
    }
    // A folder that could not be made counts by the entries lost with it, if it held any.
    if (ctx.failedTop && *ctx.lost > 0) --m_counts.failed;
    // Without revisits, a folder once left is never entered again: what it holds need not be
    // remembered, which keeps memory in proportion to the depth, not to the whole backup.
    if (!m_revisits && !ctx.failed) m_claims.ForgetBelow(ctx.disk);
    // The files of the folder still on their way keep it open until they are handed back.
    KeepOpen(std::move(ctx.dir));
}

void TreeRestore::Restore(ComPtr<IStorage> storage, const std::string& path, FolderCtx folder) {
    // Only here may files go to the pool: every folder the walk enters it also leaves.
    m_walking = true;
    storage::Walk(std::move(storage), path, std::move(folder), *this, m_naming);
    m_walking = false;
    // A walk's replaced files are named by its end, so that what it says is what is on disk.
    Finish();
}

void TreeRestore::RestoreNamed(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path) {
    RestoreEntry(storage, folder, element, path, false);
}

void TreeRestore::Done(EntryOutcome& out, FolderCtx& folder, uint64_t size) {
    out.folder = folder.disk;
    const Where where = WhereOf(folder);
    // Only an entry passed over waits for the files on their way before it; a failure is heard of
    // at once, after them, so that a program that stops the run on hearing of it stops it there.
    const bool passedOver = out.kind == Kind::NotEntry || out.kind == Kind::Repeated;
    if (!m_pool || m_pool->Idle() || !passedOver) {
        DeliverAll();
        Report(out, where, size);
        return;
    }
    // Heard of in turn, unless the run was stopped meanwhile: it would not have got this far.
    m_pool->Add(nullptr, [this, out = std::move(out), where, size]() mutable {
        if (!Stopped()) Report(out, where, size);
    });
}

void TreeRestore::Report(EntryOutcome& out, const Where& where, uint64_t size) {
    switch (out.kind) {
    case Kind::Done:
        ++m_counts.restored;
        if (where.within) ++where.within->restored;
        if (where.track) ++where.track->restored;
        break;
    case Kind::Partial: ++m_counts.partial; break;
    case Kind::NotEntry:
        ++m_counts.skipped;
        if (out.salvageable) ++m_counts.salvageable;
        break;
    case Kind::Kept: ++m_counts.kept; break;
    case Kind::NoFolder:
        ++m_counts.failed;
        if (where.lost) ++*where.lost;
        break;
    case Kind::Cancelled:
    case Kind::Repeated: break;
    default: ++m_counts.failed; break;
    }
    m_observer.EntryDone(out, size);
    if (where.keep) *where.keep = out;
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
    const std::string disk = NameClaims::Join(folder.disk, narrow);
    const NameClaims::Claim* claim = Claimed(folder, disk);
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
    auto job = std::make_shared<Job>();
    Job& j = *job;
    FileOptions& file = j.file;
    file = m_policy.file;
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
    if (!folder.made && (file.overwrite == Overwrite::Always || m_policy.confirmOverwrite)) {
        j.done = std::make_shared<EntryOutcome>();
        EntryOutcome& done = *j.done;
        done.kind = Kind::Done;
        done.path = path;
        done.name = narrow;
        done.folder = folder.disk;
        done.facts = out.facts;
        done.facts.disk = disk;
        file.batch = &m_replacing;
        file.undone = [this, done = j.done, shown = Show(name)](Kind kind, const std::string& message) { Revise(*done, shown, kind, message); };
    }
    // An entry cut short is restored with the bytes that exist (a salvage only: o.missing is 0
    // otherwise), and is partial, not done.
    j.st = o.stat;
    j.st.cbSize.QuadPart = size - o.missing;
    j.entry = entry;
    j.timeless = timeless;
    j.dir = folder.dir.Get();
    j.name = name;
    j.narrow = narrow;
    j.disk = disk;
    j.folderDisk = folder.disk;
    j.entryNo = entryNo;
    j.size = size;
    j.out = std::move(out);
    j.where = WhereOf(folder);
    j.opened = std::move(o);
    // A new file in a folder of the run's own asks nothing and replaces nothing: it may be
    // written while the walk goes on; so may one in a folder that was there, where nothing is
    // asked nor replaced, on a file system that does not fold names (where one that does, what
    // is in the way may be a file of this run's under another spelling, which only the claims
    // tell). Its name is claimed now, for the elements that follow.
    const Overwrite rule = file.overwrite;
    const bool asksNothing = !m_policy.confirmOverwrite && !m_claims.Folding() &&
                             (rule == Overwrite::Never || rule == Overwrite::Skip || rule == Overwrite::Newer);
    if (m_pool && m_walking && (folder.made || asksNothing) && !j.done) {
        j.pooled = true;
        // A manifest's digest is taken by the thread that writes the file.
        j.digest = file.observe != nullptr;
        file.observe = nullptr;
        j.run = this;
        // (The job alone is held: small enough for a function to keep without allocating.)
        const uint64_t number = m_pool->Add([job] { job->run->Write(*job, true); }, [job] { job->run->Written(*job); });
        NameClaims::Claim c{j.out.path, false, false, {}, entryNo};
        c.pending = number;
        m_claims.Add(disk, std::move(c));
        return;
    }
    // Written here, once everything before it is heard of: a question, a failure or a batch's
    // late failure comes in the order of the elements.
    DeliverAll();
    Write(j, false);
    Written(j);
}

void TreeRestore::Write(Job& j, bool pooled) {
    if (pooled && Stopped()) {
        j.dropped = true;
        return;
    }
    try {
        // Without a digest to be had (no libcrypto, no memory for its context) the file is
        // written all the same; the outcome says its digest is lost.
        std::optional<Digest> digest;
        if (j.digest) {
            try {
                j.file.observe = &digest.emplace();
            } catch (const std::exception&) {
                j.file.observe = nullptr;
            }
        }
        j.written = RestoreEntryIn(j.dir, j.entry, pooled ? m_poolPolicy : m_policy, j.name, j.st, j.file, pooled ? nullptr : &m_claims);
        if (digest && (j.written.kind == Kind::Done || j.written.kind == Kind::Partial)) j.sha256 = digest->Hex();
    } catch (const std::bad_alloc&) {
        j.written.kind = Kind::WriteFailed;
        j.written.message = "out of memory";
    }
}

void TreeRestore::Written(Job& j) {
    const NameClaims::Claim* pending = j.pooled ? m_claims.Find(j.disk) : nullptr;
    if (pending && !pending->pending) pending = nullptr;
    // A file the pool did not write once the run was stopped is not heard of: the run would not
    // have got this far. One it wrote is there, and counts.
    const bool made = j.written.kind == Kind::Done || j.written.kind == Kind::Partial;
    if (j.dropped || (j.pooled && !made && Stopped())) {
        if (pending) m_claims.Forget(j.disk);
        return;
    }
    EntryOutcome written = std::move(j.written);
    const uint64_t size = j.size;
    const std::u16string& name = j.name;
    std::string disk = j.disk;
    if (written.kind == Kind::Done && j.opened.missing > 0) {
        written.kind = Kind::Partial;
        written.message = PartialText(size - j.opened.missing, size, j.opened.fileEnds, j.opened.missingWhy);
    }
    if (j.done) {
        // What a late failure takes back: counted as partial or as restored.
        j.done->kind = written.kind;
        j.done->facts.written = j.st.cbSize.QuadPart;
    }
    written.path = j.out.path;
    written.facts = std::move(j.out.facts);
    if (made) {
        // The name it got (another beside an existing file under Rename).
        written.facts.renamed = written.name != j.narrow;
        if (written.facts.renamed) {
            const std::string asked = disk;
            disk = NameClaims::Join(j.folderDisk, written.name);
            m_renamedTo[asked].push_back(disk);
        }
        written.facts.disk = disk;
        written.facts.timeRestored = m_policy.file.setTimes && !j.timeless && written.warning.empty();
        written.facts.written = j.st.cbSize.QuadPart;
        written.facts.sha256 = std::move(j.sha256);
        written.facts.digestLost = j.digest && written.facts.sha256.empty();
        // A file of the pool's was claimed before it was written; once its folder is left, its
        // claim is forgotten, and stays so.
        if (pending) m_claims.Settle(disk, written.identity);
        else if (!j.pooled) m_claims.Add(disk, NameClaims::Claim{written.path, false, false, written.identity, j.entryNo});
        if (j.timeless) written.warnings.push_back("\"" + Show(name) + "\" restored without its time: " + j.opened.why);
        if (!written.warning.empty()) written.warnings.push_back("\"" + Show(name) + "\" restored, but " + written.warning);
    } else if (pending) {
        // Not written: the name is free again.
        m_claims.Forget(j.disk);
    }
    if (written.kind == Kind::Partial) {
        written.text = "\"" + Show(name) + "\" restored in part: " + written.message;
    } else if (!made && written.kind != Kind::Cancelled) {
        written.text = (written.kind == Kind::NameRefused ? "entry name \"" + Show(name) + "\" refused: "
                                                          : "\"" + Show(name) + "\" not restored: ") +
                       written.message;
    }
    written.folder = j.folderDisk;
    Report(written, j.where, size);
    if (j.pooled) ReportPoolBytes(false);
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
