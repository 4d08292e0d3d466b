// `ls [--json | --paths] FILE [FOLDER]`: the sub-folders and entries of one folder of a backup.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/patterns.h"
#include "cli/util.h"
#include "cli/follow_path.h"
#include "compound/compound.h"
#include "platform/filetime.h"
#include "platform/text.h"

namespace cli {

namespace {

// A name as it stands in a path: "/" and "\" escaped, so that the path can be split again.
std::u16string PathName(const std::u16string& name) {
    if (name.empty()) return u"\\e";  // as Printable writes it
    std::u16string out;
    for (char16_t u : name) {
        if (u == u'/' || u == u'\\') out += u'\\';
        out += u;
    }
    return out;
}

// `"key":"text"`, and `"key_units":[...]` as well when the text cannot carry the name exactly.
std::string JsonField(const char* key, std::u16string_view value) {
    // A name holding the lone unit D83D under the key "name" gets U+FFFD in its text, followed by
    // "name_units":[55357]. The key goes in as it is, so it must need no escaping.
    std::string out = std::string("\"") + key + "\":" + JsonString(value);
    if (JsonLoses(value)) out += std::string(",\"") + key + "_units\":" + JsonUnits(value);
    return out;
}

// The path ends in the element's name, not the name in the entry's header, because elements are
// what a path is opened by. The folder x/y and the element e give x\/y/e, before JSON doubles the
// backslash.
std::string JsonNames(const std::vector<std::u16string>& parts, const std::u16string& element, const std::u16string& name) {
    std::u16string path;
    for (const auto& part : parts) path += PathName(part) + u"/";
    path += PathName(element);
    return JsonField("path", path) + "," + JsonField("name", name) + "," + JsonField("element", element);
}

std::string JsonTime(uint64_t ft, bool present) {
    return present ? JsonString(platform::FormatFileTimeRfc3339(ft)) : "null";
}

constexpr const char* kSalvageHint = "; extract --salvage restores it without its time";

// What the line of one stream of a folder says, learnt by opening it. Most are sound entries whose
// header holds their element's name, told by their size, time and attributes alone; the rest keep
// why they are no entries, or their header's name, in an outcome of their own.
struct StreamLine {
    uint64_t size;  // the entry's, or the stream's as listed when it is no entry
    uint64_t filetime;
    uint32_t attributes;
    uint32_t outcome;  // in the batch's outcomes, or kPlain
    static constexpr uint32_t kPlain = 0xFFFFFFFF;
};
struct StreamOutcome {
    bool entry = true;        // a backup entry (else `why` says why not)
    bool openFailed = false;  // the stream could not be opened, or its header not read
    std::string why;
    std::u16string header;  // an entry's header name (an entry has an outcome when it is not its element's)
};

// Streams of a folder, a batch at a time, in the order the folder lists them; their names in one
// pool, as a folder may list millions of them.
//
// A folder lists its elements by name, which is seldom where their data lies, and reading their
// headers in that order would cost a read of the file each: they are read a batch at a time, in
// the order their data lies in the file. Each stream's sectors are claimed as it is listed all
// the same, as opening it would claim them, since that order decides which of two streams that
// share sectors is refused (the first opened keeps them), and opening one again claims nothing
// new: the lines say what a listing that opens each stream in its turn would say.
class StreamBatch {
public:
    // Enough streams that the header reads of a batch sweep the file in few large reads, few
    // enough that a folder of millions is not held whole.
    static constexpr std::size_t kMost = std::size_t{1} << 17;

    explicit StreamBatch(IStorage* folder) : m_folder(folder) {}

    std::size_t Size() const { return m_listed.size(); }

    // A stream whose path alone is printed.
    void AddPath(const std::u16string& name) {
        m_listed.push_back(Listed{0, 0, static_cast<uint32_t>(m_names.size()), static_cast<uint32_t>(name.size())});
        m_names += name;
    }
    // The stream of entry `entry` named `name`, of `size` bytes as listed, its sectors claimed now.
    void Add(uint64_t size, uint32_t entry, const std::u16string& name) {
        const std::size_t i = m_listed.size();
        m_listed.push_back(Listed{size, entry, static_cast<uint32_t>(m_names.size()), static_cast<uint32_t>(name.size())});
        m_names += name;
        m_lines.push_back(StreamLine{0, 0, 0, StreamLine::kPlain});
        uint64_t place = 0;
        if (SUCCEEDED(cfb::ClaimEntryStream(m_folder, entry, place))) {
            m_toRead.emplace_back(place, static_cast<uint32_t>(i));
            return;
        }
        // One that does not open is put in words now, with the file's sectors claimed as far as
        // the streams before it claimed them.
        OpenedEntry o = OpenEntryNumbered(m_folder, entry);
        Note(i, o);
    }

    // Reads the headers of the streams added; false when one could not be opened or read.
    bool Read() {
        std::sort(m_toRead.begin(), m_toRead.end());
        for (const auto& [place, i] : m_toRead) {
            OpenedEntry o = OpenEntryNumbered(m_folder, m_listed[i].entry);
            Note(i, o);
        }
        m_toRead.clear();
        return m_sound;
    }

    // Prints the lines of the streams added, in the order they were added (the folder's `parts`);
    // false once a line cannot be written.
    bool Print(const std::vector<std::u16string>& parts, bool json) const;
    // Prints their paths only, each after `above`.
    bool PrintPaths(const std::string& above) const {
        for (const Listed& l : m_listed) {
            if (OutputFailed()) return false;
            std::printf("%s%s\n", above.c_str(), Printable(Name(l)).c_str());
        }
        return !OutputFailed();
    }

    void Clear() {
        m_listed.clear();
        m_names.clear();
        m_lines.clear();
        m_outcomes.clear();
        m_toRead.clear();
    }

private:
    struct Listed {
        uint64_t size;   // as listed
        uint32_t entry;  // the directory entry it was listed from
        uint32_t nameAt, nameLength;
    };
    std::u16string_view Name(const Listed& l) const { return std::u16string_view(m_names).substr(l.nameAt, l.nameLength); }

    // What the line of stream `i` says, from its entry opened.
    void Note(std::size_t i, OpenedEntry& o) {
        StreamLine& line = m_lines[i];
        if (!o.entry) {
            if (FAILED(o.openResult)) m_sound = false;
            line.size = m_listed[i].size;
            line.outcome = static_cast<uint32_t>(m_outcomes.size());
            m_outcomes.push_back(StreamOutcome{false, FAILED(o.openResult), o.why + (o.timeless ? kSalvageHint : ""), {}});
            return;
        }
        line.size = o.stat.cbSize.QuadPart;
        line.filetime = FileTimeToU64(o.stat.mtime);
        line.attributes = o.stat.reserved;
        if (o.name != Name(m_listed[i])) {
            line.outcome = static_cast<uint32_t>(m_outcomes.size());
            m_outcomes.push_back(StreamOutcome{true, false, std::string(), std::move(o.name)});
        }
    }

    IStorage* m_folder;
    std::vector<Listed> m_listed;
    std::u16string m_names;
    std::vector<StreamLine> m_lines;
    std::vector<StreamOutcome> m_outcomes;
    std::vector<std::pair<uint64_t, uint32_t>> m_toRead;  // (where its data begins, index)
    bool m_sound = true;
};

bool StreamBatch::Print(const std::vector<std::u16string>& parts, bool json) const {
    for (std::size_t i = 0; i < m_listed.size(); ++i) {
        if (OutputFailed()) return false;  // main says why
        const std::u16string element(Name(m_listed[i]));
        const StreamLine& line = m_lines[i];
        static const StreamOutcome plain;
        const StreamOutcome& out = line.outcome == StreamLine::kPlain ? plain : m_outcomes[line.outcome];
        if (!out.entry) {
            if (json)
                std::printf("{%s,\"kind\":\"stream\",\"size\":%" PRIu64
                            ",\"mtime\":null,\"filetime\":null,\"attributes\":null,\"problem\":%s}\n",
                            JsonNames(parts, element, element).c_str(), line.size, JsonString(out.why).c_str());
            else
                std::printf("%14" PRIu64 "  %-19s  %-4s  %s  (%s%s)\n", line.size, "-", "----", Printable(element).c_str(),
                            out.openFailed ? "" : "not a valid entry: ", out.why.c_str());
            continue;
        }
        const std::u16string& name = line.outcome == StreamLine::kPlain ? element : out.header;
        const uint64_t ft = line.filetime;
        if (json) {
            std::printf("{%s,\"kind\":\"entry\",\"size\":%" PRIu64 ",\"mtime\":%s,\"filetime\":%" PRIu64 ",\"attributes\":%u}\n",
                        JsonNames(parts, element, name).c_str(), line.size, JsonTime(ft, true).c_str(), ft, line.attributes);
        } else {
            std::string shown = Printable(name);
            if (name != element) shown += "  (element " + Printable(element) + ")";
            std::printf("%14" PRIu64 "  %-19s  %-4s  %s\n", line.size, platform::FormatFileTimeIso(ft).c_str(),
                        AttributeLetters(line.attributes).c_str(), shown.c_str());
        }
    }
    return true;
}

// Lists the folder `folderArg`; with `pattern`, only the elements whose printed name it matches.
// The folder's sub-folders come first, then its streams, each in the order the folder lists them,
// a batch of streams at a time, so that a folder of millions of streams is never held whole.
int ListFolder(const std::string& file, const ComPtr<IStorage>& root, const std::string& folderArg, const std::string& pattern,
               bool json, bool paths, bool* matched, const std::string& header = std::string()) {
    const std::vector<std::u16string> parts = BackupPath(folderArg);
    ComPtr<IStorage> folder = OpenFolderPath(file, root, parts, parts.size());
    if (!folder) return kFailed;
    const std::string shownFolder = parts.empty() ? "/" : PrintablePath(parts, parts.size());

    struct Listed {
        std::u16string name;
        STATSTG st;
    };
    // Calls `take(st, name, elements, at)` for each element of the folder the pattern lets
    // through, in the order the folder lists them, from the one at `from` (its place in that
    // order, the first 0) to the one before `until` (with its name only for the first `named`
    // streams, unless the pattern needs them); says when the folder cannot be listed (or listed
    // to its end) when `say`. False when it could not be.
    auto list = [&](bool say, uint64_t from, uint64_t until, uint64_t named, auto&& take) {
        ComPtr<IEnumSTATSTG> elements;
        HRESULT hr = folder->EnumElements(0, nullptr, 0, elements.Put());
        if (SUCCEEDED(hr) && from > 0) hr = elements->Skip(static_cast<ULONG>(from));
        if (FAILED(hr)) {
            Error(file, shownFolder + ": the folder cannot be listed: " + Describe(hr));
            return false;
        }
        for (uint64_t at = from, streams = 0; at < until; ++at) {
            STATSTG st{};
            ULONG got = 0;
            hr = elements->Next(1, &st, &got);
            if (FAILED(hr)) {
                if (say) Error(file, shownFolder + ": the folder's list is damaged; the rest of it is not shown: " + Describe(hr));
                return false;
            }
            if (got == 0) break;
            std::u16string name;
            const bool folderElement = st.type == STGTY_STORAGE;
            if ((folderElement || !pattern.empty() || streams++ < named) && FAILED(StoredName(elements.Get(), name)))
                name = st.pwcsName;
            CoTaskMemFree(st.pwcsName);
            st.pwcsName = nullptr;
            if (!pattern.empty() && !MatchesName(pattern, Printable(name))) continue;
            take(st, std::move(name), elements.Get(), at);
        }
        return true;
    };

    // The sub-folders, and the first batch of the streams: most folders are listed whole once.
    // A folder of more streams than a batch holds is listed again for the rest, after its
    // sub-folders and the first batch are printed.
    std::vector<Listed> folders;
    StreamBatch batch(folder.Get());
    auto add = [&](const STATSTG& st, const std::u16string& name, IEnumSTATSTG* elements) {
        if (paths) {
            batch.AddPath(name);
            return;
        }
        uint32_t entry = 0xFFFFFFFF;
        cfb::GetEntryIndex(elements, entry);
        batch.Add(st.cbSize.QuadPart, entry, name);
    };
    uint64_t streamCount = 0, met = 0;
    uint64_t restAt = 0, listed = 0;  // where the first stream past the first batch is; how many elements were listed
    int status = kOk;
    const bool whole = list(true, 0, UINT64_MAX, StreamBatch::kMost,
                            [&](const STATSTG& st, std::u16string name, IEnumSTATSTG* elements, uint64_t at) {
        // The folder is named before the first element of it that is listed.
        if (!header.empty() && met == 0) std::printf("%s", header.c_str());
        if (matched) *matched = true;
        ++met;
        listed = at + 1;
        if (st.type == STGTY_STORAGE)
            folders.push_back(Listed{std::move(name), st});
        else if (++streamCount <= StreamBatch::kMost)
            add(st, name, elements);
        else if (streamCount == StreamBatch::kMost + 1)
            restAt = at;
    });
    if (!whole) status = kFailed;

    const std::string above = parts.empty() ? std::string() : PrintablePath(parts, parts.size()) + "/";
    for (const auto& [name, st] : folders) {
        if (OutputFailed()) return kFailed;  // main says why
        if (paths) {
            std::printf("%s%s/\n", above.c_str(), Printable(name).c_str());
            continue;
        }
        const uint64_t ft = FileTimeToU64(st.mtime);
        if (json)
            std::printf("{%s,\"kind\":\"folder\",\"size\":0,\"mtime\":%s,\"filetime\":%s,\"attributes\":null}\n",
                        JsonNames(parts, name, name).c_str(), JsonTime(ft, ft != 0).c_str(),
                        ft ? std::to_string(ft).c_str() : "null");
        else
            std::printf("%14s  %-19s  %-4s  %s/\n", "folder", ft ? platform::FormatFileTimeIso(ft).c_str() : "-", "",
                        Printable(name).c_str());
    }

    bool written = !OutputFailed();
    auto flush = [&] {
        if (!written || batch.Size() == 0) return;
        if (paths) {
            written = batch.PrintPaths(above);
        } else {
            if (!batch.Read()) status = kFailed;
            written = batch.Print(parts, json);
        }
        batch.Clear();
    };
    flush();
    // The rest of a folder of many streams, up to the last element the first listing met (a list
    // damaged part-way fails at the same element again, and has been said to be).
    bool again = true;
    if (streamCount > StreamBatch::kMost) {
        again = list(whole, restAt, listed, UINT64_MAX, [&](const STATSTG& st, std::u16string name, IEnumSTATSTG* elements, uint64_t) {
            if (st.type == STGTY_STORAGE || !written) return;
            add(st, name, elements);
            if (batch.Size() >= StreamBatch::kMost) flush();
        });
        flush();
    }
    if (!written || OutputFailed() || !again) return kFailed;
    return status;
}

// Where the last name of a printed path begins: after its last "/" that is not written "\/".
std::size_t LastNameAt(const std::string& path) {
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i] != '/') continue;
        std::size_t slashes = 0;
        while (slashes < i && path[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return i + 1;
    }
    return 0;
}

}  // namespace

int Ls(const LsArgs& args) {
    const std::string& file = args.file;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    std::string arg = args.folder;
    while (arg.size() > 1 && arg.back() == '/') arg.pop_back();
    // A folder as it is named, or a pattern: the elements its last name matches, in each folder
    // the rest of it names (or matches).
    if (!IsPattern(arg) || FindFolder(root, BackupPath(args.folder), BackupPath(args.folder).size()))
        return ListFolder(file, root, args.folder, std::string(), args.json, args.paths, nullptr);
    const std::size_t at = LastNameAt(arg);
    const std::string folders = arg.substr(0, at);
    const std::string pattern = arg.substr(at);
    std::vector<std::string> where{folders};
    if (IsPattern(folders)) {
        Selection s = Resolve(file, root, {folders}, Filters{});
        if (s.unmatched) return kFailed;
        where.clear();
        for (const std::string& p : s.paths)
            if (!p.empty() && p.back() == '/') where.push_back(p);
    }
    int status = kOk;
    bool matched = false;
    for (const std::string& folder : where) {
        const std::string header =
            where.size() > 1 && !args.json && !args.paths ? (matched ? "\n" : "") + folder + ":\n" : std::string();
        const int s = ListFolder(file, root, folder, pattern, args.json, args.paths, &matched, header);
        if (s != kOk) status = s;
    }
    if (!matched) {
        Error(file, args.folder + ": nothing in the backup matches the pattern");
        return kFailed;
    }
    return status;
}

}  // namespace cli
