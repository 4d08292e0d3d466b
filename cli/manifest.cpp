#include "cli/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <pthread.h>

#include "cli/json.h"
#include "platform/big_alloc.h"
#include "platform/filetime.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace cli {

namespace {

// Most names and paths are plain ASCII: those are quoted here at once, the rest by JsonString
// (a line per element of a large backup adds up).
template <class Char>
bool PlainAscii(std::basic_string_view<Char> s) {
    for (Char c : s)
        if (static_cast<uint32_t>(c) < 0x20 || static_cast<uint32_t>(c) >= 0x7F || c == '"' || c == '\\') return false;
    return true;
}

std::string Quoted(std::string_view utf8) {
    if (!PlainAscii(utf8)) return JsonString(utf8);
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    out += utf8;
    out += '"';
    return out;
}

std::string Quoted(std::u16string_view s) {
    if (!PlainAscii(s)) return JsonString(s);
    std::string out(s.size() + 2, '"');
    for (std::size_t i = 0; i < s.size(); ++i) out[i + 1] = static_cast<char>(s[i]);
    return out;
}

// `"key":"text"`, and `"key_units":[...]` as well when the text cannot carry the name exactly.
std::string Field(const char* key, std::u16string_view value) {
    std::string out = std::string("\"") + key + "\":" + Quoted(value);
    if (JsonLoses(value)) out += std::string(",\"") + key + "_units\":" + JsonUnits(value);
    return out;
}

}  // namespace

ManifestWriter::~ManifestWriter() {
    if (m_file) std::fclose(m_file);
}

bool ManifestWriter::Open(const std::string& path, std::string& error) {
    m_file = std::fopen(path.c_str(), "we");
    if (!m_file) {
        error = std::string("the manifest cannot be created: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ManifestWriter::Write(const ManifestRecord& r) {
    if (!m_file) return;
    std::string line = "{\"path\":" + Quoted(std::string_view(r.path)) + "," + Field("element", r.element);
    if (r.isEntry) line += "," + Field("name", r.name);
    line += ",\"file\":" + (r.file.empty() ? std::string("null") : Quoted(std::string_view(r.file)));
    line += ",\"size\":" + std::to_string(r.size);
    line += ",\"sha256\":" + (r.sha256.empty() ? std::string("null") : "\"" + r.sha256 + "\"");
    if (r.isEntry) {
        line += ",\"mtime\":" + Quoted(std::string_view(platform::FormatFileTimeRfc3339(r.filetime)));
        line += ",\"filetime\":" + std::to_string(r.filetime);
        line += std::string(",\"time_restored\":") + (r.timeRestored ? "true" : "false");
        line += ",\"attributes\":" + std::to_string(r.attributes);
    } else {
        line += ",\"mtime\":null,\"filetime\":null,\"time_restored\":false,\"attributes\":null";
    }
    line += ",\"outcome\":\"" + r.outcome + "\"";
    if (!r.message.empty()) line += ",\"message\":" + JsonString(std::string_view(r.message));
    line += "}\n";
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size()) m_failed = true;
}

bool ManifestWriter::Close(std::string& error) {
    if (!m_file) return true;
    const bool flushed = std::fflush(m_file) == 0 && !std::ferror(m_file);
    const int err = errno;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (m_failed || !flushed || !closed) {
        error = std::string("the manifest could not be written: ") + std::strerror(flushed ? errno : err);
        return false;
    }
    return true;
}

// ---- Hashing beside the copy ----------------------------------------------------------------

void ManifestHasher::RingFree::operator()(uint8_t* p) const noexcept { platform::BigFree(p, kBuffers * kBufferBytes); }

ManifestHasher::ManifestHasher(ManifestWriter& writer)
    : m_writer(writer), m_ring(static_cast<uint8_t*>(platform::BigAllocate(kBuffers * kBufferBytes))) {
    for (std::size_t i = 0; i < kBuffers; ++i) {
        auto b = std::make_unique<Buffer>();
        b->bytes = m_ring.get() + i * kBufferBytes;
        if (i == 0) m_filling = std::move(b);
        else m_free.push_back(std::move(b));
    }
    // The signals that stop a run are for the thread that does the run: the hashing thread
    // starts with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m_thread = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ManifestHasher::~ManifestHasher() { Finish(); }

std::span<uint8_t> ManifestHasher::Room(std::size_t most) {
    if (m_filling->used == kBufferBytes) HandOver(false);
    return {m_filling->bytes + m_filling->used, std::min(most, kBufferBytes - m_filling->used)};
}

void ManifestHasher::Wrote(std::size_t n) { m_filling->used += n; }

void ManifestHasher::ElementDone(std::optional<ManifestRecord> record, bool digest) {
    m_filling->marks.push_back(Mark{m_filling->used, std::move(record), digest});
    if (m_filling->marks.size() >= kRecordsPerBuffer) HandOver(false);
}

void ManifestHasher::Finish() {
    if (!m_thread.joinable()) return;
    HandOver(true);
    m_thread.join();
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

void ManifestHasher::Run() {
    platform::Sha256 sha;
    for (;;) {
        std::unique_ptr<Buffer> b;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_full.empty() || m_last; });
            if (m_full.empty()) return;  // the last buffer is done
            b = std::move(m_full.front());
            m_full.pop_front();
        }
        std::size_t at = 0;
        for (Mark& m : b->marks) {
            if (m.record && m.digest) {
                sha.Update(b->bytes + at, m.end - at);
                m.record->sha256 = sha.HexDigest();
            }
            if (m.record) m_writer.Write(*m.record);
            at = m.end;
            sha = platform::Sha256();
        }
        sha.Update(b->bytes + at, b->used - at);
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
