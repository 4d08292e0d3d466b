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
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/json.h"
#include "platform/big_alloc.h"
#include "platform/filetime.h"
#include "extract/copy.h"
#include "extract/naming_ways.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace cli {

// ---- Hashing beside the copy ----------------------------------------------------------------

ManifestHasher::ManifestHasher(ManifestWriter& writer) noexcept : m_writer(writer) {
    try {
        // The copy's own buffer, which it takes on its first file whoever gives the room, is had
        // before the ring: where memory is short, the ring makes do with what is left.
        restore::CopyBuffer();
        m_sha.emplace();
    } catch (const std::bad_alloc&) {
        m_writer.Fail("out of memory");
    } catch (const std::exception& e) {
        m_writer.Fail(e.what());
    }
    if (m_sha && StartRing()) return;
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

bool ManifestHasher::StartRing() {
    // Under a limit, the manifest takes no more than an eighth of what is left (the buffers, the
    // records they may hold, the thread's stack), so that the restore it describes does not run
    // short for it: a smaller ring, or none.
    const std::size_t share = MemoryLeft() / 8;
    const std::size_t huge = std::size_t{2} << 20;  // BigAllocate's alignment, which it may cost
    auto cost = [](std::size_t bytes, std::size_t records) { return kBuffers * (bytes + records * sizeof(Mark)) + kStackBytes; };
    if (cost(kBufferBytes, kRecordsPerBuffer) + huge <= share) {
        try {
            m_ring = static_cast<uint8_t*>(platform::BigAllocate(kBuffers * kBufferBytes));
            m_bufferBytes = kBufferBytes;
            m_recordsPerBuffer = kRecordsPerBuffer;
            m_bigRing = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!m_ring && cost(kSmallBufferBytes, kSmallRecordsPerBuffer) <= share) {
        m_ring = new (std::nothrow) uint8_t[kBuffers * kSmallBufferBytes];
        m_bufferBytes = kSmallBufferBytes;
        m_recordsPerBuffer = kSmallRecordsPerBuffer;
    }
    if (!m_ring) return false;
    try {
        m_full.reserve(kBuffers);
        m_free.reserve(kBuffers);
        for (std::size_t i = 0; i < kBuffers; ++i) {
            auto b = std::make_unique<Buffer>();
            b->bytes = m_ring + i * m_bufferBytes;
            // Reserved now: a record handed over never needs memory on the way.
            b->marks.reserve(m_recordsPerBuffer);
            if (i == 0) m_filling = std::move(b);
            else m_free.push_back(std::move(b));
        }
    } catch (const std::bad_alloc&) {
        m_filling.reset();
        m_free.clear();
    }
    if (m_filling) {
        // The signals that stop a run are for the thread that does the run: the hashing thread
        // starts with all of them blocked. Its stack is small, so that it starts also where
        // memory is limited.
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, kStackBytes);
            sigset_t all, before;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &before);
            m_started = pthread_create(&m_thread, &attr, &ManifestHasher::Thread, this) == 0;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            pthread_attr_destroy(&attr);
        }
    }
    if (m_started) return true;
    m_filling.reset();
    m_free.clear();
    if (m_bigRing) platform::BigFree(m_ring, kBuffers * kBufferBytes);
    else delete[] m_ring;
    m_ring = nullptr;
    return false;
}

ManifestHasher::~ManifestHasher() {
    Finish();
    if (m_bigRing) platform::BigFree(m_ring, kBuffers * kBufferBytes);
    else delete[] m_ring;
}

void* ManifestHasher::Thread(void* self) {
    static_cast<ManifestHasher*>(self)->Run();
    return nullptr;
}

std::span<uint8_t> ManifestHasher::Room(std::size_t most) {
    if (!m_started) {
        if (m_inline) return {m_inline.get(), std::min(most, m_inlineBytes)};
        return {m_spare, std::min(most, sizeof m_spare)};
    }
    if (m_filling->used == m_bufferBytes) HandOver(false);
    return {m_filling->bytes + m_filling->used, std::min(most, m_bufferBytes - m_filling->used)};
}

void ManifestHasher::Wrote(std::size_t n) {
    if (m_started) {
        m_filling->used += n;
        return;
    }
    if (!m_sha) return;
    try {
        m_sha->Update(m_inline ? m_inline.get() : m_spare, n);
    } catch (const std::exception& e) {
        m_writer.Fail(e.what());
    }
}

void ManifestHasher::ElementDone(std::optional<ManifestRecord> record, bool digest) noexcept {
    if (!m_started) {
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
    // Never more than the marks reserved: the buffer is handed over first.
    m_filling->marks.push_back(Mark{m_filling->used, std::move(record), digest});
    if (m_filling->marks.size() >= m_recordsPerBuffer) HandOver(false);
}

void ManifestHasher::Finish() {
    if (!m_started || m_joined) return;
    HandOver(true);
    pthread_join(m_thread, nullptr);
    m_joined = true;
}

void ManifestHasher::HandOver(bool last) {
    std::unique_lock lock(m_mutex);
    const bool any = m_filling->used > 0 || !m_filling->marks.empty();
    if (any) m_full.push_back(std::move(m_filling));
    if (last) m_last = true;
    m_changed.notify_all();
    if (last || !any) return;
    m_changed.wait(lock, [this] { return !m_free.empty(); });
    m_filling = std::move(m_free.back());
    m_free.pop_back();
}

void ManifestHasher::Run() noexcept {
    platform::Sha256& sha = *m_sha;
    for (;;) {
        std::unique_ptr<Buffer> b;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_full.empty() || m_last; });
            if (m_full.empty()) return;  // the last buffer is done
            b = std::move(m_full.front());
            m_full.erase(m_full.begin());
        }
        // After a failure (memory, or the writer's), the bytes are only given back.
        try {
            std::size_t at = 0;
            for (Mark& m : b->marks) {
                if (m.record && m.digest) {
                    sha.Update(b->bytes + at, m.end - at);
                    m.record->sha256 = sha.HexDigest();
                } else {
                    sha.Reset();
                }
                if (m.record) m_writer.Write(*m.record);
                at = m.end;
            }
            sha.Update(b->bytes + at, b->used - at);
        } catch (const std::bad_alloc&) {
            m_writer.Fail("out of memory");
        } catch (const std::exception& e) {
            m_writer.Fail(e.what());
        }
        b->used = 0;
        b->marks.clear();
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(b));
        }
        m_changed.notify_all();
    }
}

}  // namespace cli
