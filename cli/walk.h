// The walk of extract/walk.h with the tool's own way of writing paths and status codes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/util.h"
#include "extract/restore_engine.h"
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
struct Tally {
    uint64_t bytes = 0, entries = 0;
    bool Storage(Frame<int>&, const Element&, int&) { return true; }
    void Stream(Frame<int>&, const Element& e) {
        bytes += e.stat.cbSize.QuadPart;
        ++entries;
    }
    void Error(const std::string&, const std::string&) {}
    void Leave(Frame<int>&) {}
};

// Opens a stream of `storage` and, when its header is sound, the backup entry over it.
struct OpenedEntry {
    ComPtr<IStream> stream;
    ComPtr<IStream> entry;  // null when the stream is not a valid backup entry
    // When the header is sound but for its time: the entry over it all the same (its time as
    // stored), for --salvage. Null otherwise.
    ComPtr<IStream> timeless;
    STATSTG stat{};         // the entry's statistics; pwcsName is null
    std::u16string name;    // the entry's name from its header
    std::string why;        // why it is not a valid entry, or why it could not be opened or read
    HRESULT openResult = S_OK;  // failed also when the stream opened but its header could not be read
};
OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element);
// The same for an element a walk has just listed, opened through its entry.
OpenedEntry OpenEntry(const Element& e);
// The same for directory entry `entry` of the file `from` belongs to.
OpenedEntry OpenEntry(IStorage* from, uint32_t entry);

}  // namespace cli
