// `extract FILE [-C DIR] [--overwrite=never|always] [--no-times] [--salvage] [--orphans] [--quiet] [PATH...]`:
// restores backup entries as files, folders as directories, below DIR.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "cli/walk.h"
#include "compound/compound.h"
#include "extract/restore_engine.h"
#include "extract/tree_restore.h"
#include "platform/text.h"

namespace cli {

namespace {

// Set by SIGINT or SIGTERM; the restore stops between two copy steps and cleans up.
std::atomic<bool> g_cancel{false};
volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signo) {
    g_signal = signo;
    g_cancel.store(true, std::memory_order_relaxed);
}

void CatchSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns, and the copy looks at the flag
    struct sigaction old {};
    // SIGINT ignored on entry (a background job of a shell) stays ignored.
    if (::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A file size limit is a failure to write, like a full disk, not the end of the program.
    ::signal(SIGXFSZ, SIG_IGN);
}

// What the run says: each failure on standard error, with the backup file and the element.
class Reporter final : public restore::IFolderObserver {
public:
    Reporter(std::string file, bool quiet, Progress& progress) : m_file(std::move(file)), m_quiet(quiet), m_progress(progress) {}

    void FolderFailed(const restore::EntryOutcome& out) override {
        // A folder removed again after a part of the run: the progress line ends first.
        if (!out.text.empty() && out.text.find("removed") != std::string::npos) m_progress.Finish();
        Error(out.path, out.text);
    }
    void EntryDone(const restore::EntryOutcome& out, uint64_t) override {
        switch (out.kind) {
        case restore::Kind::Done:
            for (const std::string& w : out.warnings) {
                m_progress.Finish();
                Error(out.path, "warning: " + w);
            }
            break;
        case restore::Kind::NotEntry:
            if (!m_quiet) Error(out.path, out.text);
            break;
        case restore::Kind::Cancelled:
        case restore::Kind::Repeated:
        case restore::Kind::NoFolder: break;  // said once, for the folder
        default: Error(out.path, out.text); break;
        }
        m_progress.EntryDone();
    }
    void Problem(const std::string& path, const std::string& what) override { Error(path, what); }

private:
    void Error(const std::string& path, const std::string& what) { cli::Error(m_file, path + ": " + what); }

    std::string m_file;
    bool m_quiet;
    Progress& m_progress;
};

}  // namespace

int Extract(const ExtractArgs& args) {
    const std::string& file = args.file;
    restore::FileOptions options;
    options.overwrite = args.overwrite ? restore::Overwrite::Always : restore::Overwrite::Never;
    options.setTimes = !args.noTimes;
    options.cancel = &g_cancel;
    const bool quiet = args.quiet;
    CatchSignals();

    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    if (SUCCEEDED(cfb::GetFileIdentity(root.Get(), options.source.dev, options.source.ino))) options.source.known = true;
    // Reached through another mount, the backup shows another device number: its size, time and
    // first and last bytes tell it then.
    int backupFd = -1;
    if (SUCCEEDED(cfb::GetFileDescriptor(root.Get(), backupFd))) restore::DescribeBackup(backupFd, options.source);
    std::string why;
    bool targetMade = false;
    restore::Fd target(restore::OpenOrMakeDirectory(args.dir, why, &targetMade));
    if (target.Get() < 0) {
        Error(args.dir, why);
        return kFailed;
    }
    std::vector<std::string> paths = args.paths;
    if (paths.empty()) paths.push_back("");

    const bool showProgress = Progress::Wanted(quiet);
    restore::Tally tally;
    if (showProgress) {
        // Entries named one by one are not counted; the folders are where the time goes.
        for (const std::string& p : paths) {
            const auto parts = BackupPath(p);
            if (ComPtr<IStorage> folder = FindFolder(root, parts, parts.size())) cli::Walk(folder, std::string(), 0, tally);
        }
    }
    Progress progress(showProgress, tally.bytes, tally.entries);
    restore::Policy policy;
    policy.file = options;
    policy.progress = [&progress](uint64_t n) { progress.AddBytes(n); };
    policy.zeroUnits = restore::ZeroUnits::Refuse;
    policy.printName = [](std::u16string_view name) { return Printable(name); };
    policy.describe = [](HRESULT hr) { return cli::Describe(hr); };
    policy.openFailure = [](IStorage* parent, const std::u16string& name, bool folder, HRESULT hr) {
        return OpenFailure(parent, name, folder, hr);
    };
    policy.salvage = args.salvage;
    Reporter reporter(file, quiet, progress);
    restore::TreeRestore x(policy, reporter);
    x.SetRevisits(paths.size() > 1);
    // The folder of the entries no folder lists is named after everything else: not by a name
    // restored at the top in this run.
    if (args.orphans) x.KeepTopNames("lost+found");

    for (const std::string& p : paths) {
        if (x.Stopped()) break;
        const auto parts = BackupPath(p);
        restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(target.Get(), targetMade);
        if (parts.empty()) {
            x.Restore(root, std::string(), std::move(top));
            continue;
        }
        // Recreate the folders on the way, each name checked like any other.
        ComPtr<IStorage> cur = root;
        restore::TreeRestore::FolderCtx ctx = std::move(top);
        bool ok = true;
        for (std::size_t i = 0; i + 1 < parts.size() && ok; ++i) {
            ComPtr<IStorage> sub;
            HRESULT hr = OpenChildStorage(cur.Get(), parts[i], sub);
            restore::TreeRestore::FolderCtx child;
            if (FAILED(hr)) {
                x.Problem(PrintablePath(parts, i + 1), OpenFailure(cur.Get(), parts[i], true, hr));
                ok = false;
            } else if (!x.EnterFolder(ctx, parts[i], PrintablePath(parts, i + 1), child, false, sub.Get())) {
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
            restore::TreeRestore::FolderCtx child;
            x.EnterFolder(ctx, parts.back(), shown, child, true, folder.Get());
            // Walked also when it could not be made, so that each entry lost with it counts.
            x.Restore(folder, shown, std::move(child));
            continue;
        }
        x.RestoreNamed(cur.Get(), ctx, parts.back(), shown);
    }
    if (args.orphans && !x.Stopped()) {
        restore::TreeRestore::FolderCtx top = restore::TreeRestore::Top(target.Get(), targetMade);
        x.RestoreOrphans(root.Get(), top);
    }
    progress.Finish();
    const restore::Counts& c = x.GetCounts();
    if (g_signal) Error(file, std::string("interrupted by ") + (g_signal == SIGINT ? "SIGINT" : "SIGTERM"));
    if (!quiet)
        std::printf("%llu restored, %llu failed, %llu skipped\n", static_cast<unsigned long long>(c.restored),
                    static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.skipped));
    std::fflush(stdout);
    if (g_signal) return 128 + g_signal;
    if (c.skipped) {
        std::string line = std::to_string(c.skipped) + (c.skipped == 1 ? " stream was" : " streams were") +
                           " not restored: not backup entries";
        if (c.salvageable)
            line += "; --salvage restores the " + std::to_string(c.salvageable) + " whose only fault is the time";
        Error(file, line);
    }
    return c.failed || c.skipped ? kFailed : kOk;
}

}  // namespace cli
