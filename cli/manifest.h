// The manifest of an extract run: one JSON object a line for every element handled, with the
// SHA-256 of each restored file's data taken from the bytes as they were written, so that
// `verify --manifest` can check a restored tree later without the backup.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "extract/backup_identity.h"
#include "extract/new_file.h"
#include "platform/fd.h"
#include "platform/sha256.h"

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
    bool folder = false;     // a folder of the backup, restored as a directory: no data, no digest
    std::string outcome;     // "restored", "exists", "failed" or "skipped"
    std::string message;     // why, for all but "restored"
};

// Writes the manifest where `extract --manifest` is told to. A regular file is written under a
// hidden temporary name beside its final one and named only once complete, so that a full disk or
// an interrupt leaves the old file (or none), never half a manifest; "-" is standard output, and
// anything else that is not a regular file (a FIFO, a device) is written as it is. The manifest is
// never the backup being read: by any name, link or mount, as restored files are not. Writes
// never block the run for long: output that can fill up (a FIFO, a pipe) is waited for in short
// steps, each of which looks at the stop flag.
class ManifestWriter {
public:
    enum class Opened { Yes, Failed, Interrupted };

    ManifestWriter() = default;
    ManifestWriter(const ManifestWriter&) = delete;
    ManifestWriter& operator=(const ManifestWriter&) = delete;
    // An unnamed temporary goes with it.
    ~ManifestWriter();

    // Opens `path` ("-": standard output); Failed with `error` set when it cannot be written, or
    // is the backup `backup`. A FIFO without a reader is waited for until `stop` is set
    // (Interrupted).
    Opened Open(const std::string& path, const restore::BackupFile& backup, const std::atomic<bool>* stop, std::string& error);
    // One line; from one thread at a time. After a failure, nothing more is written.
    void Write(const ManifestRecord& r) noexcept;
    // The manifest cannot be complete (memory ran out, say): it is not named at the end. From any
    // thread; the first reason given is the one told.
    void Fail(const std::string& why) noexcept;
    // Writes out what is buffered and gives the file its name; false with `error` set when any
    // write failed, the run was stopped or the name now leads to the backup (the temporary is
    // then removed, an old manifest left as it was).
    bool Close(std::string& error);
    // What was restored below the folder `disk` (relative to DIR) is gone again with the folder
    // (its final rename failed, or the run stopped inside it): when the manifest is named, the
    // records of those files say `outcome` ("failed" or "cancelled") and `why` instead of
    // "restored". Only a manifest written under a temporary name can be revised so; one written as
    // it goes (standard output, a FIFO) keeps them, beside the folder's own record. From the
    // restore's thread.
    // With `folder` false, `disk` is the one file that is gone (its replacement of an old file
    // failed after all), and `why` the whole message.
    void Revise(std::string disk, std::string outcome, std::string why, bool folder = true) noexcept;
    // Whether standard output is the manifest (the summary then goes to standard error).
    bool ToStandardOutput() const { return m_fd == STDOUT_FILENO && !m_own; }

private:
    bool Flush() noexcept;
    // Rewrites the temporary with the revisions applied (Revise); false when that failed.
    bool ApplyRevisions() noexcept;
    struct Revision {
        std::string disk, outcome, why;
        bool folder = true;
    };
    std::vector<Revision> m_revisions;
    bool WriteOut(const char* p, std::size_t n) noexcept;
    bool Stopped() const { return m_stop && m_stop->load(std::memory_order_relaxed); }
    void Failed(const std::string& what, int err) noexcept;
    Opened OpenExisting(const std::string& path, const restore::BackupFile& backup, std::string& error);
    void RemoveTemp() noexcept;

    int m_fd = -1;
    bool m_own = false;         // m_fd is ours to close
    bool m_wait = false;        // output that may fill up: waited for with poll
    bool m_nonBlocking = false; // m_fd was opened by us with O_NONBLOCK
    bool m_replacing = false;   // an old file of the final name is replaced
    platform::Fd m_dir;         // the folder of the final name, for the temporary and the rename
    std::string m_name, m_temp;
    restore::BackupFile m_backup;
    const std::atomic<bool>* m_stop = nullptr;
    std::string m_buffer;
    std::mutex m_errorMutex;
    std::atomic<bool> m_failed{false};
    std::string m_error;  // the first failure, in words, with the errno of the thread that met it
};

// Hashes the bytes of the restored files on a small pool of threads while the copy goes on, and
// writes each element's record, with the digest of its bytes, in the order the elements were
// handed over. The copy reads the bytes into buffers of the pool's (recycled; a bound on the bytes
// in flight) and writes them from there, so they are never copied for the digest; each element's
// bytes are hashed in order by one thread, and several elements at once by several, so that a
// large file is still being hashed while the next is copied. The copy waits only when the hashing
// falls that far behind. When no thread or buffer can be had (a low limit on memory), the copy's
// thread hashes the bytes itself, as they are written, through one small buffer.
class ManifestHasher final : public restore::ICopyObserver {
public:
    // `writer` is written from the hashing threads until Finish() returns; `jobs` threads hash
    // (0: as many as the processors this process may run on). Never throws: what cannot be had
    // is worked around, or fails the manifest (ManifestWriter::Fail).
    explicit ManifestHasher(ManifestWriter& writer, unsigned jobs = 0) noexcept;
    ManifestHasher(const ManifestHasher&) = delete;
    ManifestHasher& operator=(const ManifestHasher&) = delete;
    ~ManifestHasher();

    // The bytes of the element being copied are read straight into a buffer (ICopyObserver).
    std::span<uint8_t> Room(std::size_t most) override;
    void Wrote(std::size_t n) override;
    // The element whose bytes were added since the last call is done. `record` is written with
    // the digest of those bytes when `digest` is true, as it is otherwise; without a record the
    // bytes are dropped. Either way the next bytes start a digest of their own.
    void ElementDone(std::optional<ManifestRecord> record, bool digest) noexcept;
    // The manifest cannot be complete: memory ran out for a record.
    void Fail(const std::string& why) noexcept { m_writer.Fail(why); }
    // Hashes and writes everything handed over, and ends the threads.
    void Finish();
    // The threads that hash (0: the copy's own thread does).
    unsigned Threads() const { return static_cast<unsigned>(m_workers.size()); }

    // The buffers: kBufferBytes each, or kSmallBufferBytes when that much cannot be had; with one
    // thread kBuffers of them, with more up to kBuffersInFlight, which bounds the bytes held.
    static constexpr std::size_t kBufferBytes = 1 << 20;
    static constexpr std::size_t kSmallBufferBytes = 256 << 10;
    static constexpr std::size_t kBuffers = 4;
    static constexpr std::size_t kBuffersInFlight = 40;
    // The copy reads and writes a buffer in pieces of this size at most: a write of a whole MiB
    // has the file system take fresh memory in large blocks for the file's pages, which costs
    // far more where those blocks must first be had from the host (a virtual machine), and the
    // copy then falls behind a copy inside the kernel by half.
    static constexpr std::size_t kPieceBytes = 128 << 10;
    // Elements handed over and not yet written, at most: the records wait in a ring of that many
    // slots, had at the start, while an earlier element is still being hashed.
    static constexpr std::size_t kRecordSlots = 4096;
    // A buffer's parts are handed to the threads when it is full, or after this many elements
    // (many small files fill a buffer with records first).
    static constexpr std::size_t kPartsPerHandOver = 512;
    // The next element goes to the thread of the one before while that has fewer bytes than
    // this many buffers to hash.
    static constexpr std::size_t kKeepUpBuffers = 2;
    // A hashing thread's stack: the digest and a line's text need little.
    static constexpr std::size_t kStackBytes = 512 << 10;

private:
    struct Buffer {
        uint8_t* bytes = nullptr;
        // Parts not yet hashed, less those cut while the copy fills it, plus kFilling then: the
        // copy adds what it cut when it lets go. Under m_mutex.
        int64_t users = 0;
    };
    static constexpr int64_t kFilling = int64_t{1} << 40;
    // Bytes of one element in a buffer, for the thread that hashes that element; `last` ends
    // the element, whose record waits in slot `seq`.
    struct Part {
        Buffer* buffer = nullptr;
        std::size_t begin = 0, end = 0;
        uint64_t seq = 0;
        bool last = false;
    };
    struct Slot {
        std::optional<ManifestRecord> record;
        bool digest = false;
        bool ready = false;
    };
    struct Worker {
        ManifestHasher* pool = nullptr;
        std::optional<platform::Sha256> sha;
        std::vector<Part> queue;  // handed over, oldest first
        std::vector<Part> batch;  // being hashed; trades places with `queue`
        std::atomic<uint64_t> pending{0};  // bytes handed over, not yet hashed
        std::condition_variable work;       // parts handed over to it, or the end
        bool handed = false;                // parts came in the last hand-over (copy's side)
        pthread_t thread{};
    };

    bool StartPool(unsigned jobs);
    void StopPool() noexcept;
    // The current element's bytes so far in the buffer become a part (the last one: `seq`).
    void Cut(bool last, uint64_t seq);
    void HandOver();
    void NextBuffer();
    std::size_t PickWorker() const;
    void Release(Buffer* b, int64_t n = 1);  // with m_mutex held
    void Run(Worker& w) noexcept;
    void WriteReady() noexcept;
    static void* Thread(void* self);

    ManifestWriter& m_writer;
    std::optional<platform::Sha256> m_sha;  // the copy's, when there are no threads
    // The buffers' bytes, in one block of huge pages where it can be: fresh memory is paid a
    // page fault a page; the pages of buffers never used are never touched.
    uint8_t* m_block = nullptr;
    std::size_t m_blockBytes = 0;
    std::size_t m_bufferBytes = 0;
    bool m_bigBlock = false;
    std::vector<Buffer> m_buffers;
    std::vector<Buffer*> m_free;  // the last freed is taken first
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<Slot> m_slots;
    // The copy's side.
    Buffer* m_filling = nullptr;
    std::size_t m_used = 0;       // of m_filling
    int64_t m_cut = 0;            // parts with bytes in m_filling
    std::size_t m_start = 0;      // the current element's bytes in m_filling start here
    std::size_t m_worker = SIZE_MAX;  // the thread of the current element (SIZE_MAX: not chosen)
    std::size_t m_lastWorker = SIZE_MAX;  // the thread of the element before
    uint64_t m_seq = 0;           // the next element's slot
    std::vector<std::vector<Part>> m_parts;  // per thread, not yet handed over
    std::size_t m_partsHeld = 0;
    // Shared, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_room;     // a buffer or a slot came free
    uint64_t m_written = 0;  // slots before this are written
    bool m_last = false;
    std::mutex m_writeMutex;  // one thread writes records at a time, in order
    bool m_joined = false;
    // Without threads: the bytes of the element being copied are hashed as they are written,
    // through this buffer when no larger one can be had.
    std::unique_ptr<uint8_t[]> m_inline;
    std::size_t m_inlineBytes = 0;
    uint8_t m_spare[16 << 10];
};

// Reading a manifest back: cli/manifest_reader.h.

}  // namespace cli
