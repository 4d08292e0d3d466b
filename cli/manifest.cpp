#include "cli/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <map>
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

// ---- Reading a line back --------------------------------------------------------------------

namespace {

// A JSON value of a manifest line: text (UTF-8), a whole number, true/false, null, or an array
// (kept as nothing: only the units arrays are arrays, and the text beside them is enough here).
struct Value {
    enum Kind { Text, Number, Bool, Null, Array } kind = Null;
    std::string text;
    uint64_t number = 0;
    bool flag = false;
};

class Parser {
public:
    explicit Parser(const std::string& s) : m_s(s) {}

    bool Object(std::map<std::string, Value>& out, std::string& error) {
        Space();
        if (!Take('{')) return Fail(error, "not a JSON object");
        Space();
        if (Take('}')) return End(error);
        for (;;) {
            Space();
            std::string key;
            if (!String(key)) return Fail(error, "a key is not a string");
            Space();
            if (!Take(':')) return Fail(error, "\":\" missing after a key");
            Space();
            Value v;
            if (!ParseValue(v)) return Fail(error, "the value of \"" + key + "\" is not one a manifest holds");
            out[key] = std::move(v);
            Space();
            if (Take(',')) continue;
            if (Take('}')) return End(error);
            return Fail(error, "\",\" or \"}\" missing");
        }
    }

private:
    bool Fail(std::string& error, const std::string& what) {
        error = what + " (at character " + std::to_string(m_at + 1) + ")";
        return false;
    }
    bool End(std::string& error) {
        Space();
        return m_at == m_s.size() || Fail(error, "text after the object");
    }
    void Space() {
        while (m_at < m_s.size() && (m_s[m_at] == ' ' || m_s[m_at] == '\t' || m_s[m_at] == '\r')) ++m_at;
    }
    bool Take(char c) {
        if (m_at < m_s.size() && m_s[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool Word(const char* w) {
        const std::size_t n = std::strlen(w);
        if (m_s.compare(m_at, n, w) != 0) return false;
        m_at += n;
        return true;
    }
    int Hex4() {
        if (m_at + 4 > m_s.size()) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_s[m_at + i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        m_at += 4;
        return v;
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        std::u16string units;  // escapes collected as UTF-16, then turned into UTF-8 at once
        auto flushUnits = [&] {
            if (!units.empty()) out += platform::ToNarrow(units);
            units.clear();
        };
        while (m_at < m_s.size()) {
            const char c = m_s[m_at++];
            if (c == '"') {
                flushUnits();
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                flushUnits();
                out += c;
                continue;
            }
            if (m_at >= m_s.size()) return false;
            const char e = m_s[m_at++];
            switch (e) {
            case '"': case '\\': case '/': flushUnits(); out += e; break;
            case 'b': flushUnits(); out += '\b'; break;
            case 'f': flushUnits(); out += '\f'; break;
            case 'n': flushUnits(); out += '\n'; break;
            case 'r': flushUnits(); out += '\r'; break;
            case 't': flushUnits(); out += '\t'; break;
            case 'u': {
                const int u = Hex4();
                if (u < 0) return false;
                units += static_cast<char16_t>(u);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool ParseValue(Value& v) {
        if (m_at >= m_s.size()) return false;
        const char c = m_s[m_at];
        if (c == '"') {
            v.kind = Value::Text;
            return String(v.text);
        }
        if (c >= '0' && c <= '9') {
            v.kind = Value::Number;
            while (m_at < m_s.size() && m_s[m_at] >= '0' && m_s[m_at] <= '9') {
                const uint64_t d = static_cast<uint64_t>(m_s[m_at] - '0');
                if (v.number > (UINT64_MAX - d) / 10) return false;
                v.number = v.number * 10 + d;
                ++m_at;
            }
            return true;
        }
        if (Word("true") || Word("false")) {
            v.kind = Value::Bool;
            v.flag = m_s[m_at - 4] == 't';
            return true;
        }
        if (Word("null")) return true;
        if (Take('[')) {
            v.kind = Value::Array;
            for (;;) {
                Space();
                if (Take(']')) return true;
                while (m_at < m_s.size() && m_s[m_at] >= '0' && m_s[m_at] <= '9') ++m_at;
                Space();
                if (Take(']')) return true;
                if (!Take(',')) return false;
            }
        }
        return false;
    }

    const std::string& m_s;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<ManifestRecord> ParseManifestLine(const std::string& line, std::string& error) {
    std::map<std::string, Value> fields;
    if (!Parser(line).Object(fields, error)) return std::nullopt;
    auto get = [&](const char* key, Value::Kind kind, bool nullable) -> const Value* {
        auto it = fields.find(key);
        if (it == fields.end()) {
            error = std::string("no \"") + key + "\"";
            return nullptr;
        }
        if (it->second.kind == kind || (nullable && it->second.kind == Value::Null)) return &it->second;
        error = std::string("\"") + key + "\" is of the wrong kind";
        return nullptr;
    };
    ManifestRecord r;
    const Value* path = get("path", Value::Text, false);
    const Value* file = path ? get("file", Value::Text, true) : nullptr;
    const Value* size = file ? get("size", Value::Number, false) : nullptr;
    const Value* sha = size ? get("sha256", Value::Text, true) : nullptr;
    const Value* outcome = sha ? get("outcome", Value::Text, false) : nullptr;
    if (!outcome) return std::nullopt;
    r.path = path->text;
    r.file = file->text;
    r.size = size->number;
    r.sha256 = sha->text;
    r.outcome = outcome->text;
    if (auto it = fields.find("filetime"); it != fields.end() && it->second.kind == Value::Number) {
        r.filetime = it->second.number;
        r.isEntry = true;
    }
    if (auto it = fields.find("time_restored"); it != fields.end() && it->second.kind == Value::Bool) r.timeRestored = it->second.flag;
    if (auto it = fields.find("attributes"); it != fields.end() && it->second.kind == Value::Number)
        r.attributes = static_cast<uint32_t>(it->second.number);
    if (auto it = fields.find("message"); it != fields.end() && it->second.kind == Value::Text) r.message = it->second.text;
    if (r.outcome == "restored" && (r.file.empty() || r.sha256.size() != 64)) {
        error = "a restored element without its file or digest";
        return std::nullopt;
    }
    return r;
}

}  // namespace cli
