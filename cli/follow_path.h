// The tool's way of writing paths and status codes for the walk of storage/storage_walk.h, and
// the way a PATH of the command line is followed to the elements it names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/util.h"
#include "platform/memory.h"
#include "storage/opened_entry.h"
#include "storage/storage_walk.h"

namespace cli {

using storage::Element;
using storage::Frame;
using storage::OpenedEntry;
using storage::StoredName;
using storage::Tally;
using storage::kMaxFolderDepth;

// Printed paths: a name's "/" and "\" escaped, control characters as \xHH.
struct CliNaming {
    std::string Path(const std::string& parent, std::u16string_view name) const {
        return parent.empty() ? Printable(name) : parent + "/" + Printable(name);
    }
    std::string Describe(HRESULT hr) const { return cli::Describe(hr); }
};

// A walk whose paths and status codes are in the tool's words.
template <class Ctx, class Visitor>
void WalkPrinted(ComPtr<IStorage> start, std::string startPath, Ctx startCtx, Visitor& v) {
    storage::Walk(std::move(start), std::move(startPath), std::move(startCtx), v, CliNaming{});
}

// The elements one PATH of the command line names, reached as extract and verify both reach
// them: each folder on the way opened and handed to `steps.Enter` in turn; a last name that is a
// folder is walked whole, one that is an entry stands alone, and a PATH ending in "/" names a
// folder only. "" (or "/") is the whole backup. `steps` has
//   bool Enter(Ctx& parent, const std::u16string& name, const std::string& path, Ctx& child,
//              IStorage* folder, bool last)   false: stop here (it said why)
//   void Walk(ComPtr<IStorage> folder, const std::string& path, Ctx ctx)
//   void Entry(IStorage* parent, Ctx& ctx, const std::u16string& name, const std::string& path)
//   void Failure(const std::string& path, const std::string& what)
template <class Ctx, class Steps>
void FollowPath(const ComPtr<IStorage>& root, const std::string& path, Ctx top, Steps& steps) {
    bool wantFolder = false;  // a "/" at the end
    const std::vector<std::u16string> parts = BackupPath(path, &wantFolder);
    if (parts.empty()) {
        steps.Walk(root, std::string(), std::move(top));
        return;
    }
    ComPtr<IStorage> cur = root;
    Ctx ctx = std::move(top);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        ComPtr<IStorage> sub;
        const HRESULT hr = OpenChildStorage(cur.Get(), parts[i], sub);
        if (FAILED(hr)) {
            steps.Failure(PrintablePath(parts, i + 1), OpenFailure(cur.Get(), parts[i], true, hr));
            return;
        }
        Ctx child;
        if (!steps.Enter(ctx, parts[i], PrintablePath(parts, i + 1), child, sub.Get(), false)) return;
        cur = std::move(sub);
        ctx = std::move(child);
    }
    const std::string shown = PrintablePath(parts, parts.size());
    ComPtr<IStorage> folder;
    const HRESULT hr = OpenChildStorage(cur.Get(), parts.back(), folder);
    if (SUCCEEDED(hr)) {
        Ctx child;
        if (steps.Enter(ctx, parts.back(), shown, child, folder.Get(), true)) steps.Walk(std::move(folder), shown, std::move(child));
        return;
    }
    if (wantFolder) {
        steps.Failure(shown, OpenFailure(cur.Get(), parts.back(), true, hr));
        return;
    }
    steps.Entry(cur.Get(), ctx, parts.back(), shown);
}

// The stream `element` of `storage` (or the element a walk has just listed, or directory entry
// `entry` of the file `from` belongs to), opened with the backup entry over it, in the tool's words.
OpenedEntry OpenEntryNamed(IStorage* storage, const std::u16string& element, bool salvage = false);
inline OpenedEntry OpenListedEntry(const Element& e) { return storage::OpenEntry(e, Describe); }
inline OpenedEntry OpenEntryNumbered(IStorage* from, uint32_t entry) { return storage::OpenEntry(from, entry, Describe); }

}  // namespace cli
