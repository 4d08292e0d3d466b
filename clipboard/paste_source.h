// What the paste's worker thread reads an entry through: nothing that the list, the tree or the
// clipboard's data object also uses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace clipboard {

// An entry whose sectors cannot be named (it lies in the small-stream area, or its chain is odd)
// is read into memory before the worker starts; bigger ones than this would stall the window.
inline constexpr uint64_t kMaxReadAhead = 16u << 20;

// The worker's own view of `listed`, an entry of the list of `size` bytes, made on the GUI
// thread: a descriptor of its own on the backup file and the places of the entry's data in it,
// or the data itself, read beforehand. Null with `why` set when the entry cannot be read.
ComPtr<IStream> PasteSourceOf(IStream* listed, uint64_t size, std::string& why);

}  // namespace clipboard
