// What the paste's worker thread reads an entry through: nothing that the list, the tree or the
// clipboard's data object also uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/unknown.h"

namespace clipboard {

// An entry whose sectors cannot be named (it lies in the small-stream area, or its chain is odd)
// is read into memory before the worker starts; bigger ones than this would stall the window.
inline constexpr uint64_t kMaxReadAhead = 16u << 20;

// The descriptors a paste's worker reads the backups through: one of its own for each backup file
// the selection reaches, shared by every entry of that file, so that a paste of any number of
// entries holds one descriptor a backup, not one an entry (a desktop session's limit of 1,024
// would otherwise end a big paste). A backup is known by its file, not by the reader's descriptor
// number, which a backup closed meanwhile could hand on to another one.
class PasteDescriptors {
public:
    // The paste's own descriptor on the file the reader's `fd` is open on; -1 if none can be had.
    // It stays open as long as something holds the pointer.
    std::shared_ptr<const int> For(int fd);
    // How many different files the paste reads.
    std::size_t Files() const { return m_own.size(); }

private:
    struct Own {
        dev_t dev;
        ino_t ino;
        std::shared_ptr<const int> fd;
    };
    std::vector<Own> m_own;
};

// The worker's own view of `listed`, an entry of the list of `size` bytes, made on the GUI
// thread: the paste's descriptor on the backup file (from `fds`) and the places of the entry's
// data in it, or the data itself, read beforehand. Null with `why` set when the entry cannot be
// read.
ComPtr<IStream> PasteSourceOf(IStream* listed, uint64_t size, PasteDescriptors& fds, std::string& why);

}  // namespace clipboard
