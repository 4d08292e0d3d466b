// Copying an entry's bytes into a file: inside the kernel where they lie in ranges of the backup
// file (copy_file_range, or splice through a pipe), else through a buffer. Which side failed is
// kept apart, since it matters to the user: a damaged backup or a full disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "extract/outcome.h"
#include "platform/unknown.h"

namespace cfb {
struct FileExtent;
}

namespace restore {

// A source of entry data whose bytes lie in ranges of an open file, in order: the copy then moves
// them inside the kernel instead of through a buffer. Implemented beside IStream by sources that
// know where their bytes are; the entry streams of the storage are recognised without it.
class IFileRanges {
public:
    // The file and the ranges that hold all `size` bytes; false when the data is not laid out so.
    virtual bool FileRanges(uint64_t size, int& fd, std::vector<cfb::FileExtent>& ranges) = 0;

protected:
    ~IFileRanges() = default;
};

// Sees the bytes of a file as they are written, and lends the buffer they are read into, so
// that they are not copied again to be seen (the manifest hashes them there, on another thread).
class ICopyObserver {
public:
    // Where the next bytes of the file are read to: at least one byte, at most `most` (> 0).
    virtual std::span<uint8_t> Room(std::size_t most) = 0;
    // The first `n` bytes of the last room given were written; they are the file's next bytes.
    // A room whose bytes were not written (the read or the write failed) is simply given again.
    virtual void Wrote(std::size_t n) = 0;

protected:
    ~ICopyObserver() = default;
};

// What a copy is told from outside.
struct CopyControl {
    // Set from elsewhere (a signal handler, another thread) to stop: checked between copy steps,
    // none of which moves more than a few MiB.
    const std::atomic<bool>* cancel = nullptr;
    // Sees every byte of the file as it is written, in order (for a digest of what was written):
    // the copy then goes through the observer's buffer, never from file to file in the kernel.
    ICopyObserver* observe = nullptr;

    bool Cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

// Why a copy stopped: Done, Cancelled, ReadFailed or WriteFailed, and in words.
struct CopyFault {
    Kind kind = Kind::Done;
    std::string message;
    bool Failed() const { return kind != Kind::Done; }
};

// Copies the `size` bytes of `entry` from its first byte to the end of the file `out`.
// `progress` receives the number of bytes written since its last call.
CopyFault CopyEntryData(IStream* entry, uint64_t size, int out, const CopyControl& control,
                        const std::function<void(uint64_t)>& progress = {});

// One buffer of 1 MiB for the life of the thread, left unset: for a copy, or a comparison, that
// goes through memory.
std::span<uint8_t> CopyBuffer();

}  // namespace restore
