// A stream of a backup's folder opened, and the backup entry over it when its header is sound:
// the one way every program (the restore, verify, check, ls, the viewer's folders) gets at an
// entry and learns why a stream is not one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com_ptr.h"
#include "platform/unknown.h"
#include "storage/storage_walk.h"

namespace storage {

struct OpenedEntry {
    ComPtr<IStream> stream;
    ComPtr<IStream> entry;  // null when the stream is not a valid backup entry
    // When the header is sound but for its time: the entry over it all the same (its time as
    // stored), for a salvage. Null otherwise.
    ComPtr<IStream> timeless;
    STATSTG stat{};       // the entry's statistics; pwcsName is null
    std::u16string name;  // the entry's name from its header, every stored unit
    std::string why;      // why it is not a valid entry, or why it could not be opened or read
    HRESULT openResult = S_OK;  // failed also when the stream opened but its header could not be read
    // Opened for a salvage (`salvage` below) and cut short: the entry's data bytes that cannot
    // be read, and why (`fileEnds`: the backup ends inside the entry). 0 when all can be read.
    uint64_t missing = 0;
    bool fileEnds = false;
    std::string missingWhy;
};

// A status code in the caller's words.
using Describer = std::function<std::string(HRESULT)>;
// Why the element `name` of `parent` (a folder when `folder`) could not be opened, in words.
using OpenFailure = std::function<std::string(IStorage* parent, const std::u16string& name, bool folder, HRESULT hr)>;

// The stream `element` of `storage`, asked for by name. `failure` puts an open failure in words
// (null: "the stream cannot be opened: " and the status code in `describe`'s words, or its text).
// With `salvage`, an entry whose stream is damaged or cut short past its header is opened over
// the bytes that can be read, and `missing` says how many of its data bytes are lost.
OpenedEntry OpenEntry(IStorage* storage, const std::u16string& element, const OpenFailure& failure = {},
                      const Describer& describe = {}, bool salvage = false);
// The same for an element a walk has just listed, opened through its entry (never by its name,
// which another element of the folder may share).
OpenedEntry OpenEntry(const Element& e, const Describer& describe = {}, bool salvage = false);
// The same for directory entry `entry` of the file `from` belongs to.
OpenedEntry OpenEntry(IStorage* from, uint32_t entry, const Describer& describe = {}, bool salvage = false);

}  // namespace storage
