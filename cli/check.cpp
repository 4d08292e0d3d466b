// `check FILE`: reads the whole backup and prints one line per problem.
#include <cstdio>
#include <set>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "cli/walk.h"
#include "compound/compound.h"
#include "extract/restore_file.h"
#include "platform/text.h"

namespace cli {

namespace {

struct Names {
    std::set<std::u16string> seen;
};

class Checker {
public:
    explicit Checker(Progress& progress) : m_progress(progress) {}

    bool Storage(Frame<Names>&, const Element& e, Names&) {
        ++m_folders;
        const restore::NameFault fault = restore::CheckName(e.name);
        if (fault != restore::NameFault::None)
            Problem(e.path, "the folder name cannot be restored: " + std::string(restore::DescribeFault(fault)));
        return true;
    }

    void Stream(Frame<Names>& parent, const Element& e) {
        OpenedEntry o = OpenEntry(parent.storage.Get(), e.name);
        // Its header is checked, but data whose sectors belong to another chain as well has
        // already been reported, and reading it again and again is how a crafted file would make
        // this command take hours.
        const bool readData = !m_shared.count(e.path);
        m_progress.EntryDone();
        if (!o.entry) {
            Problem(e.path, FAILED(o.openResult) ? o.why
                                                 : "not a valid backup entry: " + o.why +
                                                       (o.timeless ? "; extract --salvage restores it without its time" : ""));
            return;
        }
        ++m_entries;
        const restore::NameFault fault = restore::CheckName(o.name);
        if (fault != restore::NameFault::None)
            Problem(e.path, "the entry name \"" + Printable(o.name) + "\" cannot be restored: " + restore::DescribeFault(fault));
        else if (!parent.ctx.seen.insert(o.name).second)
            Problem(e.path, "another entry of this folder has the name \"" + Printable(o.name) + "\"");
        if (!readData) return;
        uint64_t total = 0;
        for (;;) {
            ULONG got = 0;
            HRESULT hr = o.entry->Read(m_buf.data(), static_cast<ULONG>(m_buf.size()), &got);
            if (FAILED(hr)) {
                Problem(e.path, "the entry cannot be read after " + std::to_string(total) + " bytes: " + Describe(hr));
                return;
            }
            if (got == 0) break;
            total += got;
            m_progress.AddBytes(got);
        }
        if (total != o.stat.cbSize.QuadPart)
            Problem(e.path, "the entry holds " + std::to_string(total) + " of its " + std::to_string(o.stat.cbSize.QuadPart) + " bytes");
    }

    void Error(const std::string& path, const std::string& what) { Problem(path, what); }
    void Leave(Frame<Names>&) {}

    void Problem(const std::string& path, const std::string& what) {
        m_progress.Finish();
        std::printf("%s: %s\n", path.empty() ? "/" : path.c_str(), what.c_str());
        ++m_problems;
    }

    uint64_t m_folders = 0, m_entries = 0, m_problems = 0;
    std::set<std::string> m_shared;  // paths of streams that share sectors with another chain

private:
    Progress& m_progress;
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(1 << 20);
};

}  // namespace

int Check(const CheckArgs& args) {
    const bool quiet = args.quiet;
    const std::string& file = args.file;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;

    // The container first: chains, shared sectors, damaged folder lists. The streams are read
    // below, entry by entry.
    std::vector<cfb::FileProblem> structural;
    cfb::CheckStorageFile(root.Get(), structural, false);

    const bool showProgress = Progress::Wanted(quiet);
    Tally tally;
    if (showProgress) cli::Walk(root, std::string(), 0, tally);
    Progress progress(showProgress, tally.bytes, tally.entries);
    Checker checker(progress);
    for (const auto& p : structural) {
        const std::string path = PrintablePath(p.names, p.names.size());
        checker.Problem(path, p.what);
        if (p.sharedSectors) checker.m_shared.insert(path);
    }
    Walk(root, std::string(), Names{}, checker);
    progress.Finish();
    if (!quiet)
        std::fprintf(stderr, "%llu folders, %llu entries, %llu problems\n", static_cast<unsigned long long>(checker.m_folders),
                     static_cast<unsigned long long>(checker.m_entries), static_cast<unsigned long long>(checker.m_problems));
    return checker.m_problems ? kFailed : kOk;
}

}  // namespace cli
