// `tree FILE`: every storage and stream, indented by depth.
#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "cli/util.h"
#include "cli/follow_path.h"
#include "platform/memory.h"

namespace cli {

int Tree(const TreeArgs& args) {
    const std::string& file = args.file;
    ComPtr<IStorage> root;
    if (!OpenRoot(file, root)) return kNotOpened;
    std::printf("/  (root storage)\n");

    // Depth-first with an explicit stack: nesting depth comes from the file.
    struct Level {
        ComPtr<IStorage> storage;
        ComPtr<IEnumSTATSTG> elements;
        std::string path;
    };
    std::vector<Level> stack;
    int status = kOk;
    // Paths here are built with a "/" before each name; messages give them as every other
    // command does, the root as "/".
    auto where = [](const std::string& path) { return path.empty() ? std::string("/") : path.substr(1); };
    auto push = [&](ComPtr<IStorage> s, std::string path) {
        Level l{std::move(s), nullptr, std::move(path)};
        HRESULT hr = l.storage->EnumElements(0, nullptr, 0, l.elements.Put());
        if (FAILED(hr)) {
            Error(file, where(l.path) + ": the folder cannot be listed: " + Describe(hr));
            status = kFailed;
            return;
        }
        stack.push_back(std::move(l));
    };
    push(root, "");
    // Stops at the first line that cannot be written; main says so.
    while (!stack.empty() && !OutputFailed()) {
        Level& top = stack.back();
        STATSTG st{};
        ULONG got = 0;
        HRESULT hr = top.elements->Next(1, &st, &got);
        if (FAILED(hr)) {
            Error(file, where(top.path) + ": the folder's list is damaged; the rest of it is not shown: " +
                            Describe(hr));
            status = kFailed;
        }
        if (FAILED(hr) || got == 0) {
            stack.pop_back();
            continue;
        }
        std::u16string name;
        if (FAILED(StoredName(top.elements.Get(), name))) name = st.pwcsName;
        CoTaskMemFree(st.pwcsName);
        const std::string indent(2 * stack.size(), ' ');
        const std::string shown = Printable(name);
        const std::string path = top.path + "/" + shown;
        if (st.type == STGTY_STORAGE) {
            std::printf("%s%s/  (storage)\n", indent.c_str(), shown.c_str());
            if (stack.size() > kMaxFolderDepth) {
                Error(file, where(path) + ": folders nested more than " + std::to_string(kMaxFolderDepth) + " deep are not entered");
                status = kFailed;
                continue;
            }
            ComPtr<IStorage> sub;
            // Through the entry just listed: another folder may have its name.
            hr = OpenListedStorage(top.storage.Get(), top.elements.Get(), name, sub);
            if (FAILED(hr)) {
                Error(file, where(path) + ": the folder cannot be opened: " + Describe(hr));
                status = kFailed;
                continue;
            }
            push(std::move(sub), path);
        } else {
            std::printf("%s%s  (stream, %" PRIu64 " bytes)\n", indent.c_str(), shown.c_str(), st.cbSize.QuadPart);
        }
    }
    return status;
}

}  // namespace cli
