// `check FILE`: reads the whole backup and prints one line per problem.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/util.h"
#include "cli/follow_path.h"
#include "compound/compound.h"
#include "extract/name_rules.h"
#include "platform/text.h"

namespace cli {

namespace {

struct Names {
    std::set<std::u16string> seen;      // entry names, from the entries' headers
    std::set<std::u16string> elements;  // element names, every stored unit
};

class Checker {
public:
    Checker(Progress& progress, bool json) : m_progress(progress), m_json(json) {}

    bool Storage(Frame<Names>& parent, const Element& e, Names&) {
        ++m_folders;
        SameElementName(parent, e);
        const restore::NameFault fault = restore::CheckName(e.name);
        if (fault != restore::NameFault::None)
            Problem(e.path, "the folder name cannot be restored: " + std::string(restore::DescribeFault(fault)));
        return true;
    }

    void Stream(Frame<Names>& parent, const Element& e) {
        SameElementName(parent, e);
        OpenedEntry o = OpenListedEntry(e);
        // A stream whose sectors belong to another chain as well has been reported with the
        // file's chains; it cannot be opened, and that is the same problem again.
        // Its entry is looked up only when the look at the whole file found streams to pass over.
        uint32_t entry = 0;
        const bool known = (!m_shared.empty() || !m_chainFaults.empty()) && SUCCEEDED(cfb::GetEntryIndex(e.listedBy, entry));
        const bool shared = known && m_shared.count(entry);
        m_progress.EntryDone();
        if (shared && o.openResult == STG_E_DOCFILECORRUPT) return;
        // So has a stream whose chain the look at the whole file refused (one that loops, leaves
        // the table or reaches the damaged part of the mini stream): that is why it does not open.
        if (o.openResult == STG_E_DOCFILECORRUPT && known && m_chainFaults.count(entry)) return;
        // Its header is checked, but data whose sectors belong to another chain as well is not
        // read again and again: that is how a crafted file would make this command take hours.
        const bool readData = !shared;
        if (!o.entry && shared) return;  // its header lies in the shared sectors
        if (!o.entry) {
            Problem(e.path, FAILED(o.openResult) ? o.why
                                                 : "not a valid backup entry: " + o.why +
                                                       (o.timeless ? "; extract --salvage restores it without its time" : ""));
            // Read to its end all the same: a stream that is no entry can still run past the end
            // of the file, or fail to read, and cat of it would meet that.
            if (SUCCEEDED(o.openResult)) ReadAll(e.path, o.stream.Get(), e.stat.cbSize.QuadPart, "stream");
            return;
        }
        ++m_entries;
        const restore::NameFault fault = restore::CheckName(o.name);
        if (fault != restore::NameFault::None)
            Problem(e.path, "the entry name \"" + Printable(o.name) + "\" cannot be restored: " + restore::DescribeFault(fault));
        else if (!parent.ctx.seen.insert(o.name).second)
            Problem(e.path, "another entry of this folder has the name \"" + Printable(o.name) + "\"");
        if (!readData) return;
        ReadAll(e.path, o.entry.Get(), o.stat.cbSize.QuadPart, "entry");
    }

    // Reads `stream` from its start to its end, and says so when it cannot be read or holds fewer
    // bytes than `size` says (`what`: "entry" or "stream").
    void ReadAll(const std::string& path, IStream* stream, uint64_t size, const char* what) {
        LARGE_INTEGER zero{};
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        uint64_t total = 0;
        while (SUCCEEDED(hr)) {
            ULONG got = 0;
            hr = stream->Read(m_buf.get(), kBufBytes, &got);
            if (FAILED(hr) || got == 0) break;
            total += got;
            m_progress.AddBytes(got);
        }
        // A stream the look at the whole file found running past its end fails here for that.
        if (FAILED(hr) && m_reported.count(path)) return;
        if (FAILED(hr))
            Problem(path, std::string("the ") + what + " cannot be read after " + std::to_string(total) + " bytes: " + Describe(hr));
        else if (total != size)
            Problem(path, std::string("the ") + what + " holds " + std::to_string(total) + " of its " + std::to_string(size) + " bytes");
    }

    // Elements of one folder are told apart by their names; a sound file never gives two the same.
    void SameElementName(Frame<Names>& parent, const Element& e) {
        if (!parent.ctx.elements.insert(e.name).second)
            Problem(e.path, "another element of this folder has the name \"" + Printable(e.name) + "\"");
    }

    // A folder the walk cannot list (or list to its end) whose damage the look at the whole file
    // has reported already: that is the same problem again.
    void Error(const std::string& path, const std::string& what) {
        if (!m_reported.count(path)) Problem(path, what);
    }
    void Leave(Frame<Names>&) {}
    // Once a line cannot be written, the rest would be lost too; main says so.
    bool Stopped() const { return OutputFailed(); }

    void Problem(const std::string& path, const std::string& what) {
        m_progress.Finish();
        if (m_json)
            std::printf("{\"path\":%s,\"problem\":%s}\n", JsonString(path.empty() ? std::string("/") : path).c_str(),
                        JsonString(what).c_str());
        else
            std::printf("%s: %s\n", path.empty() ? "/" : path.c_str(), what.c_str());
        ++m_problems;
    }

    // An entry no folder lists: by its number, since it has no path.
    void Orphan(const cfb::OrphanEntry& o) {
        m_progress.Finish();
        if (m_json) {
            std::printf("{\"orphan\":%u,\"name\":%s%s,\"kind\":\"%s\",\"size\":%llu,\"sound\":%s,\"problem\":%s}\n",
                        static_cast<unsigned>(o.entry), JsonString(o.name).c_str(),
                        JsonLoses(o.name) ? (",\"name_units\":" + JsonUnits(o.name)).c_str() : "", o.storage ? "folder" : "stream",
                        static_cast<unsigned long long>(o.size), o.problem.empty() ? "true" : "false",
                        o.problem.empty() ? "null" : JsonString(o.problem).c_str());
        } else {
            std::string what = o.storage ? std::string("a folder") : "a stream of " + std::to_string(o.size) + " bytes";
            what += " that no folder lists";
            if (!o.problem.empty()) what += ", not sound: " + o.problem;
            std::printf("#%u \"%s\": %s\n", static_cast<unsigned>(o.entry), Printable(o.name).c_str(), what.c_str());
        }
        ++m_problems;
    }

    uint64_t m_folders = 0, m_entries = 0, m_problems = 0;
    std::set<uint32_t> m_shared;  // entries of streams that share sectors with another chain
    std::set<uint32_t> m_chainFaults;  // entries of streams with a problem found in that look
    std::set<std::string> m_reported;  // paths with a problem found in the look at the whole file

private:
    Progress& m_progress;
    bool m_json;
    // Left unset: a page of it is only paid for once a read reaches it, and most entries are
    // small (setting it all cost more than the check of a small backup).
    static constexpr ULONG kBufBytes = 1 << 20;
    std::unique_ptr<uint8_t[]> m_buf{new uint8_t[kBufBytes]};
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
    if (showProgress) WalkPrinted(root, std::string(), 0, tally);
    Progress progress(showProgress, tally.bytes, tally.entries);
    Checker checker(progress, args.json);
    for (const auto& p : structural) {
        const std::string path = PrintablePath(p.names, p.names.size());
        checker.Problem(path, p.what);
        checker.m_reported.insert(path);
        if (p.sharedSectors) checker.m_shared.insert(p.entry);
        else if (p.entry != 0xFFFFFFFF) checker.m_chainFaults.insert(p.entry);
    }
    WalkPrinted(root, std::string(), Names{}, checker);
    // Then what no folder lists: after the walk, so that the elements it reached keep their
    // sectors and an orphan crossing one of them is the one found unsound.
    std::vector<cfb::OrphanEntry> orphans;
    if (FAILED(cfb::ListOrphans(root.Get(), orphans))) checker.Problem("", "the entries no folder lists cannot be looked at");
    for (const cfb::OrphanEntry& o : orphans) checker.Orphan(o);
    progress.Finish();
    if (!quiet)
        std::fprintf(stderr, "%llu folders, %llu entries, %llu problems\n", static_cast<unsigned long long>(checker.m_folders),
                     static_cast<unsigned long long>(checker.m_entries), static_cast<unsigned long long>(checker.m_problems));
    return checker.m_problems ? kFailed : kOk;
}

}  // namespace cli
