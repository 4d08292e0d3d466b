// `ls [--json] FILE [FOLDER]`: the sub-folders and entries of one folder of a backup.
#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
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

}  // namespace

int Ls(const LsArgs& args) {
    const std::string& file = args.file;
    const bool json = args.json;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    const std::vector<std::u16string> parts = BackupPath(args.folder);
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
    std::vector<Listed> folders, streams;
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
        uint32_t entry = 0xFFFFFFFF;
        cfb::GetEntryIndex(elements.Get(), entry);
        (st.type == STGTY_STORAGE ? folders : streams).push_back(Listed{std::move(name), st, entry});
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
    for (const auto& [element, st, entry] : streams) {
        if (OutputFailed()) return kFailed;
        // Opened through the entry it was listed from: another element may have its name.
        OpenedEntry o = OpenEntryNumbered(folder.Get(), entry);
        if (!o.entry) {
            if (FAILED(o.openResult)) status = kFailed;
            const std::string why = o.why + (o.timeless ? kSalvageHint : "");
            if (json)
                std::printf("{%s,\"kind\":\"stream\",\"size\":%" PRIu64
                            ",\"mtime\":null,\"filetime\":null,\"attributes\":null,\"problem\":%s}\n",
                            JsonNames(parts, element, element).c_str(), st.cbSize.QuadPart, JsonString(why).c_str());
            else
                std::printf("%14" PRIu64 "  %-19s  %-4s  %s  (%s%s)\n", st.cbSize.QuadPart, "-", "----",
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

}  // namespace cli
