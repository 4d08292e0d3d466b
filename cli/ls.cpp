// `ls [--json | --paths] FILE [FOLDER]`: the sub-folders and entries of one folder of a backup.
#include <cinttypes>
#include <cstdio>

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
    std::string out = std::string("\"") + key + "\":" + JsonString(value);
    if (JsonLoses(value)) out += std::string(",\"") + key + "_units\":" + JsonUnits(value);
    return out;
}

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

// Lists the folder `folderArg`; with `pattern`, only the elements whose printed name it matches.
int ListFolder(const std::string& file, const ComPtr<IStorage>& root, const std::string& folderArg, const std::string& pattern,
               bool json, bool paths, bool* matched, const std::string& header = std::string()) {
    const std::vector<std::u16string> parts = BackupPath(folderArg);
    ComPtr<IStorage> folder = OpenFolderPath(file, root, parts, parts.size());
    if (!folder) return kFailed;

    ComPtr<IEnumSTATSTG> elements;
    HRESULT hr = folder->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) {
        Error(file, (parts.empty() ? "/" : PrintablePath(parts, parts.size())) + ": the folder cannot be listed: " +
                        Describe(hr));
        return kFailed;
    }
    struct Listed {
        std::u16string name;
        STATSTG st;
        uint32_t entry;  // the directory entry it was listed from
    };
    // A stream is kept as little as its line needs, its name in one pool: a folder may list
    // millions of them, which would otherwise cost a record and a string each.
    struct ListedStream {
        uint64_t size;
        uint32_t entry;
        uint32_t nameLength;
        std::size_t nameAt;
    };
    std::vector<Listed> folders;
    std::vector<ListedStream> streams;
    std::u16string streamNames;
    auto streamName = [&](const ListedStream& l) { return streamNames.substr(l.nameAt, l.nameLength); };
    int status = kOk;
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        hr = elements->Next(1, &st, &got);
        if (FAILED(hr)) {
            Error(file, (parts.empty() ? "/" : PrintablePath(parts, parts.size())) +
                            ": the folder's list is damaged; the rest of it is not shown: " + Describe(hr));
            status = kFailed;
        }
        if (FAILED(hr) || got == 0) break;
        std::u16string name;
        if (FAILED(StoredName(elements.Get(), name))) name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        st.pwcsName = nullptr;
        if (!pattern.empty() && !MatchesName(pattern, Printable(name))) continue;
        // The folder is named before the first element of it that is listed.
        if (!header.empty() && folders.empty() && streams.empty()) std::printf("%s", header.c_str());
        if (matched) *matched = true;
        uint32_t entry = 0xFFFFFFFF;
        cfb::GetEntryIndex(elements.Get(), entry);
        if (st.type == STGTY_STORAGE) {
            folders.push_back(Listed{std::move(name), st, entry});
        } else {
            streams.push_back(ListedStream{st.cbSize.QuadPart, entry, static_cast<uint32_t>(name.size()), streamNames.size()});
            streamNames += name;
        }
    }

    if (paths) {
        const std::string above = parts.empty() ? std::string() : PrintablePath(parts, parts.size()) + "/";
        for (const auto& f : folders) std::printf("%s%s/\n", above.c_str(), Printable(f.name).c_str());
        for (const ListedStream& l : streams) std::printf("%s%s\n", above.c_str(), Printable(streamName(l)).c_str());
        return OutputFailed() ? kFailed : status;
    }
    for (const auto& [name, st, entry] : folders) {
        if (OutputFailed()) return kFailed;  // main says why
        const uint64_t ft = FileTimeToU64(st.mtime);
        if (json)
            std::printf("{%s,\"kind\":\"folder\",\"size\":0,\"mtime\":%s,\"filetime\":%s,\"attributes\":null}\n",
                        JsonNames(parts, name, name).c_str(), JsonTime(ft, ft != 0).c_str(),
                        ft ? std::to_string(ft).c_str() : "null");
        else
            std::printf("%14s  %-19s  %-4s  %s/\n", "folder", ft ? platform::FormatFileTimeIso(ft).c_str() : "-", "",
                        Printable(name).c_str());
    }
    for (const ListedStream& listed : streams) {
        if (OutputFailed()) return kFailed;
        const std::u16string element = streamName(listed);
        const uint32_t entry = listed.entry;
        // Opened through the entry it was listed from: another element may have its name.
        OpenedEntry o = OpenEntryNumbered(folder.Get(), entry);
        if (!o.entry) {
            if (FAILED(o.openResult)) status = kFailed;
            const std::string why = o.why + (o.timeless ? kSalvageHint : "");
            if (json)
                std::printf("{%s,\"kind\":\"stream\",\"size\":%" PRIu64
                            ",\"mtime\":null,\"filetime\":null,\"attributes\":null,\"problem\":%s}\n",
                            JsonNames(parts, element, element).c_str(), listed.size, JsonString(why).c_str());
            else
                std::printf("%14" PRIu64 "  %-19s  %-4s  %s  (%s%s)\n", listed.size, "-", "----",
                            Printable(element).c_str(), FAILED(o.openResult) ? "" : "not a valid entry: ", why.c_str());
            continue;
        }
        const uint64_t ft = FileTimeToU64(o.stat.mtime);
        if (json) {
            std::printf("{%s,\"kind\":\"entry\",\"size\":%" PRIu64 ",\"mtime\":%s,\"filetime\":%" PRIu64 ",\"attributes\":%u}\n",
                        JsonNames(parts, element, o.name).c_str(), o.stat.cbSize.QuadPart, JsonTime(ft, true).c_str(), ft,
                        o.stat.reserved);
        } else {
            std::string shown = Printable(o.name);
            if (o.name != element) shown += "  (element " + Printable(element) + ")";
            std::printf("%14" PRIu64 "  %-19s  %-4s  %s\n", o.stat.cbSize.QuadPart, platform::FormatFileTimeIso(ft).c_str(),
                        AttributeLetters(o.stat.reserved).c_str(), shown.c_str());
        }
    }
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
