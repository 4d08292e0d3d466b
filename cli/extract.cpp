// `extract FILE [-C DIR] [--overwrite=never|skip|rename|newer|always] [--no-times] [--salvage]
//  [--orphans] [-q] [-v] [--dry-run] [--include P] [--exclude P] [--manifest F] [--jobs N] [PATH...]`:
// restores backup entries as files, folders as directories, below DIR.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <new>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/options.h"
#include "cli/patterns.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/util.h"
#include "cli/follow_path.h"
#include "compound/compound.h"
#include "extract/entry_restore.h"
#include "extract/folder_walk.h"
#include "platform/text.h"

namespace cli {

namespace {

// What the run says: each failure on standard error, with the backup file and the element.
class Reporter final : public restore::IFolderObserver {
public:
    Reporter(std::string file, bool quiet, Progress& progress) : m_file(std::move(file)), m_quiet(quiet), m_progress(progress) {}
    // A line on standard output for each file written (or, in a dry run, that would be).
    void ListFiles() { m_list = true; }

    void FolderFailed(const restore::EntryOutcome& out) override {
        // A folder removed again after a part of the run: the progress line ends first.
        if (!out.text.empty() && out.text.find("removed") != std::string::npos) m_progress.Finish();
        Error(out.path, out.text);
        if (!m_manifest) return;
        const char* outcome = out.kind == restore::Kind::Cancelled ? "cancelled" : "failed";
        RecordFailure(out.path, outcome, out.text);
        // Gone again after a part of the run: the files restored below it are gone with it.
        if (!out.facts.disk.empty()) m_writer->Revise(out.facts.disk, outcome, out.text);
    }
    void EntryDone(const restore::EntryOutcome& out, uint64_t) override {
        if (m_manifest) Record(out);
        switch (out.kind) {
        case restore::Kind::Done:
            if (m_list) {
                m_progress.Finish();
                std::string line = out.path;
                if (out.facts.renamed) line += "  (written as " + out.facts.disk + ")";
                std::puts(line.c_str());
            }
            for (const std::string& w : out.warnings) {
                m_progress.Finish();
                Error(out.path, "warning: " + w);
            }
            break;
        case restore::Kind::Partial:
            m_progress.Finish();
            Error(out.path, out.text);
            for (const std::string& w : out.warnings) Error(out.path, "warning: " + w);
            break;
        case restore::Kind::NotEntry:
            if (!m_quiet) Error(out.path, out.text);
            break;
        case restore::Kind::Cancelled:
        case restore::Kind::Repeated:
        case restore::Kind::Kept:  // left as asked
        case restore::Kind::NoFolder: break;  // said once, for the folder
        default: Error(out.path, out.text); break;
        }
        m_progress.EntryDone();
    }
    // A replaced file that was named over its old one after all failed (or lost its time).
    void EntryRevised(const restore::EntryOutcome& out) override {
        m_progress.Finish();
        if (out.kind == restore::Kind::Done) {
            for (const std::string& w : out.warnings) Error(out.path, "warning: " + w);
            return;
        }
        Error(out.path, out.text);
        if (m_manifest) m_writer->Revise(out.facts.disk, "failed", out.message, false);
    }
    // A folder on disk as the walk leaves it is in the manifest too, so that verify finds an
    // empty one, and misses one that is gone.
    void FolderDone(const restore::EntryOutcome& out) override {
        if (!m_manifest) return;
        ManifestRecord r;
        r.path = out.path;
        r.folder = true;
        r.file = out.facts.disk;
        r.outcome = "restored";
        m_manifest->ElementDone(std::move(r), false);
    }
    void Problem(const std::string& path, const std::string& what) override {
        Error(path, what);
        // A folder that could not be listed or entered (nested too deep) is in the manifest too:
        // what it held was not restored.
        if (m_manifest) RecordFailure(path, "failed", what);
    }

    // Each element handled goes to the manifest too, with the digest of the bytes written for it,
    // taken by `hasher` beside the copy (`policy` is given it as the copy's observer).
    void KeepManifest(ManifestHasher* hasher, ManifestWriter* writer, restore::Policy& policy) {
        m_manifest = hasher;
        m_writer = writer;
        policy.file.observe = hasher;
        // The files written on the restore's pool are hashed there, each by its thread.
        policy.digestOnPool = true;
    }

private:
    void Record(const restore::EntryOutcome& out) {
        // Every entry ends here, so the digest starts afresh for the next one.
        const char* outcome = nullptr;
        switch (out.kind) {
        case restore::Kind::Done: outcome = "restored"; break;
        case restore::Kind::Partial: outcome = "partial"; break;
        case restore::Kind::NotEntry:
        case restore::Kind::Kept: outcome = "skipped"; break;
        case restore::Kind::Cancelled:
        case restore::Kind::Repeated: m_manifest->ElementDone(std::nullopt, false); return;
        default: outcome = out.kind == restore::Kind::Exists ? "exists" : "failed"; break;
        }
        const bool partial = out.kind == restore::Kind::Partial;
        const bool restored = out.kind == restore::Kind::Done || partial;
        std::optional<ManifestRecord> r;
        try {
            r.emplace();
            r->path = out.path;
            r->element = out.facts.element;
            r->name = out.facts.name;
            r->isEntry = out.facts.isEntry;
            r->size = out.facts.size;
            r->filetime = out.facts.filetime;
            r->attributes = out.facts.attributes;
            r->outcome = outcome;
            if (restored) {
                r->file = out.facts.disk;
                r->timeRestored = out.facts.timeRestored;
                // A partial file's size and digest are those of the bytes it holds.
                r->size = out.facts.written;
                if (partial) r->message = out.message;
            } else {
                r->message = out.kind == restore::Kind::NameRefused ? "the name is refused: " + out.message : out.message;
            }
        } catch (const std::bad_alloc&) {
            // The run goes on; the manifest, which lacks this record, is not named at the end.
            m_manifest->Fail("out of memory");
            r.reset();
        }
        // A digest taken where the file was written comes with it; the hasher takes the others
        // from the bytes it saw.
        const bool given = restored && r.has_value() && !out.facts.sha256.empty();
        if (given) r->sha256 = out.facts.sha256;
        // (One the pool could not take leaves the manifest incomplete, as memory that runs out does.)
        if (restored && out.facts.digestLost) m_manifest->Fail("the digest of \"" + out.path + "\" could not be taken");
        const bool digest = restored && r.has_value() && !given && !out.facts.digestLost;
        m_manifest->ElementDone(std::move(r), digest);
    }

    // The record of a folder, or of a fault of the backup, that kept elements from being restored.
    void RecordFailure(const std::string& path, const char* outcome, const std::string& why) {
        ManifestRecord r;
        r.path = path;
        r.outcome = outcome;
        r.message = why;
        m_manifest->ElementDone(std::move(r), false);
    }

    void Error(const std::string& path, const std::string& what) { cli::Error(m_file, path + ": " + what); }

    std::string m_file;
    bool m_quiet;
    bool m_list = false;
    Progress& m_progress;
    ManifestHasher* m_manifest = nullptr;
    ManifestWriter* m_writer = nullptr;
};

// What extract's options ask of the restore: how files are written (never over the backup
// itself), how names and failures are put, and what becomes of streams that are no entries.
restore::Policy PolicyFor(const ExtractArgs& args, IStorage* root, Progress& progress) {
    restore::Policy policy;
    // The values in the order of the engine's modes.
    const restore::Overwrite modes[] = {restore::Overwrite::Never, restore::Overwrite::Skip, restore::Overwrite::Rename,
                                        restore::Overwrite::Newer, restore::Overwrite::Always};
    static_assert(std::size(modes) == std::size(kOverwriteModes));
    for (std::size_t i = 0; i < std::size(modes); ++i)
        if (args.overwrite == kOverwriteModes[i]) policy.file.overwrite = modes[i];
    policy.file.dryRun = args.dryRun;
    policy.file.setTimes = !args.noTimes;
    policy.file.cancel = &StopFlag();
    restore::IdentifyBackup(root, policy.file.source);
    policy.progress = [&progress](uint64_t n) { progress.AddBytes(n); };
    policy.zeroUnits = restore::ZeroUnits::Refuse;
    policy.printName = [](std::u16string_view name) { return Printable(name); };
    policy.describe = [](HRESULT hr) { return cli::Describe(hr); };
    policy.openFailure = [](IStorage* parent, const std::u16string& name, bool folder, HRESULT hr) {
        return OpenFailure(parent, name, folder, hr);
    };
    policy.salvage = args.salvage;
    policy.threads = args.jobs ? args.jobs : restore::DefaultThreads();
    return policy;
}

// The entries and bytes below the folders the PATHs name, and of the entries they name one by one
// (as patterns and filters give them), for the progress line.
storage::Tally Planned(const ComPtr<IStorage>& root, const std::vector<std::string>& paths) {
    storage::Tally tally;
    for (const std::string& p : paths) {
        const auto parts = BackupPath(p);
        if (ComPtr<IStorage> folder = FindFolder(root, parts, parts.size())) {
            WalkPrinted(folder, std::string(), 0, tally);
            continue;
        }
        ComPtr<IStorage> parent = parts.empty() ? nullptr : FindFolder(root, parts, parts.size() - 1);
        ComPtr<IStream> stream;
        STATSTG st{};
        if (parent && SUCCEEDED(OpenChildStream(parent.Get(), parts.back(), stream)) && SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) {
            tally.bytes += st.cbSize.QuadPart;
            ++tally.entries;
        }
    }
    return tally;
}

// The summary line (on `summary`) and the exit status of a run: 0 only when everything asked for
// was restored.
int Conclude(const std::string& file, const restore::RestoreCounts& c, bool quiet, bool manifestWritten, std::FILE* summary,
             bool dryRun = false) {
    const int signo = StopSignal();
    if (signo) Error(file, "interrupted by " + SignalName(signo));
    // Existing files left as asked are skipped too, and no failure. Entries restored in part are
    // counted apart; only a salvage makes them.
    const std::string partial = c.partial ? std::to_string(c.partial) + " partial, " : std::string();
    if (!quiet)
        std::fprintf(summary, "%llu restored, %s%llu failed, %llu skipped%s\n", static_cast<unsigned long long>(c.restored),
                     partial.c_str(), static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.skipped + c.kept),
                     dryRun ? " (a dry run: nothing was written)" : "");
    std::fflush(stdout);
    if (signo) return 128 + signo;
    if (c.skipped) {
        std::string line = std::to_string(c.skipped) + (c.skipped == 1 ? " stream was" : " streams were") +
                           " not restored: not backup entries";
        if (c.salvageable)
            line += "; --salvage restores the " + std::to_string(c.salvageable) + " whose only fault is the time";
        Error(file, line);
    }
    return c.failed || c.partial || c.skipped || !manifestWritten ? kFailed : kOk;
}

}  // namespace

int Extract(const ExtractArgs& args) {
    const std::string& file = args.file;
    const bool quiet = args.quiet;
    CatchStopSignals();

    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    std::string why;
    // The manifest first: when it cannot be written, nothing is made, DIR neither.
    ManifestWriter manifest;
    const std::string manifestName = args.manifest == "-" ? "standard output" : args.manifest;
    if (!args.manifest.empty()) {
        restore::BackupFile backup;
        restore::IdentifyBackup(root.Get(), backup);
        switch (manifest.Open(args.manifest, backup, &StopFlag(), why)) {
        case ManifestWriter::Opened::Yes: break;
        case ManifestWriter::Opened::Failed: Error(manifestName, why); return kFailed;
        case ManifestWriter::Opened::Interrupted: return Conclude(file, {}, quiet, false, stdout);
        }
    }
    // Standard output holds the manifest alone.
    std::FILE* const summary = manifest.ToStandardOutput() ? stderr : stdout;
    // Patterns and filters are settled first: what matches nothing makes nothing, DIR neither.
    const Selection selection = Resolve(file, root, args.paths, Filters{args.include, args.exclude});
    if (selection.Nothing()) {
        if (!selection.unmatched) Error(file, "nothing in the backup passes --include and --exclude");
        if (!quiet) std::fprintf(summary, "0 restored, 0 failed, 0 skipped\n");
        return kFailed;
    }
    const std::vector<std::string>& paths = selection.paths;
    bool targetMade = false;
    platform::Fd target;
    if (args.dryRun) {
        // Nothing is made: DIR is looked into when it is there, and would be new when it is not.
        target = platform::Fd(::open(args.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (target.Get() < 0 && errno != ENOENT) {
            Error(args.dir, restore::Errno("cannot open the target folder", errno));
            return kFailed;
        }
        targetMade = target.Get() < 0;
    } else {
        target = platform::Fd(restore::OpenOrMakeDirectory(args.dir, why, &targetMade));
        if (target.Get() < 0) {
            Error(args.dir, why);
            return kFailed;
        }
    }

    const bool showProgress = Progress::Wanted(quiet) && !args.dryRun;
    const storage::Tally tally = showProgress ? Planned(root, paths) : storage::Tally{};
    Progress progress(showProgress, tally.bytes, tally.entries);
    restore::Policy policy = PolicyFor(args, root.Get(), progress);
    Reporter reporter(file, quiet, progress);
    if (args.verbose || args.dryRun) reporter.ListFiles();
    std::optional<ManifestHasher> hasher;
    if (!args.manifest.empty()) {
        hasher.emplace(manifest, args.jobs);
        reporter.KeepManifest(&*hasher, &manifest, policy);
    }
    restore::TreeRestore x(policy, reporter);
    x.SetRevisits(paths.size() > 1);
    // The folder of the entries no folder lists is named after everything else: not by a name
    // restored at the top in this run.
    if (args.orphans) x.KeepTopNames("lost+found");

    using Ctx = restore::TreeRestore::FolderCtx;
    struct Steps {
        restore::TreeRestore& x;
        bool Enter(Ctx& parent, const std::u16string& name, const std::string& path, Ctx& child, IStorage* folder, bool last) {
            // Recreated like any other folder, its name checked the same way; the folder a PATH
            // names is walked also when it could not be made, so that each entry lost with it counts.
            return x.EnterFolder(parent, name, path, child, last, folder) || last;
        }
        void Walk(ComPtr<IStorage> folder, const std::string& path, Ctx ctx) { x.Restore(std::move(folder), path, std::move(ctx)); }
        void Entry(IStorage* parent, Ctx& ctx, const std::u16string& name, const std::string& path) {
            x.RestoreNamed(parent, ctx, name, path);
        }
        void Failure(const std::string& path, const std::string& what) { x.Problem(path, what); }
    } steps{x};
    for (const std::string& p : paths) {
        if (x.Stopped()) break;
        FollowPath(root, p, restore::TreeRestore::Top(target.Get(), targetMade), steps);
    }
    if (args.orphans && !x.Stopped()) {
        restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(target.Get(), targetMade);
        x.RestoreOrphans(root.Get(), top);
    }
    // The replaced files that wait for their batch are named now, also after an interrupt: they
    // are complete.
    x.Finish();
    progress.Finish();
    if (hasher) hasher->Finish();
    const bool manifestWritten = manifest.Close(why);
    if (!manifestWritten) Error(manifestName, why);
    const int status = Conclude(file, x.GetCounts(), quiet, manifestWritten, summary, args.dryRun);
    return status == kOk && selection.unmatched ? kFailed : status;
}

}  // namespace cli
