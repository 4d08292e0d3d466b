#include "cli/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/json.h"
#include "platform/big_alloc.h"
#include "platform/in_order_pool.h"
#include "platform/filetime.h"
#include "extract/copy.h"
#include "extract/naming_ways.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace cli {

// ---- Hashing beside the copy ----------------------------------------------------------------

ManifestHasher::ManifestHasher(ManifestWriter& writer, unsigned jobs) noexcept : m_writer(writer) {
    bool shaHad = false;
    try {
        // The copy's own buffer, which it takes on its first file whoever gives the room, is had
        // before the pool: where memory is short, the pool makes do with what is left.
        restore::CopyBuffer();
        m_sha.emplace();
        shaHad = true;
    } catch (const std::bad_alloc&) {
        m_writer.Fail("out of memory");
    } catch (const std::exception& e) {
        m_writer.Fail(e.what());
    }
    if (shaHad && StartPool(jobs ? jobs : platform::Processors())) return;
    // On this thread, hashing as the bytes are written, in the largest buffer to be had.
    for (std::size_t bytes : {kSmallBufferBytes, std::size_t{64} << 10}) {
        m_inline.reset(new (std::nothrow) uint8_t[bytes]);
        if (m_inline) {
            m_inlineBytes = bytes;
            return;
        }
    }
}

namespace {

// The memory still to be had under a limit of the program's size (ulimit -v or -d): the limit
// less the address space taken so far. SIZE_MAX without a limit.
std::size_t MemoryLeft() {
    rlim_t limit = RLIM_INFINITY;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl {};
        if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = std::min(limit, rl.rlim_cur);
    }
    if (limit == RLIM_INFINITY) return SIZE_MAX;
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return used < limit ? static_cast<std::size_t>(limit - used) : 0;
}

}  // namespace

bool ManifestHasher::StartPool(unsigned jobs) {
    // Under a limit, the manifest takes no more than an eighth of what is left (the buffers, the
    // record slots, the threads' stacks and queues), so that the restore it describes does not
    // run short for it: fewer or smaller buffers, fewer threads, or none.
    const std::size_t share = MemoryLeft() / 8;
    const std::size_t huge = std::size_t{2} << 20;  // BigAllocate's alignment, which it may cost
    std::size_t threads = std::clamp<std::size_t>(jobs, 1, 256);
    const std::size_t queue = kRecordSlots + kBuffersInFlight + kPartsPerHandOver;
    auto fixed = [&](std::size_t t) { return kRecordSlots * sizeof(Slot) + t * (kStackBytes + 3 * queue * sizeof(Part)); };
    while (threads > 1 && fixed(threads) + kBuffers * kBufferBytes + huge > share) --threads;
    // One thread hashes as fast as the copy goes through a few buffers; more need room to run
    // ahead on a large file while the next is copied.
    std::size_t count = threads == 1 ? kBuffers : kBuffersInFlight;
    for (std::size_t bytes : {kBufferBytes, kSmallBufferBytes}) {
        const std::size_t room = share > fixed(threads) + huge ? share - fixed(threads) - huge : 0;
        const std::size_t n = std::min(count, room / bytes);
        if (n < kBuffers) continue;
        try {
            m_block = static_cast<uint8_t*>(platform::BigAllocate(n * bytes));
            m_blockBytes = n * bytes;
            m_bufferBytes = bytes;
            m_bigBlock = true;
            count = n;
            break;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!m_block) return false;
    try {
        m_slots.resize(kRecordSlots);
        m_buffers.resize(count);
        m_free.reserve(count);
        for (std::size_t i = count; i-- > 0;) {
            m_buffers[i].bytes = m_block + i * m_bufferBytes;
            m_free.push_back(&m_buffers[i]);
        }
        m_workers.reserve(threads);
        m_parts.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            auto w = std::make_unique<Worker>();
            w->pool = this;
            w->sha.emplace();
            // Reserved now: a part handed over never needs memory on the way.
            w->queue.reserve(queue);
            w->batch.reserve(queue);
            std::vector<Part> parts;
            parts.reserve(kPartsPerHandOver + 1);
            m_workers.push_back(std::move(w));
            m_parts.push_back(std::move(parts));
        }
    } catch (const std::exception&) {
        m_workers.clear();
        m_parts.clear();
    }
    // The signals that stop a run are for the thread that does the run: the hashing threads
    // start with all of them blocked. Their stacks are small, so that they start also where
    // memory is limited.
    std::size_t started = 0;
    pthread_attr_t attr;
    if (!m_workers.empty() && pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, kStackBytes);
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        while (started < m_workers.size() &&
               pthread_create(&m_workers[started]->thread, &attr, &ManifestHasher::Thread, m_workers[started].get()) == 0)
            ++started;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
    }
    // As many as started (a limit on threads may allow fewer).
    m_workers.resize(started);
    m_parts.resize(started);
    if (started > 0) return true;
    StopPool();
    return false;
}

void ManifestHasher::StopPool() noexcept {
    m_workers.clear();
    m_parts.clear();
    m_buffers.clear();
    m_free.clear();
    m_slots.clear();
    if (m_block) platform::BigFree(m_block, m_blockBytes);
    m_block = nullptr;
}

ManifestHasher::~ManifestHasher() {
    Finish();
    StopPool();
}

void* ManifestHasher::Thread(void* self) {
    Worker& w = *static_cast<Worker*>(self);
    w.pool->Run(w);
    return nullptr;
}

std::span<uint8_t> ManifestHasher::Room(std::size_t most) {
    if (m_workers.empty()) {
        if (m_inline) return {m_inline.get(), std::min(most, m_inlineBytes)};
        return {m_spare, std::min(most, sizeof m_spare)};
    }
    if (!m_filling || m_used == m_bufferBytes) {
        if (m_filling && m_used > m_start) Cut(false, 0);
        NextBuffer();
    }
    return {m_filling->bytes + m_used, std::min({most, m_bufferBytes - m_used, kPieceBytes})};
}

void ManifestHasher::Wrote(std::size_t n) {
    if (!m_workers.empty()) {
        m_used += n;
        return;
    }
    if (!m_sha) return;
    try {
        m_sha->Update(m_inline ? m_inline.get() : m_spare, n);
    } catch (const std::exception& e) {
        m_writer.Fail(e.what());
    }
}

std::size_t ManifestHasher::PickWorker() const {
    // The thread of the element before while it keeps up (small files wake one thread, not
    // all of them), else the one with the fewest bytes to hash: a large file's neighbour goes
    // to another thread.
    if (m_lastWorker < m_workers.size() &&
        m_workers[m_lastWorker]->pending.load(std::memory_order_relaxed) < kKeepUpBuffers * m_bufferBytes)
        return m_lastWorker;
    std::size_t best = 0;
    uint64_t least = UINT64_MAX;
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        const uint64_t pending = m_workers[i]->pending.load(std::memory_order_relaxed);
        if (pending < least) {
            least = pending;
            best = i;
        }
    }
    return best;
}

void ManifestHasher::Cut(bool last, uint64_t seq) {
    if (m_worker == SIZE_MAX) m_lastWorker = m_worker = PickWorker();
    Part part{m_filling, m_start, m_used, seq, last};
    if (m_filling && m_used > m_start) {
        ++m_cut;
        m_workers[m_worker]->pending.fetch_add(m_used - m_start, std::memory_order_relaxed);
    } else {
        part.buffer = nullptr;
    }
    m_parts[m_worker].push_back(part);
    ++m_partsHeld;
    m_start = m_used;
    if (last) m_worker = SIZE_MAX;
    // Never more than reserved: handed over first.
    if (m_partsHeld >= kPartsPerHandOver) HandOver();
}

void ManifestHasher::HandOver() {
    if (m_partsHeld == 0) return;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_workers.size(); ++i) {
            std::vector<Part>& from = m_parts[i];
            m_workers[i]->handed = !from.empty();
            // The queue keeps the room reserved for it (the bound on parts not yet hashed).
            m_workers[i]->queue.insert(m_workers[i]->queue.end(), from.begin(), from.end());
            from.clear();
        }
        m_partsHeld = 0;
    }
    // Only the threads that have something new are woken.
    for (auto& w : m_workers)
        if (w->handed) w->work.notify_one();
}

void ManifestHasher::Release(Buffer* b, int64_t n) {
    if (b && (b->users -= n) == 0) m_free.push_back(b);
}

void ManifestHasher::NextBuffer() {
    HandOver();
    std::unique_lock lock(m_mutex);
    if (m_filling) {
        // Its parts are with the threads, which free it when they are done with it.
        Release(m_filling, kFilling - m_cut);
        m_filling = nullptr;
    }
    m_room.wait(lock, [this] { return !m_free.empty(); });
    m_filling = m_free.back();
    m_free.pop_back();
    m_filling->users += kFilling;
    m_used = m_start = 0;
    m_cut = 0;
}

void ManifestHasher::ElementDone(std::optional<ManifestRecord> record, bool digest) noexcept {
    if (m_workers.empty()) {
        if (!m_sha) return;
        try {
            if (record && digest) record->sha256 = m_sha->HexDigest();
            else m_sha->Reset();
        } catch (const std::bad_alloc&) {
            m_writer.Fail("out of memory");
            return;
        } catch (const std::exception& e) {
            m_writer.Fail(e.what());
            return;
        }
        if (record) m_writer.Write(*record);
        return;
    }
    // A slot for the record: free once the record kRecordSlots before it is written.
    bool free;
    {
        std::lock_guard lock(m_mutex);
        free = m_seq - m_written < kRecordSlots;
    }
    if (!free) {
        HandOver();
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [this] { return m_seq - m_written < kRecordSlots; });
    }
    Slot& slot = m_slots[m_seq % kRecordSlots];
    slot.record = std::move(record);
    slot.digest = digest;
    Cut(true, m_seq++);
}

void ManifestHasher::Finish() {
    if (m_workers.empty() || m_joined) return;
    // Bytes that no element claimed (none, as the copy goes) are dropped with the buffer.
    HandOver();
    {
        std::lock_guard lock(m_mutex);
        if (m_filling) Release(m_filling, kFilling - m_cut);
        m_filling = nullptr;
        m_last = true;
    }
    for (auto& w : m_workers) w->work.notify_one();
    for (auto& w : m_workers) pthread_join(w->thread, nullptr);
    m_joined = true;
}

void ManifestHasher::Run(Worker& w) noexcept {
    platform::Sha256& sha = *w.sha;
    std::vector<Part>& batch = w.batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            w.work.wait(lock, [&] { return !w.queue.empty() || m_last; });
            if (w.queue.empty()) return;  // the last part is done
            // The two vectors trade places, each keeping its room.
            std::swap(batch, w.queue);
        }
        // What this thread is done with is given back when it moves on to another buffer, and
        // a record said ready then: one lock a buffer, not one an element.
        std::size_t settled = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Part& p = batch[i];
            Slot* slot = p.last ? &m_slots[p.seq % kRecordSlots] : nullptr;
            // After a failure (memory, or the writer's), the bytes are only given back.
            try {
                if (p.end > p.begin) sha.Update(p.buffer->bytes + p.begin, p.end - p.begin);
                if (slot) {
                    if (slot->record && slot->digest) slot->record->sha256 = sha.HexDigest();
                    else sha.Reset();
                }
            } catch (const std::bad_alloc&) {
                m_writer.Fail("out of memory");
            } catch (const std::exception& e) {
                m_writer.Fail(e.what());
            }
            if (p.end > p.begin) w.pending.fetch_sub(p.end - p.begin, std::memory_order_relaxed);
            const bool moving = i + 1 == batch.size() || batch[i + 1].buffer != p.buffer || p.end - p.begin >= m_bufferBytes / 4;
            if (!moving) continue;
            bool ready = false;
            {
                std::lock_guard lock(m_mutex);
                for (std::size_t j = settled; j <= i; ++j) {
                    Release(batch[j].buffer);
                    if (batch[j].last) {
                        m_slots[batch[j].seq % kRecordSlots].ready = true;
                        ready = true;
                    }
                }
            }
            settled = i + 1;
            m_room.notify_one();
            if (ready) WriteReady();
        }
        batch.clear();
    }
}

void ManifestHasher::WriteReady() noexcept {
    // Whoever holds the lock writes every record that is ready in order; a record made ready
    // meanwhile is written by the thread that made it so, which waits here next.
    std::lock_guard writing(m_writeMutex);
    for (;;) {
        std::size_t n = 0;
        uint64_t from = 0;
        {
            std::lock_guard lock(m_mutex);
            from = m_written;
            while (n < kRecordSlots && m_slots[(from + n) % kRecordSlots].ready) ++n;
        }
        if (n == 0) return;
        // Those slots are this thread's until m_written passes them.
        for (std::size_t k = 0; k < n; ++k) {
            Slot& s = m_slots[(from + k) % kRecordSlots];
            if (s.record) m_writer.Write(*s.record);
            s.record.reset();
            s.ready = false;
        }
        {
            std::lock_guard lock(m_mutex);
            m_written = from + n;
        }
        m_room.notify_one();
    }
}

}  // namespace cli
