// The manifest of an extract run: one JSON object a line for every element handled, with the
// SHA-256 of each restored file's data taken from the bytes as they were written, so that
// `verify --manifest` can check a restored tree later without the backup.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "extract/new_file.h"

namespace cli {

struct ManifestRecord {
    std::string path;       // the element's path as the tool prints it
    std::u16string element;  // the element's stored name
    std::u16string name;     // the entry's name from its header (empty when it has none)
    std::string file;        // where it went, relative to DIR ("" when nowhere)
    uint64_t size = 0;       // the entry's data size
    std::string sha256;      // of the data as written; empty when nothing was written
    uint64_t filetime = 0;   // the entry's time as stored (0: no entry header)
    bool timeRestored = false;
    uint32_t attributes = 0;
    bool isEntry = false;    // the stream has a sound entry header (time and attributes mean something)
    std::string outcome;     // "restored", "exists", "failed" or "skipped"
    std::string message;     // why, for all but "restored"
};

class ManifestWriter {
public:
    ManifestWriter() = default;
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;
    ~ManifestWriter();
    // Creates (or empties) the file; false with `error` set when it cannot.
    bool Open(const std::string& path, std::string& error);
    void Write(const ManifestRecord& r);
    // Writes out what is buffered and closes; false with `error` set when any write failed.
    bool Close(std::string& error);

private:
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

// Hashes the bytes of each restored file on a thread of its own while the copy goes on, and
// writes each element's record, with the digest of its bytes, in the order the elements were
// handed over. The copy reads the bytes into a small ring of buffers (a few MiB in all) and writes
// them from there, so they are never copied for the digest; it waits only when the hashing falls
// that far behind.
class ManifestHasher final : public restore::ICopyObserver {
public:
    // `writer` is written from the hashing thread until Finish() returns.
    explicit ManifestHasher(ManifestWriter& writer);
    ManifestHasher(const ManifestHasher&) = delete;
    ManifestHasher& operator=(const ManifestHasher&) = delete;
    ~ManifestHasher();

    // The bytes of the element being copied are read straight into the ring (ICopyObserver).
    std::span<uint8_t> Room(std::size_t most) override;
    void Wrote(std::size_t n) override;
    // The element whose bytes were added since the last call is done. `record` is written with
    // the digest of those bytes when `digest` is true, as it is otherwise; without a record the
    // bytes are dropped. Either way the next bytes start a digest of their own.
    void ElementDone(std::optional<ManifestRecord> record, bool digest);
    // Hashes and writes everything handed over, and ends the thread.
    void Finish();

    static constexpr std::size_t kBufferBytes = 1 << 20;
    static constexpr std::size_t kBuffers = 4;
    // Records held in one buffer at most (many small files fill a buffer with records first).
    static constexpr std::size_t kRecordsPerBuffer = 2048;

private:
    struct Mark {
        std::size_t end;  // the element's bytes end here in the buffer
        std::optional<ManifestRecord> record;
        bool digest;
    };
    struct Buffer {
        uint8_t* bytes = nullptr;  // kBufferBytes of m_ring
        std::size_t used = 0;
        std::vector<Mark> marks;
    };

    void HandOver(bool last);
    void Run();

    struct RingFree {
        void operator()(uint8_t* p) const noexcept;
    };

    ManifestWriter& m_writer;
    // The buffers' bytes, in one block of huge pages where it can be: fresh memory is paid a
    // page fault a page, and a run of small files is over in a fraction of a second.
    std::unique_ptr<uint8_t, RingFree> m_ring;
    std::unique_ptr<Buffer> m_filling;  // the copy's side only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Buffer>> m_full;  // handed over, oldest first
    std::vector<std::unique_ptr<Buffer>> m_free;
    bool m_last = false;
    std::thread m_thread;
};

// Reading a manifest back: cli/manifest_reader.h.

}  // namespace cli
