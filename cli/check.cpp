// `check FILE`: reads the whole backup and prints one line per problem.
#include <algorithm>
#include <cstdio>
#include <map>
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

// What one folder keeps for telling its names apart. A folder lists its elements in the
// format's order of names (up to the first zero unit, folded to upper case), so two elements of
// the same name are neighbours among those that fold equal: only that run of names is kept, not
// every name of the folder. An entry whose header holds its element's name ("plain", as a sound
// backup writes them all) is told from the others the same way; the few whose header holds
// another name are kept whole, and looked for among the plain ones by name.
struct Names {
    // The run's element names, every stored unit, and whether a plain entry had that name: the
    // first apart, as most runs hold one name only.
    bool inRun = false;
    std::u16string runFirst;
    bool runFirstPlain = false;
    std::map<std::u16string, bool> runOthers;
    std::set<std::u16string> otherNames;  // header names that are not their element's name
    // Names of plain entries whose element name an earlier element of the folder had too.
    std::set<std::u16string> sharedPlain;
    // Streams listed and not yet checked, when they are read in the order their data lies in
    // the file (Checker::m_inFileOrder); their element names in one pool.
    struct Pending {
        uint64_t place;   // where its data begins, for the order of the reads
        uint64_t size;    // the stream's size as listed
        uint32_t entry;
        uint32_t nameAt, nameLength;
        uint32_t outcome;  // in Checker::m_outcomes, or kNone for a sound plain entry read whole
    };
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    std::vector<Pending> pending;
    std::u16string pendingNames;
};

class Checker {
public:
    Checker(Progress& progress, bool json) : m_progress(progress), m_json(json) {}

    bool Storage(Frame<Names>& parent, const Element& e, Names&) {
        ++m_folders;
        CheckPending(parent);
        SameElementName(parent, e);
        const restore::NameFault fault = restore::CheckName(e.name);
        if (fault != restore::NameFault::None)
            Problem(e.path, "the folder name cannot be restored: " + std::string(restore::DescribeFault(fault)));
        return true;
    }

    void Stream(Frame<Names>& parent, const Element& e) {
        uint32_t entry = 0;
        uint64_t place = 0;
        if (m_inFileOrder && SUCCEEDED(cfb::GetEntryIndex(e.listedBy, entry)) && SUCCEEDED(cfb::GetStreamPlace(e.listedBy, entry, place))) {
            Names& n = parent.ctx;
            n.pending.push_back({place, e.stat.cbSize.QuadPart, entry, static_cast<uint32_t>(n.pendingNames.size()),
                                 static_cast<uint32_t>(e.name.size()), Names::kNone});
            n.pendingNames += e.name;
            if (n.pending.size() >= kBatch) CheckPending(parent);
            return;
        }
        CheckPending(parent);  // said first: they were listed first
        CheckListed(parent, e);
    }

    // A stream checked as the walk lists it.
    void CheckListed(Frame<Names>& parent, const Element& e) {
        const RunPlace place = SameElementName(parent, e);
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
        else if (SameEntryName(parent, e.name, o.name, SUCCEEDED(cfb::GetEntryIndex(e.listedBy, entry)) ? entry : kNoEntry, e.parent, place))
            Problem(e.path, "another entry of this folder has the name \"" + Printable(o.name) + "\"");
        if (!readData) return;
        ReadAll(e.path, o.entry.Get(), o.stat.cbSize.QuadPart, "entry");
    }

    // Reads `stream` from its start to its end, and says so when it cannot be read or holds fewer
    // bytes than `size` says (`what`: "entry" or "stream").
    void ReadAll(const std::string& path, IStream* stream, uint64_t size, const char* what) {
        bool failed = false;
        const std::string problem = ReadProblem(stream, size, what, failed);
        // A stream the look at the whole file found running past its end fails here for that.
        if (problem.empty() || (failed && m_reported.count(path))) return;
        Problem(path, problem);
    }
    // The same, the problem returned ("" for none); `failed` when a read failed.
    std::string ReadProblem(IStream* stream, uint64_t size, const char* what, bool& failed) {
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
        failed = FAILED(hr);
        if (FAILED(hr))
            return std::string("the ") + what + " cannot be read after " + std::to_string(total) + " bytes: " + Describe(hr);
        if (total != size)
            return std::string("the ") + what + " holds " + std::to_string(total) + " of its " + std::to_string(size) + " bytes";
        return std::string();
    }
    std::string ReadProblem(IStream* stream, uint64_t size, const char* what) {
        bool failed = false;
        return ReadProblem(stream, size, what, failed);
    }

    // Elements of one folder are told apart by their names; a sound file never gives two the same.
    struct RunPlace {
        bool* plain = nullptr;  // whether a plain entry of the folder's run had the element's name
        bool repeat = false;    // an earlier element had the name
    };
    RunPlace SameElementName(Frame<Names>& parent, const Element& e) { return SameElementName(parent, e.name, e.path); }
    RunPlace SameElementName(Frame<Names>& parent, const std::u16string& name, const std::string& path) {
        Names& n = parent.ctx;
        RunPlace place;
        if (!n.inRun || !cfb::ListedTogether(name, n.runFirst)) {
            n.inRun = true;
            n.runFirst = name;
            n.runFirstPlain = false;
            n.runOthers.clear();
            place.plain = &n.runFirstPlain;
        } else if (name == n.runFirst) {
            place = {&n.runFirstPlain, true};
        } else {
            const auto [at, added] = n.runOthers.try_emplace(name, false);
            place = {&at->second, !added};
        }
        if (place.repeat) Problem(path, "another element of this folder has the name \"" + Printable(name) + "\"");
        return place;
    }

    // Whether an earlier entry of the folder has the header name of entry `o` (a name that can be
    // restored) of element `e`; notes the name for the entries after it.
    // (`entry`: the element's entry, kNoEntry when not known; `folder`: its folder.)
    static constexpr uint32_t kNoEntry = 0xFFFFFFFF;
    bool SameEntryName(Frame<Names>& parent, const std::u16string& element, const std::u16string& header, uint32_t entry,
                       IStorage* folder, const RunPlace& place) {
        Names& n = parent.ctx;
        if (header == element) {
            // An earlier plain entry of this name has an element of this name too: in this run.
            const bool found = *place.plain || n.otherNames.count(header);
            *place.plain = true;
            // A lookup by the name finds the folder's first element of that name, not this one.
            if (place.repeat) n.sharedPlain.insert(header);
            if (entry != kNoEntry) {
                if (entry >= m_plain.size()) m_plain.resize(entry + 1);
                m_plain[entry] = true;
            }
            return found;
        }
        bool found = n.otherNames.count(header) || n.sharedPlain.count(header);
        // Else a plain entry of this name came before when the folder's first element of the name
        // (the one a lookup by the name finds, in the order the folder lists them) is one.
        if (!found && SUCCEEDED(cfb::FindChildEntry(folder, header, entry)) && entry < m_plain.size() && m_plain[entry]) {
            // The lookup settles for a name that differs in case when none is the same.
            std::u16string stored;
            ComPtr<IStream> s;
            found = SUCCEEDED(cfb::OpenEntryStream(folder, entry, STGM_READ | STGM_SHARE_EXCLUSIVE, s.Put())) &&
                    SUCCEEDED(cfb::GetStoredName(s.Get(), stored)) && stored == header;
        }
        n.otherNames.insert(header);
        return found;
    }

    // A folder the walk cannot list (or list to its end) whose damage the look at the whole file
    // has reported already: that is the same problem again.
    void Error(const std::string& path, const std::string& what) {
        if (!m_reported.count(path)) Problem(path, what);
    }
    void Leave(Frame<Names>& frame) { CheckPending(frame); }

    // The streams of `frame` listed since the last time: opened and read in the order their data
    // lies in the file (a folder lists its elements by name, which is seldom where they lie, and
    // each read would then cost a read of the file of its own), their problems then said in the
    // order the folder lists them, as CheckListed says them.
    void CheckPending(Frame<Names>& frame) {
        Names& n = frame.ctx;
        // Once a line cannot be written, the rest would be lost too (main says so): not read.
        if (OutputFailed()) n.pending.clear();
        if (n.pending.empty()) return;
        std::vector<uint32_t> order(n.pending.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return n.pending[a].place < n.pending[b].place; });
        for (const uint32_t i : order) {
            Names::Pending& p = n.pending[i];
            OpenedEntry o = OpenEntryNumbered(frame.storage.Get(), p.entry);
            m_progress.EntryDone();
            Outcome out;
            if (!o.entry) {
                out.entry = false;
                out.why = FAILED(o.openResult) ? o.why
                                               : "not a valid backup entry: " + o.why +
                                                     (o.timeless ? "; extract --salvage restores it without its time" : "");
                if (SUCCEEDED(o.openResult)) out.read = ReadProblem(o.stream.Get(), p.size, "stream");
            } else {
                if (o.name != std::u16string_view(n.pendingNames).substr(p.nameAt, p.nameLength)) out.header = o.name;
                out.plain = out.header.empty();
                out.read = ReadProblem(o.entry.Get(), o.stat.cbSize.QuadPart, "entry");
            }
            if (!out.entry || !out.plain || !out.read.empty()) {
                p.outcome = static_cast<uint32_t>(m_outcomes.size());
                m_outcomes.push_back(std::move(out));
            }
        }
        const CliNaming naming;
        for (const Names::Pending& p : n.pending) {
            if (OutputFailed()) break;
            const std::u16string name = n.pendingNames.substr(p.nameAt, p.nameLength);
            const std::string path = naming.Path(frame.path, name);
            const RunPlace place = SameElementName(frame, name, path);
            static const Outcome sound;
            const Outcome& out = p.outcome == Names::kNone ? sound : m_outcomes[p.outcome];
            if (!out.entry) {
                Problem(path, out.why);
                if (!out.read.empty()) Problem(path, out.read);
                continue;
            }
            ++m_entries;
            const std::u16string& header = out.plain ? name : out.header;
            const restore::NameFault fault = restore::CheckName(header);
            if (fault != restore::NameFault::None)
                Problem(path, "the entry name \"" + Printable(header) + "\" cannot be restored: " + restore::DescribeFault(fault));
            else if (SameEntryName(frame, name, header, p.entry, frame.storage.Get(), place))
                Problem(path, "another entry of this folder has the name \"" + Printable(header) + "\"");
            if (!out.read.empty()) Problem(path, out.read);
        }
        n.pending.clear();
        n.pendingNames.clear();
        m_outcomes.clear();
    }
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
    std::vector<bool> m_plain;  // by entry: a plain entry of a folder, passed by the walk
    // Streams are read in the order their data lies in the file, a batch of a folder's at a
    // time (Names::pending). Only for a file whose look at the whole found nothing: which of two
    // streams that share sectors is the one that fails depends on the order they are opened in.
    bool m_inFileOrder = false;

private:
    // What the reads of a stream in a batch found, kept for saying it in the folder's order.
    struct Outcome {
        bool entry = true;       // a backup entry (else `why` says why not)
        bool plain = true;       // its header holds its element's name (else in `header`)
        std::string why, read;   // read: the problem reading it to its end, if any
        std::u16string header;
    };
    std::vector<Outcome> m_outcomes;
    // Streams of a batch: enough that the reads of one sweep the file in few large reads, few
    // enough that a folder of millions is not held whole.
    static constexpr std::size_t kBatch = 1 << 17;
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
    checker.m_inFileOrder = structural.empty();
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
