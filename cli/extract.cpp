// `extract FILE [-C DIR] [--overwrite=never|always] [--no-times] [--salvage] [--quiet] [PATH...]`:
// restores backup entries as files, folders as directories, below DIR.
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/util.h"
#include "cli/walk.h"
#include "compound/compound.h"
#include "extract/restore_engine.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace cli {

namespace {

// A new folder written under a hidden name and named when the walk leaves it (also when it
// stops early), so that it appears complete: its files need not be written one by one unnamed.
struct Staging {
    restore::StagedFolder folder;
    std::string path;        // the backup folder, as printed
    std::string name;        // its name, as printed
    uint64_t restored = 0;   // entries restored in it and below it, gone again if it cannot be named
};

struct FolderCtx {
    restore::Fd dir;
    std::string disk;  // where the folder is on disk, relative to DIR ("" for DIR itself)
    bool made = false;  // made by this run: what is in it, this run put there
    std::unique_ptr<Staging> staging;  // this folder is the staged one
    Staging* within = nullptr;         // the staged folder this one is (or lies) in, if any
};

struct Counts {
    uint64_t restored = 0, failed = 0, skipped = 0, salvageable = 0;
};

class Extractor {
public:
    Extractor(std::string file, restore::FileOptions options, bool salvage, Progress& progress)
        : m_file(std::move(file)), m_options(options), m_salvage(salvage), m_progress(progress) {}

    bool Storage(Frame<FolderCtx>& parent, const Element& e, FolderCtx& child) {
        return EnterFolder(parent.ctx, e.name, e.path, child, true);
    }

    void Stream(Frame<FolderCtx>& parent, const Element& e) {
        RestoreEntry(parent.storage.Get(), parent.ctx, e.name, e.path, true, &e);
    }

    void Error(const std::string& path, const std::string& what) {
        cli::Error(m_file, path + ": " + what);
        ++m_counts.failed;
    }
    void Leave(Frame<FolderCtx>& frame) {
        if (frame.ctx.staging) Publish(frame.ctx);
        // With one PATH, a folder once left is never entered again: what it holds need not be
        // remembered, which keeps memory in proportion to the depth, not to the whole backup.
        if (!m_revisits) ForgetBelow(frame.ctx.disk);
    }
    bool Stopped() const { return StopFlag().load(std::memory_order_relaxed); }

    // `walked`: the folder is left through the walk (Leave), so it may be staged.
    bool EnterFolder(FolderCtx& parent, const std::u16string& name, const std::string& path, FolderCtx& child, bool walked) {
        const restore::NameFault fault = restore::CheckName(name);
        if (fault != restore::NameFault::None) {
            Error(path, "folder \"" + Printable(name) + "\" refused: " + restore::DescribeFault(fault));
            return false;
        }
        const std::string narrow = platform::ToNarrow(name);
        const std::string disk = Join(parent.disk, narrow);
        // The same folder again (named by two PATH arguments) is merged into; another folder
        // whose name comes out the same on disk is not.
        const Claim* c = m_claims.Find(disk);
        if (c && (c->path != path || !c->folder)) {
            Error(path, "folder \"" + Printable(name) + "\" not restored: " + Taken(narrow, *c));
            return false;
        }
        std::string why;
        // A folder that is not there yet, outside any staged one, is staged; one that exists is
        // merged into, file by file.
        struct stat st {};
        if (walked && !c && !parent.within && m_canStage && ::fstatat(parent.dir.Get(), narrow.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            auto staging = std::make_unique<Staging>();
            restore::Fd dir;
            switch (staging->folder.Make(parent.dir.Get(), narrow, dir, why)) {
            case restore::StagedFolder::Made::Yes:
                staging->path = path;
                staging->name = Printable(name);
                child.dir = std::move(dir);
                child.disk = disk;
                child.made = true;
                child.within = staging.get();
                child.staging = std::move(staging);
                m_claims.Add(disk, Claim{path, true, true});
                return true;
            case restore::StagedFolder::Made::Failed:
                Error(path, "cannot restore the folder: " + why);
                return false;
            case restore::StagedFolder::Made::Unsupported:
                // No exclusive rename here: made under its name, its files one by one, and the
                // folders that follow are not tried again.
                m_canStage = false;
                break;
            }
        }
        bool made = false;
        restore::Kind kind = restore::Kind::Done;
        int fd = restore::EnterFolder(parent.dir.Get(), name, kind, why, &made);
        if (fd < 0) {
            Error(path, "cannot restore the folder: " + why);
            return false;
        }
        child.dir = restore::Fd(fd);
        child.disk = disk;
        child.made = made || (c && c->made);
        child.within = parent.within;
        m_claims.Add(disk, Claim{path, true, child.made});
        return true;
    }

    // `walking`: the entry was met while restoring a folder (a stream that is no entry is then
    // skipped); otherwise it was asked for by name. `listed`: the element as the walk listed it,
    // opened through its entry.
    void RestoreEntry(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path, bool walking,
                      const Element* listed = nullptr) {
        if (Stopped()) return;
        OpenedEntry o = listed ? OpenEntry(*listed) : OpenEntry(storage, element);
        restore::Policy policy;
        policy.file = m_options;
        // For the manifest: what became of the element, and the digest of the bytes written.
        ManifestRecord record;
        platform::Sha256 sha;
        if (m_manifest) {
            record.path = path;
            record.element = element;
            policy.file.observe = [&sha](const uint8_t* p, std::size_t n) { sha.Update(p, n); };
        }
        // In a folder of this run's own, a name not claimed yet is free.
        policy.file.nameIsFree = folder.made;
        policy.file.inStagedFolder = folder.within != nullptr;
        policy.progress = [this](uint64_t n) { m_progress.AddBytes(n); };
        IStream* entry = o.entry.Get();
        if (!entry && o.timeless && m_salvage) {
            entry = o.timeless.Get();
            policy.file.setTimes = false;
        }
        if (m_manifest && entry) {
            record.isEntry = true;
            record.name = o.name;
            record.size = o.stat.cbSize.QuadPart;
            record.filetime = FileTimeToU64(o.stat.mtime);
            record.attributes = o.stat.reserved;
        } else if (m_manifest && o.stream) {
            STATSTG st{};
            if (SUCCEEDED(o.stream->Stat(&st, STATFLAG_NONAME))) record.size = st.cbSize.QuadPart;
        }
        if (!entry) {
            if (m_manifest) Record(record, walking && SUCCEEDED(o.openResult) ? "skipped" : "failed", o.why);
            if (walking && SUCCEEDED(o.openResult)) {
                if (!m_quiet) cli::Error(m_file, path + ": skipped, not a backup entry: " + o.why);
                ++m_counts.skipped;
                if (o.timeless) ++m_counts.salvageable;
            } else if (!walking && o.openResult == STG_E_FILENOTFOUND) {
                Error(path, "no such folder or entry in the backup");
            } else {
                Error(path, o.why + (o.timeless ? " (--salvage restores it without its time)" : ""));
            }
            m_progress.EntryDone();
            return;
        }
        const restore::NameFault fault = restore::CheckName(o.name);
        const std::string narrow = platform::ToNarrow(o.name);
        const std::string disk = Join(folder.disk, narrow);
        const Claim* claim = fault == restore::NameFault::None ? m_claims.Find(disk) : nullptr;
        if (fault != restore::NameFault::None) {
            Error(path, "entry name \"" + Printable(o.name) + "\" refused: " + restore::DescribeFault(fault));
            if (m_manifest) Record(record, "failed", std::string("the name is refused: ") + restore::DescribeFault(fault));
        } else if (claim && claim->path == path && !claim->folder) {
            // Named twice on the command line: restored once.
        } else if (claim) {
            Error(path, "\"" + Printable(o.name) + "\" not restored: " + Taken(narrow, *claim));
            if (m_manifest) Record(record, "failed", Taken(narrow, *claim));
        } else {
            const restore::EntryOutcome out = restore::RestoreEntry(folder.dir.Get(), entry, policy, &o.name, &o.stat);
            if (m_manifest && out.kind != restore::Kind::Cancelled) {
                record.file = disk;
                if (out.kind == restore::Kind::Done) {
                    record.sha256 = sha.HexDigest();
                    record.timeRestored = policy.file.setTimes && out.warning.empty();
                }
                Record(record, out.kind == restore::Kind::Done ? "restored" : out.result == restore::Result::Exists ? "exists" : "failed",
                       out.message);
            }
            if (out.kind == restore::Kind::Done) {
                m_claims.Add(disk, Claim{path, false, false});
                ++m_counts.restored;
                if (folder.within) ++folder.within->restored;
                if (entry == o.timeless.Get()) Warn(path, "\"" + Printable(o.name) + "\" restored without its time: " + o.why);
                if (!out.warning.empty()) Warn(path, "\"" + Printable(o.name) + "\" restored, but " + out.warning);
            } else if (out.kind != restore::Kind::Cancelled) {
                Error(path, "\"" + Printable(o.name) + "\" not restored: " + out.message);
            }
        }
        m_progress.EntryDone();
    }

    void SetQuiet(bool q) { m_quiet = q; }
    void SetManifest(ManifestWriter* m) { m_manifest = m; }
    // Several PATH arguments may lead into the same folder again.
    void SetRevisits(bool r) { m_revisits = r; }
    const Counts& GetCounts() const { return m_counts; }

private:
    using Claim = restore::NameClaims::Claim;
    static std::string Join(const std::string& folder, const std::string& name) { return restore::NameClaims::Join(folder, name); }
    static std::string Taken(const std::string& narrow, const Claim& c) {
        return std::string("it has the same name on disk, \"") + narrow + "\", as the " + (c.folder ? "folder" : "entry") + " \"" +
               c.path + "\", restored in this run";
    }
    void ForgetBelow(const std::string& disk) { m_claims.ForgetBelow(disk); }

    // Gives the staged folder its name. If something took the name meanwhile, nothing is
    // replaced or merged: the folder goes, and what was restored in it counts as failed.
    void Publish(FolderCtx& folder) {
        Staging& s = *folder.staging;
        folder.dir = restore::Fd();
        std::string why;
        if (s.folder.Publish(why) == restore::Result::Done) return;
        m_counts.restored -= s.restored;
        m_counts.failed += s.restored;
        m_progress.Finish();
        std::string removed;
        if (s.restored == 1) removed = "; the entry restored in it was removed";
        if (s.restored > 1) removed = "; the " + std::to_string(s.restored) + " entries restored in it were removed";
        Error(s.path, "folder \"" + s.name + "\" not restored: " + why + removed);
        m_claims.Forget(folder.disk);
    }
    void Record(ManifestRecord& r, const char* outcome, const std::string& message) {
        r.outcome = outcome;
        r.message = r.outcome == "restored" ? std::string() : message;
        if (r.outcome != "restored") r.file.clear();
        m_manifest->Write(r);
    }
    void Warn(const std::string& path, const std::string& what) {
        m_progress.Finish();
        cli::Error(m_file, path + ": warning: " + what);
    }

    std::string m_file;
    restore::FileOptions m_options;
    bool m_salvage;
    Progress& m_progress;
    Counts m_counts;
    bool m_quiet = false;
    bool m_revisits = false;
    ManifestWriter* m_manifest = nullptr;
    bool m_canStage = true;  // false once the target's file system refused an exclusive rename
    // Every file and folder this run has restored, by its path below DIR: no later element may
    // replace a file of this run or merge into a folder of another element. (With one PATH, what
    // lies in folders the walk has left is forgotten.)
    restore::NameClaims m_claims;
};

}  // namespace

int Extract(const ExtractArgs& args) {
    const std::string& file = args.file;
    restore::FileOptions options;
    options.overwrite = args.overwrite ? restore::Overwrite::Always : restore::Overwrite::Never;
    options.setTimes = !args.noTimes;
    options.cancel = &StopFlag();
    const bool quiet = args.quiet;
    CatchStopSignals();

    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    if (SUCCEEDED(cfb::GetFileIdentity(root.Get(), options.source.dev, options.source.ino))) options.source.known = true;
    std::string why;
    ManifestWriter manifest;
    if (!args.manifest.empty() && !manifest.Open(args.manifest, why)) {
        Error(args.manifest, why);
        return kFailed;
    }
    bool targetMade = false;
    restore::Fd target(restore::OpenOrMakeDirectory(args.dir, why, &targetMade));
    if (target.Get() < 0) {
        Error(args.dir, why);
        return kFailed;
    }
    std::vector<std::string> paths = args.paths;
    if (paths.empty()) paths.push_back("");

    const bool showProgress = Progress::Wanted(quiet);
    Tally tally;
    if (showProgress) {
        // Entries named one by one are not counted; the folders are where the time goes.
        for (const std::string& p : paths) {
            const auto parts = BackupPath(p);
            if (ComPtr<IStorage> folder = FindFolder(root, parts, parts.size())) Walk(folder, std::string(), 0, tally);
        }
    }
    Progress progress(showProgress, tally.bytes, tally.entries);
    Extractor x(file, options, args.salvage, progress);
    x.SetQuiet(quiet);
    if (!args.manifest.empty()) x.SetManifest(&manifest);
    x.SetRevisits(paths.size() > 1);

    for (const std::string& p : paths) {
        if (x.Stopped()) break;
        bool wantFolder = false;  // a "/" at the end
        const auto parts = BackupPath(p, &wantFolder);
        FolderCtx top;
        top.dir = restore::Fd(::dup(target.Get()));
        top.made = targetMade;
        if (parts.empty()) {
            Walk(root, std::string(), std::move(top), x);
            continue;
        }
        // Recreate the folders on the way, each name checked like any other.
        ComPtr<IStorage> cur = root;
        FolderCtx ctx = std::move(top);
        bool ok = true;
        for (std::size_t i = 0; i + 1 < parts.size() && ok; ++i) {
            ComPtr<IStorage> sub;
            HRESULT hr = OpenChildStorage(cur.Get(), parts[i], sub);
            FolderCtx child;
            if (FAILED(hr)) {
                x.Error(PrintablePath(parts, i + 1), OpenFailure(cur.Get(), parts[i], true, hr));
                ok = false;
            } else if (!x.EnterFolder(ctx, parts[i], PrintablePath(parts, i + 1), child, false)) {
                ok = false;
            } else {
                cur = std::move(sub);
                ctx = std::move(child);
            }
        }
        if (!ok) continue;
        const std::string shown = PrintablePath(parts, parts.size());
        ComPtr<IStorage> folder;
        HRESULT hr = OpenChildStorage(cur.Get(), parts.back(), folder);
        if (SUCCEEDED(hr)) {
            FolderCtx child;
            if (x.EnterFolder(ctx, parts.back(), shown, child, true)) Walk(folder, shown, std::move(child), x);
            continue;
        }
        if (wantFolder) {
            x.Error(shown, OpenFailure(cur.Get(), parts.back(), true, hr));
            continue;
        }
        x.RestoreEntry(cur.Get(), ctx, parts.back(), shown, false);
    }
    progress.Finish();
    const bool manifestWritten = manifest.Close(why);
    if (!manifestWritten) Error(args.manifest, why);
    const Counts& c = x.GetCounts();
    const int signo = StopSignal();
    if (signo) Error(file, "interrupted by " + SignalName(signo));
    if (!quiet)
        std::printf("%llu restored, %llu failed, %llu skipped\n", static_cast<unsigned long long>(c.restored),
                    static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.skipped));
    std::fflush(stdout);
    if (signo) return 128 + signo;
    if (c.skipped) {
        std::string line = std::to_string(c.skipped) + (c.skipped == 1 ? " stream was" : " streams were") +
                           " not restored: not backup entries";
        if (c.salvageable)
            line += "; --salvage restores the " + std::to_string(c.salvageable) + " whose only fault is the time";
        Error(file, line);
    }
    return c.failed || c.skipped || !manifestWritten ? kFailed : kOk;
}

}  // namespace cli
