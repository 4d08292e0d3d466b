// `extract FILE [-C DIR] [--overwrite=never|always] [--no-times] [--quiet] [PATH...]`:
// restores backup entries as files, folders as directories, below DIR.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "cli/walk.h"
#include "extract/restore_file.h"
#include "platform/text.h"

namespace cli {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd = -1;
};

struct FolderCtx {
    Fd dir;
    std::set<std::string> written;  // file names this run has written into the folder
};

struct Counts {
    uint64_t restored = 0, failed = 0, skipped = 0;
};

class Extractor {
public:
    Extractor(std::string file, restore::FileOptions options, Progress& progress)
        : m_file(std::move(file)), m_options(options), m_progress(progress) {}

    bool Storage(Frame<FolderCtx>& parent, const Element& e, FolderCtx& child) {
        return EnterFolder(parent.ctx, e.name, e.path, child);
    }

    void Stream(Frame<FolderCtx>& parent, const Element& e) { RestoreEntry(parent.storage.Get(), parent.ctx, e.name, e.path, true); }

    void Error(const std::string& path, const std::string& what) {
        cli::Error(m_file, path + ": " + what);
        ++m_counts.failed;
    }
    void Leave(Frame<FolderCtx>&) {}

    bool EnterFolder(FolderCtx& parent, const std::u16string& name, const std::string& path, FolderCtx& child) {
        const restore::NameFault fault = restore::CheckName(name);
        if (fault != restore::NameFault::None) {
            Error(path, "folder \"" + Printable(name) + "\" refused: " + restore::DescribeFault(fault));
            return false;
        }
        std::string why;
        int fd = restore::OpenFolder(parent.dir.Get(), platform::ToNarrow(name), why);
        if (fd < 0) {
            Error(path, "cannot restore the folder: " + why);
            return false;
        }
        child.dir = Fd(fd);
        return true;
    }

    // `walking`: the entry was met while restoring a folder (a stream that is no entry is then
    // skipped); otherwise it was asked for by name.
    void RestoreEntry(IStorage* storage, FolderCtx& folder, const std::u16string& element, const std::string& path, bool walking) {
        OpenedEntry o = OpenEntry(storage, element);
        if (!o.entry) {
            if (walking && SUCCEEDED(o.openResult)) {
                if (!m_quiet) cli::Error(m_file, path + ": skipped, not a backup entry: " + o.why);
                ++m_counts.skipped;
            } else if (!walking && o.openResult == STG_E_FILENOTFOUND) {
                Error(path, "no such folder or entry in the backup");
            } else {
                Error(path, o.why);
            }
            m_progress.EntryDone();
            return;
        }
        const restore::NameFault fault = restore::CheckName(o.name);
        const std::string narrow = platform::ToNarrow(o.name);
        if (fault != restore::NameFault::None) {
            Error(path, "entry name \"" + Printable(o.name) + "\" refused: " + restore::DescribeFault(fault));
        } else if (folder.written.count(narrow)) {
            Error(path, "\"" + Printable(o.name) + "\" not restored: another entry of this folder has the same name");
        } else {
            restore::Outcome out = restore::WriteEntryFile(folder.dir.Get(), narrow, o.entry.Get(), o.stat, m_options,
                                                           [this](uint64_t n) { m_progress.AddBytes(n); });
            if (out.ok) {
                folder.written.insert(narrow);
                ++m_counts.restored;
            } else {
                Error(path, "\"" + Printable(o.name) + "\" not restored: " + out.message);
            }
        }
        m_progress.EntryDone();
    }

    void SetQuiet(bool q) { m_quiet = q; }
    const Counts& GetCounts() const { return m_counts; }
    void Fail() { ++m_counts.failed; }

private:
    std::string m_file;
    restore::FileOptions m_options;
    Progress& m_progress;
    Counts m_counts;
    bool m_quiet = false;
};

int ExtractUsage() {
    std::fprintf(stderr, "usage: varnex-cli extract FILE [-C DIR] [--overwrite=never|always] [--no-times] [--quiet] [PATH...]\n");
    return kUsage;
}

}  // namespace

int Extract(const std::vector<std::string>& args) {
    std::string file, dir = ".";
    std::vector<std::string> paths;
    restore::FileOptions options;
    bool quiet = false, haveFile = false, endOfOptions = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!endOfOptions && a == "--") endOfOptions = true;
        else if (!endOfOptions && a == "-C" && i + 1 < args.size()) dir = args[++i];
        else if (!endOfOptions && a == "--overwrite=never") options.overwrite = restore::Overwrite::Never;
        else if (!endOfOptions && a == "--overwrite=always") options.overwrite = restore::Overwrite::Always;
        else if (!endOfOptions && a == "--no-times") options.setTimes = false;
        else if (!endOfOptions && a == "--quiet") quiet = true;
        else if (!endOfOptions && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "varnex-cli extract: unknown option \"%s\"\n", a.c_str());
            return ExtractUsage();
        } else if (!haveFile) {
            file = a;
            haveFile = true;
        } else {
            paths.push_back(a);
        }
    }
    if (!haveFile) return ExtractUsage();
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    Fd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.Get() < 0) {
        std::fprintf(stderr, "varnex-cli: %s: cannot open the target folder: %s\n", dir.c_str(), std::strerror(errno));
        return kFailed;
    }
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
    Extractor x(file, options, progress);
    x.SetQuiet(quiet);

    for (const std::string& p : paths) {
        const auto parts = BackupPath(p);
        FolderCtx top;
        top.dir = Fd(::dup(target.Get()));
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
            HRESULT hr = cur->OpenStorage(parts[i].c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, sub.Put());
            FolderCtx child;
            if (FAILED(hr)) {
                x.Error(PrintablePath(parts, i + 1), "no such folder in the backup");
                ok = false;
            } else if (!x.EnterFolder(ctx, parts[i], PrintablePath(parts, i + 1), child)) {
                ok = false;
            } else {
                cur = std::move(sub);
                ctx = std::move(child);
            }
        }
        if (!ok) continue;
        const std::string shown = PrintablePath(parts, parts.size());
        ComPtr<IStorage> folder;
        HRESULT hr = cur->OpenStorage(parts.back().c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, folder.Put());
        if (SUCCEEDED(hr)) {
            FolderCtx child;
            if (x.EnterFolder(ctx, parts.back(), shown, child)) Walk(folder, shown, std::move(child), x);
            continue;
        }
        x.RestoreEntry(cur.Get(), ctx, parts.back(), shown, false);
    }
    progress.Finish();
    const Counts& c = x.GetCounts();
    if (!quiet)
        std::printf("%llu restored, %llu failed, %llu skipped\n", static_cast<unsigned long long>(c.restored),
                    static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.skipped));
    return c.failed ? kFailed : kOk;
}

}  // namespace cli
