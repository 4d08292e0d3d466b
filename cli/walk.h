// The walk of extract/walk.h with the tool's own way of writing paths and status codes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/util.h"
#include "extract/restore_engine.h"
#include "extract/tree_restore.h"
#include "extract/walk.h"
#include "platform/memory.h"

namespace cli {

using restore::Element;
using restore::Frame;
using restore::StoredName;
using restore::kMaxFolderDepth;

// Printed paths: a name's "/" and "\" escaped, control characters as \xHH.
struct CliNaming {
    static std::string Path(const std::string& parent, std::u16string_view name) {
        return parent.empty() ? Printable(name) : parent + "/" + Printable(name);
    }
    static std::string Describe(HRESULT hr) { return cli::Describe(hr); }
};

template <class Ctx, class Visitor>
void Walk(ComPtr<IStorage> start, std::string startPath, Ctx startCtx, Visitor& v) {
    restore::Walk<Ctx, Visitor, CliNaming>(std::move(start), std::move(startPath), std::move(startCtx), v);
}

// Sizes and counts of what a walk will meet, for the progress line.
using restore::Tally;

// Opens a stream of `storage` and, when its header is sound, the backup entry over it.
using restore::OpenedEntry;
OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element);
// The same for an element a walk has just listed, opened through its entry.
OpenedEntry OpenEntry(const Element& e);
// The same for directory entry `entry` of the file `from` belongs to.
OpenedEntry OpenEntry(IStorage* from, uint32_t entry);

}  // namespace cli
