// `verify FILE [-C DIR] [--no-times] [--salvage] [--extra] [--orphans] [PATH...]` and
// `verify --manifest FILE.jsonl [-C DIR] [--no-times] [--extra]` (verify_manifest.cpp): compares a
// restored tree with the backup (or with the manifest of the extract that wrote it), element by
// element as extract writes them. Reads each file once, compares as it reads, follows no symbolic
// link and writes nothing.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/util.h"
#include "cli/verify_files.h"
#include "cli/follow_path.h"
#include "cli/patterns.h"
#include "compound/compound.h"
#include "extract/name_rules.h"
#include "extract/new_file.h"
#include "extract/orphans.h"
#include "platform/fd.h"
#include "platform/filetime.h"
#include "platform/text.h"

namespace cli {

namespace {

using namespace verify;

// ---- Against the backup ---------------------------------------------------------------------

struct DirCtx {
    platform::Fd dir;                       // -1: not on disk (nothing below is compared)
    std::map<std::string, std::string> taken;  // names on disk given out in this folder, by path
    bool top = false;                      // DIR itself
};

class Verifier {
public:
    Verifier(Report& report, const VerifyArgs& args) : m_report(report), m_args(args) {}

    bool Storage(Frame<DirCtx>& parent, const Element& e, DirCtx& child) { return EnterFolder(parent.ctx, e.name, e.path, child); }
    void Stream(Frame<DirCtx>& parent, const Element& e) { CompareEntry(parent.storage.Get(), parent.ctx, e.name, e.path); }
    void Error(const std::string& path, const std::string& what) { m_report.Failure(path, what); }
    void Leave(Frame<DirCtx>& frame) {
        // The folder of the entries no folder lists is extract's own, not an extra file.
        if (m_args.extra) ListExtra(frame.ctx, frame.path, frame.ctx.top && !m_orphans.empty() ? LostName() : std::string());
    }

    // With --orphans: the entries no folder lists, looked for before the walk, and the names at
    // the backup's top that keep "lost+found" from being the folder they go into.
    std::vector<cfb::OrphanEntry> m_orphans;
    std::set<std::u16string> m_heldLost;
    std::set<std::string> m_topNames;  // names on disk given out in DIR itself, over all PATHs

    // The folder's name as extract --orphans chooses it: "lost+found", unless the backup holds that
    // name at its top (as an element, or as the name of an entry restored there); then the first
    // free "lost+found.N".
    std::string LostName() const {
        return restore::LostFoundName(m_heldLost, [this](const std::string& name) { return m_topNames.count(name) > 0; });
    }

    // The folder `name` on disk, as extract names it. False when it is not there to descend into.
    bool EnterFolder(DirCtx& parent, const std::u16string& name, const std::string& path, DirCtx& child) {
        const std::string narrow = platform::ToNarrow(name);
        if (!Claim(parent, name, narrow, path, "folder")) return false;
        std::string why;
        switch (OpenDir(parent.dir.Get(), narrow, child.dir, why)) {
        case Open::Ok: return true;
        case Open::Missing: m_report.Difference(path, "missing"); break;
        case Open::NotAFile: m_report.Difference(path, "not a folder"); break;
        case Open::Failed: m_report.Failure(path, why); return false;
        }
        m_report.Done();
        return false;
    }

    void CompareEntry(IStorage* storage, DirCtx& folder, const std::u16string& element, const std::string& path, bool walking = true) {
        OpenedEntry o = OpenEntryNamed(storage, element, m_args.salvage);
        CompareOpened(o, folder, path, walking, std::u16string());
    }

    // `prefix` goes before the entry's name on disk (an entry no folder lists is restored under
    // its number).
    void CompareOpened(OpenedEntry& o, DirCtx& folder, const std::string& path, bool walking, const std::u16string& prefix) {
        IStream* entry = o.entry.Get();
        bool checkTime = !m_args.noTimes;
        if (!entry && o.timeless && m_args.salvage) {
            entry = o.timeless.Get();
            checkTime = false;
        }
        if (!entry) {
            if (walking && SUCCEEDED(o.openResult)) m_report.Skipped(path, "skipped, not a backup entry: " + o.why);
            else if (!walking && o.openResult == STG_E_FILENOTFOUND) m_report.Failure(path, "no such folder or entry in the backup");
            else m_report.Failure(path, o.why + (o.timeless ? " (--salvage compares it without its time)" : ""));
            return;
        }
        // Named on disk as extract names it, zero units refused as extract refuses them.
        const std::u16string name =
            restore::DiskName(o.name, restore::ZeroUnits::Refuse, prefix, prefix.empty() ? 0 : restore::NameMax(folder.dir.Get()));
        const std::string narrow = platform::ToNarrow(name);
        if (!Claim(folder, name, narrow, path, "entry name")) return;
        DiskFile f;
        std::string why;
        switch (OpenFile(folder.dir.Get(), narrow, f, why)) {
        case Open::Ok: break;
        case Open::Missing: m_report.Difference(path, "missing"); m_report.Done(); return;
        case Open::NotAFile: m_report.Difference(path, "not a file"); m_report.Done(); return;
        case Open::Failed: m_report.Failure(path, why); return;
        }
        // An entry cut short (a salvage only) is compared over the bytes that exist, as extract
        // --salvage restores it.
        const uint64_t size = o.stat.cbSize.QuadPart;
        if (!CompareData(entry, size - o.missing, f, path)) return;
        CompareAttributes(m_report, path, f.st, checkTime, FileTimeToU64(o.stat.mtime), o.stat.reserved);
        if (o.missing > 0) m_report.Partial(path, restore::PartialText(size - o.missing, size, o.fileEnds, o.missingWhy));
        m_report.Done();
    }

private:
    // The name rule and the one-name-per-run rule of extract: an element that extract refuses
    // or gives up for an earlier one of the same name on disk cannot be in the tree.
    bool Claim(DirCtx& folder, const std::u16string& name, const std::string& narrow, const std::string& path, const char* what) {
        const restore::NameFault fault = restore::CheckName(name);
        if (fault != restore::NameFault::None) {
            m_report.Failure(path, std::string(what) + " \"" + Printable(name) + "\" refused: " + restore::DescribeFault(fault));
            return false;
        }
        auto [it, fresh] = folder.taken.emplace(narrow, path);
        if (folder.top) m_topNames.insert(narrow);
        if (!fresh) {
            m_report.Failure(path, "not restored by extract: it has the same name on disk, \"" + narrow + "\", as \"" + it->second + "\"");
            return false;
        }
        return true;
    }

    // Compares the entry's data with the file as both are read, block by block. False when the
    // element was settled here (a failure) and is not to be counted again.
    bool CompareData(IStream* entry, uint64_t size, DiskFile& f, const std::string& path) {
        if (static_cast<uint64_t>(f.st.st_size) != size) {
            m_report.Difference(path, "size " + std::to_string(f.st.st_size) + ", expected " + std::to_string(size));
            return true;
        }
        if (FAILED(entry->Seek(MakeLarge(0), STREAM_SEEK_SET, nullptr))) {
            m_report.Failure(path, "the entry cannot be read");
            return false;
        }
        std::vector<uint8_t>& a = EntryBuffer();
        std::vector<uint8_t>& b = DiskBuffer();
        uint64_t at = 0;
        while (at < size) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kBlock, size - at));
            std::size_t got = 0;
            while (got < want) {
                ULONG n = 0;
                const HRESULT hr = entry->Read(a.data() + got, static_cast<ULONG>(want - got), &n);
                if (FAILED(hr)) {
                    m_report.Failure(path, "the entry cannot be read: " + Describe(hr));
                    return false;
                }
                if (n == 0) break;
                got += n;
            }
            if (got < want) {
                m_report.Failure(path, "the entry holds " + std::to_string(at + got) + " of its " + std::to_string(size) + " bytes");
                return false;
            }
            const ssize_t disk = ReadFull(f.fd.Get(), b.data(), want);
            if (disk < 0) {
                m_report.Failure(path, std::string("the file cannot be read: ") + std::strerror(errno));
                return false;
            }
            const std::size_t common = std::min<std::size_t>(want, static_cast<std::size_t>(disk));
            if (std::memcmp(a.data(), b.data(), common) != 0) {
                const auto diff = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
                m_report.Difference(path, "content differs at byte " + std::to_string(at + static_cast<uint64_t>(diff.first - a.begin())));
                return true;
            }
            if (static_cast<std::size_t>(disk) < want) {
                // Cut short while being read.
                m_report.Difference(path, "size " + std::to_string(at + static_cast<uint64_t>(disk)) + ", expected " + std::to_string(size));
                return true;
            }
            at += want;
        }
        return true;
    }

public:
    // For --extra: what lies in the folder that is not the backup's (nor `ours`).
    void ListExtra(const DirCtx& folder, const std::string& path, const std::string& ours = std::string()) {
        if (folder.dir.Get() < 0) return;
        DIR* d = ::fdopendir(::dup(folder.dir.Get()));
        if (!d) return;
        ::rewinddir(d);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != ours && !folder.taken.count(n)) names.push_back(n);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) m_report.Extra(path.empty() ? Printable(platform::ToWide(n)) : path + "/" + Printable(platform::ToWide(n)));
    }

    // For --extra with filters: the folder `printed` of the backup, of which they kept some, as
    // ListExtra lists one compared whole; what they left out is the backup's all the same.
    void ListNarrowed(const ComPtr<IStorage>& root, int top, const std::string& printed) {
        const std::vector<std::u16string> parts = BackupPath(printed);
        ComPtr<IStorage> folder = FindFolder(root, parts, parts.size());
        if (!folder) return;
        DirCtx dir;
        dir.dir = platform::Fd(::dup(top));
        dir.top = parts.empty();
        for (const std::u16string& part : parts) {
            platform::Fd next;
            std::string why;
            // A name extract refuses ("..", one with a "/") has no folder on disk to look in;
            // one not there: the comparison of what was kept in it says so.
            if (restore::CheckName(part) != restore::NameFault::None) return;
            if (OpenDir(dir.dir.Get(), platform::ToNarrow(part), next, why) != Open::Ok) return;
            dir.dir = std::move(next);
        }
        ComPtr<IEnumSTATSTG> elements;
        if (FAILED(folder->EnumElements(0, nullptr, 0, elements.Put()))) return;
        for (;;) {
            STATSTG st{};
            ULONG got = 0;
            if (FAILED(elements->Next(1, &st, &got)) || got == 0) break;
            std::u16string name;
            if (FAILED(StoredName(elements.Get(), name))) name = st.pwcsName;
            CoTaskMemFree(st.pwcsName);
            uint32_t entry = 0;
            if (st.type == STGTY_STREAM && SUCCEEDED(cfb::GetEntryIndex(elements.Get(), entry))) {
                // Named on disk by its header, as extract names it.
                OpenedEntry o = OpenEntryNumbered(folder.Get(), entry);
                if (o.entry || o.timeless) name = restore::DiskName(o.name, restore::ZeroUnits::Refuse);
                else continue;
            }
            dir.taken.emplace(platform::ToNarrow(name), std::string());
        }
        ListExtra(dir, printed, dir.top && !m_orphans.empty() ? LostName() : std::string());
    }

private:

    Report& m_report;
    const VerifyArgs& m_args;
};

// With --orphans, before the walk: what no folder lists, and the names at the top that keep
// "lost+found" from being used. False (said) when the entries cannot be looked for.
bool FindOrphans(IStorage* root, Verifier& v, Report& report) {
    const HRESULT hr = cfb::ListOrphans(root, v.m_orphans);
    if (FAILED(hr)) {
        report.Failure("/", "the entries no folder lists cannot be looked for: " + Describe(hr));
        return false;
    }
    v.m_heldLost = restore::LostFoundNamesAt(root);
    return true;
}

// DIR/lost+found (or the name extract --orphans chose instead) against the entries no folder
// lists: folders with what they hold, streams as entries, each under its number as extract
// names it. An entry that is not sound is not restored by extract: it is counted as skipped.
void VerifyOrphans(IStorage* root, int top, Verifier& v, Report& report, bool extra) {
    if (v.m_orphans.empty()) return;
    const std::string lostName = v.LostName();
    DirCtx dir;
    dir.dir = platform::Fd(::dup(top));
    DirCtx lost;
    if (!v.EnterFolder(dir, platform::ToWide(lostName), lostName, lost)) return;
    class Comparer final : public restore::IOrphanVisitor {
    public:
        Comparer(Verifier& v, Report& report, DirCtx& lost) : m_v(v), m_report(report), m_lost(lost) {}
        void Unsound(const cfb::OrphanEntry& orphan, const std::string& path) override {
            m_report.Skipped(path, "not restored by extract --orphans: " + orphan.problem);
        }
        void Folder(ComPtr<IStorage> folder, const std::u16string& name, const std::string& path) override {
            DirCtx child;
            if (m_v.EnterFolder(m_lost, name, path, child)) WalkPrinted(std::move(folder), path, std::move(child), m_v);
        }
        void FolderFailed(const std::string& path, HRESULT hr) override { m_report.Failure(path, "cannot open the folder: " + Describe(hr)); }
        void Entry(OpenedEntry& o, const cfb::OrphanEntry&, const std::u16string& prefix, const std::string& path) override {
            m_v.CompareOpened(o, m_lost, path, true, prefix);
        }

    private:
        Verifier& m_v;
        Report& m_report;
        DirCtx& m_lost;
    } comparer(v, report, lost);
    restore::VisitOrphans(root, v.m_orphans, restore::ZeroUnits::Refuse, restore::NameMax(lost.dir.Get()), Printable, Describe, comparer);
    if (extra) v.ListExtra(lost, lostName);
}

int VerifyBackup(const VerifyArgs& args) {
    ComPtr<IStorage> root;
    if (!OpenRoot(args.file, root)) return kNotOpened;
    platform::Fd top(::open(args.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.Get() < 0) {
        Error(args.dir, std::string("cannot open the folder: ") + std::strerror(errno));
        return kFailed;
    }
    Report report(args.file);
    Verifier v(report, args);
    const Selection selection = Resolve(args.file, root, args.paths, Filters{args.include, args.exclude});
    if (selection.Nothing() && !selection.unmatched) Error(args.file, "nothing in the backup passes --include and --exclude");
    const std::vector<std::string>& paths = selection.paths;
    struct Steps {
        Report& report;
        Verifier& v;
        bool Enter(DirCtx& parent, const std::u16string& name, const std::string& path, DirCtx& child, IStorage*, bool) {
            return v.EnterFolder(parent, name, path, child);
        }
        void Walk(ComPtr<IStorage> folder, const std::string& path, DirCtx ctx) { WalkPrinted(std::move(folder), path, std::move(ctx), v); }
        void Entry(IStorage* parent, DirCtx& ctx, const std::u16string& name, const std::string& path) {
            v.CompareEntry(parent, ctx, name, path, false);
        }
        void Failure(const std::string& path, const std::string& what) { report.Failure(path, what); }
    } steps{report, v};
    const bool found = args.orphans && FindOrphans(root.Get(), v, report);
    for (const std::string& p : paths) {
        DirCtx ctx;
        ctx.dir = platform::Fd(::dup(top.Get()));
        ctx.top = true;
        FollowPath(root, p, std::move(ctx), steps);
    }
    if (args.extra)
        for (const std::string& folder : selection.narrowed) v.ListNarrowed(root, top.Get(), folder);
    if (args.orphans && found) VerifyOrphans(root.Get(), top.Get(), v, report, args.extra);
    const int status = report.Summary();
    return status || selection.unmatched || selection.Nothing() ? kFailed : kOk;
}

}  // namespace

int Verify(const VerifyArgs& args) { return args.manifest.empty() ? VerifyBackup(args) : VerifyManifest(args); }

}  // namespace cli
