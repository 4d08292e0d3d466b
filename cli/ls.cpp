// `ls [--json] FILE [FOLDER]`: the sub-folders and entries of one folder of a backup.
#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/util.h"
#include "cli/walk.h"
#include "platform/filetime.h"
#include "platform/text.h"

namespace cli {

namespace {

std::string JsonPath(const std::vector<std::u16string>& parts, const std::u16string& name) {
    std::u16string p;
    for (const auto& part : parts) p += part + u"/";
    return JsonString(p + name);
}

std::string JsonTime(uint64_t ft, bool present) {
    return present ? JsonString(platform::FormatFileTimeIso(ft)) : "null";
}

}  // namespace

int Ls(const std::vector<std::string>& argsIn) {
    bool json = false;
    std::vector<std::string> args;
    for (const auto& a : argsIn) {
        if (a == "--json") json = true;
        else args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: varnex-cli ls [--json] FILE [FOLDER]\n");
        return kUsage;
    }
    const std::string& file = args[0];
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    const std::vector<std::u16string> parts = BackupPath(args.size() > 1 ? args[1] : "");
    ComPtr<IStorage> folder = OpenFolderPath(file, root, parts, parts.size());
    if (!folder) return kFailed;

    ComPtr<IEnumSTATSTG> elements;
    HRESULT hr = folder->EnumElements(0, nullptr, 0, elements.Put());
    if (FAILED(hr)) {
        Error(file, "cannot list the folder: " + Describe(hr));
        return kFailed;
    }
    std::vector<std::pair<std::u16string, STATSTG>> folders, streams;
    int status = kOk;
    for (;;) {
        STATSTG st{};
        ULONG got = 0;
        hr = elements->Next(1, &st, &got);
        if (FAILED(hr)) {
            Error(file, "the folder is damaged: " + Describe(hr));
            status = kFailed;
        }
        if (FAILED(hr) || got == 0) break;
        std::u16string name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        st.pwcsName = nullptr;
        (st.type == STGTY_STORAGE ? folders : streams).emplace_back(std::move(name), st);
    }

    for (const auto& [name, st] : folders) {
        const uint64_t ft = FileTimeToU64(st.mtime);
        if (json)
            std::printf("{\"path\":%s,\"kind\":\"folder\",\"name\":%s,\"element\":%s,\"size\":0,\"mtime\":%s,"
                        "\"filetime\":%s,\"attributes\":null}\n",
                        JsonPath(parts, name).c_str(), JsonString(name).c_str(), JsonString(name).c_str(),
                        JsonTime(ft, ft != 0).c_str(), ft ? std::to_string(ft).c_str() : "null");
        else
            std::printf("%14s  %-19s  %-4s  %s/\n", "folder", ft ? platform::FormatFileTimeIso(ft).c_str() : "-", "",
                        Printable(name).c_str());
    }
    for (const auto& [element, st] : streams) {
        OpenedEntry o = OpenEntry(folder.Get(), element);
        if (!o.entry) {
            if (FAILED(o.openResult)) status = kFailed;
            if (json)
                std::printf("{\"path\":%s,\"kind\":\"stream\",\"name\":%s,\"element\":%s,\"size\":%" PRIu64
                            ",\"mtime\":null,\"filetime\":null,\"attributes\":null,\"problem\":%s}\n",
                            JsonPath(parts, element).c_str(), JsonString(element).c_str(), JsonString(element).c_str(),
                            st.cbSize.QuadPart, JsonString(o.why).c_str());
            else
                std::printf("%14" PRIu64 "  %-19s  %-4s  %s  (not a valid entry: %s)\n", st.cbSize.QuadPart, "-", "----",
                            Printable(element).c_str(), o.why.c_str());
            continue;
        }
        const uint64_t ft = FileTimeToU64(o.stat.mtime);
        if (json) {
            std::printf("{\"path\":%s,\"kind\":\"entry\",\"name\":%s,\"element\":%s,\"size\":%" PRIu64
                        ",\"mtime\":%s,\"filetime\":%" PRIu64 ",\"attributes\":%u}\n",
                        JsonPath(parts, element).c_str(), JsonString(o.name).c_str(), JsonString(element).c_str(),
                        o.stat.cbSize.QuadPart, JsonTime(ft, true).c_str(), ft, o.stat.reserved);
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
